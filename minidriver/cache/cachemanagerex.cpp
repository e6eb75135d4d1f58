/*
 * Hands each caller the cache manager that fits its process: one shared manager in user
 * application style, otherwise one per logon session, made at the session's first call. Each
 * manager is paired with a reader manager that feeds it events, so a pair is built readers first
 * and taken down readers first. Logoffs arrive on a window thread that only notes the session id
 * under a mutex; the next session call or monitoring start drops the pair. Managers taken out of
 * use are kept until the set is destroyed, because callers hold plain pointers to them. In the
 * service host the set can also hold a single sign-on cache, which a suspend may empty.
 */
#include "minidriver/cache/cachemanagerex.h"

#include <atomic>
#include <utility>

#include "minidriver/cache/cachemanager.h"
#include "minidriver/cache/eventwindow.h"
#include "minidriver/cache/hostmodes.h"
#include "minidriver/cache/screadermanager.h"
#include "minidriver/settings/filelogger.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/process.h"
#include "scframework/cache/sharedmemorycachesso.h"
#include "scframework/core/systeminfo.h"

namespace kelvane::minidriver {

namespace {

// Bit 0 of "PinCachePolicy": a suspend empties the SSO cache.
constexpr DWORD kPolicyEmptyOnSuspend = 1;
constexpr DWORD kNoSession = 0xFFFFFFFFu;

// The instance the suspend callback works on.
std::atomic<CacheManagerEx*> g_instance{nullptr};

// Found by name while the library loads: a system without them (before Windows 8) registers for
// no suspend notification.
struct SuspendFunctions {
  // Both pointers are needed before anything is registered, so that no registration is made that
  // could not be taken back.
  PFN_RegisterSuspendResumeNotification registerNotification = nullptr;
  PFN_UnregisterSuspendResumeNotification unregisterNotification = nullptr;
  bool resolved() const { return registerNotification != nullptr && unregisterNotification != nullptr; }
};

SuspendFunctions resolveSuspendFunctions() {
  SuspendFunctions functions;
  // GetModuleHandleW neither loads the library nor takes a reference, so there is nothing to free;
  // if it is not loaded, both pointers stay null.
  HMODULE user32 = GetModuleHandleW(u"USER32.DLL");
  if (user32 == nullptr) return functions;
  functions.registerNotification = reinterpret_cast<PFN_RegisterSuspendResumeNotification>(
      GetProcAddress(user32, "RegisterSuspendResumeNotification"));
  functions.unregisterNotification = reinterpret_cast<PFN_UnregisterSuspendResumeNotification>(
      GetProcAddress(user32, "UnregisterSuspendResumeNotification"));
  return functions;
}

SuspendFunctions g_suspendFunctions = resolveSuspendFunctions();

// Has static storage because its address is handed to the registration. The context is null, so
// the callback finds its set through g_instance.
const DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS suspendNotificationParameters = {&CacheManagerEx::_powerNotifyCallback,
                                                                          nullptr};

std::unique_ptr<CacheManager> productCacheManager(const CacheManagerRequest& r) {
  // Session id -1 picks the process-wide constructor; any other id, say 3, goes to the constructor
  // for one session.
  if (r.sessionId == -1)
    return std::make_unique<CacheManager>(r.readers, r.ssoStartMode, r.monitorSessionEvent, r.autoAddReader);
  return std::make_unique<CacheManager>(r.readers, r.sessionId, r.ssoStartMode, r.monitorSessionEvent,
                                        r.autoAddReader);
}

}  // namespace

// Replaces the pair for sets made afterwards; a set that already registered unregisters through
// whatever pair is current when it is destroyed.
void resolveSuspendFunctionsForTesting() { g_suspendFunctions = resolveSuspendFunctions(); }

// A hidden window registered for the changes of every session: a session that logs off has its
// pair dropped at the set's next call.
class SessionWatchWindow : public scframework::core::BaseWindow<SessionWatchWindow> {
 public:
  explicit SessionWatchWindow(CacheManagerEx* set) : m_pSet(set) {}
  const char16_t* className() const override { return u"Kelvane Minidriver Session Watch Class"; }
  // Runs on the watch thread. WM_CLOSE destroys the window, which sends WM_DESTROY, and the quit
  // message posted there ends the message loop.
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
    switch (message) {
      case WM_DESTROY:
        // Must come before m_hwnd is cleared, since the registration is bound to that handle.
        WTSUnRegisterSessionNotification(m_hwnd);
        m_hwnd = nullptr;
        PostQuitMessage(0);
        return 0;
      case WM_CLOSE:
        DestroyWindow(m_hwnd);
        return 0;
      case WM_WTSSESSION_CHANGE:
        // lParam carries the id of the session that changed. The id is only noted here; the
        // session map is left to the threads that call the set.
        if (wParam == WTS_SESSION_LOGOFF) m_pSet->sessionEnded(static_cast<DWORD>(lParam));
        return 0;
      default:
        return DefWindowProcW(m_hwnd, message, wParam, lParam);
    }
  }

 private:
  CacheManagerEx* m_pSet;
};

class SessionWatch {
 public:
  // Returns once the window is registered (or could not be made), so that no logoff after the
  // first session's call is missed.
  explicit SessionWatch(CacheManagerEx* set) : m_pSet(set) {
    // The thread reads m_pSet through this, so m_pSet has to be set before the start. A thread
    // that did not start is not waited for.
    if (m_thread.start(&SessionWatch::_msgloop, this)) m_thread.waitForWindow();
  }

 private:
  static DWORD _msgloop(LPVOID parameter) {
    auto* watch = static_cast<SessionWatch*>(parameter);
    // The window lives on this thread's stack because Windows delivers a window's messages to the
    // thread that created it.
    SessionWatchWindow window(watch->m_pSet);
    return runWindowThread(window, u"Kelvane Minidriver Session Watch", NOTIFY_FOR_ALL_SESSIONS, watch->m_thread,
                           u"CacheManagerEx::SessionWatch::_msgloop Enter",
                           u"CacheManagerEx::SessionWatch::_msgloop Leave")
               ? 1
               : 0;
  }

  CacheManagerEx* m_pSet;
  WindowThread m_thread;
};

CacheManagerEx::CacheManagerEx(bool userAppMode, bool featureGlobalSso)
    : CacheManagerEx(userAppMode, featureGlobalSso, Parts{}) {}

CacheManagerEx::CacheManagerEx(bool userAppMode, bool featureGlobalSso, Parts parts)
    : m_bFeatureGlobalSso(featureGlobalSso), m_bUserAppMode(userAppMode), m_parts(std::move(parts)) {
  // Parts left empty by the caller get the product's factories, so the code below can call all
  // three without a check.
  if (!m_parts.readerManager) m_parts.readerManager = [] { return std::make_unique<ScReaderManager>(nullptr); };
  if (!m_parts.cacheManager) m_parts.cacheManager = productCacheManager;
  if (!m_parts.serviceHostSsoCache)
    m_parts.serviceHostSsoCache = [] { return std::make_unique<scframework::cache::SharedMemoryCacheSso>(false, nullptr); };

  // The host modes exclude user application mode and the Kelvane UI mode requires it, so the UI
  // mode is never set together with one of the others.
  m_bModeLsass = !userAppMode && isLsassProcess();
  m_bModeSvchost = !userAppMode && isSvchostProcess();
  m_bModeKelvaneUI = userAppMode && isKelvaneUIProcess();
  m_bModeServiceAsUserApp =
      !userAppMode && featureGlobalSso && scframework::core::getProcessSessionId() == 0 && isServiceAsUserApp();
  // The set made last is the one the suspend callback works on. It is published before the
  // registration below, so that the first suspend already finds it.
  g_instance = this;
  logTrace(g_logger,
           u"CacheManagerEx::CacheManagerEx (m_bFeatureGlobalSso = %d / m_bUserAppMode = %d / m_bModeLsass = %d / "
           u"m_bModeSvchost = %d / m_bModeKelvaneUI = %d / m_bModeServiceAsUserApp = %d)",
           m_bFeatureGlobalSso, m_bUserAppMode, m_bModeLsass, m_bModeSvchost, m_bModeKelvaneUI,
           m_bModeServiceAsUserApp);

  if (m_bModeSvchost && featureGlobalSso && g_settings != nullptr && g_settings->getEnableCache() &&
      g_settings->getEnableSSO()) {
    // Made before the registration, because a suspend can call back as soon as that succeeds.
    m_pSsoCache = m_parts.serviceHostSsoCache();
    const SuspendFunctions functions = g_suspendFunctions;
    if (functions.resolved())
      m_hPowerNotify = functions.registerNotification(
          const_cast<DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS*>(&suspendNotificationParameters), DEVICE_NOTIFY_CALLBACK);
    logTrace(g_logger, u"\t\t Registering Notifier POWER : %u (Register POWER feature detected : %u)",
             m_hPowerNotify != nullptr ? 1u : 0u, functions.resolved() ? 1u : 0u);
  }
}

CacheManagerEx::~CacheManagerEx() {
  // Goes first, while the set is still whole, so that suspends are no longer announced to a set
  // being taken down.
  if (m_hPowerNotify != nullptr && g_suspendFunctions.unregisterNotification != nullptr)
    g_suspendFunctions.unregisterNotification(m_hPowerNotify);
  m_hPowerNotify = nullptr;
  // Stops what it started itself, so that a process that ends without unloading the library
  // leaves no monitor thread behind.
  stopReaderMonitoring();
  // Clears g_instance only if it still names this set: if set B was made after set A, destroying A
  // leaves B in place.
  CacheManagerEx* self = this;
  g_instance.compare_exchange_strong(self, nullptr);
  m_pSsoCache.reset();
  // A reader manager always goes before the cache manager whose handler it calls.
  for (auto& [session, entry] : m_sessions) {
    entry.readers.reset();
    entry.manager.reset();
  }
  m_sessions.clear();
  m_pProcessReaders.reset();
  m_pProcessManager.reset();
  m_retired.clear();
}

// Start mode for session managers: 4 in lsass, 2 in the service host, 0 in other processes or
// without the global single sign-on feature. Modes 2 and 4 are the ones for which a manager keeps
// its registry of credentials to remove.
int CacheManagerEx::getSsoStartMode() const {
  if (!m_bFeatureGlobalSso) return 0;
  return m_bModeLsass ? 4 : m_bModeSvchost ? 2 : 0;
}

// The reader matters only on the session path, which registers it, and startMonitoring only on the
// process path; the session path starts an idle monitor on every call.
CacheManager* CacheManagerEx::getCacheManager(const std::string& reader, bool startMonitoring) {
  return userAppStyle() ? processCacheManager(startMonitoring) : sessionCacheManager(reader);
}

CacheManager* CacheManagerEx::processCacheManager(bool startMonitoring) {
  logInfo(g_logger, u"=> SessionId : %d (User App Mode : %u / Service as User App Mode : %u)",
          static_cast<int>(scframework::core::getProcessSessionId()), m_bUserAppMode ? 1u : 0u,
          m_bModeServiceAsUserApp ? 1u : 0u);
  if (m_pProcessReaders == nullptr) m_pProcessReaders = m_parts.readerManager();
  if (m_pProcessReaders == nullptr) return m_pProcessManager.get();
  if (m_pProcessManager == nullptr) {
    CacheManagerRequest request;
    request.readers = m_pProcessReaders.get();
    // With the feature on, the Kelvane UI gets 2 and other processes 1; with it off, all get 0.
    // This differs from getSsoStartMode, which serves the session managers.
    request.ssoStartMode = m_bFeatureGlobalSso ? (m_bModeKelvaneUI ? 2 : 1) : 0;
    request.monitorSessionEvent = m_bModeKelvaneUI;
    // This path never calls addReader itself, unlike sessionCacheManager.
    request.autoAddReader = true;
    m_pProcessManager = m_parts.cacheManager(request);
  }
  // Comes after the manager is made, so that the manager exists before the monitor reports its
  // first events.
  if (startMonitoring && !m_pProcessReaders->isMonitoring())
    m_pProcessReaders->startMonitoring(m_bUserAppMode, m_bUserAppMode);
  return m_pProcessManager.get();
}

namespace {

// The calling thread's token session, else the process's.
DWORD callingSession() {
  // A service thread in session 0 that impersonates a user of session 2 gets 2, and so that user's
  // caches.
  const DWORD session = scframework::core::getThreadSessionId();
  return session != kNoSession ? session : scframework::core::getProcessSessionId();
}

}  // namespace

// Used for both the first build and a rebuild, so that a replacement manager gets the same
// settings as the one it replaces.
std::unique_ptr<CacheManager> CacheManagerEx::makeSessionManager(ScReaderManager* readers, DWORD session) {
  CacheManagerRequest request;
  request.readers = readers;
  request.sessionId = static_cast<int>(session);
  request.ssoStartMode = getSsoStartMode();
  return m_parts.cacheManager(request);
}

// Finds or builds the calling session's pair, replaces it if its data cache was lost, then
// registers the reader and makes sure the monitor runs. The returned pointer stays owned by the
// set; null means that a half of the pair could not be made.
CacheManager* CacheManagerEx::sessionCacheManager(const std::string& reader) {
  // Has to precede the lookup: Windows can reuse a session id, and a new logon must not be given
  // the pair of the session that ended.
  dropEndedSessions();
  const DWORD session = callingSession();
  logInfo(g_logger, u"=> SessionId : %d (User App Mode : %u)", static_cast<int>(session), m_bUserAppMode ? 1u : 0u);
  auto found = m_sessions.find(session);
  if (found == m_sessions.end()) {
    // Started before the first pair is stored, so that a logoff of this session is already being
    // watched for.
    startSessionWatch();
    SessionCacheEntry entry;
    entry.readers = m_parts.readerManager();
    if (entry.readers != nullptr) entry.manager = makeSessionManager(entry.readers.get(), session);
    // Stored even when a half is missing; the check below then answers null for this session until
    // its entry is dropped.
    found = m_sessions.emplace(session, std::move(entry)).first;
  }
  SessionCacheEntry& entry = found->second;
  if (entry.readers == nullptr || entry.manager == nullptr) return nullptr;
  // Only a manager that has a data cache can have lost it: without "EnableCache" no manager is
  // ever valid, and rebuilding it would only cost a new reader manager on every call.
  if (g_settings != nullptr && g_settings->getEnableCache() && !entry.manager->isValid()) {
    releaseEntry(entry);
    entry.readers = m_parts.readerManager();
    if (entry.readers == nullptr) return nullptr;
    entry.manager = makeSessionManager(entry.readers.get(), session);
    if (entry.manager == nullptr) return nullptr;
  }
  // Repeated on every call because the reader may be new to this session, or the manager may just
  // have been rebuilt and know no readers yet.
  entry.manager->addReader(reader);
  // A running monitor is kept: replacing it on every call would drop the events of the restart.
  if (!entry.readers->isMonitoring()) entry.readers->startMonitoring(false, false);
  return entry.manager.get();
}

// Stops and destroys the reader manager before retiring the cache manager its events go to. The
// manager is moved to m_retired instead of destroyed, since earlier callers may still use the
// pointer they were given.
void CacheManagerEx::releaseEntry(SessionCacheEntry& entry) {
  if (entry.readers != nullptr && entry.readers->isMonitoring()) entry.readers->stopMonitoring(false);
  entry.readers.reset();
  if (entry.manager != nullptr) m_retired.push_back(std::move(entry.manager));
}

void CacheManagerEx::sessionEnded(DWORD sessionId) {
  logInfo(g_logger, u"CacheManagerEx::sessionEnded (SessionId : %u)", sessionId);
  std::lock_guard<std::mutex> lock(m_endedMutex);
  // A set, so several logoffs noted for one id before the next call lead to a single drop.
  m_ended.insert(sessionId);
}

void CacheManagerEx::dropEndedSessions() {
  std::set<DWORD> ended;
  {
    std::lock_guard<std::mutex> lock(m_endedMutex);
    // Takes the whole batch and frees the mutex at once, so that stopping monitors below does not
    // hold up the watch thread in sessionEnded.
    ended.swap(m_ended);
  }
  for (DWORD session : ended) {
    const auto found = m_sessions.find(session);
    // The watch hears of logoffs in all sessions, including those that never asked for a cache
    // manager.
    if (found == m_sessions.end()) continue;
    logInfo(g_logger, u"CacheManagerEx::dropSession (SessionId : %u)", session);
    releaseEntry(found->second);
    m_sessions.erase(found);
  }
}

void CacheManagerEx::startSessionWatch() {
  if (m_pSessionWatch == nullptr) m_pSessionWatch = std::make_unique<SessionWatch>(this);
}

// Restarts monitoring for a pair that already exists and never builds one. True means this call
// started the monitor; false means it was already running or there was none to start. On the
// session path only the calling session's monitor is started.
bool CacheManagerEx::startReaderMonitoring() {
  if (userAppStyle()) {
    if (m_pProcessReaders == nullptr || m_pProcessReaders->isMonitoring()) return false;
    m_pProcessReaders->startMonitoring(m_bUserAppMode, m_bUserAppMode);
    return true;
  }
  dropEndedSessions();
  const auto found = m_sessions.find(callingSession());
  if (found == m_sessions.end() || found->second.readers == nullptr || found->second.readers->isMonitoring())
    return false;
  found->second.readers->startMonitoring(false, false);
  return true;
}

// Covers every session, unlike the start above. The pairs stay in place, so their caches remain
// and monitoring can be started again.
void CacheManagerEx::stopReaderMonitoring() {
  m_pSessionWatch.reset();
  if (m_pProcessReaders != nullptr && m_pProcessReaders->isMonitoring()) m_pProcessReaders->stopMonitoring(true);
  for (auto& [session, entry] : m_sessions)
    if (entry.readers != nullptr && entry.readers->isMonitoring()) entry.readers->stopMonitoring(true);
}

ULONG CacheManagerEx::_powerNotifyCallback(PVOID, ULONG type, PVOID) {
  if (type != PBT_APMSUSPEND) return 0;
  logTrace(g_logger, u"CacheManagerEx::_powerNotifyCallback ==> PBT_APMSUSPEND");
  // No entry mutex here: the set's own flags were set by its constructor and the SSO cache locks
  // itself.
  CacheManagerEx* self = g_instance.load();
  // Only the lowest policy bit counts: a policy of 3 empties the cache, a policy of 2 leaves it.
  // The cache exists only in a service host set whose settings enabled it.
  if (self != nullptr && g_settings != nullptr && (g_settings->getPinCachePolicy() & kPolicyEmptyOnSuspend) != 0 &&
      self->m_bFeatureGlobalSso && self->m_pSsoCache != nullptr)
    self->m_pSsoCache->removeAllSsoCredentials();
  return 0;
}

}  // namespace kelvane::minidriver
