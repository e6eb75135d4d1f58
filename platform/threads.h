// Events and threads with Windows semantics, for the objects of this process.
//
// Events (manual- or auto-reset) and thread handles are in-process objects: named events are not
// supported (CreateEventW with a name fails with ERROR_NOT_SUPPORTED). A thread handle is signalled
// when its thread has ended; the thread keeps running when its handle is closed, and its state
// stays valid for whoever still holds the handle. Threads are never terminated from outside.
#pragma once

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
