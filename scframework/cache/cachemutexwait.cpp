#include "scframework/cache/cachemutexwait.h"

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
thread_local Clock::time_point t_deadline;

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
  const bool got = mutex.lock(wait);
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
  t_deadline = Clock::now() + std::chrono::milliseconds(totalMs);
}

CacheWaitBudget::~CacheWaitBudget() {
  if (m_bOuter) t_budgeted = false;
}

DWORD budgetedCacheWait(DWORD waitMs) noexcept {
  if (!t_budgeted) return waitMs;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t_deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left < static_cast<long long>(waitMs) ? static_cast<DWORD>(left) : waitMs;
}

unsigned cacheMutexWaitsRunOut() { return g_runOut.load(); }

}  // namespace scframework::cache
