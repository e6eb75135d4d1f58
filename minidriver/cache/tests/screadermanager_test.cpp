/*
 * Drives ScReaderManager over a scripted smart card backend and checks its reader list and the
 * events it passes to its handler. Some tests hand monitor events straight to onSmartCardEvent on
 * the test's own thread. Others start the real monitor and change cards in the backend, so the
 * handler runs on another thread; the recorded calls are therefore guarded by a mutex, and waitFor
 * blocks until an expected one has arrived.
 */
#include "minidriver/cache/screadermanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/pcsc/scriptedbackend.h"
#include "platform/pcsc/winscard.h"
#include "platform/threads.h"
#include "platform/winerror.h"

namespace kelvane::minidriver {
namespace {

using platform::pcsc::ScardFunction;
using platform::pcsc::ScopedScardBackend;
using platform::pcsc::ScriptedReader;
using platform::pcsc::ScriptedScardBackend;
using Strings = std::vector<std::string>;
using Call = std::pair<std::string, ScEvent>;

class ReaderManagerTest : public ::testing::Test {
 protected:
  ReaderManagerTest() : m_installed(m_pcsc) {}
  std::size_t reader(const char16_t* name, bool card) {
    ScriptedReader r(name);
    r.cardPresent = card;
    return m_pcsc.addReader(r);
  }
  // Readers added before this call are in the list from construction. The handler refers to the
  // fixture, so the manager must be destroyed before the fixture is; a local pointer in the test
  // body ensures that.
  std::unique_ptr<ScReaderManager> makeManager() {
    auto manager = std::make_unique<ScReaderManager>(nullptr);
    manager->addEventHandler([this](const std::string& name, ScEvent event) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_calls.emplace_back(name, event);
      m_changed.notify_all();
    });
    return manager;
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  // Searches everything recorded so far, so it returns at once if the call came earlier. There is
  // no time limit.
  void waitFor(const Call& call) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return std::find(m_calls.begin(), m_calls.end(), call) != m_calls.end(); });
  }

  // Declared before m_installed, which is constructed from it and must be destroyed first.
  ScriptedScardBackend m_pcsc;
  ScopedScardBackend m_installed;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Call> m_calls;
};

// Reader A has no card and is still listed: a reader is left out for its name, not for being
// empty. The virtual smart card row shows that the name's letter case does not matter.
TEST_F(ReaderManagerTest, ConstructionListsOnlyReadersAUserKnows) {
  reader(u"Reader A", false);
  reader(u"Windows Hello Face", false);
  reader(u"MICROSOFT Virtual Smart Card 2", true);
  reader(u"Reader B", true);
  reader(u"Microsoft UICC ISO Reader 1a2b", true);
  auto manager = makeManager();
  EXPECT_EQ(manager->getReaders(), (Strings{"Reader A", "Reader B"}));
  EXPECT_FALSE(manager->isMonitoring());
}

TEST(ReaderManagerNoReaders, AFailedListingLeavesTheListEmpty) {
  ScriptedScardBackend none;
  ScopedScardBackend installed(none);
  ScReaderManager manager(nullptr);
  EXPECT_TRUE(manager.getReaders().empty());
  EXPECT_FALSE(manager.refreshReaders());
}

struct EventRow {
  unsigned type;            // the monitor's number
  const char* reader;
  Strings listAfter;        // the list starts as {"Reader A"}
  std::vector<Call> calls;  // what the handler gets
};

class ReaderManagerEvents : public ReaderManagerTest, public ::testing::WithParamInterface<EventRow> {};

TEST_P(ReaderManagerEvents, MonitorEventBecomesListChangeAndScEvent) {
  reader(u"Reader A", false);
  auto manager = makeManager();
  const EventRow& row = GetParam();
  // The handler is called before this returns, so the results can be compared without waiting.
  manager->onSmartCardEvent(row.type, row.reader, "Card");
  EXPECT_EQ(manager->getReaders(), row.listAfter);
  EXPECT_EQ(calls(), row.calls);
}

// Types 0 and 4 add a reader that is not yet listed and do not duplicate a known one; 5 takes it
// out. Types 3 and 8 both end the session and pass an empty name in place of the reader's. Types
// 1, 6 and 7 change nothing and call no handler.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderManagerEvents,
    ::testing::Values(
        EventRow{0, "Reader A", {"Reader A"}, {{"Reader A", kScCardInserted}}},
        EventRow{0, "Reader N", {"Reader A", "Reader N"}, {{"Reader N", kScCardInserted}}},
        EventRow{2, "Reader A", {"Reader A"}, {{"Reader A", kScCardRemoved}}},
        EventRow{3, "Reader A", {"Reader A"}, {{"", kScSessionFinished}}},
        EventRow{4, "Reader N", {"Reader A", "Reader N"}, {{"Reader N", kScReaderAdded}}},
        EventRow{4, "Reader A", {"Reader A"}, {{"Reader A", kScReaderAdded}}},
        EventRow{5, "Reader A", {}, {{"Reader A", kScReaderRemoved}}},
        EventRow{6, "Reader A", {"Reader A"}, {}},
        EventRow{7, "Reader A", {"Reader A"}, {}},
        EventRow{8, "Reader A", {"Reader A"}, {{"", kScSessionFinished}}},
        EventRow{1, "Reader A", {"Reader A"}, {}}));

TEST_F(ReaderManagerTest, TheMonitorReportsACardAndStopsBeforeTheManagerGoes) {
  m_pcsc.setBlockingStatusChange(true);
  const std::size_t a = reader(u"Reader A", false);
  auto manager = makeManager();
  ASSERT_EQ(manager->startMonitoring(false, false), S_OK);
  EXPECT_TRUE(manager->isMonitoring());
  while (m_pcsc.blockedWaits() == 0) Sleep(2);
  // The loop above has seen the monitor blocked in a status wait, so this insertion reaches it as
  // a change and not as part of its first look at the reader.
  m_pcsc.insertCard(a);
  waitFor({"Reader A", kScCardInserted});
  // This reader did not exist when monitoring began, so the monitor has to notice both the reader
  // and its card.
  m_pcsc.insertCard(reader(u"Reader B", true));
  waitFor({"Reader B", kScCardInserted});
  EXPECT_EQ(manager->getReaders(), (Strings{"Reader A", "Reader B"})) << "listed once each";
  // An event arriving during the stop, then the destructor: no handler afterwards.
  m_pcsc.removeCard(a);
  manager.reset();
  // Counted only after the manager is gone, because the removal just before may or may not have
  // been reported in time.
  const std::size_t seen = calls().size();
  const std::size_t waits = m_pcsc.callCount(ScardFunction::GetStatusChange);
  // A monitor still running would be woken by this and raise one of the two counts.
  m_pcsc.insertCard(a);
  EXPECT_EQ(m_pcsc.callCount(ScardFunction::GetStatusChange), waits) << "the monitor's thread is gone";
  EXPECT_EQ(calls().size(), seen);
}

TEST_F(ReaderManagerTest, StopMonitoringEndsIt) {
  m_pcsc.setBlockingStatusChange(true);
  reader(u"Reader A", false);
  auto manager = makeManager();
  manager->stopMonitoring(false);  // none: nothing
  ASSERT_EQ(manager->startMonitoring(true, true), S_OK);
  ASSERT_EQ(manager->startMonitoring(true, true), S_OK) << "a fresh monitor replaces the running one";
  EXPECT_TRUE(manager->isMonitoring());
  // One stop is enough after two starts, since only the second monitor was left.
  manager->stopMonitoring(false);
  EXPECT_FALSE(manager->isMonitoring());
}

}  // namespace
}  // namespace kelvane::minidriver
