#include "minidriver/cache/cachemanagerex.h"

#include "minidriver/cache/hostmodes.h"
#include "minidriver/settings/filelogger.h"
#include "scframework/core/systeminfo.h"

namespace kelvane::minidriver {

CacheManagerEx::CacheManagerEx(bool userAppMode, bool featureGlobalSso)
    : m_bFeatureGlobalSso(featureGlobalSso), m_bUserAppMode(userAppMode) {
  m_bModeLsass = !userAppMode && isLsassProcess();
  m_bModeSvchost = !userAppMode && isSvchostProcess();
  m_bModeKelvaneUI = userAppMode && isKelvaneUIProcess();
  m_bModeServiceAsUserApp =
      !userAppMode && featureGlobalSso && scframework::core::getProcessSessionId() == 0 && isServiceAsUserApp();
  logTrace(g_logger,
           u"CacheManagerEx::CacheManagerEx (m_bFeatureGlobalSso = %d / m_bUserAppMode = %d / m_bModeLsass = %d / "
           u"m_bModeSvchost = %d / m_bModeKelvaneUI = %d / m_bModeServiceAsUserApp = %d)",
           m_bFeatureGlobalSso, m_bUserAppMode, m_bModeLsass, m_bModeSvchost, m_bModeKelvaneUI,
           m_bModeServiceAsUserApp);
}

// Stops what it started itself, so that a process that ends without unloading the library
// leaves no monitor thread behind.
CacheManagerEx::~CacheManagerEx() { stopReaderMonitoring(); }

CacheManager* CacheManagerEx::getCacheManager(const std::string&, bool) { return nullptr; }

bool CacheManagerEx::startReaderMonitoring() { return false; }

void CacheManagerEx::stopReaderMonitoring() {}

}  // namespace kelvane::minidriver
