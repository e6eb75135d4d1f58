/*
 * Fills g_localizedTexts from the JSON file that the settings name, and falls back to the built-in
 * texts when there are no settings, no path, no file that opens or no usable JSON.
 */
#include "minidriver/settings/localization.h"

#include <cstdio>
#include <exception>
#include <fstream>

#include <nlohmann/json.hpp>

#include "minidriver/cache/cachemanagerex.h"
#include "minidriver/card/capabilities.h"
#include "minidriver/settings/filelogger.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/ui/localizedtexts.h"
#include "platform/files.h"

void loadLocalization() {
  g_bioServiceFound = false;
  if (g_cacheManagerEx != nullptr && g_cacheManagerEx->m_bUserAppMode) g_cacheManagerEx->getCacheManager("", false);
  if (g_settings != nullptr) {
    const std::string path = g_settings->getLanguageFile();
    if (!path.empty()) {
      std::ifstream file(platform::nativePath(path), std::ios::binary);
      if (file) {
        try {
          // The true makes a syntax error throw, which leads to the fallback; the false makes
          // comments in the JSON an error.
          const nlohmann::json document = nlohmann::json::parse(file, nullptr, true, false);
          // If building the map throws, reset has not run, so the earlier texts stay in place
          // until the fallback replaces them.
          g_localizedTexts.reset(loadLocalizedTextMap(document).release());
          return;
        } catch (const std::exception&) {
          logInfo(g_logger, u"Localization file parsing failed");
        }
      }
    }
  }
  g_localizedTexts.reset(makeBuiltInLocalizedTextMap().release());
}
