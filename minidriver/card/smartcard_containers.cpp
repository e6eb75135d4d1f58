// The container map of the card object: numbering the card's private keys into containers, the
// saved map in the data cache, container names and "cmapfile".
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <set>

#include "minidriver/cache/cachemanager.h"
#include "minidriver/card/cardidentity.h"
#include "minidriver/card/containermap.h"
#include "minidriver/card/filesystem.h"
#include "minidriver/card/smartcard.h"
#include "minidriver/entry/context/accessconditions.h"
#include "minidriver/entry/context/contextlookups.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/settings/filelogger.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/winerror.h"
#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/pivtables.h"

namespace kelvane::minidriver {

namespace {

using scframework::datamodel::AccessCondition;
using scframework::datamodel::PrivateKeyObject;

constexpr std::size_t kRecordGuidLength = 40;
constexpr DWORD kNoKeySpec = 0xFFFFFFFFu;
constexpr std::int32_t kKeyTypeRsa = 1;
// Record 2 and its freshness stamp, before the kept container indices.
constexpr std::uint8_t kStateRecord = 2;
constexpr std::size_t kStampLength = 8;

// Key-usage bits of the card model.
constexpr int kUsageDecrypt = 1;
constexpr int kUsageSign = 2;
constexpr int kUsageUnwrap = 5;
constexpr int kUsageDerive = 8;
constexpr int kUsageNonRepudiation = 9;

// A GUID text from the MD5 digest of the bytes; empty when the digest does not read as a GUID.
std::string md5GuidText(const Bytes& data) {
  const std::unique_ptr<scframework::crypto::Hash> md5 = scframework::crypto::createHash(scframework::crypto::HASH_MD5);
  md5->update(data);
  Bytes digest(static_cast<std::size_t>(md5->getDigestLength()));
  md5->final(digest.data());
  return guidToString(parseGuidText(scframework::core::bytesToHex(digest)));
}

// A narrow GUID text of at most 40 characters, up to its first NUL, widened byte by byte.
void widenGuid(const char* text, WCHAR* out) {
  for (std::size_t i = 0; i < kRecordGuidLength; ++i) out[i] = 0;
  for (std::size_t i = 0; i < kRecordGuidLength && text[i] != 0; ++i)
    out[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
}

// The usage bit whose condition protects the key's main use.
int mainUsage(const PrivateKeyObject& key, bool signatureKey) {
  if (signatureKey) return key.isNonRepudiation() ? kUsageNonRepudiation : kUsageSign;
  if (key.canDerive()) return kUsageDerive;
  if (key.canUnwrap()) return kUsageUnwrap;
  return kUsageDecrypt;
}

bool isSignatureKeySpec(DWORD keySpec) {
  return keySpec == AT_SIGNATURE || keySpec == AT_ECDSA_P256 || keySpec == AT_ECDSA_P384 || keySpec == AT_ECDSA_P521;
}

// The key references of the keys whose places pendingKeyPositions gives, in its order: the
// pending certificates' slots that hold no private key of the application yet.
std::vector<std::uint8_t> pendingKeyReferences(const scframework::piv::PivService& piv,
                                               scframework::datamodel::Application& application) {
  std::vector<std::uint8_t> references;
  for (const std::uint16_t container : piv.pendingCertificates()) {
    const std::uint8_t reference = scframework::piv::keyReferenceForContainer(container);
    if (scframework::datamodel::findObjectById(application.privateKeys(), Bytes{reference}) != nullptr) continue;
    references.push_back(reference);
  }
  return references;
}

}  // namespace

DWORD loadContainerMap(Smartcard* card, ContainerMap& map) {
  if (card == nullptr || card->getCacheManager() == nullptr || card->getReader() == nullptr)
    return SCARD_F_UNKNOWN_ERROR;
  Bytes record;
  if (!card->readContentRecord(kContainerMapRecord, record)) return SCARD_E_FILE_NOT_FOUND;
  try {
    loadContainerMapFromBytes(record, map);
  } catch (const std::exception&) {
    // The cache is shared with other processes: a record that does not read is dropped, and the
    // map is built again from the card.
    card->removeCacheEntry(kContainerMapRecord);
    return SCARD_E_FILE_NOT_FOUND;
  }
  return 0;
}

DWORD saveContainerMap(Smartcard* card, const ContainerMap& map) {
  if (card == nullptr || card->getCacheManager() == nullptr || card->getReader() == nullptr)
    return SCARD_F_UNKNOWN_ERROR;
  // A map of a content with values the door kept out stays with the card object.
  card->writeContentRecord(kContainerMapRecord, saveContainerMapToBytes(map));
  return 0;
}

std::vector<ContainerMapEntry>& Smartcard::enumerateContainers(std::vector<ContainerMapEntry>& containers,
                                                               bool rebuild) {
  // A content still waiting for certificates the PIN releases is numbered afresh and not saved.
  scframework::piv::PivService* piv = getPivService();
  const bool incomplete = piv != nullptr && piv->hasPendingCertificates();
  // The card's list comes with record 2, which a context reads for "cardcf" anyway: read first
  // here when it was not yet, through the data cache as "cardcf" is; once, for a card without it.
  if (piv != nullptr && !piv->stateRecordSeen() && !m_bStateRecordAsked) {
    m_bStateRecordAsked = true;
    Bytes record;
    piv->readRecord(kStateRecord, record, false);
  }
  m_keptIndices = keptIndicesOnCard();
  if (!rebuild && !incomplete) {
    ContainerMap saved;
    if (loadContainerMap(this, saved) == 0 && !saved.empty()) {
      // A map that puts a key elsewhere than the card keeps it (saved by a process that numbered
      // the keys without the card's list) is no map of this card: it goes.
      if (honoursKeptIndices(saved, m_keptIndices)) {
        containers = recordsFromContainerMap(saved);
        return containers;
      }
      removeCacheEntry(kContainerMapRecord);
    }
  }
  containers.clear();
  scframework::datamodel::CardContent* content = m_pCardService ? m_pCardService->getCardContent() : nullptr;
  if (content == nullptr) return containers;

  MinidriverSettings* settings = g_settings.get();
  const bool onCardHash = settings == nullptr || !settings->getDisableSignatureOnCardHash();
  const PinIdMap credentials = getCredentials(isBiometricEnabled());
  const bool bioSubstitute = isPinSubstitutedWithBio();
  Bytes cardId;
  if (getCardId(cardId) != 0) cardId.clear();

  // The keys whose certificates the card still holds back keep their indexes: each key gets the
  // container it has once the card gives them.
  scframework::datamodel::Application* withPending = incomplete ? piv->getFirstApplication() : nullptr;
  const std::vector<std::size_t> reserved = withPending != nullptr ? piv->pendingKeyPositions() : std::vector<std::size_t>();
  const std::vector<std::uint8_t> reservedFor =
      withPending != nullptr ? pendingKeyReferences(*piv, *withPending) : std::vector<std::uint8_t>();
  // The running index passes over the indices the card keeps for its keys.
  std::set<BYTE> keptPlaces;
  for (const auto& [reference, kept] : m_keptIndices) keptPlaces.insert(kept.index);
  BYTE index = 0;
  const auto nextIndex = [&index, &keptPlaces] {
    while (keptPlaces.count(index) != 0) ++index;
    return index++;
  };
  bool first = true;
  for (const auto& application : content->applications()) {
    std::size_t position = 0;
    for (const auto& owned : application->privateKeys()) {
      if (application.get() == withPending)
        for (std::size_t r = 0; r < reserved.size() && r < reservedFor.size(); ++r)
          if (reserved[r] == position && m_keptIndices.count(reservedFor[r]) == 0) nextIndex();
      ++position;
      if (!owned) continue;
      const PrivateKeyObject& key = *owned;
      ContainerMapEntry entry;
      BYTE signatureKey = !key.canDecrypt() && !key.canDerive() && !key.canUnwrap() ? 1 : 0;
      applyKeyTypeConstraint(signatureKey, key.getId());
      // A container the card keeps has the key spec it was made with.
      const auto kept = key.getId().size() == 1 ? m_keptIndices.find(key.getId().front()) : m_keptIndices.end();
      if (kept != m_keptIndices.end() && kept->second.keySpec != 0)
        signatureKey = isSignatureKeySpec(kept->second.keySpec) ? 1 : 0;
      DWORD keySize = key.getKeySize();
      const DWORD keySpec = keySpecOfKey(keySize, key.getKeyType() == kKeyTypeRsa, signatureKey != 0, &key);
      if (keySpec == kNoKeySpec) continue;
      entry.keySpec = keySpec;
      entry.keySize = keySize;
      entry.keyId = key.getId();

      std::string name;
      getContainerName(name, key.getLabel(), entry.keyId);
      if (name.empty()) {
        Bytes digestInput = entry.keyId;
        digestInput.insert(digestInput.end(), cardId.begin(), cardId.end());
        name = md5GuidText(digestInput);
      }
      setContainerEntryName(entry, name);

      if (findStoredContainer(entry.keyId, entry, keySpec, entry.flags)) {
        entry.flags |= CONTAINER_MAP_VALID_CONTAINER;
        if (kept != m_keptIndices.end() && kept->second.defaultContainer) entry.flags |= CONTAINER_MAP_DEFAULT_CONTAINER;
      } else {
        entry.index = nextIndex();
        // A card's list says which container is the default.
        entry.flags = first && m_keptIndices.empty() ? (CONTAINER_MAP_VALID_CONTAINER | CONTAINER_MAP_DEFAULT_CONTAINER)
                                                     : CONTAINER_MAP_VALID_CONTAINER;
        first = false;
      }

      entry.userConsent = key.getUserConsent() != 0 || (key.isNonRepudiation() && !key.canSign()) ? 1 : 0;
      const std::vector<std::int32_t> mechanisms = key.getAllowedMechanisms();
      entry.mechanism = mechanisms.size() == 1 && onCardHash ? static_cast<std::uint32_t>(mechanisms.front()) : 0;

      const auto access = key.getKeyOperationAccess();
      const auto found = access.find(mainUsage(key, signatureKey != 0));
      const AccessCondition condition = found != access.end() ? found->second : AccessCondition{};
      for (const auto& [pinId, credential] : credentials) {
        if (entry.pinId != 0 && entry.altPinId != 0xFF) break;
        if (credential == nullptr) continue;
        if (entry.pinId == 0 && credential->getCredentialId() == condition._credentialID) entry.pinId = pinId;
        if (entry.altPinId == 0xFF && credential->getCredentialId() == condition._credentialAltID)
          entry.altPinId = pinId;
      }
      if (bioSubstitute && entry.pinId == 1) {
        BYTE bioPinId = 0;
        const scframework::datamodel::Credential* bio = findUserCredential(credentials);
        for (const auto& [pinId, credential] : credentials)
          if (bio != nullptr && credential == bio) bioPinId = pinId;
        if (bioPinId == entry.altPinId) {
          entry.pinId = bioPinId;
          entry.altPinId = 1;
        } else {
          entry.pinId = bioPinId;
        }
      }
      entry.conditionFlag =
          condition._acByte != 0 && condition._acByte != 0xFF && (condition._acByte & 0x30) != 0 ? 1 : 0;
      containers.push_back(std::move(entry));
    }
  }
  // In index order, as a saved map gives them.
  std::stable_sort(containers.begin(), containers.end(),
                   [](const ContainerMapEntry& a, const ContainerMapEntry& b) { return a.index < b.index; });
  if (!rebuild && !incomplete) saveContainerMap(this, containerMapFromRecords(containers));
  return containers;
}

KeptIndices Smartcard::keptIndicesOnCard() const {
  scframework::piv::PivService* piv = getPivService();
  scframework::datamodel::CardContent* content = m_pCardService ? m_pCardService->getCardContent() : nullptr;
  if (piv == nullptr || content == nullptr) return {};
  const std::optional<KeptIndices> listed = parseKeptIndices(piv->stateRecordTail());
  if (!listed) return {};
  std::set<std::uint8_t> keys;
  for (const auto& application : content->applications())
    for (const auto& key : application->privateKeys())
      if (key && key->getId().size() == 1) keys.insert(key->getId().front());
  if (scframework::datamodel::Application* application = piv->getFirstApplication())
    for (std::uint8_t reference : pendingKeyReferences(*piv, *application)) keys.insert(reference);
  KeptIndices kept;
  const DWORD count = maxContainerCount();
  for (const auto& [reference, container] : *listed)
    if (container.index < count && keys.count(reference) != 0) kept.emplace(reference, container);
  return kept;
}

bool Smartcard::findStoredContainer(const Bytes& keyId, ContainerMapEntry& record, DWORD, DWORD) {
  if (keyId.size() != 1) return false;
  const auto found = m_keptIndices.find(keyId.front());
  if (found == m_keptIndices.end()) return false;
  record.index = found->second.index;
  return true;
}

void Smartcard::beginKeptIndexChange(BYTE index, std::optional<std::uint8_t> slot, DWORD keySpec) {
  m_bContainerMapChanged = false;
  scframework::piv::PivService* piv = getPivService();
  ContainerMap map;
  if (piv == nullptr || !loadContainerMapForChange(map)) return;
  if (slot) {
    // As recordContainer will enter it.
    map[index].keyId = {*slot};
    map[index].keySpec = keySpec;
    map[index].flags = CONTAINER_MAP_VALID_CONTAINER;
  } else {
    map.erase(index);
  }
  piv->setStateRecordTail(encodeKeptIndices(keptIndicesOf(map)));
}

void Smartcard::endKeptIndexChange() {
  scframework::piv::PivService* piv = getPivService();
  if (piv == nullptr) return;
  const std::optional<Bytes>& seen = piv->stateRecordSeen();
  const Bytes onCard = seen && seen->size() > kStampLength ? Bytes(seen->begin() + kStampLength, seen->end()) : Bytes();
  ContainerMap map;
  if (!m_bContainerMapChanged || !loadContainerMapForChange(map)) {
    piv->setStateRecordTail(onCard);
    return;
  }
  m_bContainerMapChanged = false;
  Bytes tail = encodeKeptIndices(keptIndicesOf(map));
  // After a refused stamp the change is reported unfinished and the record stays as the card kept
  // it; the context loads the card again at its next check.
  const bool write = seen && tail != onCard && !piv->stampRefused();
  piv->setStateRecordTail(std::move(tail));
  // The one more stamp of a change whose outcome was not foreseen (a key the card kept, a slot
  // the service chose otherwise).
  if (write) piv->refreshStateRecord({});
}

Smartcard::KeptIndexChange::KeptIndexChange(Smartcard& card, BYTE index, std::optional<std::uint8_t> slot,
                                            DWORD keySpec)
    : m_card(card) {
  m_card.beginKeptIndexChange(index, slot, keySpec);
}

Smartcard::KeptIndexChange::~KeptIndexChange() {
  try {
    m_card.endKeptIndexChange();
  } catch (...) {
    // The change stands on the card; the list follows with the next change.
  }
}

DWORD Smartcard::getCMapFile(PCARD_DATA pCardData, Bytes& content) {
  const DWORD count = maxContainerCount();
  content.assign(static_cast<std::size_t>(count) * sizeof(CONTAINER_MAP_RECORD), 0);
  if (!hasContextFileTable(pCardData)) return SCARD_E_UNEXPECTED;
  for (DWORD i = 0; i < count && i <= 0xFF; ++i) {
    ContainerRecord* container = nullptr;
    if (getContainerRecord(pCardData, static_cast<BYTE>(i), &container) != 0 || container == nullptr) continue;
    if ((container->dwFlags & CONTAINER_MAP_VALID_CONTAINER) == 0) continue;
    CONTAINER_MAP_RECORD record{};
    record.bFlags = static_cast<BYTE>(container->dwFlags);
    const bool signature = container->dwKeySpec >= AT_SIGNATURE && container->dwKeySpec <= AT_ECDSA_P521;
    (signature ? record.wSigKeySizeBits : record.wKeyExchangeKeySizeBits) = static_cast<WORD>(container->dwKeySize);
    widenGuid(container->szName, record.wszGuid);
    // Little-endian, as the host reads the file.
    BYTE* out = content.data() + static_cast<std::size_t>(i) * sizeof(CONTAINER_MAP_RECORD);
    for (std::size_t c = 0; c < kRecordGuidLength; ++c) {
      out[2 * c] = static_cast<BYTE>(record.wszGuid[c]);
      out[2 * c + 1] = static_cast<BYTE>(record.wszGuid[c] >> 8);
    }
    out[80] = record.bFlags;
    out[81] = record.bReserved;
    out[82] = static_cast<BYTE>(record.wSigKeySizeBits);
    out[83] = static_cast<BYTE>(record.wSigKeySizeBits >> 8);
    out[84] = static_cast<BYTE>(record.wKeyExchangeKeySizeBits);
    out[85] = static_cast<BYTE>(record.wKeyExchangeKeySizeBits >> 8);
  }
  return 0;
}

DWORD Smartcard::updateCMapFile(PCARD_DATA pCardData, const Bytes& content) {
  logInfoRaw(g_logger, u"\t\tupdateCMapFile");
  if (content.size() % sizeof(CONTAINER_MAP_RECORD) != 0) return SCARD_E_INVALID_PARAMETER;
  DWORD result = 0;
  const std::size_t count = std::min<std::size_t>(content.size() / sizeof(CONTAINER_MAP_RECORD), 0x100);
  for (std::size_t i = 0; i < count && result == 0; ++i) {
    const BYTE* in = content.data() + i * sizeof(CONTAINER_MAP_RECORD);
    std::u16string wide;
    bool terminated = false;
    for (std::size_t c = 0; c < kRecordGuidLength; ++c) {
      const char16_t ch = static_cast<char16_t>(in[2 * c] | (in[2 * c + 1] << 8));
      if (ch == 0) {
        terminated = true;
        break;
      }
      wide.push_back(ch);
    }
    if (!terminated || wide.empty()) continue;
    const std::string guid = scframework::core::toNarrow(wide);
    const BYTE index = static_cast<BYTE>(i);

    ContainerRecord* container = nullptr;
    if (getContainerRecord(pCardData, index, &container) == 0 && container != nullptr) {
      WCHAR current[kRecordGuidLength];
      widenGuid(container->szName, current);
      // Compared as far as a name goes: 39 characters.
      if (std::u16string(current, std::find(current, current + kContainerNameLength, u'\0')) ==
          wide.substr(0, kContainerNameLength))
        continue;
      const Bytes oldKeyId(container->keyId.begin(), container->keyId.end());
      Bytes newKeyId;
      mapContainerGuid(newKeyId, guid, oldKeyId);
      if (!newKeyId.empty() && newKeyId != oldKeyId) {
        const DWORD updated = updateContainerGuidKeyId(index, oldKeyId, newKeyId);
        logInfoRaw(g_logger, u"\t\t\tupdateContainerGuidKeyId return 0x%08X", updated);
        if (updated == 0) setContainerKeyId(pCardData, index, newKeyId);
      }
      result = removeContainerGuidKeyId(index, newKeyId, guid);
    } else {
      Bytes newKeyId;
      mapContainerGuid(newKeyId, guid, Bytes());
      if (newKeyId.empty()) continue;
      result = createContainer(pCardData, index, 0, 0, 0, guid, newKeyId, {});
      if (result == 0 && getContainerRecord(pCardData, index, &container) == 0 && container != nullptr)
        container->dwFlags = 0;
      logInfoRaw(g_logger, u"\t\t\tcreateContainer (empty) return 0x%08X", result);
    }
  }
  return result;
}

DWORD Smartcard::updateContainerGuidKeyId(BYTE index, const Bytes& oldKeyId, const Bytes& newKeyId) {
  if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
  scframework::datamodel::CardContent* content = m_pCardService->getCardContent();
  PrivateKeyObject* privateKey = findPrivateKeyById(content, oldKeyId);
  if (privateKey == nullptr) return SCARD_E_NO_KEY_CONTAINER;
  if (findPrivateKeyById(content, newKeyId) != nullptr) return SCARD_E_UNEXPECTED;
  scframework::datamodel::PublicKeyObject* publicKey = findPublicKeyById(content, oldKeyId);
  scframework::datamodel::X509CertificateObject* certificate = findCertificateById(content, oldKeyId);
  scframework::datamodel::ObjectPath path;
  if (!m_pCardService->getDefaultApplicationPath(path) ||
      m_pCardService->selectPath(path, true) != scframework::card::ServiceResult::Success)
    return SCARD_F_UNKNOWN_ERROR;
  privateKey->setId(newKeyId);
  if (publicKey) publicKey->setId(newKeyId);
  if (certificate) certificate->setId(newKeyId);
  DWORD result = 0;
  for (scframework::datamodel::DataObject* object :
       {static_cast<scframework::datamodel::DataObject*>(privateKey),
        static_cast<scframework::datamodel::DataObject*>(publicKey),
        static_cast<scframework::datamodel::DataObject*>(certificate)}) {
    if (object == nullptr) continue;
    result = toScardError(static_cast<int>(scframework::card::toCode(m_pCardService->writeObject(object, true))));
    if (result != 0) break;
  }
  std::string name;
  getContainerName(name, std::string(), newKeyId);
  renameContainerMapEntry(index, newKeyId, name);
  return result;
}

DWORD Smartcard::removeContainerGuidKeyId(BYTE, const Bytes&, const std::string&) { return 0; }

DWORD Smartcard::getContainerCount(DWORD& count) {
  std::vector<ContainerMapEntry> containers;
  count = static_cast<DWORD>(enumerateContainers(containers, false).size());
  return 0;
}

// Each maintenance step starts from the saved map, or from a fresh enumeration when the cache has
// none; any other load failure leaves the saved map alone.
bool Smartcard::loadContainerMapForChange(ContainerMap& map) {
  DWORD loaded = 0;
  try {
    loaded = loadContainerMap(this, map);
  } catch (const std::exception&) {
    // A damaged record would stay damaged and fail the key operation that changed the card:
    // it is replaced by the card's numbering.
    loaded = static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND);
  }
  if (loaded == static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND)) {
    std::vector<ContainerMapEntry> records;
    map = containerMapFromRecords(enumerateContainers(records, true));
    return true;
  }
  return loaded == 0;
}

DWORD Smartcard::setContainerMapEntry(BYTE index, const ContainerMapEntry& entry) {
  ContainerMap map;
  if (!loadContainerMapForChange(map)) return 0;
  map.emplace(index, entry);
  saveContainerMap(this, map);
  m_bContainerMapChanged = true;
  return 0;
}

void Smartcard::moveContainerMapEntry(BYTE index) {
  ContainerMap map;
  if (!loadContainerMapForChange(map)) return;
  const auto found = map.find(index);
  if (found == map.end()) return;
  for (DWORD free = 0; free < maxContainerCount(); ++free) {
    const auto to = static_cast<BYTE>(free);
    if (to == index || map.count(to) != 0) continue;
    ContainerMapEntry moved = found->second;
    moved.index = to;
    moved.flags &= static_cast<std::uint8_t>(~CONTAINER_MAP_DEFAULT_CONTAINER);
    map.erase(found);
    map.emplace(to, moved);
    saveContainerMap(this, map);
    m_bContainerMapChanged = true;
    return;
  }
}

DWORD Smartcard::removeContainerMapEntry(BYTE index) {
  ContainerMap map;
  if (!loadContainerMapForChange(map)) return 0;
  map.erase(index);
  saveContainerMap(this, map);
  m_bContainerMapChanged = true;
  return 0;
}

DWORD Smartcard::renameContainerMapEntry(BYTE index, const Bytes& keyId, const std::string& name) {
  ContainerMap map;
  if (!loadContainerMapForChange(map)) return 0;
  const auto it = map.find(index);
  if (it == map.end()) return 0;
  setContainerEntryName(it->second, name);
  it->second.keyId = keyId;
  saveContainerMap(this, map);
  m_bContainerMapChanged = true;
  return 0;
}

}  // namespace kelvane::minidriver
