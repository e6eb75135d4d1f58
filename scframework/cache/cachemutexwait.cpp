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

}  // namespace

bool lockCacheMutex(core::IPCMutex& mutex, DWORD waitMs) {
  if (!mutex.isValid()) return false;
  Marked& m = marked();
  bool held;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    held = m.names.count(mutex.name()) != 0;
  }
  const bool got = mutex.lock(held ? 0 : waitMs);
  if (got == held) {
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

unsigned cacheMutexWaitsRunOut() { return g_runOut.load(); }

}  // namespace scframework::cache
