// The per-reader cache front of the card object, its file system, its secure-messaging stack and
// its prompts: the data cache shared by the processes of a session, the single sign-on cache of
// the machine, and the registry of the single sign-on credentials this manager takes away again.
// Each operation forwards to one cache operation, writes one trace line and answers true when
// the cache returned 0. A manager made with the default constructor has no cache at all: every
// operation answers as a cache that holds nothing (false, 0 or empty) and stores nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "minidriver/cache/eventwindow.h"
#include "minidriver/cache/screadermanager.h"
#include "scframework/cache/globalcache.h"
#include "scframework/card/cachedoor.h"
#include "scframework/cache/globalcachesso.h"
#include "scframework/cache/sharedmemorycache.h"
#include "scframework/cache/sharedmemorycachesso.h"
#include "scframework/core/protectedbuffer.h"

namespace kelvane::minidriver {

// Where the caches of a manager live; the defaults are the product's. Tests give their own
// section names, sizes and clock (the clock also dates the card-removed events).
struct CacheManagerOptions {
  scframework::cache::SharedMemoryCacheOptions data;
  scframework::cache::SsoCacheOptions sso;
};

class CacheManager {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // No caches (test doubles derive from it).
  CacheManager() = default;
  // The process-wide manager (session id -1).
  CacheManager(ScReaderManager* readers, int eSsoStartMode, bool bMonitorSessionEvent, bool bAutoAddReader,
               CacheManagerOptions options = {});
  // The manager of one logon session.
  CacheManager(ScReaderManager* readers, int sessionId, int eSsoStartMode, bool bMonitorSessionEvent,
               bool bAutoAddReader, CacheManagerOptions options = {});
  CacheManager(const CacheManager&) = delete;
  CacheManager& operator=(const CacheManager&) = delete;
  virtual ~CacheManager();

  // Credentials of the reader.
  virtual bool addCredential(const std::string& reader, const std::string& credentialId,
                             std::unique_ptr<scframework::core::ProtectedBuffer> value, bool persistent);
  virtual bool addCredential(const std::string& reader, const std::string& credentialId, const Bytes& value,
                             bool persistent);
  virtual bool getCredential(const std::string& reader, const std::string& credentialId, Bytes& value);
  virtual bool isCredentialSet(const std::string& reader, const std::string& credentialId);
  virtual bool removeCredential(const std::string& reader, const std::string& credentialId);
  // Whether a credential of the reader is being entered (by any process of the session).
  virtual bool enteringCredential(const std::string& reader, bool entering);
  virtual bool enteringCredential(const std::string& reader);

  // Data items of the reader, visible to every process that shares the cache: each store takes
  // the admission of the cache's door (scframework/card/cachedoor.h).
  virtual bool addData(const scframework::card::CacheAdmission& admission, const std::string& reader,
                       const std::string& key, const Bytes& value);
  // addData unless markKey holds a value (marked then, nothing stored); both in one look.
  virtual bool addDataUnlessMarked(const scframework::card::CacheAdmission& admission, const std::string& reader,
                                   const std::string& key, const std::string& markKey, const Bytes& value,
                                   bool& marked);
  virtual bool updateData(const scframework::card::CacheAdmission& admission, const std::string& reader,
                          const std::string& key, const Bytes& value);
  virtual bool getData(const std::string& reader, const std::string& key, Bytes& value);
  virtual bool removeData(const std::string& reader, const std::string& key);

  // Registers the reader with the data cache.
  virtual bool addReader(const std::string& reader);
  // Drops everything cached for the reader: data, the file set and container map, credentials.
  virtual bool removeReader(const std::string& reader);

  // 0 when no card type is cached for the reader.
  virtual std::uint32_t getCardType(const std::string& reader);
  virtual bool setCardInfo(const std::string& reader, std::uint32_t cardType, std::uint32_t cardProfile,
                           const Bytes& cardInfo);

  virtual bool getLastUpdate(const std::string& reader, Bytes& stamp);
  virtual bool updateLastUpdate(const std::string& reader, const Bytes& stamp);

  // The reader's session as one record (GlobalCache::getSMSession); false when it was not read.
  virtual bool getSMSession(const std::string& reader, scframework::cache::SmSessionValues& session);
  // Compare-and-swap of the record (GlobalCache::replaceSMSession): kCacheSuccess only when the
  // save took, kCacheRecordDiffers when another record is stored.
  virtual std::uint32_t replaceSMSession(const std::string& reader, const scframework::cache::SmSessionValues* expected,
                                         const scframework::cache::SmSessionValues& next);

  // The data cache's shared memory is usable.
  virtual bool isValid();
  // -1 for the process-wide manager.
  virtual int getSessionId() const;

  // Single sign-on credentials, keyed by reader, card GUID and credential name.
  virtual bool isSsoValid();
  virtual bool addSsoCredential(const std::string& reader, const std::string& cardGuid, const std::string& credentialId,
                                std::unique_ptr<scframework::core::ProtectedBuffer> value);
  virtual bool getSsoCredential(const std::string& reader, const std::string& cardGuid, const std::string& credentialId,
                                Bytes& value);
  virtual bool isSsoCredentialSet(const std::string& reader, const std::string& cardGuid,
                                  const std::string& credentialId);
  virtual bool removeSsoCredential(const std::string& reader, const std::string& cardGuid,
                                   const std::string& credentialId);

  // The registry of single sign-on credentials this manager removes again on card and session
  // events (start modes 2 and 4 only).
  virtual bool addSsoCardId(const std::string& reader, const std::string& cardGuid, const std::string& credentialName);
  virtual bool removeSsoCardId(const std::string& reader);
  virtual bool removeAllSsoCardIds();

  // A reader or card event of the reader manager, on its monitor's thread.
  virtual void smartcardEvent(const std::string& reader, ScEvent event);

  // What the manager was made with and holds (for its owner and for tests).
  int ssoStartMode() const { return m_eSsoStartMode; }
  bool monitorsSessionEvents() const { return m_bMonitorSessionEvent; }
  bool hasDataCache() const { return m_pDataCache != nullptr; }
  bool hasSsoCache() const { return m_pSsoCache != nullptr; }
  // The session event window, null unless its thread was started.
  EventWindowThread* eventWindow() const { return m_pEventWindow.get(); }
  std::vector<std::string> ssoReaders();
  std::vector<std::pair<std::string, std::string>> ssoCardIds();

 private:
  struct EventGate;
  void construct(ScReaderManager* readers, CacheManagerOptions options);
  bool registryMode() const;
  // Step of both removals: every registered pair's credential under the reader; found ones are
  // unregistered. Called with the registry lock held.
  bool removeRegisteredUnder(const std::string& reader);
  std::int64_t now() const;

  bool m_bAutoAddReader = false;
  std::unique_ptr<scframework::cache::GlobalCache> m_pDataCache;
  int m_eSsoStartMode = 0;
  int m_sessionId = -1;
  std::unique_ptr<scframework::cache::GlobalCacheSso> m_pSsoCache;
  std::mutex m_registryMutex;
  std::vector<std::string> m_ssoReaders;
  std::vector<std::pair<std::string, std::string>> m_ssoCardIds;
  bool m_bMonitorSessionEvent = false;
  scframework::cache::CacheClock m_clock;
  // Lets the reader manager's handler outlive the manager: it closes before the caches go.
  std::shared_ptr<EventGate> m_pEventGate;
  // The session event window's thread: only with an SSO cache and bMonitorSessionEvent.
  std::unique_ptr<EventWindowThread> m_pEventWindow;
};

}  // namespace kelvane::minidriver
