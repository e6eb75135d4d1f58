// The process-wide objects made at process attach. Each reads as null from the moment its object
// starts being destroyed; they are torn down in the reverse order of their definition.
#pragma once

#include <atomic>

#include "minidriver/settings/filelogger.h"
#include "platform/wintypes.h"
#include "scframework/core/globalptr.h"

class EventLog;
class LocalizedTextMap;
namespace kelvane::minidriver {
class CacheManagerEx;
class TavrinCapabilities;
class MinidriverSettings;
}  // namespace kelvane::minidriver

extern std::atomic<HMODULE> g_moduleHandle;
extern scframework::core::GlobalPtr<kelvane::minidriver::CacheManagerEx> g_cacheManagerEx;
extern scframework::core::GlobalPtr<kelvane::minidriver::TavrinCapabilities> g_capabilities;
extern scframework::core::GlobalPtr<LocalizedTextMap> g_localizedTexts;
extern scframework::core::GlobalPtr<EventLog> g_eventLog;
// g_logger: filelogger.h
extern scframework::core::GlobalPtr<kelvane::minidriver::MinidriverSettings> g_settings;
