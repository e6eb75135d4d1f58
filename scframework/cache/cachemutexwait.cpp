#include "scframework/cache/cachemutexwait.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>

namespace scframework::cache {
namespace {

struct Marked {
  std::mutex mutex;
  std::set<std::string> names;  // of the mutexes a wait did not get within its bound
};

Marked& marked() {
  static auto* m = new Marked;  // never destroyed: caches may be released from static destructors
  return *m;
}

std::atomic<unsigned> g_runOut{0};

using Clock = std::chrono::steady_clock;
thread_local bool t_budgeted = false;
thread_local Clock::duration t_left;  // of the budget: what the thread's waits have not taken
thread_local DWORD t_lastWait = 0;

}  // namespace

bool lockCacheMutex(core::IPCMutex& mutex, DWORD waitMs) {
  if (!mutex.isValid()) return false;
  Marked& m = marked();
  bool held;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    held = m.names.count(mutex.name()) != 0;
  }
  const DWORD wait = held ? 0 : budgetedCacheWait(waitMs);
  t_lastWait = wait;
  const Clock::time_point start = Clock::now();
  const bool got = mutex.lock(wait);
  if (t_budgeted) t_left -= std::min(t_left, Clock::now() - start);
  // A wait the budget cut short tells nothing of the holder: only a whole bound run out marks it.
  if (got ? held : !held && wait == waitMs) {
    std::lock_guard<std::mutex> lock(m.mutex);
    if (got) {
      m.names.erase(mutex.name());
    } else {
      m.names.insert(mutex.name());
      ++g_runOut;
    }
  }
  return got;
}

CacheWaitBudget::CacheWaitBudget(DWORD totalMs) noexcept : m_bOuter(!t_budgeted) {
  if (!m_bOuter) return;
  t_budgeted = true;
  t_left = std::chrono::milliseconds(totalMs);
}

CacheWaitBudget::~CacheWaitBudget() {
  if (m_bOuter) t_budgeted = false;
}

DWORD budgetedCacheWait(DWORD waitMs) noexcept {
  if (!t_budgeted) return waitMs;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t_left).count();
  return left < static_cast<long long>(waitMs) ? static_cast<DWORD>(left) : waitMs;
}

unsigned cacheMutexWaitsRunOut() { return g_runOut.load(); }

DWORD lastCacheMutexWait() { return t_lastWait; }

}  // namespace scframework::cache
