/*
 * Builds in its constructor the process-wide state the linked minidriver code works from (registry
 * store, module handle, settings, capabilities, cache manager) and takes it down again in its
 * destructor. With a KeptSettings, the destructor moves settings and registry store into it, and
 * the next constructor takes them back if nothing changed in between. The state is global, so
 * lifetimes must not overlap: a second instance would replace the pointers of the first.
 */
#include "tests/host/demo/linkedminidriver.h"

#include <string>

#include "minidriver/card/capabilities.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/settings/xmlconfiguration.h"
#include "platform/registry.h"
#include "platform/winerror.h"

namespace kelvane::testing {

// Writes to whichever registry store is installed, so it belongs inside the lifetime of a
// LinkedMinidriver. False when the key cannot be opened or the value not set.
bool setDemoCardValue(const char16_t* name, DWORD value) {
  const std::u16string path = std::u16string(kelvane::minidriver::kCardKeyPrefix) + kDemoCardName;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const bool set =
      RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) == ERROR_SUCCESS;
  RegCloseKey(key);
  return set;
}

// Defined here because the header only forward-declares MinidriverSettings, and its unique_ptr
// needs the complete type to delete it.
KeptSettings::KeptSettings() = default;
KeptSettings::~KeptSettings() = default;
KeptSettings::KeptSettings(KeptSettings&&) noexcept = default;
KeptSettings& KeptSettings::operator=(KeptSettings&&) noexcept = default;

LinkedMinidriver::LinkedMinidriver(const std::vector<BYTE>& atr, KeptSettings* kept) : m_pKept(kept) {
  // A fresh KeptSettings has no settings or registry and so fails this test. The generation was
  // taken at hand-back, so only registry changes after that rule out reuse.
  const bool reused = kept != nullptr && kept->settings && kept->registry && kept->atr == atr &&
                      kept->registry->generation() == kept->generation;
  if (reused) {
    platform::setRegistryStore(kept->registry);
  } else {
    // The destructor hands back everything but the ATR, so it is noted here for the next
    // comparison.
    if (kept != nullptr) kept->atr = atr;
    platform::setRegistryStore(platform::makeMemoryRegistryStore());
    const std::u16string path = std::u16string(kelvane::minidriver::kCardKeyPrefix) + kDemoCardName;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
      RegSetValueExW(key, u"ATR", 0, REG_BINARY, atr.data(), static_cast<DWORD>(atr.size()));
      RegCloseKey(key);
    }
  }
  m_previousModule = g_moduleHandle.exchange(reinterpret_cast<HMODULE>(&m_moduleToken));
  if (reused) {
    // release() leaves the kept pointer null, so the settings have one owner while this object
    // lives.
    g_settings.reset(kept->settings.release());
  } else {
    g_settings.reset(new kelvane::minidriver::MinidriverSettings(
        kDemoCardName, kelvane::minidriver::ConfigurationLoader::getInstance().load({})));
  }
  g_capabilities.reset(new kelvane::minidriver::TavrinCapabilities());
  g_cacheManagerEx.reset(new kelvane::minidriver::testing::RecordingCacheManagerEx(&m_cache, false));
}

kelvane::minidriver::CacheManager& LinkedMinidriver::useSharedCache(const std::string& reader) {
  if (!m_pShared) {
    m_pCaches = std::make_unique<kelvane::minidriver::testing::ProcessCaches>();
    m_pShared = m_pCaches->makeManager();
    g_cacheManagerEx.reset(new kelvane::minidriver::testing::RecordingCacheManagerEx(m_pShared.get(), false));
  }
  m_pShared->addReader(reader);
  return *m_pShared;
}

LinkedMinidriver::~LinkedMinidriver() {
  // The set goes before the manager it hands out, the manager before its caches.
  g_cacheManagerEx.reset();
  m_pShared.reset();
  m_pCaches.reset();
  g_capabilities.reset();
  if (m_pKept != nullptr) {
    m_pKept->settings.reset(g_settings.release());
    // Must be fetched before the store is uninstalled below.
    m_pKept->registry = platform::registryStore();
    m_pKept->generation = m_pKept->registry ? m_pKept->registry->generation() : 0;
  } else {
    g_settings.reset();
  }
  g_moduleHandle.store(m_previousModule);
  platform::setRegistryStore(nullptr);
}

}  // namespace kelvane::testing
