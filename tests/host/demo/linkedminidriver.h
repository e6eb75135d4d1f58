// The minidriver's groups linked into a test or benchmark in place of the delivered library: the
// process-wide objects its start-up makes (module handle, settings, capabilities, cache manager)
// over an in-memory registry that holds the card database entry of one card.
//
//   LinkedMinidriver minidriver(card.atr());
//   LibraryHost host(&CardAcquireContext);  host.connect(u"Virtual PCD 00 00");
//
// The cache manager is the recording one of the cache tests (the process's own caches are not
// built yet): a second context on the same reader starts from what the first one cached.
#pragma once

#include <vector>

#include "minidriver/cache/testing/recordingcachemanager.h"
#include "platform/wintypes.h"

namespace kelvane::testing {

// The name the card database gives the card, as the PC/SC test stack registers it.
inline constexpr char16_t kDemoCardName[] = u"Corvath PIV/Tavrin Device";

class LinkedMinidriver {
 public:
  explicit LinkedMinidriver(const std::vector<BYTE>& atr);
  ~LinkedMinidriver();
  LinkedMinidriver(const LinkedMinidriver&) = delete;
  LinkedMinidriver& operator=(const LinkedMinidriver&) = delete;

  kelvane::minidriver::testing::RecordingCacheManager& cache() { return m_cache; }

 private:
  kelvane::minidriver::testing::RecordingCacheManager m_cache;
  HMODULE m_previousModule = nullptr;
  int m_moduleToken = 0;
};

}  // namespace kelvane::testing
