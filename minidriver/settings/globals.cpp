#include "minidriver/settings/globals.h"

// Definition order is destruction order reversed: settings go first, the cache manager last.
std::atomic<HMODULE> g_moduleHandle{nullptr};
scframework::core::GlobalPtr<kelvane::minidriver::CacheManagerEx> g_cacheManagerEx;
scframework::core::GlobalPtr<kelvane::minidriver::TavrinCapabilities> g_capabilities;
scframework::core::GlobalPtr<LocalizedTextMap> g_localizedTexts;
scframework::core::GlobalPtr<EventLog> g_eventLog;
scframework::core::GlobalPtr<FileLogger> g_logger;
scframework::core::GlobalPtr<kelvane::minidriver::MinidriverSettings> g_settings;
