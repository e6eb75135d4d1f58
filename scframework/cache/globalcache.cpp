#include "scframework/cache/globalcache.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/credentials.h"
#include "platform/process.h"
#include "scframework/core/textutils.h"

namespace scframework::cache {
namespace {

// The protected form of a value, or nothing when the protection failed (the value is then not
// kept at all, least of all in the clear).
std::optional<ProtectedValue> protectOrNothing(const Bytes& clear, const std::string& binding) {
  try {
    return ProtectedValue::protect(clear, binding);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The clear value of a record read from storage, or nothing when it does not check for its place
// under this process's key (moved, damaged, or kept under another key) or cannot be deciphered.
std::optional<Bytes> revealOrNothing(const ProtectedValue& value, const std::string& binding) {
  try {
    return value.reveal(binding);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The out value of a get: the clear value only when something is stored and reveals.
void revealInto(const ProtectedValue& value, const std::string& binding, Bytes& out) {
  if (value.bytes.empty() || value.length == 0) return;
  if (std::optional<Bytes> clear = revealOrNothing(value, binding)) out = std::move(*clear);
}

// What a value of a reader's entry is: a data object by its key, or a secure-messaging field.
std::string dataBinding(const std::string& reader, const std::string& key) {
  return valueBinding({"reader", reader, "data", key});
}
std::string smBinding(const std::string& reader, const char* field) {
  return valueBinding({"reader", reader, "sm", field});
}

void wipe(Bytes& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool writeStoreEntry(const std::string& target, const Bytes& value, bool persist) {
  CREDENTIALA credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = const_cast<char*>(target.c_str());
  credential.CredentialBlobSize = static_cast<DWORD>(value.size());
  credential.CredentialBlob = const_cast<uint8_t*>(value.data());
  // A persistent credential (a PIN as well) outlives the logon session, as the callers ask.
  credential.Persist = persist ? CRED_PERSIST_LOCAL_MACHINE : CRED_PERSIST_SESSION;
  return CredWriteA(&credential, 0) != FALSE;
}

// The card service's mark of a data object that the card gives only after the PIN:
// "!<cache prefix>!PIN!<tag as eight hexadecimal digits>".
bool isCredentialMarkKey(const std::string& key) {
  constexpr std::string_view kKind = "!PIN!";
  constexpr std::size_t kTagDigits = 8;
  return key.size() >= 1 + kKind.size() + kTagDigits && key.front() == '!' &&
         key.compare(key.size() - kTagDigits - kKind.size(), kKind.size(), kKind) == 0;
}

bool deleteStoreEntry(const std::string& target) { return CredDeleteA(target.c_str(), CRED_TYPE_GENERIC, 0) != FALSE; }

// The blob of the store entry; empty when there is none.
Bytes readStoreEntry(const std::string& target) {
  PCREDENTIALA credential = nullptr;
  if (!CredReadA(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) return {};
  Bytes blob;
  if (credential->CredentialBlob != nullptr)
    blob.assign(credential->CredentialBlob, credential->CredentialBlob + credential->CredentialBlobSize);
  CredFree(credential);
  return blob;
}

}  // namespace

int64_t systemMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class GlobalCache::ReaderHold {
 public:
  ReaderHold(GlobalCache& cache, const std::string& reader)
      : m_cache(cache), m_reader(reader), m_had(m_cache.holdReaderStorage(m_reader)) {}
  ~ReaderHold() { release(); }
  void release() {
    if (m_held) m_cache.releaseReaderStorage(m_reader);
    m_held = false;
  }
  // Whether the storage's lock was had (or there is none to have): only then may it be read or
  // written.
  bool had() const { return m_had; }

 private:
  GlobalCache& m_cache;
  const std::string& m_reader;
  bool m_had;
  bool m_held = true;
};

class GlobalCache::GlobalHold {
 public:
  explicit GlobalHold(GlobalCache& cache) : m_cache(cache) { m_cache.holdGlobalStorage(); }
  ~GlobalHold() { m_cache.releaseGlobalStorage(); }

 private:
  GlobalCache& m_cache;
};

GlobalCache::GlobalCache(std::vector<std::string> initialReaders, CacheClock clock)
    : m_initialReaders(std::move(initialReaders)), m_clock(clock ? std::move(clock) : CacheClock(systemMilliseconds)) {}

GlobalCache::~GlobalCache() = default;

bool GlobalCache::isValid() { return false; }

// "<reader>_<id>": a crafted reader name can give the target of another reader's credential
// ("A_B" + "C" and "A" + "B_C"); kept, since the stored entries are found under these targets.
std::string GlobalCache::credentialTarget(const std::string& reader, const std::string& id) {
  return core::formatString(std::string("%s_%s"), reader.c_str(), id.c_str());
}

namespace {

// OpenSSL's random bytes for the reader tokens, drawn 32 tokens at a time rather than one: each
// RAND_bytes call rekeys the generator, which cost more than the rest of a token's save. The draw
// of a forked child is dropped (it would hand out the same tokens as its parent).
class TokenDraw {
 public:
  static constexpr std::size_t kTokenBytes = 8;

  Bytes next() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const unsigned forks = platform::forkGeneration();
    if (m_forks != forks) {
      m_used = sizeof m_bytes;
      m_forks = forks;
    }
    if (m_used == sizeof m_bytes) {
      if (RAND_bytes(m_bytes, static_cast<int>(sizeof m_bytes)) != 1) throw std::runtime_error("Random bytes error");
      m_used = 0;
    }
    Bytes token(m_bytes + m_used, m_bytes + m_used + kTokenBytes);
    OPENSSL_cleanse(m_bytes + m_used, kTokenBytes);
    m_used += kTokenBytes;
    return token;
  }

 private:
  std::mutex m_mutex;
  unsigned char m_bytes[32 * kTokenBytes] = {};
  std::size_t m_used = sizeof m_bytes;
  unsigned m_forks = 0;
};

}  // namespace

Bytes GlobalCache::randomToken() const {
  static TokenDraw* const draw = new TokenDraw;  // never destroyed: saves may run from static destructors
  return draw->next();
}

void GlobalCache::touchReader(const std::string& reader) {
  GlobalEntry& global = changeGlobal();
  auto token = global.readerTokens.find(reader);
  if (token != global.readerTokens.end()) token->second = randomToken();
  global.lastWriteTime = now();
}

ReaderEntry GlobalCache::freshEntry(const std::string& reader) {
  ReaderEntry entry;
  entry.valid = 1;
  entry.readerName = reader;
  return entry;
}

void GlobalCache::createReaderEntry(const std::string& reader) {
  changeEntry(reader, m_readers[reader]) = freshEntry(reader);
  saveReader(reader);
}

void GlobalCache::touchAndSaveGlobal(const std::string& reader) {
  GlobalHold hold(*this);
  loadGlobal();
  touchReader(reader);
  saveGlobal();
}

bool GlobalCache::loadInHold(const ReaderHold& hold, const std::string& reader) {
  if (!hold.had()) return false;
  if (loadReader(reader)) return true;
  auto entry = m_readers.find(reader);
  if (entry != m_readers.end()) changeEntry(reader, entry->second) = freshEntry(reader);
  return false;
}

uint32_t GlobalCache::withReader(const std::string& reader, const std::function<uint32_t(ReaderCopy&, Save&)>& body) {
  loadGlobal();
  ReaderHold hold(*this, reader);
  const bool loaded = loadInHold(hold, reader);
  auto entry = m_readers.find(reader);
  if (entry == m_readers.end()) return kCacheReaderUnknown;
  Save save = Save::None;
  if (!hold.had()) {
    // Nothing read, nothing to be written: the body sees an empty entry of its own.
    ReaderEntry scratch = freshEntry(reader);
    ReaderCopy copy(*this, reader, scratch, false, false);
    const uint32_t result = body(copy, save);
    return save == Save::None ? result : kCacheStoreFailure;
  }
  ReaderCopy copy(*this, reader, entry->second, true, loaded);
  const uint32_t result = body(copy, save);
  if (save != Save::None && !saveReader(reader)) return kCacheStoreFailure;
  hold.release();
  if (save == Save::Full) touchAndSaveGlobal(reader);
  return result;
}

void GlobalCache::emptyEntry(const std::string& reader, ReaderEntry& entry, bool forget) {
  // The card is still there: the marks of objects it gives only after the PIN outlive the rest,
  // or the next service that reads one with the PIN verified would find none and share it.
  std::erase_if(entry.dataObjects, [forget](const auto& object) { return forget || !isCredentialMarkKey(object.first); });
  entry.cardType = 0;
  entry.cardProfile = 0;
  entry.cardInfo.clear();
  entry.lastUpdate.clear();
  entry.sm.active = 0;
  for (const auto& credential : entry.credentials) deleteStoreEntry(credentialTarget(reader, credential.first));
  entry.credentials.clear();
  if (!forget) return;
  // Forgetting also ends the secure-messaging session; the chaining value stays.
  entry.sm.encKeyKind = 0;
  entry.sm.macKeyKind = 0;
  entry.sm.encKey = {};
  entry.sm.macKey = {};
  entry.sm.sendSequenceCounter = {};
}

uint32_t GlobalCache::addData(std::string reader, std::string key, Bytes value) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  return withReader(reader, [&](ReaderCopy& copy, Save& save) {
    std::optional<ProtectedValue> stored = protectOrNothing(value, dataBinding(reader, key));
    if (!stored) return kCacheStoreFailure;
    copy.change().dataObjects[key] = std::move(*stored);
    save = Save::Full;
    return kCacheSuccess;
  });
}

uint32_t GlobalCache::addDataUnlessMarked(std::string reader, std::string key, const std::string& markKey, Bytes value,
                                          bool& marked) {
  marked = false;
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  return withReader(reader, [&](ReaderCopy& copy, Save& save) {
    auto mark = copy->dataObjects.find(markKey);
    if (mark != copy->dataObjects.end()) {
      const std::optional<Bytes> clear = revealOrNothing(mark->second, dataBinding(reader, markKey));
      if (clear && !clear->empty()) {
        marked = true;
        return kCacheSuccess;
      }
      if (!clear) {
        copy.change().dataObjects.erase(markKey);
        save = Save::Reader;
      }
    }
    std::optional<ProtectedValue> stored = protectOrNothing(value, dataBinding(reader, key));
    if (!stored) return kCacheStoreFailure;
    copy.change().dataObjects[key] = std::move(*stored);
    save = Save::Full;
    return kCacheSuccess;
  });
}

uint32_t GlobalCache::updateData(std::string reader, std::string key, Bytes value) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  return withReader(reader, [&](ReaderCopy& copy, Save& save) {
    const bool found = copy->dataObjects.count(key) != 0;
    if (value.empty()) {
      if (!found) return kCacheItemAbsent;
      copy.change().dataObjects.erase(key);
      save = Save::Full;
      return kCacheSuccess;
    }
    if (!found) return kCacheStoreFailure;
    std::optional<ProtectedValue> stored = protectOrNothing(value, dataBinding(reader, key));
    if (!stored) return kCacheStoreFailure;
    copy.change().dataObjects[key] = std::move(*stored);
    save = Save::Full;
    return kCacheSuccess;
  });
}

uint32_t GlobalCache::getData(std::string reader, std::string key, Bytes& value) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  return withReader(reader, [&](ReaderCopy& copy, Save& save) {
    auto found = copy->dataObjects.find(key);
    if (found == copy->dataObjects.end()) return kCacheItemAbsent;
    std::optional<Bytes> clear = revealOrNothing(found->second, dataBinding(reader, key));
    if (!clear) {
      // A value that does not check is dropped: the caller reads it from the card again.
      copy.change().dataObjects.erase(key);
      save = Save::Reader;
      return kCacheItemAbsent;
    }
    value = std::move(*clear);
    return kCacheSuccess;
  });
}

uint32_t GlobalCache::removeData(std::string reader, std::string key) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  return withReader(reader, [&](ReaderCopy& copy, Save& save) {
    if (copy->dataObjects.count(key) == 0) return kCacheItemAbsent;
    copy.change().dataObjects.erase(key);
    save = Save::Full;
    return kCacheSuccess;
  });
}

uint32_t GlobalCache::removeReader(std::string reader) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  return withReader(reader, [&](ReaderCopy& copy, Save& save) {
    emptyEntry(reader, copy.change(), false);
    save = Save::Full;
    return kCacheSuccess;
  });
}

uint32_t GlobalCache::getAllData(std::string reader, std::unordered_map<std::string, Bytes>& data) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  return withReader(reader, [&](ReaderCopy& copy, Save&) {
    const ReaderEntry& entry = *copy;
    for (const auto& object : entry.dataObjects)
      if (std::optional<Bytes> clear = revealOrNothing(object.second, dataBinding(reader, object.first)))
        data.emplace(object.first, std::move(*clear));
    return kCacheSuccess;
  });
}

uint32_t GlobalCache::getDataKeys(std::string reader, std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  return withReader(reader, [&](ReaderCopy& copy, Save&) {
    const ReaderEntry& entry = *copy;
    for (const auto& object : entry.dataObjects) keys.push_back(object.first);
    return kCacheSuccess;
  });
}

uint32_t GlobalCache::addCredential(std::string reader, std::string id, Bytes value, bool persist) {
  if (id.empty()) return kCacheItemAbsent;
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  const uint32_t result = withReader(reader, [&](ReaderCopy& copy, Save& save) {
    ReaderEntry& entry = copy.change();
    const std::string target = credentialTarget(reader, id);
    auto listed = entry.credentials.find(id);
    bool stored = false;
    if (value.empty()) {
      stored = deleteStoreEntry(target);
      if (listed != entry.credentials.end()) entry.credentials.erase(listed);
    } else {
      stored = writeStoreEntry(target, value, persist);
      if (stored) entry.credentials[id] = ProtectedValue{{}, static_cast<int32_t>(value.size())};
    }
    if (!stored) return kCacheStoreFailure;  // nothing saved: the next load restores the listing
    save = Save::Full;
    return kCacheSuccess;
  });
  wipe(value);
  return result;
}

uint32_t GlobalCache::getCredential(std::string reader, std::string id, Bytes& value) {
  if (id.empty()) return kCacheItemAbsent;
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  return withReader(reader, [&](ReaderCopy&, Save&) {
    wipe(value);
    value.clear();
    value = readStoreEntry(credentialTarget(reader, id));
    return value.empty() ? kCacheItemAbsent : kCacheSuccess;
  });
}

bool GlobalCache::isCredentialSet(std::string reader, std::string id) {
  if (id.empty()) return false;
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  const uint32_t result = withReader(reader, [&](ReaderCopy& copy, Save&) {
    const ReaderEntry& entry = *copy;
    if (entry.credentials.find(id) == entry.credentials.end()) return kCacheItemAbsent;
    Bytes blob = readStoreEntry(credentialTarget(reader, id));
    const bool set = !blob.empty();
    wipe(blob);
    return set ? kCacheSuccess : kCacheItemAbsent;
  });
  return result == kCacheSuccess;
}

uint32_t GlobalCache::removeCredential(std::string reader, std::string id) {
  if (id.empty()) return kCacheItemAbsent;
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  return withReader(reader, [&](ReaderCopy& copy, Save& save) {
    if (copy->credentials.count(id) == 0) return kCacheItemAbsent;
    const bool deleted = deleteStoreEntry(credentialTarget(reader, id));
    copy.change().credentials.erase(id);
    if (!deleted) return kCacheStoreFailure;  // nothing saved: the next load restores the listing
    save = Save::Full;
    return kCacheSuccess;
  });
}

uint32_t GlobalCache::removeCredentialFromAllReaders(std::string id) {
  if (id.empty()) return kCacheItemAbsent;
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  std::vector<std::string> readers;
  for (const auto& [reader, entry] : m_readers)
    if (entry.credentials.count(id) != 0) readers.push_back(reader);
  // Each over what its storage holds now, not over the process copy.
  for (const std::string& reader : readers) {
    const uint32_t removed = withReader(reader, [&](ReaderCopy& copy, Save& save) {
      if (copy->credentials.count(id) == 0) return kCacheItemAbsent;
      copy.change().credentials.erase(id);
      deleteStoreEntry(credentialTarget(reader, id));
      save = Save::Reader;
      return kCacheSuccess;
    });
    if (removed == kCacheSuccess) touchReader(reader);
  }
  return kCacheSuccess;
}

uint32_t GlobalCache::forgetAllReaders() {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  GlobalHold hold(*this);
  loadGlobal();
  for (auto& [reader, entry] : m_readers) {
    emptyEntry(reader, changeEntry(reader, entry), true);
    closeReader(reader);
  }
  changeGlobal().readerTokens.clear();
  saveGlobal();
  return kCacheSuccess;
}

uint32_t GlobalCache::forgetReader(std::string reader) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  loadGlobal();
  auto entry = m_readers.find(reader);
  const bool present = entry != m_readers.end();
  if (!present && m_global.readerTokens.find(reader) == m_global.readerTokens.end()) return kCacheReaderUnknown;
  if (present) {
    // What the storage holds is emptied and written back; without its hold only the process
    // copy is emptied.
    ReaderHold hold(*this, reader);
    loadInHold(hold, reader);
    emptyEntry(reader, changeEntry(reader, entry->second), true);
    if (hold.had()) saveReader(reader);
  }
  {
    GlobalHold hold(*this);
    loadGlobal();
    touchReader(reader);
    changeGlobal().readerTokens.erase(reader);
    saveGlobal();
  }
  closeReader(reader);
  return kCacheSuccess;
}

uint32_t GlobalCache::addReader(std::string reader) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  loadGlobal();
  const bool registered = m_global.readerTokens.find(reader) != m_global.readerTokens.end();
  // Also a reader that another process registered (a card put back, seen there first) is opened:
  // this process then shares its storage and keeps it alive with the others.
  openReader(reader);
  bool loaded = false;
  {
    ReaderHold hold(*this, reader);
    loaded = loadReader(reader);
    if (!loaded) createReaderEntry(reader);
  }
  if (loaded || registered) return kCacheSuccess;
  GlobalHold hold(*this);
  loadGlobal();
  changeGlobal().readerTokens.emplace(reader, randomToken());
  touchReader(reader);
  saveGlobal();
  return kCacheSuccess;
}

uint32_t GlobalCache::getCardInfo(std::string reader, int32_t& cardType, int32_t& cardProfile, Bytes& cardInfo) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  return withReader(reader, [&](ReaderCopy& copy, Save&) {
    const ReaderEntry& entry = *copy;
    cardType = entry.cardType;
    cardProfile = entry.cardProfile;
    cardInfo = entry.cardInfo;
    return kCacheSuccess;
  });
}

uint32_t GlobalCache::setCardInfo(std::string reader, int32_t cardType, int32_t cardProfile, Bytes cardInfo) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  return withReader(reader, [&](ReaderCopy& copy, Save& save) {
    ReaderEntry& entry = copy.change();
    entry.cardType = cardType;
    entry.cardProfile = cardProfile;
    entry.cardInfo = std::move(cardInfo);
    save = Save::Full;
    return kCacheSuccess;
  });
}

uint32_t GlobalCache::getEnteringCredential(std::string reader, uint8_t& flag) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  return withReader(reader, [&](ReaderCopy& copy, Save&) {
    const ReaderEntry& entry = *copy;
    flag = entry.enteringCredential;
    return kCacheSuccess;
  });
}

uint32_t GlobalCache::setEnteringCredential(std::string reader, uint8_t flag) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  return withReader(reader, [&](ReaderCopy& copy, Save& save) {
    ReaderEntry& entry = copy.change();
    entry.enteringCredential = flag;
    save = Save::Reader;
    return kCacheSuccess;
  });
}

uint32_t GlobalCache::getLastUpdate(std::string reader, Bytes& lastUpdate) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  return withReader(reader, [&](ReaderCopy& copy, Save&) {
    const ReaderEntry& entry = *copy;
    lastUpdate = entry.lastUpdate;
    return kCacheSuccess;
  });
}

uint32_t GlobalCache::setLastUpdate(std::string reader, Bytes lastUpdate) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  return withReader(reader, [&](ReaderCopy& copy, Save& save) {
    ReaderEntry& entry = copy.change();
    entry.lastUpdate = std::move(lastUpdate);
    save = Save::Reader;
    return kCacheSuccess;
  });
}

void SmSessionValues::wipe() {
  for (Bytes* bytes : {&encKey, &macKey, &sendSequenceCounter, &macChainingValue}) scframework::cache::wipe(*bytes);
}

namespace {

SmSessionValues revealSession(const std::string& reader, const SmSessionState& state) {
  SmSessionValues values;
  values.active = state.active;
  values.encKeyKind = state.encKeyKind;
  values.macKeyKind = state.macKeyKind;
  revealInto(state.encKey, smBinding(reader, "encKey"), values.encKey);
  revealInto(state.macKey, smBinding(reader, "macKey"), values.macKey);
  revealInto(state.sendSequenceCounter, smBinding(reader, "sendSequenceCounter"), values.sendSequenceCounter);
  revealInto(state.macChainingValue, smBinding(reader, "macChainingValue"), values.macChainingValue);
  return values;
}

// An empty value is stored as nothing.
bool protectInto(const Bytes& clear, const std::string& binding, ProtectedValue& out) {
  if (clear.empty()) {
    out = ProtectedValue();
    return true;
  }
  std::optional<ProtectedValue> stored = protectOrNothing(clear, binding);
  if (!stored) return false;
  out = std::move(*stored);
  return true;
}

}  // namespace

uint32_t GlobalCache::getSMSession(std::string reader, SmSessionValues& session) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  return withReader(reader, [&](ReaderCopy& copy, Save&) {
    // A session's state only as the storage holds it (none in a fresh entry): never a copy of a
    // storage that could not be read.
    if (!copy.held()) return kCacheStoreFailure;
    session = revealSession(reader, copy->sm);
    return kCacheSuccess;
  });
}

uint32_t GlobalCache::replaceSMSession(std::string reader, const SmSessionValues* expected,
                                       const SmSessionValues& next) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  return withReader(reader, [&](ReaderCopy& copy, Save& save) {
    // Compared with and written over what the storage holds, never a process copy.
    if (!copy.held()) return kCacheStoreFailure;
    if (expected != nullptr) {
      SmSessionValues current = revealSession(reader, copy->sm);
      const bool same = current == *expected;
      current.wipe();
      if (!same) return kCacheRecordDiffers;
    }
    SmSessionState state;
    state.active = next.active;
    state.encKeyKind = next.encKeyKind;
    state.macKeyKind = next.macKeyKind;
    if (!protectInto(next.encKey, smBinding(reader, "encKey"), state.encKey) ||
        !protectInto(next.macKey, smBinding(reader, "macKey"), state.macKey) ||
        !protectInto(next.sendSequenceCounter, smBinding(reader, "sendSequenceCounter"), state.sendSequenceCounter) ||
        !protectInto(next.macChainingValue, smBinding(reader, "macChainingValue"), state.macChainingValue))
      return kCacheStoreFailure;
    copy.change().sm = std::move(state);
    save = Save::Full;
    return kCacheSuccess;
  });
}

int64_t GlobalCache::getLastWriteTime() {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  return m_global.lastWriteTime;
}

}  // namespace scframework::cache
