// Events and threads with Windows semantics, for the objects of this process.
//
// Events (manual- or auto-reset) and thread handles are in-process objects: named events are not
// supported (CreateEventW with a name fails with ERROR_NOT_SUPPORTED). A thread handle is signalled
// when its thread has ended; the thread keeps running when its handle is closed, and its state
// stays valid for whoever still holds the handle. Threads are never terminated from outside.
#pragma once

#include <memory>

#include "platform/handles.h"
#include "platform/security.h"
#include "platform/wintypes.h"

#define STILL_ACTIVE 259UL
#define MAXIMUM_WAIT_OBJECTS 64

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// creationFlags other than 0 are refused (no suspended start); stackSize is ignored. With a threadId,
// CreateThread returns once the new thread has reported its id; without one, at once. A wait on a
// thread handle alone joins the thread (one wake-up when it is gone).
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

void Sleep(DWORD milliseconds);
// Milliseconds since the machine started (the monotonic clock, suspends included), wrapping
// every 49.7 days: compare two readings by their unsigned difference.
DWORD GetTickCount();

// Waits for any one (waitAll FALSE) or all of the objects. Only events and threads of this layer
// can be waited on together; any other handle fails with ERROR_NOT_SUPPORTED.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

namespace platform {

// The system thread under a thread handle of this layer. By default CreateThread starts a new
// POSIX thread for each call; a test host may install a start of its own (keptthreads.h).
class SystemThread {
 public:
  virtual ~SystemThread() = default;
  // Until the thread is gone, or at most the milliseconds (INFINITE: without limit): 0 once it is
  // gone, ETIMEDOUT, or another errno value when it cannot be waited for.
  virtual int join(DWORD milliseconds) = 0;
  // The thread ends by itself, and nobody waits for it.
  virtual void detach() = 0;
  // Whether the caller runs on this thread.
  virtual bool isCaller() const = 0;
};

// Runs routine(argument) on a thread of its own; null when no thread could be had.
using SystemThreadStart = std::unique_ptr<SystemThread> (*)(void* (*routine)(void*), void* argument);
// The start of the threads that CreateThread makes from now on; null gives back the default.
void setSystemThreadStart(SystemThreadStart start);
// The default start: a new POSIX thread, which a start of a test host may wrap.
std::unique_ptr<SystemThread> startPosixThread(void* (*routine)(void*), void* argument);

}  // namespace platform
