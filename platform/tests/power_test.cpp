/*
 * Looks up the suspend and resume functions by name, registers callbacks and fires power events at
 * them. Each registration passes record with a Calls object as its context; triggerPowerEvent
 * returns how many callbacks it called, and they have finished by then, so the tests read Calls
 * without a lock. Registrations and the "missing" switch outlast a single call, so the tests
 * unregister what they register and the fixture clears the switch.
 */
#include "platform/power.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/winerror.h"

namespace {

// What one registration received: event types in order, and the thread of the latest call only.
struct Calls {
  std::vector<ULONG> types;
  std::thread::id thread;
};

// Runs on the notifying thread. The context must point to a Calls that lives until its handle is
// unregistered.
ULONG record(PVOID context, ULONG type, PVOID) {
  auto* calls = static_cast<Calls*>(context);
  calls->types.push_back(type);
  calls->thread = std::this_thread::get_id();
  return 0;
}

class PowerTest : public ::testing::Test {
 protected:
  // Left on, the switch would hide the two functions from later tests in this process.
  void TearDown() override { platform::setSuspendResumeNotificationMissing(false); }
};

// The functions are found by name in "USER32.DLL", unless the model says they are missing.
TEST_F(PowerTest, FunctionsAreFoundByName) {
  HMODULE user32 = GetModuleHandleW(u"USER32.DLL");
  ASSERT_NE(user32, nullptr);
  EXPECT_EQ(GetModuleHandleW(u"user32.dll"), user32);
  EXPECT_EQ(GetProcAddress(user32, "RegisterSuspendResumeNotification"),
            reinterpret_cast<void*>(&RegisterSuspendResumeNotification));
  EXPECT_EQ(GetProcAddress(user32, "UnregisterSuspendResumeNotification"),
            reinterpret_cast<void*>(&UnregisterSuspendResumeNotification));
  // Only modelled functions are found; this one is in the real library but not here.
  EXPECT_EQ(GetProcAddress(user32, "MessageBoxW"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  platform::setSuspendResumeNotificationMissing(true);
  EXPECT_EQ(GetModuleHandleW(u"USER32.DLL"), user32) << "the module is there, its functions are not";
  // The switch acts on a handle obtained earlier too, since the lookup is decided at each
  // GetProcAddress call.
  EXPECT_EQ(GetProcAddress(user32, "RegisterSuspendResumeNotification"), nullptr);
  EXPECT_EQ(GetProcAddress(user32, "UnregisterSuspendResumeNotification"), nullptr);
}

TEST_F(PowerTest, TriggerCallsRegisteredCallbacksOnAThreadOfItsOwn) {
  Calls first, second;
  // One callback with two contexts, so the records show which registration was called.
  DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS a{record, &first}, b{record, &second};
  HPOWERNOTIFY ha = RegisterSuspendResumeNotification(&a, DEVICE_NOTIFY_CALLBACK);
  HPOWERNOTIFY hb = RegisterSuspendResumeNotification(&b, DEVICE_NOTIFY_CALLBACK);
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(hb, nullptr);
  EXPECT_NE(ha, hb);
  a.Context = nullptr;  // the parameters were copied

  EXPECT_EQ(platform::triggerPowerEvent(PBT_APMSUSPEND), 2u);
  EXPECT_EQ(first.types, (std::vector<ULONG>{PBT_APMSUSPEND}));
  EXPECT_NE(first.thread, std::this_thread::get_id());
  EXPECT_TRUE(UnregisterSuspendResumeNotification(ha));
  // Only hb is left: the count falls from 2 to 1, and first keeps its single entry.
  EXPECT_EQ(platform::triggerPowerEvent(PBT_APMRESUMEAUTOMATIC), 1u);
  EXPECT_EQ(first.types, (std::vector<ULONG>{PBT_APMSUSPEND}));
  EXPECT_EQ(second.types, (std::vector<ULONG>{PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC}));

  // A handle is good for one unregistration; the second is refused.
  EXPECT_FALSE(UnregisterSuspendResumeNotification(ha));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(UnregisterSuspendResumeNotification(hb));
  // Nothing may stay registered here, because the contexts are locals of this test.
  EXPECT_EQ(platform::triggerPowerEvent(PBT_APMSUSPEND), 0u);
}

TEST_F(PowerTest, RegistrationRefusals) {
  DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS empty{nullptr, nullptr};
  EXPECT_EQ(RegisterSuspendResumeNotification(&empty, DEVICE_NOTIFY_CALLBACK), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegisterSuspendResumeNotification(nullptr, DEVICE_NOTIFY_CALLBACK), nullptr);
  Calls calls;
  DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS ok{record, &calls};
  // Callback and context are valid this time, so the window-handle flag alone causes the refusal.
  EXPECT_EQ(RegisterSuspendResumeNotification(&ok, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

}  // namespace
