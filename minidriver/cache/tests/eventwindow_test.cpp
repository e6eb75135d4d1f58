#include "minidriver/cache/eventwindow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "minidriver/cache/cachemanager.h"
#include "minidriver/cache/tests/policysettings.h"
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
  std::atomic<int> removals{0};
};

class EventWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ProcessFacts facts;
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
  ASSERT_NE(owner.thread().waitForWindow(), nullptr);
  for (const auto& row : rows) {
    setPolicy(row.policy);
    const int before = manager.removals;
    // Handled by the window's thread when the injection returns.
    ASSERT_EQ(platform::postSessionChange(row.code, 1), 1u) << row.name;
    EXPECT_EQ(manager.removals - before, row.removals) << row.name;
  }
  // Another session's lock does not reach a window registered for its own session.
  setPolicy(3);
  EXPECT_EQ(platform::postSessionChange(WTS_SESSION_LOCK, 4), 0u);
  EXPECT_EQ(manager.removals, 5);
}

// The destructor closes the window only after it exists, and returns once the loop has left.
TEST_F(EventWindowTest, DestructionEndsTheThread) {
  TraceCapture trace;
  CountingManager manager;
  HWND window = nullptr;
  {
    EventWindowThread owner(&manager);  // destroyed at once: WM_CLOSE must wait for the window
    window = owner.thread().waitForWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(IsWindow(window));
  }
  EXPECT_FALSE(IsWindow(window));
  const std::string text = trace.text();
  const auto enter = text.find("CacheManager::EventWindow::_msgloop Enter");
  const auto leave = text.find("CacheManager::EventWindow::_msgloop Leave");
  ASSERT_NE(enter, std::string::npos) << text;
  ASSERT_NE(leave, std::string::npos) << text;
  EXPECT_LT(enter, leave);

  // Straight after construction, without anyone waiting for the window first.
  for (int i = 0; i < 3; ++i) EventWindowThread quick(&manager);
  EXPECT_EQ(manager.removals, 0);
  EXPECT_EQ(platform::postSessionChange(WTS_CONSOLE_DISCONNECT, 1), 0u) << "no window is left registered";
}

TEST_F(EventWindowTest, NoManagerNoWindow) {
  EventWindowThread owner(nullptr);
  EXPECT_EQ(owner.thread().waitForWindow(), nullptr);
}

}  // namespace
}  // namespace kelvane::minidriver
