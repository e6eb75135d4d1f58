/*
 * Checks the status polling of CardKeepAlive against a scripted PC/SC backend. The fixture
 * installs the backend, adds a reader with a card in it and opens a handle. Each test builds a
 * keep-alive on a handle and judges its thread from the backend's count of Status calls and from
 * isRunning(). Time is real here: the waiting loops have no deadline, so an event that never comes
 * hangs the test instead of failing it.
 */
#include "scframework/iso7816/cardkeepalive.h"

#include <gtest/gtest.h>

#include "platform/pcsc/scriptedbackend.h"
#include "platform/threads.h"

namespace {

using platform::pcsc::ScardFunction;
using platform::pcsc::ScopedScardBackend;
using platform::pcsc::ScriptedReader;
using platform::pcsc::ScriptedScardBackend;
using scframework::iso7816::CardKeepAlive;
using scframework::iso7816::CardKeepAlivePtr;

class CardKeepAliveTest : public ::testing::Test {
 protected:
  CardKeepAliveTest() : m_installed(m_pcsc) {
    ScriptedReader reader(u"Reader 0");
    reader.atr = {0x3B, 0x02, 0x14, 0x50};
    m_reader = m_pcsc.addReader(reader);
    m_card = m_pcsc.connectHandle(m_reader);
  }
  void waitForStatusCalls(std::size_t n) {
    while (m_pcsc.callCount(ScardFunction::Status) < n) Sleep(10);
  }
  // Declared before m_installed, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  ScriptedScardBackend m_pcsc;
  ScopedScardBackend m_installed;
  std::size_t m_reader = 0;
  SCARDHANDLE m_card = 0;
};

TEST_F(CardKeepAliveTest, AsksTheStatusUntilDestroyedAndNothingAfter) {
  CardKeepAlivePtr keepAlive(new CardKeepAlive(m_card));
  EXPECT_TRUE(keepAlive->isRunning());
  waitForStatusCalls(2);
  keepAlive.reset();
  // Read only after reset() has returned, so a poll made during destruction is counted and not
  // mistaken for a late one.
  const std::size_t calls = m_pcsc.callCount(ScardFunction::Status);
  Sleep(600);  // more than two polls: a thread still running would have asked again
  EXPECT_EQ(m_pcsc.callCount(ScardFunction::Status), calls);
  for (const auto& call : m_pcsc.calls()) {
    EXPECT_EQ(call.function, ScardFunction::Status) << "the keep-alive sends nothing else";
    EXPECT_EQ(call.card, m_card);
  }
}

TEST_F(CardKeepAliveTest, DestroyedAtOnceAsksNothing) {
  { CardKeepAlive keepAlive(m_card); }
  EXPECT_EQ(m_pcsc.callCount(ScardFunction::Status), 0u) << "stopped within its first 250 ms wait";
}

TEST_F(CardKeepAliveTest, FailingStatusEndsTheThreadOnItsOwn) {
  CardKeepAlive keepAlive(m_card);
  waitForStatusCalls(1);
  // The wait above lets one poll happen first, so the thread is known to be running when the card
  // goes.
  m_pcsc.removeCard(m_reader);
  while (keepAlive.isRunning()) Sleep(10);
  const auto calls = m_pcsc.calls(ScardFunction::Status);
  // back() on an empty vector is undefined, so the test must stop here if nothing was recorded.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().result, SCARD_W_REMOVED_CARD);
  Sleep(300);
  EXPECT_EQ(m_pcsc.callCount(ScardFunction::Status), calls.size());
}

// The longest ATR a card may answer fits the keep-alive's buffer: the polls go on.
TEST_F(CardKeepAliveTest, LongestAtrKeepsPolling) {
  ScriptedReader reader(u"Reader 1");
  reader.atr.assign(33, 0x11);
  reader.atr[0] = 0x3B;
  const SCARDHANDLE card = m_pcsc.connectHandle(m_pcsc.addReader(reader));
  // The loop below also stops when the thread ends, so a failed poll becomes a failed expectation,
  // not an endless wait.
  CardKeepAlive keepAlive(card);
  while (m_pcsc.callCount(ScardFunction::Status) < 3 && keepAlive.isRunning()) Sleep(10);
  EXPECT_TRUE(keepAlive.isRunning());
  EXPECT_GE(m_pcsc.callCount(ScardFunction::Status), 3u);
}

TEST_F(CardKeepAliveTest, HandleZeroEndsAtOnce) {
  CardKeepAlive keepAlive(0);
  while (keepAlive.isRunning()) Sleep(1);
  EXPECT_EQ(m_pcsc.callCount(ScardFunction::Status), 0u);
}

}  // namespace
