// The process's set of cache managers. A user application (and a listed session-0 service treated
// as one) has one cache manager with one reader manager for the whole process; every other host
// has one pair per logon session, chosen by the calling thread's token session. The set gives
// each manager its single sign-on start mode, starts and stops the reader monitors, rebuilds a
// session's pair when its data cache became unusable, drops the pair of a session that logged
// off, and in a service host keeps an SSO cache of its own that it empties on suspend.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/power.h"
#include "platform/wintypes.h"

namespace scframework::cache {
class GlobalCacheSso;
}

namespace kelvane::minidriver {

class CacheManager;
class ScReaderManager;
class SessionWatch;

// What a cache manager is made with.
struct CacheManagerRequest {
  ScReaderManager* readers = nullptr;
  int sessionId = -1;  // -1: the process-wide manager
  int ssoStartMode = 0;
  bool monitorSessionEvent = false;
  bool autoAddReader = false;
};

class CacheManagerEx {
 public:
  // How the set makes its parts; an empty one takes the production part.
  struct Parts {
    std::function<std::unique_ptr<ScReaderManager>()> readerManager;
    std::function<std::unique_ptr<CacheManager>(const CacheManagerRequest&)> cacheManager;
    std::function<std::unique_ptr<scframework::cache::GlobalCacheSso>()> serviceHostSsoCache;
  };

  CacheManagerEx(bool userAppMode, bool featureGlobalSso);
  CacheManagerEx(bool userAppMode, bool featureGlobalSso, Parts parts);
  CacheManagerEx(const CacheManagerEx&) = delete;
  CacheManagerEx& operator=(const CacheManagerEx&) = delete;
  virtual ~CacheManagerEx();

  // The cache manager of the calling session (borrowed; the set owns it), or null.
  virtual CacheManager* getCacheManager(const std::string& reader, bool startMonitoring);
  virtual bool startReaderMonitoring();
  // Forced stop of every monitor (the library is being unloaded), and of the session watch.
  void stopReaderMonitoring();
  int getSsoStartMode() const;

  // The suspend/resume callback, on a system thread.
  static ULONG _powerNotifyCallback(PVOID context, ULONG type, PVOID setting);

  // What tests look at.
  bool hasServiceHostSsoCache() const { return m_pSsoCache != nullptr; }
  bool suspendNotificationRegistered() const { return m_hPowerNotify != nullptr; }
  std::size_t sessionCount() const { return m_sessions.size(); }
  // On the session watch's thread: the session logged off; its pair goes at the next call.
  void sessionEnded(DWORD sessionId);

  bool m_bFeatureGlobalSso;
  bool m_bUserAppMode;
  bool m_bModeLsass = false;
  bool m_bModeSvchost = false;
  bool m_bModeKelvaneUI = false;
  bool m_bModeServiceAsUserApp = false;

 private:
  struct SessionCacheEntry {
    std::unique_ptr<ScReaderManager> readers;
    std::unique_ptr<CacheManager> manager;
  };

  bool userAppStyle() const { return m_bUserAppMode || m_bModeServiceAsUserApp; }
  CacheManager* processCacheManager(bool startMonitoring);
  CacheManager* sessionCacheManager(const std::string& reader);
  std::unique_ptr<CacheManager> makeSessionManager(ScReaderManager* readers, DWORD session);
  // Stops and releases the reader manager, keeps the cache manager (see retire).
  void releaseEntry(SessionCacheEntry& entry);
  void dropEndedSessions();
  void startSessionWatch();

  Parts m_parts;
  std::unique_ptr<ScReaderManager> m_pProcessReaders;
  std::unique_ptr<CacheManager> m_pProcessManager;
  std::map<DWORD, SessionCacheEntry> m_sessions;
  // Managers taken out of service: card objects made before may still borrow them, so they live
  // as long as the set, their reader managers stopped and gone.
  std::vector<std::unique_ptr<CacheManager>> m_retired;
  HPOWERNOTIFY m_hPowerNotify = nullptr;
  std::unique_ptr<scframework::cache::GlobalCacheSso> m_pSsoCache;

  std::mutex m_endedMutex;
  std::set<DWORD> m_ended;  // under m_endedMutex
  std::unique_ptr<SessionWatch> m_pSessionWatch;
};

// Tests only: resolve the suspend functions by name again (after the power model's switch).
void resolveSuspendFunctionsForTesting();

}  // namespace kelvane::minidriver
