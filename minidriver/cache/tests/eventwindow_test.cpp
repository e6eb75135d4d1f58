/*
 * Checks how session changes reach a manager through a window on its own thread and lead to the
 * removal of single sign-on credentials. The first fixture puts a counting manager behind the
 * thread, to see which events and policy values ask for a removal and that destruction ends both
 * window and loop. The second uses real managers over a section filled through a separate handle,
 * to see which credentials remain. Tests that post an event to a live window wait for that window
 * first, since the thread creates it after the owner's constructor may already have returned.
 */
#include "minidriver/cache/eventwindow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "minidriver/cache/cachemanager.h"
#include "minidriver/cache/tests/policysettings.h"
#include "scframework/cache/sharedmemorycachesso.h"
#include "scframework/cache/tests/cachetesting.h"
#include "minidriver/cache/tests/tracecapture.h"
#include "platform/process.h"

namespace kelvane::minidriver {
namespace {

// Counts what the window asks of its manager, on the window's thread.
class CountingManager : public CacheManager {
 public:
  bool removeAllSsoCardIds() override {
    ++removals;
    return true;
  }
  // Atomic because the window's thread increments it while the test's thread reads it.
  std::atomic<int> removals{0};
};

class EventWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ProcessFacts facts;
    // The window registers for the process's own session, so events posted for session 1 reach it
    // and those for session 4 do not.
    facts.processSessionId = 1;
    platform::setProcessFacts(facts);
  }
  void TearDown() override { platform::resetProcessFacts(); }
  void setPolicy(DWORD policy) { m_settings.setPolicy(u"PinCachePolicy", policy); }

  PolicySettings m_settings;
};

// One window for the whole table: the policy is read at every lock.
TEST_F(EventWindowTest, SessionEventsAndThePinCachePolicy) {
  struct Row {
    const char* name;
    DWORD code;
    DWORD policy;
    int removals;
  };
  const Row rows[] = {
      {"lock, policy 1", WTS_SESSION_LOCK, 1, 0},
      {"lock, policy 2", WTS_SESSION_LOCK, 2, 1},
      {"lock, policy 3", WTS_SESSION_LOCK, 3, 1},
      {"lock, policy 0", WTS_SESSION_LOCK, 0, 0},
      {"console disconnect, policy 0", WTS_CONSOLE_DISCONNECT, 0, 1},
      {"console disconnect, policy 3", WTS_CONSOLE_DISCONNECT, 3, 1},
      {"remote disconnect, policy 1", WTS_REMOTE_DISCONNECT, 1, 1},
      {"unlock", WTS_SESSION_UNLOCK, 3, 0},
      {"logon", WTS_SESSION_LOGON, 3, 0},
      {"logoff", WTS_SESSION_LOGOFF, 3, 0},
      {"console connect", WTS_CONSOLE_CONNECT, 3, 0},
      {"remote reconnect", WTS_REMOTE_CONNECT, 3, 0},
  };
  CountingManager manager;
  EventWindowThread owner(&manager);
  // Without this wait the first event could be posted before the window is registered, and would
  // reach no one.
  ASSERT_NE(owner.thread().waitForWindow(), nullptr);
  for (const auto& row : rows) {
    setPolicy(row.policy);
    // The counter runs on through the table, so each row is judged by its difference: a console
    // disconnect under policy 0 has to add exactly 1.
    const int before = manager.removals;
    // Handled by the window's thread when the injection returns.
    ASSERT_EQ(platform::postSessionChange(row.code, 1), 1u) << row.name;
    EXPECT_EQ(manager.removals - before, row.removals) << row.name;
  }
  // Another session's lock does not reach a window registered for its own session.
  setPolicy(3);
  // Under policy 3 a lock of the own session does remove, so a result of 0 here is due to the
  // session number alone.
  EXPECT_EQ(platform::postSessionChange(WTS_SESSION_LOCK, 4), 0u);
  // Two locks (policies 2 and 3), two console disconnects and one remote disconnect; the lock of
  // session 4 added nothing.
  EXPECT_EQ(manager.removals, 5);
}

// The destructor closes the window only after it exists, and returns once the loop has left.
TEST_F(EventWindowTest, DestructionEndsTheThread) {
  TraceCapture trace;
  CountingManager manager;
  // Declared outside the inner scope so the handle can still be checked after its owner is gone.
  HWND window = nullptr;
  {
    EventWindowThread owner(&manager);  // destroyed at once: WM_CLOSE must wait for the window
    window = owner.thread().waitForWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(IsWindow(window));
  }
  // `IsWindow` accepts the handle of a destroyed window and answers false for it.
  EXPECT_FALSE(IsWindow(window));
  // Read right after the owner's scope, so the "Leave" line is there only if the destructor waited
  // for the loop to end.
  const std::string text = trace.text();
  const auto enter = text.find("CacheManager::EventWindow::_msgloop Enter");
  const auto leave = text.find("CacheManager::EventWindow::_msgloop Leave");
  ASSERT_NE(enter, std::string::npos) << text;
  ASSERT_NE(leave, std::string::npos) << text;
  EXPECT_LT(enter, leave);

  // Straight after construction, without anyone waiting for the window first.
  for (int i = 0; i < 3; ++i) EventWindowThread quick(&manager);
  // Closing a window is not a session event and must not cost the user any stored credentials.
  EXPECT_EQ(manager.removals, 0);
  // A console disconnect removes under any policy value tried above, so a window left behind would
  // both be counted and act.
  EXPECT_EQ(platform::postSessionChange(WTS_CONSOLE_DISCONNECT, 1), 0u) << "no window is left registered";
}

// With no manager to call, no window is made. The wait has to return null instead of blocking, or
// this test would never finish.
TEST_F(EventWindowTest, NoManagerNoWindow) {
  EventWindowThread owner(nullptr);
  EXPECT_EQ(owner.thread().waitForWindow(), nullptr);
}

}  // namespace
}  // namespace kelvane::minidriver

namespace kelvane::minidriver {
namespace {

constexpr char kWindowGuid[] = "5A17039C42000000";
constexpr char kWindowPin[] = "SSO_GLOBAL_PIN";
constexpr char kWindowBio[] = "SSO_GLOBAL_BIO_FINGERPRINT";

// Real managers over small caches of the test process's own session; the SSO section made first
// by the logon process's side, whose credentials the companion program's manager registers.
class ManagerEventWindowTest : public scframework::cache::cachetest::CacheFixture {
 protected:
  // The policy is in place before the first section handle is opened, and that handle exists
  // before a test makes a manager, which then finds the section already there.
  void SetUp() override {
    CacheFixture::SetUp();
    m_settings = std::make_unique<PolicySettings>();
    m_settings->setPolicy(u"EnableSSO", 1);
    m_owner = std::make_unique<scframework::cache::SharedMemoryCacheSso>(false, nullptr, managerOptions().sso);
  }
  // Undoes `SetUp` in reverse: the section handle goes while its policies still apply, and the
  // base fixture comes last.
  void TearDown() override {
    m_owner.reset();
    m_settings.reset();
    CacheFixture::TearDown();
  }
  // Gives the same names at each call within a process, which is how the owner's handle and a
  // manager made later meet in one section. The process id separates test processes running at the
  // same time.
  CacheManagerOptions managerOptions() {
    CacheManagerOptions o;
    o.data = options();
    o.sso.sectionName = "Kelvane_EventWindowTest" + std::to_string(getpid());
    o.sso.mutexName = o.sso.sectionName + "_Mutex";
    o.sso.size = 4096;
    return o;
  }
  // The companion program's process-wide manager.
  std::unique_ptr<CacheManager> companionManager(int mode = 2, bool monitor = true) {
    // The defaults match what the set requests for the companion program: start mode 2 with
    // session events watched.
    return std::make_unique<CacheManager>(nullptr, mode, monitor, true, managerOptions());
  }
  // Asks through the owner's handle and not through the manager, so the answer is what the section
  // holds and not what the manager believes.
  bool stored(const char* reader, const char* name) { return m_owner->isSsoCredentialSet(reader, kWindowGuid, name); }

  std::unique_ptr<PolicySettings> m_settings;
  std::unique_ptr<scframework::cache::SharedMemoryCacheSso> m_owner;
};

// The registered credentials of the process's readers and cards, as the session's events leave them.
TEST_F(ManagerEventWindowTest, SessionEventsRemoveTheRegisteredCredentials) {
  struct Row {
    const char* name;
    DWORD code;
    DWORD policy;
    bool removed;
  };
  const Row rows[] = {
      {"lock, policy 1", WTS_SESSION_LOCK, 1, false},
      {"lock, policy 2", WTS_SESSION_LOCK, 2, true},
      {"lock, policy 3", WTS_SESSION_LOCK, 3, true},
      {"console disconnect, policy 0", WTS_CONSOLE_DISCONNECT, 0, true},
      {"remote disconnect, policy 1", WTS_REMOTE_DISCONNECT, 1, true},
      {"unlock", WTS_SESSION_UNLOCK, 3, false},
      {"logon", WTS_SESSION_LOGON, 3, false},
      {"logoff", WTS_SESSION_LOGOFF, 3, false},
      {"console reconnect", WTS_CONSOLE_CONNECT, 3, false},
      {"remote reconnect", WTS_REMOTE_CONNECT, 3, false},
  };
  for (const auto& row : rows) {
    m_settings->setPolicy(u"PinCachePolicy", row.policy);
    ASSERT_EQ(m_owner->addSsoCredential("Reader A", kWindowGuid, kWindowPin, {'1', '2', '3', '4'}), 0u) << row.name;
    ASSERT_EQ(m_owner->addSsoCredential("Reader B", kWindowGuid, kWindowBio, {'5', '6'}), 0u) << row.name;
    // Stored like the other two but not registered with the manager below. It has to survive each
    // row, which shows that removal goes by the manager's own list and does not empty the whole
    // section.
    ASSERT_EQ(m_owner->addSsoCredential("Reader C", kWindowGuid, kWindowPin, {'7'}), 0u) << row.name;
    // A new manager for each row starts with no registered cards, so registrations of an earlier
    // row cannot cause a removal in this one.
    auto manager = companionManager();
    ASSERT_NE(manager->eventWindow(), nullptr) << row.name;
    ASSERT_NE(manager->eventWindow()->thread().waitForWindow(), nullptr) << row.name;
    ASSERT_TRUE(manager->addSsoCardId("Reader A", kWindowGuid, kWindowPin));
    ASSERT_TRUE(manager->addSsoCardId("Reader B", kWindowGuid, kWindowBio));
    // Posted for the session the fixture reports as the process's own, the one the window is
    // registered for. The removal is complete when the call returns, so the checks need no wait.
    ASSERT_EQ(platform::postSessionChange(row.code, static_cast<DWORD>(session())), 1u) << row.name;
    EXPECT_EQ(stored("Reader A", kWindowPin), !row.removed) << row.name;
    EXPECT_EQ(stored("Reader B", kWindowBio), !row.removed) << row.name;
    EXPECT_TRUE(stored("Reader C", kWindowPin)) << row.name << ": a reader the process never registered";
    manager.reset();
    // Reader C's credential is still there after each row, and the others after rows that remove
    // nothing. Emptying the section lets the next row add all three again from the same start.
    m_owner->removeAllSsoCredentials();
  }
}

// The thread needs three things at once: session watching, a start mode other than 0 and the
// EnableSSO policy. Each row after the first takes away just one of them.
TEST_F(ManagerEventWindowTest, OnlyAWatchingManagerWithAnSsoCacheStartsTheThread) {
  struct Row {
    const char* name;
    int mode;
    bool monitor;
    DWORD enableSso;
    bool thread;
  };
  const Row rows[] = {
      {"companion program", 2, true, 1, true},
      {"not watching", 2, false, 1, false},
      {"no SSO cache: mode 0", 0, true, 1, false},
      {"no SSO cache: EnableSSO off", 2, true, 0, false},
  };
  for (const auto& row : rows) {
    // Set before the manager is constructed, since whether it gets an SSO cache and a window
    // thread is settled by then.
    m_settings->setPolicy(u"EnableSSO", row.enableSso);
    auto manager = companionManager(row.mode, row.monitor);
    EXPECT_EQ(manager->eventWindow() != nullptr, row.thread) << row.name;
    // The start signal: the window is registered for the session's changes.
    if (manager->eventWindow() != nullptr) ASSERT_NE(manager->eventWindow()->thread().waitForWindow(), nullptr);
    // Counts receivers only, so PinCachePolicy plays no part. The manager of the row before was
    // destroyed at the end of its iteration and its window cannot be counted here.
    EXPECT_EQ(platform::postSessionChange(WTS_SESSION_LOCK, static_cast<DWORD>(session())), row.thread ? 1u : 0u)
        << row.name;
  }
}

// The manager's destructor ends the window's thread before it returns.
TEST_F(ManagerEventWindowTest, DestroyingTheManagerEndsTheWindowFirst) {
  TraceCapture trace;
  auto manager = companionManager();
  // Destroyed without waiting for the window, so the destructor may meet a thread that is still
  // starting. The "Leave" line must be in the trace as soon as this returns.
  manager.reset();
  EXPECT_NE(trace.text().find("CacheManager::EventWindow::_msgloop Leave"), std::string::npos) << trace.text();
  EXPECT_EQ(platform::postSessionChange(WTS_CONSOLE_DISCONNECT, static_cast<DWORD>(session())), 0u);
}

}  // namespace
}  // namespace kelvane::minidriver
