/*
 * Runs the notifier's watch thread against a scripted PC/SC backend and compares the events that
 * reach a recording sink. A typical test adds readers, starts the notifier, waits for a number of
 * events, waits until the thread is blocked, and only then changes a reader or scripts an error,
 * so that the change meets a known state. Trace files and the backend's call records show what the
 * events cannot, such as timeouts, retries and how the thread ended. The last tests check the
 * reader filter and the listing built on it, which need no thread.
 */
#include "scframework/iso7816/smartcardconnectionnotifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "minidriver/settings/filelogger.h"
#include "platform/pcsc/scriptedbackend.h"
#include "platform/pcsc/winscard.h"
#include "platform/registry.h"
#include "platform/threads.h"
#include "scframework/core/textutils.h"

namespace {

namespace fs = std::filesystem;
using platform::pcsc::ScardFunction;
using platform::pcsc::ScopedScardBackend;
using platform::pcsc::ScriptedReader;
using platform::pcsc::ScriptedScardBackend;
using namespace scframework::iso7816;
using Strings = std::vector<std::string>;

// Registered under "Test PIV Card" in SetUp and given to the scripted readers, so a card event can
// be resolved to that name.
const std::vector<BYTE> kPivAtr = {0x3B, 0x02, 0x14, 0x50};

// Records the events as "code reader card count" lines.
class RecordingSink : public ISmartCardConnectionNotifierRef {
 public:
  // Called from the watch thread, hence the lock. Empty names and a zero count leave no mark, so a
  // first insertion reads "0 Reader A [Test PIV Card] #1" and a removal just "2 Reader A". A call
  // after m_released is set is counted as late but still recorded.
  void onEvent(unsigned code, std::string reader, std::string card, int count) override {
    if (m_released) m_lateCalls++;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string line = std::to_string(code);
    if (!reader.empty()) line += " " + reader;
    if (!card.empty()) line += " [" + card + "]";
    if (count != 0) line += " #" + std::to_string(count);
    m_events.push_back(line);
    m_changed.notify_all();
  }
  // The events so far, once there are at least n (or after a long guard against a hang).
  Strings waitFor(std::size_t n) {
    // On a timeout the list is returned as it is, so a missing event shows up as a failed
    // comparison. The result may also hold more than n events.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_events.size() >= n; });
    return m_events;
  }
  Strings events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  // Later waitFor counts start again from zero after this.
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
  }
  // Atomic because the test thread sets it while the watch thread may be reading it outside the
  // lock.
  std::atomic<bool> m_released{false};
  std::atomic<int> m_lateCalls{0};

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  Strings m_events;
};

// A backend whose SCardCancel reaches nothing: the watch thread stays in its wait.
class DeafBackend : public ScriptedScardBackend {
 public:
  // Reports success without waking the waiter, so a stop cannot end the thread through it.
  LONG cancel(SCARDCONTEXT) override { return SCARD_S_SUCCESS; }
};

class NotifierTest : public ::testing::Test {
 protected:
  NotifierTest() : m_installed(m_pcsc) {}
  void SetUp() override {
    // An in-memory registry keeps the card lookup independent of the machine; TearDown takes it
    // out again.
    platform::setRegistryStore(platform::makeMemoryRegistryStore());
    HKEY key = nullptr;
    const std::u16string path = std::u16string(SCARD_CALAIS_SMARTCARDS_KEY) + u"\\Test PIV Card";
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"ATR", 0, REG_BINARY, kPivAtr.data(), 4);
    RegCloseKey(key);
    // Makes the unbounded wait really block, which is what blockedWaits() counts and
    // waitUntilBlocked() relies on.
    m_pcsc.setBlockingStatusChange(true);
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // literal pointer.
    char tmpl[] = "/tmp/mdnotifierXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_logger = std::make_unique<FileLogger>(scframework::core::toWide(m_dir).c_str(), u"trace", 6);
  }
  void TearDown() override {
    // The notifier goes first because it was given plain pointers to the logger and the sink. The
    // logger follows before its directory is removed.
    m_notifier.reset();
    m_logger.reset();
    platform::setRegistryStore(nullptr);
    fs::remove_all(m_dir);
  }
  // The ATR is set even for an empty reader, so that a later insertCard() on the returned index
  // presents the known card.
  std::size_t reader(const char16_t* name, bool card) {
    ScriptedReader r(name);
    r.cardPresent = card;
    r.atr = kPivAtr;
    return m_pcsc.addReader(r);
  }
  // Both restart choices are set before start(), so the thread never runs with other values. The
  // ASSERT leaves only this helper, not the calling test.
  void startNotifier(bool restartOnServiceStop = true, bool restartOnSessionEnd = true) {
    m_notifier = std::make_unique<SmartCardConnectionNotifier>(&m_sink, m_logger.get());
    m_notifier->setRestartOnServiceStop(restartOnServiceStop);
    m_notifier->setRestartOnSessionEnd(restartOnSessionEnd);
    ASSERT_EQ(m_notifier->start(), S_OK);
  }
  // Waits until the watch thread is blocked in its unbounded wait.
  void waitUntilBlocked() {
    while (m_pcsc.blockedWaits() == 0) Sleep(2);
  }
  Strings traceLines() {
    Strings out;
    for (const auto& entry : fs::directory_iterator(m_dir)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        // Cuts each line after its first tab, so comparisons do not depend on the prefix.
        const auto tab = line.find('\t');
        out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
      }
    }
    return out;
  }
  bool traced(const std::string& wanted) {
    for (const auto& line : traceLines())
      if (line.find(wanted) != std::string::npos) return true;
    return false;
  }
  // Rereads the files up to 2000 times at 10 ms intervals, about 20 seconds, and returns silently
  // if the text never comes; the expectation that follows has to catch that.
  void waitForTrace(const std::string& wanted) {
    for (int i = 0; i < 2000 && !traced(wanted); ++i) Sleep(10);
  }

  // The declaration order matters: members are destroyed in reverse, so the notifier goes before
  // the logger and sink it uses, and the installed scope ends before the backend it refers to.
  ScriptedScardBackend m_pcsc;
  ScopedScardBackend m_installed;
  RecordingSink m_sink;
  std::string m_dir;
  std::unique_ptr<FileLogger> m_logger;
  std::unique_ptr<SmartCardConnectionNotifier> m_notifier;
};

// Both readers are announced before the card is, and the empty Reader A gets no card event.
TEST_F(NotifierTest, StartReportsTheReadersThenTheCard) {
  reader(u"Reader A", false);
  reader(u"Reader B", true);
  startNotifier();
  EXPECT_EQ(m_sink.waitFor(3), (Strings{"4 Reader A", "4 Reader B", "0 Reader B [Test PIV Card]"}));
  waitUntilBlocked();
  const auto waits = m_pcsc.calls(ScardFunction::GetStatusChange);
  ASSERT_GE(waits.size(), 1u);
  // For this function the recorded code is the timeout. The first wait is short, and the trace
  // checked below shows the unbounded one.
  EXPECT_EQ(waits[0].code, 200u) << "the first wait is 200 ms";
  EXPECT_EQ(m_notifier->stop(false), S_OK);
  EXPECT_EQ(m_sink.events().size(), 3u);
  EXPECT_TRUE(traced("SmartCardConnectionNotifier::start()"));
  EXPECT_TRUE(traced("SmartCardConnectionNotifier::waitForSmartCardInsertion::SCardGetStatusChange 200 (Return = 0x00000000)"));
  EXPECT_TRUE(traced("SmartCardConnectionNotifier::waitForSmartCardInsertion::SCardGetStatusChange INFINITE"));
}

TEST_F(NotifierTest, CardsAndReadersComeAndGo) {
  std::size_t a = reader(u"Reader A", false);
  startNotifier();
  m_sink.waitFor(1);
  waitUntilBlocked();
  m_pcsc.insertCard(a);
  EXPECT_EQ(m_sink.waitFor(2).back(), "0 Reader A [Test PIV Card] #1") << "the reader's event counter";
  waitUntilBlocked();
  m_pcsc.removeCard(a);
  EXPECT_EQ(m_sink.waitFor(3).back(), "2 Reader A");
  // From here the counts cover Reader B alone: two events on arrival, two more when it is pulled
  // with its card inside.
  m_sink.clear();
  std::size_t b = reader(u"Reader B", true);
  EXPECT_EQ(m_sink.waitFor(2), (Strings{"4 Reader B", "0 Reader B [Test PIV Card]"}));
  waitUntilBlocked();  // pulled between a wait and the list, a reader would only be reported gone
  m_pcsc.detachReader(b);
  EXPECT_EQ(m_sink.waitFor(4), (Strings{"4 Reader B", "0 Reader B [Test PIV Card]", "2 Reader B", "5 Reader B"}));
  m_notifier->stop(true);
}

TEST_F(NotifierTest, UnknownAtrGivesAnEmptyCardName) {
  ScriptedReader r(u"Reader A");
  // Differs from the registered ATR in the last byte only, so the lookup finds no name and the
  // sink writes no brackets.
  r.atr = {0x3B, 0x02, 0x14, 0x99};
  m_pcsc.addReader(r);
  startNotifier();
  EXPECT_EQ(m_sink.waitFor(2), (Strings{"4 Reader A", "0 Reader A"}));
}

TEST_F(NotifierTest, ServiceStopReportsRemovalsThenWaitsForTheServiceWhenRestarting) {
  reader(u"Reader A", false);
  reader(u"Reader B", true);
  startNotifier();
  m_sink.waitFor(3);
  waitUntilBlocked();
  m_sink.clear();
  // The order is essential: the scripted wait result is what wakes the thread, so the stopped
  // service and the failing EstablishContext must be in place before it. Otherwise the thread
  // could reconnect at once.
  m_pcsc.setServiceRunning(false);
  m_pcsc.scriptResult(ScardFunction::EstablishContext, SCARD_E_NO_SERVICE);
  m_pcsc.scriptResult(ScardFunction::GetStatusChange, SCARD_E_SERVICE_STOPPED);
  // Only Reader B held a card, so only it gets a removal; the stop itself is event 6, without a
  // reader name.
  EXPECT_EQ(m_sink.waitFor(2), (Strings{"2 Reader B", "6"}));
  // Attempt 1 fails with 0x8010001D, which is SCARD_E_NO_SERVICE. Attempt 2 succeeds once the
  // service is back, and the new pass reports all readers afresh, bringing the total from 2 to 5.
  waitForTrace("SCardEstablishContext 1 (Return = 0x8010001D)");
  EXPECT_EQ(m_sink.events().size(), 2u) << "nothing while the service is away";
  m_pcsc.setServiceRunning(true);
  EXPECT_EQ(m_sink.waitFor(5),
            (Strings{"2 Reader B", "6", "4 Reader A", "4 Reader B", "0 Reader B [Test PIV Card]"}));
  EXPECT_TRUE(traced("SCardEstablishContext 2 (Return = 0x00000000)"));
  m_notifier->stop(false);
}

TEST_F(NotifierTest, ServiceStopWithoutRestartEndsTheWatch) {
  reader(u"Reader B", true);
  startNotifier(false, true);
  m_sink.waitFor(2);
  waitUntilBlocked();
  m_sink.clear();
  m_pcsc.scriptResult(ScardFunction::GetStatusChange, SCARD_E_SERVICE_STOPPED);
  // 0x8010001E is SCARD_E_SERVICE_STOPPED: the thread ends with the code that broke its wait.
  waitForTrace("_ThreadProc end(0x8010001E)");
  EXPECT_EQ(m_sink.events(), (Strings{"2 Reader B", "6"}));
  EXPECT_TRUE(traced("waitForSmartCardInsertion ending (Return = 0x8010001E)"));
  // The thread has already ended by itself, yet the first stop still succeeds.
  EXPECT_EQ(m_notifier->stop(false), S_OK);
}

TEST_F(NotifierTest, SystemCancelRestartsOnlyWhenAskedTo) {
  struct Row {
    const char* name;
    bool restart;
    LONG code;
  } rows[] = {
      {"system cancelled, restart", true, SCARD_E_SYSTEM_CANCELLED},
      {"broken pipe, restart", true, static_cast<LONG>(ERROR_BROKEN_PIPE)},
      {"system cancelled, no restart", false, SCARD_E_SYSTEM_CANCELLED},
  };
  for (const auto& row : rows) {
    m_sink.clear();
    // A backend for each row keeps the call counts separate, so one EstablishContext below means
    // one pass in this row.
    ScriptedScardBackend pcsc;
    ScopedScardBackend installed(pcsc);
    pcsc.setBlockingStatusChange(true);
    ScriptedReader r(u"Reader B");
    r.atr = kPivAtr;
    pcsc.addReader(r);
    // Declared before the notifier, so it is destroyed after it.
    RecordingSink sink;
    SmartCardConnectionNotifier notifier(&sink, nullptr);
    notifier.setRestartOnSessionEnd(row.restart);
    ASSERT_EQ(notifier.start(), S_OK);
    sink.waitFor(2);
    while (pcsc.blockedWaits() == 0) Sleep(2);
    pcsc.scriptResult(ScardFunction::GetStatusChange, row.code);
    if (row.restart) {
      // Two events from the first pass, the removal and event 8, then the same two again from the
      // new pass.
      EXPECT_EQ(sink.waitFor(6), (Strings{"4 Reader B", "0 Reader B [Test PIV Card]", "2 Reader B", "8", "4 Reader B",
                                          "0 Reader B [Test PIV Card]"}))
          << row.name;
    } else {
      // The events alone cannot show that no new pass follows; the released context marks the end
      // of the watch, and only then are the counts final.
      sink.waitFor(4);
      while (pcsc.callCount(ScardFunction::ReleaseContext) == 0) Sleep(2);  // the watch ended
      EXPECT_EQ(sink.events(), (Strings{"4 Reader B", "0 Reader B [Test PIV Card]", "2 Reader B", "8"})) << row.name;
      EXPECT_EQ(pcsc.callCount(ScardFunction::EstablishContext), 1u) << row.name << ": no new pass";
    }
    EXPECT_EQ(notifier.stop(false), S_OK) << row.name;
  }
}

TEST_F(NotifierTest, StopCancelsTheWaitAndNothingIsReportedAfter) {
  std::size_t a = reader(u"Reader A", false);
  startNotifier();
  m_sink.waitFor(1);
  waitUntilBlocked();
  EXPECT_EQ(m_notifier->stop(false), S_OK);
  // At least one, since stopping may cancel more than once before the thread is seen to end.
  EXPECT_GE(m_pcsc.callCount(ScardFunction::Cancel), 1u);
  EXPECT_TRUE(traced("SmartCardConnectionNotifier::stop(0)"));
  EXPECT_TRUE(traced("SmartCardConnectionNotifier::stop end"));
  EXPECT_TRUE(traced("_ThreadProc end(0x00000000)")) << "a cancelled wait ends the watch with 0";
  EXPECT_FALSE(traced("stop force leave"));
  m_pcsc.insertCard(a);
  // Gives a thread that was still running time to report the insertion; the list must still hold
  // only the first event.
  Sleep(50);
  EXPECT_EQ(m_sink.events(), Strings{"4 Reader A"});
  EXPECT_EQ(m_notifier->stop(false), E_FAIL) << "no thread any more";
}

// The forced stop waits for a thread that ends when cancelled, and no longer: when it returns, the
// thread is gone with the context it waited on.
TEST_F(NotifierTest, ForcedStopReturnsWithTheCancelledThreadEnded) {
  reader(u"Reader A", false);
  startNotifier();
  m_sink.waitFor(1);
  waitUntilBlocked();
  EXPECT_EQ(m_notifier->stop(true), S_OK);
  EXPECT_TRUE(traced("SmartCardConnectionNotifier::stop(1)"));
  EXPECT_TRUE(traced("_ThreadProc end(0x00000000)"));
  // Equal counts show that the thread's context was released by the time stop() returned.
  EXPECT_EQ(m_pcsc.callCount(ScardFunction::ReleaseContext), m_pcsc.callCount(ScardFunction::EstablishContext));
  EXPECT_EQ(m_pcsc.callCount(ScardFunction::Cancel), 1u) << "no poll after the thread ended";
  EXPECT_EQ(m_notifier->stop(true), E_FAIL) << "no thread any more";
}

TEST_F(NotifierTest, StartTwiceOrWithoutSinkFails) {
  SmartCardConnectionNotifier noSink(nullptr, nullptr);
  // Without a sink there is nobody to report to, so start() refuses.
  EXPECT_EQ(noSink.start(), E_FAIL);
  reader(u"Reader A", false);
  startNotifier();
  EXPECT_EQ(m_notifier->start(), E_FAIL);
}

TEST_F(NotifierTest, MoreReadersThanTheTableHoldsAreWatchedAsEntriesFree) {
  std::vector<std::size_t> readers;
  // Creates "Reader a" to "Reader k", eleven readers, of which nine are reported at first: a to i.
  for (int i = 0; i < 11; ++i) readers.push_back(reader((u"Reader " + std::u16string(1, char16_t(u'a' + i))).c_str(), false));
  startNotifier();
  Strings first = m_sink.waitFor(9);
  waitUntilBlocked();
  EXPECT_EQ(first.size(), 9u);
  EXPECT_EQ(first.back(), "4 Reader i");
  m_pcsc.detachReader(readers[0]);
  // Nine events plus three: a is removed and gone, and its freed entry goes to j. Reader k still
  // has to wait.
  Strings all = m_sink.waitFor(12);
  // The empty reader that went is reported removed (its state lost EMPTY), then gone.
  EXPECT_EQ(Strings(all.begin() + 9, all.end()), (Strings{"2 Reader a", "5 Reader a", "4 Reader j"}));
  m_notifier->stop(true);
}

// A thread that does not end when cancelled is left, never terminated; once the notifier and its
// sink are released it reaches neither.
TEST(NotifierLeftThread, ForcedStopAndTheBoundedPollLeaveTheThreadAlone) {
  // Linux lists one directory per thread here, so the distance is the number of threads in the
  // process.
  const auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  // A run time that adds a helper thread with the first thread created (ThreadSanitizer) has done
  // so before the count.
  std::thread([] {}).join();
  for (bool force : {true, false}) {
    // Counted before start(), so a watch thread that is still alive keeps the later count above
    // this value.
    const auto before = threads();
    DeafBackend pcsc;
    ScopedScardBackend installed(pcsc);
    pcsc.setBlockingStatusChange(true);
    ScriptedReader r(u"Reader A");
    r.cardPresent = false;
    std::size_t a = pcsc.addReader(r);
    RecordingSink sink;
    auto notifier = std::make_unique<SmartCardConnectionNotifier>(&sink, nullptr);
    ASSERT_EQ(notifier->start(), S_OK);
    sink.waitFor(1);
    while (pcsc.blockedWaits() == 0) Sleep(2);
    // Succeeds in both modes although the thread stays in its wait.
    EXPECT_EQ(notifier->stop(force), S_OK);
    EXPECT_EQ(pcsc.blockedWaits(), 1) << "still waiting: left, not ended";
    notifier.reset();
    // Set only after the notifier is gone, so any call from now on is a late one. The sink itself
    // stays alive, which lets such a call be counted instead of reaching freed memory.
    sink.m_released = true;
    pcsc.insertCard(a);  // the left thread wakes up and sees its card
    // It ends by releasing every context it established; only then may the backend go.
    // The stop may release the context while the thread still waits in the backend: the thread
    // itself must have ended too.
    while (pcsc.callCount(ScardFunction::ReleaseContext) < pcsc.callCount(ScardFunction::EstablishContext) ||
           threads() > before)
      Sleep(2);
    EXPECT_EQ(sink.m_lateCalls, 0) << (force ? "forced" : "after the bounded poll");
    // The insertion that woke the left thread must not appear.
    EXPECT_EQ(sink.events(), Strings{"4 Reader A"});
  }
}

TEST(ExcludedReaders, NameFragmentsInAnyCase) {
  // A name is refused when it contains a fragment whose kind is in the mask, whatever the case.
  // "Virtual" alone is not enough, so the PCD reader passes with mask 7, and mask 1 lets the
  // Windows Hello reader through. An empty name is refused.
  struct Row {
    const char* name;
    DWORD mask;
    const char16_t* reader;
    bool allowed;
  } rows[] = {
      {"plain reader", 7, u"Virtual PCD 00 00", true},
      {"Windows Hello", 7, u"Windows Hello for Business 1", false},
      {"virtual smart card, mixed case", 7, u"microsoft VIRTUAL smart CARD 0", false},
      {"UICC", 7, u"Microsoft UICC ISO Reader 1a2b", false},
      {"kind not in the mask", 1, u"Windows Hello for Business 1", true},
      {"empty name", 7, u"", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(isReaderAllowed(ExcludedReaderFilter(row.mask), 0, row.reader), row.allowed) << row.name;
  // The default filter has the same mask as the rows above that exclude all the kinds tested.
  EXPECT_EQ(ExcludedReaderFilter().mask(), 7u);
}

TEST(ExcludedReaders, ListIncludedReaders) {
  ScriptedScardBackend pcsc;
  ScopedScardBackend installed(pcsc);
  ScriptedReader empty(u"Reader Empty");
  empty.cardPresent = false;
  pcsc.addReader(empty);
  pcsc.addReader(ScriptedReader(u"Reader Card"));
  pcsc.addReader(ScriptedReader(u"Windows Hello Face"));
  pcsc.addReader(ScriptedReader(u"MICROSOFT Virtual Smart Card 2"));
  // The old entry must vanish: the list is replaced, not extended.
  std::vector<std::string> out{"stale"};
  EXPECT_EQ(listIncludedReaders(ExcludedReaderFilter(), out, false, true), 0u);
  EXPECT_EQ(out, (Strings{"Reader Empty", "Reader Card"}));
  // With the third argument true, the reader without a card drops out as well.
  EXPECT_EQ(listIncludedReaders(ExcludedReaderFilter(), out, true, true), 0u);
  EXPECT_EQ(out, Strings{"Reader Card"});
  // With the last argument false the filter is not applied, so all four readers come back.
  EXPECT_EQ(listIncludedReaders(ExcludedReaderFilter(), out, false, false), 0u);
  EXPECT_EQ(out.size(), 4u);
  const auto waits = pcsc.calls(ScardFunction::GetStatusChange);
  ASSERT_FALSE(waits.empty());
  // The timeout of the first status query, in milliseconds.
  EXPECT_EQ(waits[0].code, 500u);
  // Each context opened by the three listings was released.
  EXPECT_EQ(pcsc.callCount(ScardFunction::EstablishContext), pcsc.callCount(ScardFunction::ReleaseContext));

  // A backend without readers takes over. The call returns the PC/SC code and empties the list,
  // which still held four names.
  ScriptedScardBackend none;
  ScopedScardBackend noReaders(none);
  EXPECT_EQ(listIncludedReaders(ExcludedReaderFilter(), out, false, true), DWORD(SCARD_E_NO_READERS_AVAILABLE));
  EXPECT_TRUE(out.empty());
}

}  // namespace
