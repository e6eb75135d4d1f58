// The per-reader cache front of the card object, its file system and its prompts. Until the
// caches exist the manager has no data cache: every operation answers as a cache that holds
// nothing (false, 0 or empty) and stores nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/core/protectedbuffer.h"

namespace kelvane::minidriver {

class CacheManager {
 public:
  using Bytes = std::vector<std::uint8_t>;

  CacheManager() = default;
  CacheManager(const CacheManager&) = delete;
  CacheManager& operator=(const CacheManager&) = delete;
  virtual ~CacheManager() = default;

  // Credentials of the reader.
  virtual bool addCredential(const std::string& reader, const std::string& credentialId,
                             std::unique_ptr<scframework::core::ProtectedBuffer> value, bool persistent);
  virtual bool getCredential(const std::string& reader, const std::string& credentialId, Bytes& value);
  virtual bool isCredentialSet(const std::string& reader, const std::string& credentialId);
  virtual bool removeCredential(const std::string& reader, const std::string& credentialId);

  // Data items of the reader, visible to every process that shares the cache.
  virtual bool addData(const std::string& reader, const std::string& key, const Bytes& value);
  virtual bool updateData(const std::string& reader, const std::string& key, const Bytes& value);
  virtual bool getData(const std::string& reader, const std::string& key, Bytes& value);
  virtual bool removeData(const std::string& reader, const std::string& key);

  virtual bool addSsoCardId(const std::string& reader, const std::string& cardGuid, const std::string& credentialName);

  // 0 when no card type is cached for the reader.
  virtual std::uint32_t getCardType(const std::string& reader);
  virtual bool setCardInfo(const std::string& reader, std::uint32_t cardType, std::uint32_t cardProfile,
                           const Bytes& cardInfo);

  virtual bool getLastUpdate(const std::string& reader, Bytes& stamp);
  virtual bool updateLastUpdate(const std::string& reader, const Bytes& stamp);

  virtual bool getSMParameters(const std::string& reader, bool& secureMessaging, Bytes& counter, Bytes& macChaining);
  virtual bool setSMParameters(const std::string& reader, bool secureMessaging, const Bytes& counter,
                               const Bytes& macChaining);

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

  // Drops everything cached for the reader: data, the file set and container map, credentials.
  virtual bool removeReader(const std::string& reader);

  // Registers the reader with the data cache.
  virtual bool addReader(const std::string& reader);
  // Whether the data cache still has its shared memory and mutex; false without a data cache.
  virtual bool isValid();
  // Removes the SSO credentials of every registered reader and card (session locked or
  // disconnected).
  virtual bool removeAllSsoCardIds();
};

}  // namespace kelvane::minidriver
