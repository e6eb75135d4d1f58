// How the caches wait for their named mutexes. Only processes of the caches' own account hold
// them (a name another account made is refused), yet one of those may keep a mutex and not let
// go (stopped, or hung): a wait that does not get a mutex within its bound marks the mutex as so
// held, for the whole process; later waits for it only try it, until a try gets it. Such a holder
// then costs the process one wait's bound, not one for every load and save of every call.
#pragma once

#include "platform/wintypes.h"
#include "scframework/core/ipcmutex.h"

namespace scframework::cache {

// True when the caller got the mutex (abandoned included); false for a mutex without a handle, a
// wait that ran out (the mutex is then marked) and a try of a marked one that found it taken.
bool lockCacheMutex(core::IPCMutex& mutex, DWORD waitMs);

// Tests: how many waits of this process ran out their whole bound.
unsigned cacheMutexWaitsRunOut();

}  // namespace scframework::cache
