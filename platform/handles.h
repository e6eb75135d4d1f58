// Kernel-object handles: every HANDLE the layer hands out points to a KernelObject that it
// keeps in a table, so that CloseHandle and the wait functions can tell a live handle from a stale one.
#pragma once

#include <memory>

#include "platform/wintypes.h"

namespace platform {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // WaitForSingleObject on this object: WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT or WAIT_FAILED.
  virtual DWORD wait(DWORD milliseconds);
};

// Registers the object and returns its handle; the table owns it until CloseHandle.
HANDLE registerHandle(KernelObject* object);
// The live object behind a handle, or null for an unknown or closed handle.
KernelObject* objectFromHandle(HANDLE handle);
// A reference that keeps the object alive while it is used, even when its handle is closed
// meanwhile (as a Windows object lives while a thread waits on it); null for an unknown handle.
std::shared_ptr<KernelObject> referenceFromHandle(HANDLE handle);

template <typename T>
T* objectAs(HANDLE handle) {
  return dynamic_cast<T*>(objectFromHandle(handle));
}

}  // namespace platform

BOOL CloseHandle(HANDLE handle);
BOOL GetHandleInformation(HANDLE handle, DWORD* flags);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
