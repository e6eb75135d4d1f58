// The library's entry routine, called from its ELF start-up and tear-down.
#include <exception>

#include "minidriver/cache/cachemanagerex.h"
#include "minidriver/cache/hostmodes.h"
#include "minidriver/card/capabilities.h"
#include "minidriver/settings/eventlog.h"
#include "minidriver/settings/filelogger.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/localization.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/ui/localizedtexts.h"
#include "minidriver/ui/pinpadprompts.h"
#include "platform/dllmain.h"
#include "platform/process.h"
#include "scframework/core/fileversioninfo.h"
#include "scframework/core/systeminfo.h"

namespace {

// The order matters: the settings come first because the logger takes its level and path from
// them, and the logger comes before the banner and before loadLocalization, which writes its
// parsing failures to it. The module handle is stored near the start, so a throw further down
// relies on DllMain's handlers to clear it again.
void processAttach(HMODULE module) {
  scframework::core::FileVersionInfo version(module);
  DisableThreadLibraryCalls(module);
  g_moduleHandle.store(module);
  g_settings.reset(new kelvane::minidriver::MinidriverSettings(u"Corvath PIV/Tavrin Device"));
  g_eventLog.reset(new EventLog(u"Kelvane Tavrin Minidriver"));
  // At level 0 or with an empty path no FileLogger is made here; the log calls accept a null
  // logger.
  if (g_settings != nullptr && g_settings->getLogLevel() != 0) {
    const std::u16string path = g_settings->getLogPath();
    if (!path.empty())
      g_logger.reset(new FileLogger(path.c_str(), u"minidriver_tavrin", static_cast<int32_t>(g_settings->getLogLevel())));
  }
  const DWORD processId = GetCurrentProcessId();
  const DWORD threadId = GetCurrentThreadId();
  const DWORD processSession = scframework::core::getProcessSessionId();
  const DWORD threadSession = scframework::core::getThreadSessionId();
  // 0xFFFFFFFF marks a thread without a session of its own. Thread 1 in process session 0 gives 1;
  // thread 0xFFFFFFFF in process session 2 gives 2.
  const DWORD sessionId = threadSession != 0xFFFFFFFFu ? threadSession : processSession;
  // The two modes exclude each other: this one needs a process session other than 0, the next
  // needs 0. The && also keeps isServiceAsUserApp from being called outside session 0.
  const bool userAppMode = processSession != 0 && threadSession == 0xFFFFFFFFu;
  const bool serviceAsUserAppMode = processSession == 0 && isServiceAsUserApp();
  const std::u16string productVersion = version.getProductVersion();
  const std::u16string fileVersion = version.getFileVersion();
  logInfo(g_logger,
          u"kelvane-minidriver-tavrin (64 bit; Product Version: %s; File Version: %s; PID=0x%.8X, TID=0x%.8X, "
          u"SID=%.8X)\r\n",
          productVersion.c_str(), fileVersion.c_str(), processId, threadId, processSession);
  logInfo(g_logger, u"=> SessionId : %d (User App Mode : %u / Service as User App Mode : %u)", sessionId,
          userAppMode ? 1u : 0u, serviceAsUserAppMode ? 1u : 0u);
  g_cacheManagerEx.reset(new kelvane::minidriver::CacheManagerEx(userAppMode, true));
  g_capabilities.reset(new kelvane::minidriver::TavrinCapabilities());
  loadLocalization();
  kelvane::minidriver::installTaskDialogPrompts();
  const std::string fileName = scframework::core::getModuleFileName(module);
  const std::string today = scframework::core::currentDateText();
  logInfo(g_logger, u"%hs loaded [%hs]\r\n", fileName.c_str(), today.c_str());
}

// Monitoring stops first, while the module handle is still set; the logger is left in place so
// that the last line can be written.
void processDetach() {
  if (g_cacheManagerEx != nullptr) g_cacheManagerEx->stopReaderMonitoring();
  g_moduleHandle.store(nullptr);
  logInfo(g_logger, u"kelvane-minidriver-tavrin.dll DLL PROCESS DETACH\r\n");
}

}  // namespace

BOOL DllMain(HMODULE module, DWORD reason, void*) {
  // No exception may reach the host: an attach that fails leaves the library without a module
  // handle, so every entry point refuses to work.
  try {
    if (reason == DLL_PROCESS_ATTACH) processAttach(module);
    else if (reason == DLL_PROCESS_DETACH) processDetach();
  } catch (const std::exception& e) {
    g_moduleHandle.store(nullptr);
    logInfo(g_logger, u"DllMain failed: %hs", e.what());
  } catch (...) {
    g_moduleHandle.store(nullptr);
    logInfo(g_logger, u"DllMain failed");
  }
  // Also reached after a caught exception and for reasons other than process attach and detach, so
  // a failed set-up does not make the load fail.
  return TRUE;
}

MD_DLL_ENTRY_ROUTINE(DllMain)
