/*
 * Maps each handle to a shared reference on its object, under one process-wide mutex.
 * registerHandle stores the first reference, lookups find it, and CloseHandle removes it; the
 * object is destroyed when the last reference goes, which may be a waiter's. Failures are reported
 * through a per-thread last-error value.
 */
#include "platform/handles.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/winerror.h"

namespace platform {
namespace {

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<HANDLE, std::shared_ptr<KernelObject>> objects;
};

HandleTable& table() {
  // Never destroyed: handles may be closed from static destructors.
  static auto* t = new HandleTable;
  return *t;
}

}  // namespace

// Default for objects that cannot be waited on; a type that can be overrides it.
DWORD KernelObject::wait(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

HANDLE registerHandle(KernelObject* object) {
  if (object == nullptr) return nullptr;
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  HANDLE handle = static_cast<HANDLE>(object);
  t.objects[handle].reset(object);
  return handle;
}

// The bare pointer carries no reference, so it is valid only until the handle is closed;
// referenceFromHandle is for uses that may overlap a close.
KernelObject* objectFromHandle(HANDLE handle) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.objects.find(handle);
  return it == t.objects.end() ? nullptr : it->second.get();
}

std::shared_ptr<KernelObject> referenceFromHandle(HANDLE handle) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.objects.find(handle);
  return it == t.objects.end() ? nullptr : it->second;
}

}  // namespace platform

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

BOOL CloseHandle(HANDLE handle) {
  // Declared before the locked block so that it outlives the lock: a destructor that used the
  // table would otherwise deadlock on the non-recursive mutex.
  std::shared_ptr<platform::KernelObject> object;
  {
    auto& t = platform::table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(handle);
    if (it == t.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    object = std::move(it->second);
    t.objects.erase(it);
  }
  return TRUE;  // the object is destroyed outside the table's lock
}

BOOL GetHandleInformation(HANDLE handle, DWORD* flags) {
  if (platform::objectFromHandle(handle) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (flags != nullptr) *flags = 0;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  // The waiter holds its own reference: closing the handle meanwhile does not free the object.
  std::shared_ptr<platform::KernelObject> object = platform::referenceFromHandle(handle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->wait(milliseconds);
}
