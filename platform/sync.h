// Mutexes with Windows semantics: owned by a thread, recursive for their owner, and abandoned
// (WAIT_ABANDONED, the waiter becoming the owner) when the owning thread ends without releasing,
// or closes the process's last handle to it while it owns it.
//
// A named mutex is a robust process-shared pthread mutex in the body of a named segment
// (platform/namedobjects.h), which it shares with the file mappings: the name is gone with its
// last handle, as on Windows, and a mapping of the same name makes CreateMutexW fail with
// ERROR_INVALID_HANDLE. The namespaces "Local\", "Global\" and "Session\<n>\" are parts of the
// segment's name. A mutex is open to every user of the machine only when its security descriptor
// grants all logged-on accounts access; otherwise only to its owner. Opening or closing waits a
// bounded time for the segment's bookkeeping (ERROR_TIMEOUT); the handles of one process share
// one mapping of the mutex.
#pragma once

#include "platform/handles.h"
#include "platform/security.h"
#include "platform/wintypes.h"

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);

namespace platform {

// CreateMutexW (not initially owned) and OpenMutexW for a mutex of the caller's own account only,
// as the caches keep theirs: a name that another account made first is refused by its owner
// with ERROR_ACCESS_DENIED before anything in the object is waited for. Root is no exception.
HANDLE createOwnAccountMutex(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name);
HANDLE openOwnAccountMutex(LPCWSTR name);

}  // namespace platform

// A recursive lock for the threads of one process. The storage holds the native mutex; the
// structure is never copied or moved while initialised.
struct CRITICAL_SECTION {
  alignas(8) BYTE m_abStorage[40];
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
