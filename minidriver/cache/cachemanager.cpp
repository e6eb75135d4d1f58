/*
 * Puts a shared-memory data cache and, in some start modes, a second one for single sign-on behind
 * calls that answer false or a failure code while the cache is absent. The settings decide once,
 * at construction, which caches exist; after that a typical call tests the pointer, forwards to
 * the cache, traces the result code and turns it into a bool. A small registry with its own mutex
 * remembers which sign-on credentials to remove when cards leave. Reader events arrive through a
 * gate that the destructor closes before it releases the caches.
 */
#include "minidriver/cache/cachemanager.h"

#include <algorithm>

#include "minidriver/cache/eventwindow.h"
#include "minidriver/settings/filelogger.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "scframework/core/intbuffer.h"
#include "scframework/core/textutils.h"

namespace kelvane::minidriver {

using scframework::cache::kCacheSuccess;

namespace {

// The clear bytes of a protected value for one call; wiped when the call ends.
class ClearValue {
 public:
  // A null value leaves the bytes empty, so the caller goes on with an empty credential instead of
  // failing here.
  explicit ClearValue(const scframework::core::ProtectedBuffer* value) {
    if (value != nullptr) value->getValue(m_bytes);
  }
  ~ClearValue() { scframework::core::secureZero(m_bytes.data(), m_bytes.size()); }
  // A copy would be a second clear buffer with its own lifetime. For the same reason bytes() hands
  // out a reference, valid only while this object lives.
  ClearValue(const ClearValue&) = delete;
  ClearValue& operator=(const ClearValue&) = delete;
  const CacheManager::Bytes& bytes() const { return m_bytes; }

 private:
  CacheManager::Bytes m_bytes;
};

void traceResult(const char16_t* format, std::uint32_t result) { logTrace(g_logger, format, result); }

// The key is written into the trace, the stored value is not; %hs in the formats takes the narrow
// key inside a char16_t format.
void traceKeyed(const char16_t* format, const std::string& key, std::uint32_t result) {
  logTrace(g_logger, format, key.c_str(), result);
}

// The counter and chaining value of the secure-messaging parameter lines, made only for a trace.
void traceSmParameters(const char16_t* format, std::uint32_t result, const CacheManager::Bytes& counter,
                       const CacheManager::Bytes& macChaining) {
  // Tested first because the hex strings would otherwise be built before logTrace could drop the
  // line. They are temporaries that live until the end of the logTrace statement, so the c_str()
  // pointers stay valid for the call.
  if (!writesTrace(g_logger)) return;
  logTrace(g_logger, format, result, scframework::core::bytesToHex(counter).c_str(),
           scframework::core::bytesToHex(macChaining).c_str());
}

template <class T>
void addDistinct(std::vector<T>& list, const T& value) {
  // A linear search that keeps the order of arrival; adding a value that is already listed changes
  // nothing.
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

// The reader manager keeps its handlers for its own lifetime; the gate lets a handler that
// outlives its manager find it closed, and makes the manager's destructor wait for a handler
// that is running.
struct CacheManager::EventGate {
  std::mutex mutex;
  // Set before the handler is registered, which is why that one write needs no lock; afterwards it
  // is read and cleared under the mutex.
  CacheManager* manager = nullptr;
};

// Without a session id the manager records -1, which getSessionId returns and which makes
// construct treat start mode 2 as open-only.
CacheManager::CacheManager(ScReaderManager* readers, int eSsoStartMode, bool bMonitorSessionEvent,
                           bool bAutoAddReader, CacheManagerOptions options)
    : m_bAutoAddReader(bAutoAddReader),
      m_eSsoStartMode(eSsoStartMode),
      m_sessionId(-1),
      m_bMonitorSessionEvent(bMonitorSessionEvent) {
  logTrace(g_logger,
           u"CacheManager::CacheManager (eSsoStartMode = %d / bMonitorSessionEvent = %d / bAutoAddReader = %d)",
           eSsoStartMode, bMonitorSessionEvent ? 1 : 0, bAutoAddReader ? 1 : 0);
  construct(readers, std::move(options));
}

// With an id other than -1, start mode 2 passes openOnly as false, as modes 3 and 4 do.
CacheManager::CacheManager(ScReaderManager* readers, int sessionId, int eSsoStartMode, bool bMonitorSessionEvent,
                           bool bAutoAddReader, CacheManagerOptions options)
    : m_bAutoAddReader(bAutoAddReader),
      m_eSsoStartMode(eSsoStartMode),
      m_sessionId(sessionId),
      m_bMonitorSessionEvent(bMonitorSessionEvent) {
  construct(readers, std::move(options));
}

// Builds in this order: clock, reader events, data cache, sign-on cache, event window. An early
// return leaves the later pointers null, and that null is what the other methods test.
void CacheManager::construct(ScReaderManager* readers, CacheManagerOptions options) {
  // Copied before options.data is moved into the cache, so now() and the cache are given the same
  // clock; the card-removed event compares now() with the cache's last write time.
  m_clock = options.data.clock;
  std::vector<std::string> known;
  if (readers != nullptr) {
    m_pEventGate = std::make_shared<EventGate>();
    m_pEventGate->manager = this;
    // Weak, because the reader manager keeps the lambda after this manager is gone: a strong
    // pointer would keep the gate alive as long, and a raw one would dangle.
    std::weak_ptr<EventGate> gate = m_pEventGate;
    readers->addEventHandler([gate](const std::string& reader, ScEvent event) {
      std::shared_ptr<EventGate> open = gate.lock();
      if (!open) return;
      // A successful lock() alone is not enough, as the destructor may start right after it. So
      // manager is tested under the mutex, and holding the mutex through the event keeps the
      // destructor from releasing the caches meanwhile.
      std::lock_guard<std::mutex> lock(open->mutex);
      if (open->manager != nullptr) open->manager->smartcardEvent(reader, event);
    });
    known = readers->getReaders();
  }
  // With caching switched off the handler stays registered, but smartcardEvent finds no data cache
  // and returns. Single sign-on is then off as well, whatever its own setting says.
  if (g_settings == nullptr || !g_settings->getEnableCache()) return;
  m_pDataCache = std::make_unique<scframework::cache::SharedMemoryCache>(std::move(known), m_sessionId,
                                                                          std::move(options.data));
  if (m_eSsoStartMode == 0 || !g_settings->getEnableSSO()) return;
  // Mode 1 opens only, and mode 2 does so when there is no session id: session -1 with mode 2
  // gives true, session 3 with mode 2 gives false. Other modes that get here give false.
  const bool openOnly = m_eSsoStartMode == 1 || (m_sessionId == -1 && m_eSsoStartMode == 2);
  m_pSsoCache = std::make_unique<scframework::cache::SharedMemoryCacheSso>(openOnly, nullptr, std::move(options.sso));
  // Started last, since it is given this manager and the caches must be in place by then; the
  // destructor ends it first for the same reason.
  if (m_bMonitorSessionEvent) m_pEventWindow = std::make_unique<EventWindowThread>(this);
}

CacheManager::~CacheManager() {
  // Waits until the window's thread made its window or gave up, closes it and waits for the end.
  m_pEventWindow.reset();
  // Taking the mutex waits out a running handler, and clearing manager turns later ones away. The
  // mutex is not recursive, so the manager must not be destroyed from inside its own reader event.
  if (m_pEventGate) {
    std::lock_guard<std::mutex> lock(m_pEventGate->mutex);
    m_pEventGate->manager = nullptr;
  }
  // Released only now that neither the event window nor a reader event can call in.
  m_pDataCache.reset();
  m_pSsoCache.reset();
  std::lock_guard<std::mutex> lock(m_registryMutex);
  m_ssoReaders.clear();
  m_ssoCardIds.clear();
}

// Falls back to the system clock when the options carried none.
std::int64_t CacheManager::now() const { return m_clock ? m_clock() : scframework::cache::systemMilliseconds(); }

// Credentials.

bool CacheManager::addCredential(const std::string& reader, const std::string& credentialId,
                                 std::unique_ptr<scframework::core::ProtectedBuffer> value, bool persistent) {
  // The protected value is consumed even when this returns false; its clear bytes exist only for
  // the forwarded call.
  if (!m_pDataCache) return false;
  const ClearValue clear(value.get());
  return addCredential(reader, credentialId, clear.bytes(), persistent);
}

bool CacheManager::addCredential(const std::string& reader, const std::string& credentialId, const Bytes& value,
                                 bool persistent) {
  if (!m_pDataCache) return false;
  const std::uint32_t result = m_pDataCache->addCredential(reader, credentialId, value, persistent);
  traceResult(u"CacheManager::addCredential (return = 0x%08X)", result);
  return result == kCacheSuccess;
}

// False covers both a missing cache and any code other than kCacheSuccess; only the trace tells
// the codes apart.
bool CacheManager::getCredential(const std::string& reader, const std::string& credentialId, Bytes& value) {
  if (!m_pDataCache) return false;
  const std::uint32_t result = m_pDataCache->getCredential(reader, credentialId, value);
  traceResult(u"CacheManager::getCredential (return = 0x%08X)", result);
  return result == kCacheSuccess;
}

bool CacheManager::isCredentialSet(const std::string& reader, const std::string& credentialId) {
  if (!m_pDataCache) return false;
  const bool set = m_pDataCache->isCredentialSet(reader, credentialId);
  logTrace(g_logger, u"CacheManager::isCredentialSet (return = %d)", set ? 1 : 0);
  return set;
}

bool CacheManager::removeCredential(const std::string& reader, const std::string& credentialId) {
  if (!m_pDataCache) return false;
  const std::uint32_t result = m_pDataCache->removeCredential(reader, credentialId);
  traceResult(u"CacheManager::removeCredential (return = 0x%08X)", result);
  return result == kCacheSuccess;
}

// Returns whether the flag was stored, not the flag itself: a successful call with entering =
// false answers true.
bool CacheManager::enteringCredential(const std::string& reader, bool entering) {
  if (!m_pDataCache) return false;
  const std::uint32_t result = m_pDataCache->setEnteringCredential(reader, entering ? 1 : 0);
  traceResult(u"CacheManager::enteringCredential (return = 0x%08X)", result);
  return result == kCacheSuccess;
}

bool CacheManager::enteringCredential(const std::string& reader) {
  if (!m_pDataCache) return false;
  std::uint8_t flag = 0;
  const std::uint32_t result = m_pDataCache->getEnteringCredential(reader, flag);
  traceResult(u"CacheManager::enteringCredential (return = 0x%08X)", result);
  // A failed read and a cleared flag look the same to the caller: both give false.
  return result == kCacheSuccess && flag != 0;
}

// Data items.

bool CacheManager::addData(const scframework::card::CacheAdmission&, const std::string& reader, const std::string& key,
                           const Bytes& value) {
  // The admission is not read. Requiring it as an argument keeps code that has none from writing
  // data items, while reading and removing them need none.
  if (!m_pDataCache) return false;
  const std::uint32_t result = m_pDataCache->addData(reader, key, value);
  traceKeyed(u"CacheManager::addData %hs (return = 0x%08X)", key, result);
  return result == kCacheSuccess;
}

bool CacheManager::addDataUnlessMarked(const scframework::card::CacheAdmission&, const std::string& reader,
                                       const std::string& key, const std::string& markKey, const Bytes& value,
                                       bool& marked) {
  // Cleared first so that the caller sees false, not a stale value, when there is no cache.
  marked = false;
  if (!m_pDataCache) return false;
  const std::uint32_t result = m_pDataCache->addDataUnlessMarked(reader, key, markKey, value, marked);
  // The mark and the outcome are reported apart: the caller gets one through marked and the other
  // through the return value, and the trace line shows both.
  if (marked)
    traceKeyed(u"CacheManager::addDataUnlessMarked %hs marked (return = 0x%08X)", key, result);
  else
    traceKeyed(u"CacheManager::addDataUnlessMarked %hs (return = 0x%08X)", key, result);
  return result == kCacheSuccess;
}

bool CacheManager::updateData(const scframework::card::CacheAdmission&, const std::string& reader, const std::string& key,
                              const Bytes& value) {
  if (!m_pDataCache) return false;
  const std::uint32_t result = m_pDataCache->updateData(reader, key, value);
  traceKeyed(u"CacheManager::updateData %hs (return = 0x%08X)", key, result);
  return result == kCacheSuccess;
}

bool CacheManager::getData(const std::string& reader, const std::string& key, Bytes& value) {
  if (!m_pDataCache) return false;
  const std::uint32_t result = m_pDataCache->getData(reader, key, value);
  traceKeyed(u"CacheManager::getData %hs (return = 0x%08X)", key, result);
  return result == kCacheSuccess;
}

bool CacheManager::removeData(const std::string& reader, const std::string& key) {
  if (!m_pDataCache) return false;
  const std::uint32_t result = m_pDataCache->removeData(reader, key);
  traceKeyed(u"CacheManager::removeData %hs (return = 0x%08X)", key, result);
  return result == kCacheSuccess;
}

bool CacheManager::addReader(const std::string& reader) {
  if (!m_pDataCache) return false;
  const std::uint32_t result = m_pDataCache->addReader(reader);
  logTrace(g_logger, u"CacheManager::addReader (reader = %hs) - (return = 0x%08X)", reader.c_str(), result);
  return result == kCacheSuccess;
}

bool CacheManager::removeReader(const std::string& reader) {
  if (!m_pDataCache) return false;
  const std::uint32_t result = m_pDataCache->removeReader(reader);
  traceResult(u"CacheManager::removeReader (return = 0x%08X )", result);
  return result == kCacheSuccess;
}

// Card information, stamps and secure messaging.

std::uint32_t CacheManager::getCardType(const std::string& reader) {
  std::int32_t cardType = 0;
  std::int32_t cardProfile = 0;
  Bytes cardInfo;
  // Any failure ends in 0, the same answer that a stored type of 0 gives. The profile and the card
  // information come with the type in one cache call and are dropped here.
  if (m_pDataCache && m_pDataCache->getCardInfo(reader, cardType, cardProfile, cardInfo) == kCacheSuccess) {
    logTrace(g_logger, u"CacheManager::getCardType (cardType= %d)", cardType);
    return static_cast<std::uint32_t>(cardType);
  }
  logTrace(g_logger, u"CacheManager::getCardType (cardType= Unknown)");
  return 0;
}

bool CacheManager::setCardInfo(const std::string& reader, std::uint32_t cardType, std::uint32_t cardProfile,
                               const Bytes& cardInfo) {
  if (!m_pDataCache) return false;
  // The cache takes signed 32-bit values and getCardType casts back, so a large type keeps its
  // bits: 0xFFFFFFFF goes in as -1 and is turned back into 0xFFFFFFFF.
  const std::uint32_t result = m_pDataCache->setCardInfo(reader, static_cast<std::int32_t>(cardType),
                                                         static_cast<std::int32_t>(cardProfile), cardInfo);
  logTrace(g_logger, u"CacheManager::setCardInfo (return = 0x%08X cardType = %d cardProfile= %d)", result,
           static_cast<int>(cardType), static_cast<int>(cardProfile));
  return result == kCacheSuccess;
}

bool CacheManager::getLastUpdate(const std::string& reader, Bytes& stamp) {
  if (!m_pDataCache) return false;
  const std::uint32_t result = m_pDataCache->getLastUpdate(reader, stamp);
  traceResult(u"CacheManager::getLastUpdate (return = 0x%08X)", result);
  return result == kCacheSuccess;
}

bool CacheManager::updateLastUpdate(const std::string& reader, const Bytes& stamp) {
  if (!m_pDataCache) return false;
  const std::uint32_t result = m_pDataCache->setLastUpdate(reader, stamp);
  traceResult(u"CacheManager::updateLastUpdate (return = 0x%08X)", result);
  return result == kCacheSuccess;
}

bool CacheManager::getSMSession(const std::string& reader, scframework::cache::SmSessionValues& session) {
  if (!m_pDataCache) return false;
  const std::uint32_t result = m_pDataCache->getSMSession(reader, session);
  // Traced on failure too, so the line then shows whatever session holds after the call.
  traceSmParameters(u"CacheManager::getSMSession (return = 0x%08X scc=%hs mcv=%hs)", result, session.sendSequenceCounter,
                    session.macChainingValue);
  return result == kCacheSuccess;
}

// Hands back the cache's own code instead of a bool, so callers can tell one failure from another;
// without a cache they get kCacheStoreFailure. A null expected is passed on as it is.
std::uint32_t CacheManager::replaceSMSession(const std::string& reader, const scframework::cache::SmSessionValues* expected,
                                             const scframework::cache::SmSessionValues& next) {
  if (!m_pDataCache) return scframework::cache::kCacheStoreFailure;
  const std::uint32_t result = m_pDataCache->replaceSMSession(reader, expected, next);
  traceSmParameters(u"CacheManager::replaceSMSession (return = 0x%08X scc=%hs mcv=%hs)", result,
                    next.sendSequenceCounter, next.macChainingValue);
  return result;
}

bool CacheManager::isValid() {
  const bool valid = m_pDataCache && m_pDataCache->isValid();
  logTrace(g_logger, u"CacheManager::isValid (return = %d)", valid ? 1 : 0);
  return valid;
}

int CacheManager::getSessionId() const { return m_sessionId; }

// Single sign-on.

bool CacheManager::isSsoValid() {
  const bool valid = m_pSsoCache && m_pSsoCache->isValid();
  logTrace(g_logger, u"CacheManager::isSsoValid (return = %d)", valid ? 1 : 0);
  return valid;
}

// Takes over the protected value in every case, also when it is rejected or there is no sign-on
// cache.
bool CacheManager::addSsoCredential(const std::string& reader, const std::string& cardGuid,
                                    const std::string& credentialId,
                                    std::unique_ptr<scframework::core::ProtectedBuffer> value) {
  if (!m_pSsoCache) return false;
  // Only the hosts that capture the logon credential store one; the others read them.
  if (m_eSsoStartMode != 3 && m_eSsoStartMode != 4) {
    // The answer is true although nothing was stored, so a host in mode 1 or 2 does not see a
    // failure; true therefore does not prove that the credential is in the cache.
    logTrace(g_logger, u"CacheManager::addSsoCredential REJECTED");
    return true;
  }
  const ClearValue clear(value.get());
  const std::uint32_t result = m_pSsoCache->addSsoCredential(reader, cardGuid, credentialId, clear.bytes());
  traceResult(u"CacheManager::addSsoCredential (return = 0x%08X)", result);
  return result == kCacheSuccess;
}

bool CacheManager::getSsoCredential(const std::string& reader, const std::string& cardGuid,
                                    const std::string& credentialId, Bytes& value) {
  if (!m_pSsoCache) return false;
  const std::uint32_t result = m_pSsoCache->getSsoCredential(reader, cardGuid, credentialId, value);
  traceResult(u"CacheManager::getSsoCredential (return = 0x%08X)", result);
  return result == kCacheSuccess;
}

bool CacheManager::isSsoCredentialSet(const std::string& reader, const std::string& cardGuid,
                                      const std::string& credentialId) {
  if (!m_pSsoCache) return false;
  const bool set = m_pSsoCache->isSsoCredentialSet(reader, cardGuid, credentialId);
  logTrace(g_logger, u"CacheManager::isSsoCredentialSet (return = %d)", set ? 1 : 0);
  return set;
}

bool CacheManager::removeSsoCredential(const std::string& reader, const std::string& cardGuid,
                                       const std::string& credentialId) {
  if (!m_pSsoCache) return false;
  const std::uint32_t result = m_pSsoCache->removeSsoCredential(reader, cardGuid, credentialId);
  traceResult(u"CacheManager::removeSsoCredential (return = 0x%08X)", result);
  return result == kCacheSuccess;
}

// The single sign-on registry.

bool CacheManager::registryMode() const {
  // Mode 4 both stores credentials and registers them, mode 2 registers without storing, and mode
  // 3 stores without registering. The pointer test lets the registry methods use m_pSsoCache
  // without checking it again.
  return m_pSsoCache != nullptr && (m_eSsoStartMode == 2 || m_eSsoStartMode == 4);
}

// Only notes what to remove later; the credential itself goes in through addSsoCredential. A pair
// is kept without its reader, so removal has to try pairs against readers. Registering the same
// values again adds nothing and still returns true.
bool CacheManager::addSsoCardId(const std::string& reader, const std::string& cardGuid,
                                const std::string& credentialName) {
  if (reader.empty() || cardGuid.empty() || credentialName.empty() || !registryMode()) return false;
  {
    std::lock_guard<std::mutex> lock(m_registryMutex);
    addDistinct(m_ssoCardIds, std::make_pair(cardGuid, credentialName));
    addDistinct(m_ssoReaders, reader);
  }
  logTrace(g_logger, u"CacheManager::addSsoCardId return true");
  return true;
}

// The caller must hold m_registryMutex and have checked registryMode(), as the sign-on cache is
// used here without a test. Since pairs do not name their reader, every pair is tried under this
// one. With pairs A and B, if the cache removes only A, then A is erased, B stays registered and
// the result is true.
bool CacheManager::removeRegisteredUnder(const std::string& reader) {
  bool removed = false;
  for (auto pair = m_ssoCardIds.begin(); pair != m_ssoCardIds.end();) {
    const std::uint32_t result = m_pSsoCache->removeSsoCredential(reader, pair->first, pair->second);
    traceResult(u"CacheManager::removeSsoCredential (return = 0x%08X)", result);
    if (result == kCacheSuccess) {
      // erase returns the following element, so the loop must not advance again here.
      pair = m_ssoCardIds.erase(pair);
      removed = true;
    } else {
      ++pair;  // kept for the other readers
    }
  }
  return removed;
}

bool CacheManager::removeSsoCardId(const std::string& reader) {
  if (reader.empty() || !registryMode()) return false;
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(m_registryMutex);
    removed = removeRegisteredUnder(reader);
    // The reader leaves the list even when no credential was removed; pairs that failed stay
    // registered.
    m_ssoReaders.erase(std::remove(m_ssoReaders.begin(), m_ssoReaders.end(), reader), m_ssoReaders.end());
  }
  logTrace(g_logger, u"CacheManager::removeSsoCardId return '%hs'", removed ? "true" : "false");
  return removed;
}

bool CacheManager::removeAllSsoCardIds() {
  if (!registryMode()) return false;
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(m_registryMutex);
    for (const std::string& reader : m_ssoReaders) {
      if (m_ssoCardIds.empty()) break;
      // The call stands on the left of || so that it runs for each reader; the other way round,
      // the first success would skip the rest.
      removed = removeRegisteredUnder(reader) || removed;
    }
    // The readers are forgotten regardless, while pairs that none of them could remove stay in
    // m_ssoCardIds.
    m_ssoReaders.clear();
  }
  logTrace(g_logger, u"CacheManager::removeSsoCardId return '%hs'", removed ? "true" : "false");
  return removed;
}

std::vector<std::string> CacheManager::ssoReaders() {
  // The result is a copy made under the lock, so later registrations do not change the caller's
  // list.
  std::lock_guard<std::mutex> lock(m_registryMutex);
  return m_ssoReaders;
}

std::vector<std::pair<std::string, std::string>> CacheManager::ssoCardIds() {
  std::lock_guard<std::mutex> lock(m_registryMutex);
  return m_ssoCardIds;
}

// Events.

void CacheManager::smartcardEvent(const std::string& reader, ScEvent event) {
  // construct makes no sign-on cache without a data cache, so returning here leaves no sign-on
  // credentials behind.
  if (!m_pDataCache) return;
  switch (event) {
    case kScCardInserted:
      if (!m_bAutoAddReader) return;
      logTrace(g_logger, u"CacheManager::smartcardEvent::addReader (reader = %hs)", reader.c_str());
      m_pDataCache->addReader(reader);
      return;
    // Times are compared in milliseconds: with the last write at 5000 and now() at 5000 everything
    // is kept, sign-on credentials included; with now() at 5001 the reader is forgotten.
    case kScCardRemoved:
      // A write in this very millisecond may be the new card's: keep it.
      if (m_pDataCache->getLastWriteTime() >= now()) return;
      logTrace(g_logger, u"CacheManager::smartcardEvent::removeReader (reader = %hs)", reader.c_str());
      m_pDataCache->forgetReader(reader);
      // Returns at once outside registry mode, so only modes 2 and 4 drop sign-on credentials with
      // the card.
      removeSsoCardId(reader);
      return;
    case kScSessionFinished:
      logTrace(g_logger, u"CacheManager::smartcardEvent::removeAllReaders");
      // Acts on the data cache only; the sign-on registry is left as it is.
      m_pDataCache->forgetAllReaders();
      return;
    default:
      return;
  }
}

}  // namespace kelvane::minidriver
