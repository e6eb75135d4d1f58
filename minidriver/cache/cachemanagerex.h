// The process's set of cache managers. Until the caches exist it works out and logs the host
// modes, hands out no cache manager and has no reader monitor to stop.
#pragma once

#include <string>

namespace kelvane::minidriver {

class CacheManager;

class CacheManagerEx {
 public:
  CacheManagerEx(bool userAppMode, bool featureGlobalSso);
  virtual ~CacheManagerEx();

  // The cache manager of the calling session (borrowed; the set owns it), or null.
  virtual CacheManager* getCacheManager(const std::string& reader, bool startMonitoring);
  virtual bool startReaderMonitoring();
  void stopReaderMonitoring();

  bool m_bFeatureGlobalSso;
  bool m_bUserAppMode;
  bool m_bModeLsass = false;
  bool m_bModeSvchost = false;
  bool m_bModeKelvaneUI = false;
  bool m_bModeServiceAsUserApp = false;
};

}  // namespace kelvane::minidriver
