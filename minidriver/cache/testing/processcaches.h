// The process's own shared caches for tests and benchmarks: the process runs in a session of its
// own (2,000,000 plus its process id, apart from the cache tests' sessions, so that parallel test
// processes never meet; a forked child keeps its parent's), credentials go to a
// temporary folder, values are protected by a protection that forked children share, and the
// cache managers made here use small sections of that session.
//
//   ProcessCaches caches;
//   auto manager = caches.makeManager();   // process-wide, mode 0, cards add their reader
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "minidriver/cache/cachemanager.h"
#include "platform/testing/xorprotection.h"

namespace kelvane::minidriver::testing {

class ProcessCaches {
 public:
  ProcessCaches();
  ~ProcessCaches();
  ProcessCaches(const ProcessCaches&) = delete;
  ProcessCaches& operator=(const ProcessCaches&) = delete;

  CacheManagerOptions options() const;
  // A process-wide manager without single sign-on.
  std::unique_ptr<CacheManager> makeManager(ScReaderManager* readers = nullptr, bool autoAddReader = true) const;

  platform::testing::XorProtection& protection() { return m_protection; }
  std::uint32_t session() const { return m_session; }

 private:
  platform::testing::XorProtection m_protection;
  platform::MemoryProtection* m_previous = nullptr;
  std::filesystem::path m_root;
  std::uint32_t m_session = 0;
};

// Every commit of the shared sections' pages fails until platform::clearMappingFailures: no save
// of a record reaches the store.
void failSectionCommits();

}  // namespace kelvane::minidriver::testing
