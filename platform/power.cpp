/*
 * Keeps a table of suspend and resume callbacks and plays a power event to them on request.
 * Registration copies the caller's parameters into the table under a lock and hands out a made-up
 * handle; unregistration erases by that handle. triggerPowerEvent calls a snapshot of the table
 * from a separate thread, and user32Function serves the two entry points by name.
 */
#include "platform/power.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/winerror.h"

namespace platform {
namespace {

struct Registrations {
  std::mutex mutex;
  std::map<HPOWERNOTIFY, DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS> callbacks;
  std::uintptr_t last = 0x7000;
};

Registrations& registrations() {
  // Allocated once and never freed, so a static destructor can still unregister at exit.
  static Registrations* const instance = new Registrations();
  return *instance;
}

std::atomic<bool> g_missing{false};

}  // namespace

void setSuspendResumeNotificationMissing(bool missing) { g_missing = missing; }
bool suspendResumeNotificationMissing() { return g_missing; }

std::size_t triggerPowerEvent(ULONG type) {
  // Filled under the lock and called after its release, so that a callback can itself register or
  // unregister without a deadlock.
  std::vector<DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS> callbacks;
  {
    auto& r = registrations();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& [handle, parameters] : r.callbacks) callbacks.push_back(parameters);
  }
  std::thread system([&] {
    for (const auto& parameters : callbacks) parameters.Callback(parameters.Context, type, nullptr);
  });
  system.join();
  return callbacks.size();
}

void* user32Function(const char* name) {
  if (name == nullptr || g_missing) return nullptr;
  if (std::strcmp(name, "RegisterSuspendResumeNotification") == 0)
    return reinterpret_cast<void*>(&RegisterSuspendResumeNotification);
  if (std::strcmp(name, "UnregisterSuspendResumeNotification") == 0)
    return reinterpret_cast<void*>(&UnregisterSuspendResumeNotification);
  return nullptr;
}

}  // namespace platform

HPOWERNOTIFY RegisterSuspendResumeNotification(HANDLE recipient, DWORD flags) {
  if (flags != DEVICE_NOTIFY_CALLBACK) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  const auto* parameters = static_cast<const DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS*>(recipient);
  if (parameters == nullptr || parameters->Callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto& r = platform::registrations();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Handles are counted, not pointers: the first is 0x7010, the next 0x7020, so none is null and
  // an erased one is not given out again.
  const auto handle = reinterpret_cast<HPOWERNOTIFY>(r.last += 0x10);
  r.callbacks[handle] = *parameters;
  return handle;
}

BOOL UnregisterSuspendResumeNotification(HPOWERNOTIFY handle) {
  auto& r = platform::registrations();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.callbacks.erase(handle) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
