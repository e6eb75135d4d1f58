/*
 * Checks that a host can hold a card transaction around its calls into a minidriver.
 * HostTransactions is built on a CARD_DATA before acquireAsHost runs a fake acquisition that fills
 * the function table; a later call through that table reaches the fake function inside a
 * transaction if the host holds one. The fakes store the depth they see in globals, and the
 * scripted PC/SC backend supplies the begin results and records the calls.
 */
#include "tests/host/hosttransactions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/pcsc/scriptedbackend.h"
#include "platform/pcsc/winscard.h"
#include "tests/host/hostcarddata.h"

namespace {

using kelvane::testing::acquireAsHost;
using kelvane::testing::HostTransactions;
using kelvane::testing::makeCardData;
using platform::pcsc::ScardFunction;

// A minidriver that notes the transaction depth of the card handle in each of its calls.
platform::pcsc::ScriptedScardBackend* g_pcsc = nullptr;
// -1 means the fake has not run, which keeps it apart from 0, a call made outside a transaction.
int g_acquireDepth = -1;
int g_callDepth = -1;
int g_calls = 0;
bool g_acquireFillsTable = true;

DWORD fakeReadFile(PCARD_DATA data, LPSTR, LPSTR, DWORD, PBYTE*, PDWORD) {
  ++g_calls;
  g_callDepth = g_pcsc->transactionDepth(data->hScard);
  return 0;
}
DWORD fakeDeleteContext(PCARD_DATA) { return 0; }
DWORD fakeAcquire(PCARD_DATA data, DWORD) {
  // Noted before the early return, so the depth is known even when the table is left alone.
  g_acquireDepth = g_pcsc->transactionDepth(data->hScard);
  if (!g_acquireFillsTable) return 0;
  data->pfnCardReadFile = fakeReadFile;
  data->pfnCardDeleteContext = fakeDeleteContext;
  return 0;
}

class HostTransactionsTest : public ::testing::Test {
 protected:
  HostTransactionsTest() : m_installed(m_pcsc) {
    g_pcsc = &m_pcsc;
    // The globals outlive each fixture, so they are reset here to keep one test's results out of
    // the next.
    g_acquireDepth = g_callDepth = -1;
    g_calls = 0;
    g_acquireFillsTable = true;
    m_cardData = makeCardData(m_pcsc.openContext(), m_pcsc.connectHandle(m_pcsc.addReader(platform::pcsc::ScriptedReader(u"Reader 0"))));
  }
  ~HostTransactionsTest() override { g_pcsc = nullptr; }

  DWORD readFile() {
    char name[] = "cardid";
    PBYTE data = nullptr;
    DWORD size = 0;
    return m_cardData.pfnCardReadFile(&m_cardData, nullptr, name, 0, &data, &size);
  }

  platform::pcsc::ScriptedScardBackend m_pcsc;
  // Declared after m_pcsc, so it is constructed after the backend it refers to and destroyed
  // before it.
  platform::pcsc::ScopedScardBackend m_installed;
  CARD_DATA m_cardData{};
};

struct HoldRow {
  const char* name;
  bool hold;
  LONG begin;  // what SCardBeginTransaction answers before the table call
  // Also the number of EndTransaction calls expected, since a begin that failed leaves nothing to
  // end.
  int depthInCall;
  std::size_t failures;
};
void PrintTo(const HoldRow& row, std::ostream* out) { *out << row.name; }

// WithParamInterface adds the parameter to the existing fixture; TestWithParam would bring in a
// second Test base.
class HostTransactionsRowTest : public HostTransactionsTest, public ::testing::WithParamInterface<HoldRow> {};

TEST_P(HostTransactionsRowTest, TheMinidriverRunsInsideWhatTheHostHolds) {
  const HoldRow& row = GetParam();
  HostTransactions held(m_cardData);
  held.setHold(row.hold);
  ASSERT_EQ(acquireAsHost(&fakeAcquire, m_cardData, 0), 0u);
  EXPECT_EQ(g_acquireDepth, row.hold ? 1 : 0);

  // Scripted only after the acquisition, whose own begin would otherwise take this result.
  // Clearing the calls then leaves just those of readFile to count, so a holding host shows one
  // begin, not two.
  if (row.begin != SCARD_S_SUCCESS) m_pcsc.scriptResult(ScardFunction::BeginTransaction, row.begin);
  m_pcsc.clearCalls();
  EXPECT_EQ(readFile(), 0u);
  EXPECT_EQ(g_calls, 1) << "the call goes to the minidriver whatever the begin answered";
  EXPECT_EQ(g_callDepth, row.depthInCall);
  EXPECT_EQ(m_pcsc.transactionDepth(m_cardData.hScard), 0);
  const std::size_t begins = m_pcsc.callCount(ScardFunction::BeginTransaction);
  EXPECT_EQ(begins, row.hold ? 1u : 0u);
  // Only a transaction the host got is ended, and it leaves the card as it is.
  const auto ends = m_pcsc.calls(ScardFunction::EndTransaction);
  ASSERT_EQ(ends.size(), static_cast<std::size_t>(row.depthInCall));
  for (const auto& end : ends) EXPECT_EQ(end.disposition, static_cast<DWORD>(SCARD_LEAVE_CARD));

  const auto failures = held.failures();
  ASSERT_EQ(failures.size(), row.failures);
  if (!failures.empty()) {
    EXPECT_EQ(failures.front().call, "CardReadFile");
    EXPECT_EQ(failures.front().code, row.begin);
  }
}

// For example, begin_on_a_reset_card still reaches the minidriver, but at depth 0, with no end and
// one recorded failure that carries SCARD_W_RESET_CARD.
INSTANTIATE_TEST_SUITE_P(
    Rows, HostTransactionsRowTest,
    ::testing::Values(HoldRow{"held", true, SCARD_S_SUCCESS, 1, 0},
                      HoldRow{"not_held", false, SCARD_S_SUCCESS, 0, 0},
                      HoldRow{"begin_on_a_reset_card", true, SCARD_W_RESET_CARD, 0, 1},
                      HoldRow{"begin_on_a_removed_card", true, SCARD_W_REMOVED_CARD, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostTransactionsTest, TheEnvironmentMakesHostsThatTakeNone) {
  setenv("MD_HOST_NO_TRANSACTION", "1", 1);
  {
    // The variable takes effect at construction, so each setting needs a new object. The scope
    // ends this one before the next is built on the same CARD_DATA.
    HostTransactions held(m_cardData);
    EXPECT_FALSE(held.hold());
    ASSERT_EQ(acquireAsHost(&fakeAcquire, m_cardData, 0), 0u);
    EXPECT_EQ(g_acquireDepth, 0);
  }
  setenv("MD_HOST_NO_TRANSACTION", "0", 1);
  HostTransactions held(m_cardData);
  EXPECT_TRUE(held.hold());
  unsetenv("MD_HOST_NO_TRANSACTION");
}

TEST_F(HostTransactionsTest, AnAcquisitionThatLeavesTheTableKeepsTheMinidriversFunctions) {
  HostTransactions held(m_cardData);
  ASSERT_EQ(acquireAsHost(&fakeAcquire, m_cardData, 0), 0u);
  // The second acquisition writes no table entries, so the table still holds what the first one
  // left. One call at depth 1 shows that the transaction handling was not stacked on itself, which
  // would give depth 2.
  g_acquireFillsTable = false;
  ASSERT_EQ(acquireAsHost(&fakeAcquire, m_cardData, 0), 0u);
  EXPECT_EQ(readFile(), 0u);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(g_callDepth, 1);
}

TEST_F(HostTransactionsTest, WithoutACardHandleNothingIsTaken) {
  // Cleared before HostTransactions is built. The default is to hold, yet no begin is attempted
  // without a handle, and the skipped begin is not recorded as a failure.
  m_cardData.hScard = 0;
  HostTransactions held(m_cardData);
  ASSERT_EQ(acquireAsHost(&fakeAcquire, m_cardData, 0), 0u);
  EXPECT_EQ(readFile(), 0u);
  EXPECT_EQ(m_pcsc.callCount(ScardFunction::BeginTransaction), 0u);
  EXPECT_TRUE(held.failures().empty());
}

}  // namespace
