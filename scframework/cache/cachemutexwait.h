// How the caches wait for their named mutexes. Only processes of the caches' own account hold
// them (a name another account made is refused), yet one of those may keep a mutex and not let
// go (stopped, or hung): a wait that does not get a mutex within its bound marks the mutex as so
// held, for the whole process; later waits for it only try it, until a try gets it. Such a holder
// then costs the process one wait's bound, not one for every load and save of every call. And
// while a CacheWaitBudget lives on a thread, all cache waits of that thread together take at most
// its bound: one Card* call pays that much in all, however many mutexes it meets. Only the time
// spent in those waits counts, not the call's other work (a PIN entry, a dialog, a slow card).
#pragma once

#include <chrono>

#include "platform/wintypes.h"
#include "scframework/core/ipcmutex.h"

namespace scframework::cache {

// True when the caller got the mutex (abandoned included); false for a mutex without a handle, a
// wait that ran out (the mutex is then marked) and a try of a marked one that found it taken.
bool lockCacheMutex(core::IPCMutex& mutex, DWORD waitMs);

// The bound of the cache waits of this thread while it lives; the outermost one counts. Each wait
// takes what it lasted from what is left.
class CacheWaitBudget {
 public:
  explicit CacheWaitBudget(DWORD totalMs) noexcept;
  ~CacheWaitBudget();
  CacheWaitBudget(const CacheWaitBudget&) = delete;
  CacheWaitBudget& operator=(const CacheWaitBudget&) = delete;

 private:
  bool m_bOuter;
};

// What a wait of waitMs may take now on this thread: waitMs without a budget, else no more than
// what is left of it.
DWORD budgetedCacheWait(DWORD waitMs) noexcept;

// Tests: how many waits of this process ran out their whole bound.
unsigned cacheMutexWaitsRunOut();
// Tests: the bound the last lockCacheMutex of this thread gave the mutex's wait.
DWORD lastCacheMutexWait();

}  // namespace scframework::cache
