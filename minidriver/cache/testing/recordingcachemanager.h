// A cache manager for tests: every reader's data, card info, stamps, secure-messaging
// parameters and credentials kept in memory, and every call written to a log, so that a test
// can check what was cached and in which order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/cache/cachemanager.h"
#include "minidriver/cache/cachemanagerex.h"

namespace kelvane::minidriver::testing {

struct ReaderCache {
  std::map<std::string, std::vector<std::uint8_t>> data;
  std::uint32_t cardType = 0;
  std::uint32_t cardProfile = 0;
  std::vector<std::uint8_t> cardInfo;
  bool hasLastUpdate = false;
  std::vector<std::uint8_t> lastUpdate;
  bool hasSmParameters = false;
  bool secureMessaging = false;
  std::vector<std::uint8_t> counter;
  std::vector<std::uint8_t> macChaining;
  bool hasSmKeys = false;
  std::int32_t encKeyKind = -1;
  std::vector<std::uint8_t> encKey;
  std::int32_t macKeyKind = -1;
  std::vector<std::uint8_t> macKey;
  std::map<std::string, std::vector<std::uint8_t>> credentials;
};

class RecordingCacheManager : public CacheManager {
 public:
  // One line per call: the operation's name, then " " and the key or credential for the
  // operations that have one (the reader is not written).
  std::vector<std::string> calls;
  std::map<std::string, ReaderCache> readers;
  bool ssoValid = false;
  std::map<std::string, std::vector<std::uint8_t>> ssoCredentials;  // "reader|guid|name"

  ReaderCache& reader(const std::string& name) { return readers[name]; }
  // The calls whose line starts with the operation's name, whole: "addData" (or "addData KEY")
  // does not take the lines of addDataUnlessMarked.
  std::vector<std::string> callsOf(const std::string& operation) const;

  using CacheManager::addCredential;
  bool addCredential(const std::string& reader, const std::string& credentialId,
                     std::unique_ptr<scframework::core::ProtectedBuffer> value, bool persistent) override;
  bool getCredential(const std::string& reader, const std::string& credentialId, Bytes& value) override;
  bool isCredentialSet(const std::string& reader, const std::string& credentialId) override;
  bool removeCredential(const std::string& reader, const std::string& credentialId) override;
  bool addData(const scframework::card::CacheAdmission& admission, const std::string& reader, const std::string& key,
               const Bytes& value) override;
  bool addDataUnlessMarked(const scframework::card::CacheAdmission& admission, const std::string& reader,
                           const std::string& key, const std::string& markKey, const Bytes& value,
                           bool& marked) override;
  bool updateData(const scframework::card::CacheAdmission& admission, const std::string& reader,
                  const std::string& key, const Bytes& value) override;
  bool getData(const std::string& reader, const std::string& key, Bytes& value) override;
  bool removeData(const std::string& reader, const std::string& key) override;
  bool addSsoCardId(const std::string& reader, const std::string& cardGuid, const std::string& credentialName) override;
  std::uint32_t getCardType(const std::string& reader) override;
  bool setCardInfo(const std::string& reader, std::uint32_t cardType, std::uint32_t cardProfile,
                   const Bytes& cardInfo) override;
  bool getLastUpdate(const std::string& reader, Bytes& stamp) override;
  bool updateLastUpdate(const std::string& reader, const Bytes& stamp) override;
  // Over the reader's secure-messaging fields below.
  bool getSMSession(const std::string& reader, scframework::cache::SmSessionValues& session) override;
  std::uint32_t replaceSMSession(const std::string& reader, const scframework::cache::SmSessionValues* expected,
                                 const scframework::cache::SmSessionValues& next) override;
  bool isSsoValid() override;
  bool addSsoCredential(const std::string& reader, const std::string& cardGuid, const std::string& credentialId,
                        std::unique_ptr<scframework::core::ProtectedBuffer> value) override;
  bool getSsoCredential(const std::string& reader, const std::string& cardGuid, const std::string& credentialId,
                        Bytes& value) override;
  bool isSsoCredentialSet(const std::string& reader, const std::string& cardGuid,
                          const std::string& credentialId) override;
  bool removeSsoCredential(const std::string& reader, const std::string& cardGuid,
                           const std::string& credentialId) override;
  bool removeReader(const std::string& reader) override;
};

// A cache manager set that hands out one given manager (or none) and counts the monitor starts.
class RecordingCacheManagerEx : public CacheManagerEx {
 public:
  RecordingCacheManagerEx(CacheManager* manager, bool userAppMode)
      : CacheManagerEx(userAppMode, false), m_pManager(manager) {}

  CacheManager* getCacheManager(const std::string& reader, bool startMonitoring) override;
  bool startReaderMonitoring() override;

  std::vector<std::string> requestedReaders;
  int monitoringStarts = 0;

 private:
  CacheManager* m_pManager;
};

}  // namespace kelvane::minidriver::testing
