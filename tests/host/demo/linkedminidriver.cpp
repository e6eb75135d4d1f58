#include "tests/host/demo/linkedminidriver.h"

#include <string>

#include "minidriver/card/capabilities.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/settings/xmlconfiguration.h"
#include "platform/registry.h"
#include "platform/winerror.h"

namespace kelvane::testing {

LinkedMinidriver::LinkedMinidriver(const std::vector<BYTE>& atr) {
  platform::setRegistryStore(platform::makeMemoryRegistryStore());
  const std::u16string path = std::u16string(kelvane::minidriver::kCardKeyPrefix) + kDemoCardName;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
      ERROR_SUCCESS) {
    RegSetValueExW(key, u"ATR", 0, REG_BINARY, atr.data(), static_cast<DWORD>(atr.size()));
    RegCloseKey(key);
  }
  m_previousModule = g_moduleHandle.exchange(reinterpret_cast<HMODULE>(&m_moduleToken));
  g_settings.reset(new kelvane::minidriver::MinidriverSettings(
      kDemoCardName, kelvane::minidriver::ConfigurationLoader::getInstance().load({})));
  g_capabilities.reset(new kelvane::minidriver::TavrinCapabilities());
  g_cacheManagerEx.reset(new kelvane::minidriver::testing::RecordingCacheManagerEx(&m_cache, false));
}

LinkedMinidriver::~LinkedMinidriver() {
  g_cacheManagerEx.reset();
  g_capabilities.reset();
  g_settings.reset();
  g_moduleHandle.store(m_previousModule);
  platform::setRegistryStore(nullptr);
}

}  // namespace kelvane::testing
