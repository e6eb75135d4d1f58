// The minidriver's groups linked into a test or benchmark in place of the delivered library: the
// process-wide objects its start-up makes (module handle, settings, capabilities, cache manager)
// over an in-memory registry that holds the card database entry of one card.
//
//   LinkedMinidriver minidriver(card.atr());
//   LibraryHost host(&CardAcquireContext);  host.connect(u"Virtual PCD 00 00");
//
// The host, not this object, holds the card transaction around each call (hosttransactions.h).
//
// The cache manager is the recording one of the cache tests unless useSharedCache puts a real
// one over the process's own shared caches in its place: a second context on the same reader
// starts from what the first one cached.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/cache/cachemanager.h"
#include "minidriver/cache/testing/processcaches.h"
#include "minidriver/cache/testing/recordingcachemanager.h"
#include "platform/wintypes.h"

namespace platform {
class RegistryStore;
}
namespace kelvane::minidriver {
class MinidriverSettings;
}

namespace kelvane::testing {

// The name the card database gives the card, as the PC/SC test stack registers it.
inline constexpr char16_t kDemoCardName[] = u"Corvath PIV/Tavrin Device";

// A REG_DWORD value under the demo card's key (the settings read it at their next question).
bool setDemoCardValue(const char16_t* name, DWORD value);

// The registry and settings of one LinkedMinidriver, handed on to the next one over the same ATR,
// as a host process keeps them across its contexts: the settings then read each value once. A
// registry written since is not handed on; the next one starts afresh.
struct KeptSettings {
  KeptSettings();
  ~KeptSettings();
  KeptSettings(KeptSettings&&) noexcept;
  KeptSettings& operator=(KeptSettings&&) noexcept;
  std::vector<BYTE> atr;
  std::shared_ptr<platform::RegistryStore> registry;
  std::unique_ptr<kelvane::minidriver::MinidriverSettings> settings;
  std::uint64_t generation = 0;  // the registry's when it was handed back
};

class LinkedMinidriver {
 public:
  explicit LinkedMinidriver(const std::vector<BYTE>& atr, KeptSettings* kept = nullptr);
  ~LinkedMinidriver();
  LinkedMinidriver(const LinkedMinidriver&) = delete;
  LinkedMinidriver& operator=(const LinkedMinidriver&) = delete;

  kelvane::minidriver::testing::RecordingCacheManager& cache() { return m_cache; }

  // From here on card objects get a real cache manager over the process's own shared caches (a
  // session of the process's own, see ProcessCaches), with the reader registered, as the
  // start-up's manager set registers a card's reader.
  kelvane::minidriver::CacheManager& useSharedCache(const std::string& reader);
  // The shared manager, or null before useSharedCache.
  kelvane::minidriver::CacheManager* sharedCache() { return m_pShared.get(); }
  kelvane::minidriver::testing::ProcessCaches* processCaches() { return m_pCaches.get(); }

 private:
  kelvane::minidriver::testing::RecordingCacheManager m_cache;
  std::unique_ptr<kelvane::minidriver::testing::ProcessCaches> m_pCaches;
  std::unique_ptr<kelvane::minidriver::CacheManager> m_pShared;
  HMODULE m_previousModule = nullptr;
  int m_moduleToken = 0;
  KeptSettings* m_pKept = nullptr;
};

}  // namespace kelvane::testing
