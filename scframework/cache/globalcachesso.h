// The single sign-on credentials of the machine: at most one value per (reader, card key,
// credential name), kept enciphered for every process (CryptProtectMemory, cross-process). The
// process copy is a working copy: every operation reloads it from the storage of the derived
// class first and writes it back after a change.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "scframework/cache/cacherecords.h"
#include "scframework/cache/globalcache.h"

namespace scframework::cache {

class GlobalCacheSso {
 public:
  GlobalCacheSso() = default;
  virtual ~GlobalCacheSso();
  GlobalCacheSso(const GlobalCacheSso&) = delete;
  GlobalCacheSso& operator=(const GlobalCacheSso&) = delete;

  virtual bool isValid();
  // A present key keeps its first value; an empty value stores nothing (the set is still saved).
  // 0xA0020000 when the value cannot be enciphered or the set no longer fits its storage.
  virtual uint32_t addSsoCredential(const std::string& reader, const std::string& cardKey,
                                    const std::string& credentialName, const Bytes& value);
  // Empties value first; 0xA0020001 when absent or when the stored bytes do not decipher.
  virtual uint32_t getSsoCredential(const std::string& reader, const std::string& cardKey,
                                    const std::string& credentialName, Bytes& value);
  virtual bool isSsoCredentialSet(const std::string& reader, const std::string& cardKey,
                                  const std::string& credentialName);
  virtual uint32_t removeSsoCredential(const std::string& reader, const std::string& cardKey,
                                       const std::string& credentialName);
  virtual uint32_t removeAllSsoCredentials();

  // Storage of the derived class, called with the in-process mutex held. load: whether an
  // initialised record was read; save: false only when the record does not fit the storage.
  virtual bool load() = 0;
  virtual bool save() = 0;

  // "<reader>_<card key>_<credential name>".
  static std::string credentialKey(const std::string& reader, const std::string& cardKey,
                                   const std::string& credentialName);

 protected:
  // The cross-process lock of the storage from an operation's load to its save, so that a
  // credential another process removed is not written back. A hold that cannot be had makes
  // the load and save inside it skip.
  virtual void holdStorage() {}
  virtual void releaseStorage() {}

  std::mutex m_mutex;
  SsoEntry m_entry;

 private:
  class Hold;
};

}  // namespace scframework::cache
