/*
 * Stands in for the cache manager in tests by keeping everything in plain maps. Each operation
 * first appends its line to calls and then works on the ReaderCache that reader() looks up, or on
 * ssoCredentials, which is keyed across readers. Since reader() inserts a missing entry, even a
 * query about an unknown reader creates an empty one. Credentials arrive as protected buffers, are
 * held as clear bytes and are zeroed when replaced or removed. RecordingCacheManagerEx hands the
 * same manager to whoever asks and notes the requests.
 */
#include "minidriver/cache/testing/recordingcachemanager.h"

#include "scframework/core/intbuffer.h"

namespace kelvane::minidriver::testing {

namespace {
// Joins the parts in a fixed order, so ssoKey("R", "G", "N") gives "R|G|N". Tests that look into
// ssoCredentials directly must build the same string.
std::string ssoKey(const std::string& reader, const std::string& guid, const std::string& name) {
  return reader + "|" + guid + "|" + name;
}
// Credentials are secrets even here: their bytes are zeroed before they go.
void wipe(std::vector<std::uint8_t>& bytes) { scframework::core::secureZero(bytes.data(), bytes.size()); }
// Shared by the add and remove paths of both credential maps. The bytes must be zeroed before
// erase, because erase frees the vector and they can't be reached afterwards. An absent key
// changes nothing and gives false, which the remove operations pass on as their result.
template <class Map, class Key>
bool eraseWiped(Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end()) return false;
  wipe(it->second);
  map.erase(it);
  return true;
}
// A null buffer gives an empty vector, so a credential added with null is stored empty and still
// counts as set.
std::vector<std::uint8_t> clearBytes(const std::unique_ptr<scframework::core::ProtectedBuffer>& value) {
  std::vector<std::uint8_t> bytes;
  if (value) value->getValue(bytes);
  return bytes;
}
}  // namespace

std::vector<std::string> RecordingCacheManager::callsOf(const std::string& operation) const {
  std::vector<std::string> out;
  // compare() clips to the length of the call, so a line shorter than the operation never matches,
  // and the index into call is read only once the line is known to be long enough.
  for (const auto& call : calls)
    if (call.compare(0, operation.size(), operation) == 0 &&
        (call.size() == operation.size() || call[operation.size()] == ' '))
      out.push_back(call);
  return out;
}

bool RecordingCacheManager::addCredential(const std::string& r, const std::string& id,
                                          std::unique_ptr<scframework::core::ProtectedBuffer> value, bool) {
  calls.push_back("addCredential " + id);
  // Plain assignment would replace the old bytes without zeroing them, so an existing credential
  // is erased through eraseWiped first.
  eraseWiped(reader(r).credentials, id);
  reader(r).credentials[id] = clearBytes(value);
  return true;
}
bool RecordingCacheManager::getCredential(const std::string& r, const std::string& id, Bytes& value) {
  calls.push_back("getCredential " + id);
  auto& credentials = reader(r).credentials;
  auto it = credentials.find(id);
  // On a miss the caller's value keeps what it held; the same goes for getData, getLastUpdate and
  // getSsoCredential.
  if (it == credentials.end()) return false;
  value = it->second;
  return true;
}
bool RecordingCacheManager::isCredentialSet(const std::string& r, const std::string& id) {
  calls.push_back("isCredentialSet " + id);
  return reader(r).credentials.count(id) != 0;
}
bool RecordingCacheManager::removeCredential(const std::string& r, const std::string& id) {
  calls.push_back("removeCredential " + id);
  return eraseWiped(reader(r).credentials, id);
}

// The admission is ignored here: whatever source it names, the value is stored and the answer is
// true.
bool RecordingCacheManager::addData(const scframework::card::CacheAdmission&, const std::string& r,
                                    const std::string& key, const Bytes& value) {
  calls.push_back("addData " + key);
  reader(r).data[key] = value;
  return true;
}
bool RecordingCacheManager::addDataUnlessMarked(const scframework::card::CacheAdmission&, const std::string& r,
                                                const std::string& key, const std::string& markKey, const Bytes& value,
                                                bool& marked) {
  calls.push_back("addDataUnlessMarked " + key);
  auto& data = reader(r).data;
  const auto mark = data.find(markKey);
  // A mark counts only with a non-empty value: an entry {} under markKey still lets the data in,
  // {1} keeps it out. The mark is read before the write, so the result holds even if key and
  // markKey are equal.
  marked = mark != data.end() && !mark->second.empty();
  if (!marked) data[key] = value;
  // True in both cases; the caller learns from marked whether the value was stored.
  return true;
}
bool RecordingCacheManager::updateData(const scframework::card::CacheAdmission&, const std::string& r,
                                       const std::string& key, const Bytes& value) {
  calls.push_back("updateData " + key);
  // Also creates the entry if the key is absent, so an update needs no earlier addData.
  reader(r).data[key] = value;
  return true;
}
bool RecordingCacheManager::getData(const std::string& r, const std::string& key, Bytes& value) {
  calls.push_back("getData " + key);
  auto& data = reader(r).data;
  auto it = data.find(key);
  if (it == data.end()) return false;
  value = it->second;
  return true;
}
bool RecordingCacheManager::removeData(const std::string& r, const std::string& key) {
  calls.push_back("removeData " + key);
  return reader(r).data.erase(key) != 0;
}

bool RecordingCacheManager::addSsoCardId(const std::string&, const std::string& guid, const std::string& name) {
  calls.push_back("addSsoCardId " + guid + " " + name);
  // Nothing is registered; the call is only logged and judged by its two names, and the reader
  // plays no part in the answer.
  return !guid.empty() && !name.empty();
}

std::uint32_t RecordingCacheManager::getCardType(const std::string& r) {
  calls.push_back("getCardType");
  // A reader without card info answers 0, the default of its fresh entry.
  return reader(r).cardType;
}
bool RecordingCacheManager::setCardInfo(const std::string& r, std::uint32_t cardType, std::uint32_t cardProfile,
                                        const Bytes& cardInfo) {
  calls.push_back("setCardInfo");
  ReaderCache& cache = reader(r);
  cache.cardType = cardType;
  cache.cardProfile = cardProfile;
  cache.cardInfo = cardInfo;
  return true;
}

bool RecordingCacheManager::getLastUpdate(const std::string& r, Bytes& stamp) {
  calls.push_back("getLastUpdate");
  const ReaderCache& cache = reader(r);
  // The flag tells a stamp that was never set from one stored as an empty vector.
  if (!cache.hasLastUpdate) return false;
  stamp = cache.lastUpdate;
  return true;
}
bool RecordingCacheManager::updateLastUpdate(const std::string& r, const Bytes& stamp) {
  calls.push_back("updateLastUpdate");
  ReaderCache& cache = reader(r);
  cache.hasLastUpdate = true;
  cache.lastUpdate = stamp;
  return true;
}

namespace {

// Builds the session in the form callers compare. Without keys the key fields keep the defaults of
// SmSessionValues, so stale kinds in the cache can't make two keyless sessions differ.
scframework::cache::SmSessionValues sessionOf(const ReaderCache& cache) {
  scframework::cache::SmSessionValues session;
  session.active = cache.secureMessaging ? 1 : 0;
  if (cache.hasSmKeys) {
    session.encKeyKind = cache.encKeyKind;
    session.encKey = cache.encKey;
    session.macKeyKind = cache.macKeyKind;
    session.macKey = cache.macKey;
  }
  session.sendSequenceCounter = cache.counter;
  session.macChainingValue = cache.macChaining;
  return session;
}

}  // namespace

bool RecordingCacheManager::getSMSession(const std::string& r, scframework::cache::SmSessionValues& session) {
  calls.push_back("getSMSession");
  session = sessionOf(reader(r));
  return true;
}

std::uint32_t RecordingCacheManager::replaceSMSession(const std::string& r,
                                                      const scframework::cache::SmSessionValues* expected,
                                                      const scframework::cache::SmSessionValues& next) {
  calls.push_back("replaceSMSession");
  ReaderCache& cache = reader(r);
  // A null expected replaces unconditionally. Otherwise the stored session must equal it, and a
  // mismatch returns before any field is touched.
  if (expected != nullptr && !(sessionOf(cache) == *expected)) return scframework::cache::kCacheRecordDiffers;
  cache.hasSmParameters = true;
  cache.secureMessaging = next.active != 0;
  cache.counter = next.sendSequenceCounter;
  cache.macChaining = next.macChainingValue;
  // One key is enough: a 16-byte encKey with an empty macKey sets the flag. With both empty the
  // kinds are still stored, but sessionOf leaves them out.
  cache.hasSmKeys = !next.encKey.empty() || !next.macKey.empty();
  cache.encKeyKind = next.encKeyKind;
  cache.encKey = next.encKey;
  cache.macKeyKind = next.macKeyKind;
  cache.macKey = next.macKey;
  return scframework::cache::kCacheSuccess;
}

bool RecordingCacheManager::isSsoValid() {
  calls.push_back("isSsoValid");
  return ssoValid;
}
bool RecordingCacheManager::addSsoCredential(const std::string& r, const std::string& guid, const std::string& id,
                                             std::unique_ptr<scframework::core::ProtectedBuffer> value) {
  calls.push_back("addSsoCredential " + id);
  // Of the SSO credential operations only this one looks at ssoValid; the others work on the map
  // whatever the flag says. The refused call is already in the log.
  if (!ssoValid) return false;
  eraseWiped(ssoCredentials, ssoKey(r, guid, id));
  ssoCredentials[ssoKey(r, guid, id)] = clearBytes(value);
  return true;
}
bool RecordingCacheManager::getSsoCredential(const std::string& r, const std::string& guid, const std::string& id,
                                             Bytes& value) {
  calls.push_back("getSsoCredential " + id);
  auto it = ssoCredentials.find(ssoKey(r, guid, id));
  if (it == ssoCredentials.end()) return false;
  value = it->second;
  return true;
}
bool RecordingCacheManager::isSsoCredentialSet(const std::string& r, const std::string& guid, const std::string& id) {
  calls.push_back("isSsoCredentialSet " + id);
  return ssoCredentials.count(ssoKey(r, guid, id)) != 0;
}
bool RecordingCacheManager::removeSsoCredential(const std::string& r, const std::string& guid, const std::string& id) {
  calls.push_back("removeSsoCredential " + id);
  return eraseWiped(ssoCredentials, ssoKey(r, guid, id));
}

bool RecordingCacheManager::removeReader(const std::string& r) {
  calls.push_back("removeReader");
  auto it = readers.find(r);
  if (it != readers.end()) {
    // Credentials and both keys are zeroed while the entry still exists, since the erase below
    // frees them.
    for (auto& [name, secret] : it->second.credentials) wipe(secret);
    wipe(it->second.encKey);
    wipe(it->second.macKey);
  }
  // Erasing an unknown name does nothing, so removal succeeds for any reader.
  readers.erase(r);
  return true;
}

// The manager isn't owned and may be null; the startMonitoring argument isn't recorded.
CacheManager* RecordingCacheManagerEx::getCacheManager(const std::string& reader, bool) {
  requestedReaders.push_back(reader);
  return m_pManager;
}

bool RecordingCacheManagerEx::startReaderMonitoring() {
  ++monitoringStarts;
  return true;
}

}  // namespace kelvane::minidriver::testing
