/*
 * Adds, looks up and removes enciphered sign-on values in m_entry, the map that the operations
 * share. An operation first turns away empty name parts, then builds a Hold, which locks and
 * loads, and only then touches the map; a change is passed to save() while the Hold still stands.
 * The name parts are joined into one string that serves both as map key and as part of the binding
 * under which a value is enciphered.
 */
#include "scframework/cache/globalcachesso.h"

#include <exception>

#include "scframework/core/textutils.h"

namespace scframework::cache {

// One operation: the in-process mutex, the storage hold, then the load.
class GlobalCacheSso::Hold {
 public:
  explicit Hold(GlobalCacheSso& cache) : m_cache(cache), m_lock(cache.m_mutex) {
    // The in-process mutex is already taken here, since m_lock is initialised before the body
    // runs. The storage hold must come before the load, or another process could write between
    // this load and the later save.
    m_cache.holdStorage();
    m_cache.load();
  }
  // Runs before m_lock is destroyed, so the storage is let go while the in-process mutex is still
  // held. Early returns pass here too.
  ~Hold() { m_cache.releaseStorage(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  GlobalCacheSso& m_cache;
  std::lock_guard<std::mutex> m_lock;
};

namespace {

bool anyEmpty(const std::string& reader, const std::string& cardKey, const std::string& credentialName) {
  return reader.empty() || cardKey.empty() || credentialName.empty();
}

}  // namespace

GlobalCacheSso::~GlobalCacheSso() = default;

bool GlobalCacheSso::isValid() { return false; }

std::string GlobalCacheSso::credentialKey(const std::string& reader, const std::string& cardKey,
                                          const std::string& credentialName) {
  // Reader "R1", card key "42" and name "pin" give "R1_42_pin".
  return core::formatString(std::string("%s_%s_%s"), reader.c_str(), cardKey.c_str(), credentialName.c_str());
}

uint32_t GlobalCacheSso::addSsoCredential(const std::string& reader, const std::string& cardKey,
                                          const std::string& credentialName, const Bytes& value) {
  if (anyEmpty(reader, cardKey, credentialName)) return kCacheItemAbsent;
  Hold hold(*this);
  const std::string key = credentialKey(reader, cardKey, credentialName);
  bool inserted = false;
  // For a key already present inserted stays false, so a second add with another value leaves the
  // first one and still answers success once the save took.
  if (!value.empty() && m_entry.ssoCredentials.find(key) == m_entry.ssoCredentials.end()) {
    ProtectedValue protectedValue;
    try {
      // The binding names the key, so reveal must be given the same "sso" and key pair as here.
      protectedValue = ProtectedValue::protect(value, valueBinding({"sso", key}));
    } catch (const std::exception&) {
      return kCacheStoreFailure;  // never kept in clear
    }
    m_entry.ssoCredentials.emplace(key, std::move(protectedValue));
    inserted = true;
  }
  if (!save()) {
    // Takes back only what this call put in; an entry that was there before stays in the process
    // copy.
    if (inserted) m_entry.ssoCredentials.erase(key);
    return kCacheStoreFailure;
  }
  return kCacheSuccess;
}

uint32_t GlobalCacheSso::getSsoCredential(const std::string& reader, const std::string& cardKey,
                                          const std::string& credentialName, Bytes& value) {
  // Cleared before the checks, so that no failing path leaves the caller an old value.
  value.clear();
  if (anyEmpty(reader, cardKey, credentialName)) return kCacheItemAbsent;
  Hold hold(*this);
  const std::string key = credentialKey(reader, cardKey, credentialName);
  const auto found = m_entry.ssoCredentials.find(key);
  if (found == m_entry.ssoCredentials.end()) return kCacheItemAbsent;
  try {
    value = found->second.reveal(valueBinding({"sso", key}));
  } catch (const std::exception&) {
    // Bytes from shared memory that do not check for this key under this process's key (moved,
    // forged, or kept under another key) count as absent: no such credential is ever handed out.
    value.clear();
    return kCacheItemAbsent;
  }
  return kCacheSuccess;
}

bool GlobalCacheSso::isSsoCredentialSet(const std::string& reader, const std::string& cardKey,
                                        const std::string& credentialName) {
  if (anyEmpty(reader, cardKey, credentialName)) return false;
  Hold hold(*this);
  // Looks for the key alone and deciphers nothing.
  return m_entry.ssoCredentials.count(credentialKey(reader, cardKey, credentialName)) != 0;
}

uint32_t GlobalCacheSso::removeSsoCredential(const std::string& reader, const std::string& cardKey,
                                             const std::string& credentialName) {
  if (anyEmpty(reader, cardKey, credentialName)) return kCacheItemAbsent;
  Hold hold(*this);
  if (m_entry.ssoCredentials.erase(credentialKey(reader, cardKey, credentialName)) == 0) return kCacheItemAbsent;
  save();
  return kCacheSuccess;
}

uint32_t GlobalCacheSso::removeAllSsoCredentials() {
  Hold hold(*this);
  // An empty set is not written again.
  if (!m_entry.ssoCredentials.empty()) {
    m_entry.ssoCredentials.clear();
    save();
  }
  return kCacheSuccess;
}

}  // namespace scframework::cache
