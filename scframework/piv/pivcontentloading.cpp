// Card content loading: the discovery object, key history, key-container, container and PIN
// policy objects, the off-card certificate download and the choice of the card-model builder;
// the key-pair map and the search of a free key slot.
#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "scframework/piv/nistprofile.h"
#include "scframework/piv/offcardcertificates.h"
#include "scframework/piv/pivprofile.h"
#include "scframework/piv/pivhelpers.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/pivtables.h"

namespace scframework::piv {

namespace {

constexpr std::uint32_t kDiscoveryObjectTag = 0x7E;
constexpr std::uint8_t kApplicationPin = 0x80;
constexpr std::uint8_t kGlobalPinReference = 0x00;
// The fingerprint's references: on-card comparison, and its two fingers.
constexpr std::uint8_t kFingerprintReferences[] = {0x96, 0x97, 0x16};
// Data-cache entry of a card session that answers short APDUs only.
constexpr char kShortApdusKey[] = "!APDU!SHORT";

// The key references the card settings keep out of both free-slot searches. The certificate
// container search also counts 11 among the spare references.
bool excludedBySettings(const card::Settings& settings, std::uint8_t reference, bool containerSearch) {
  if (settings.ignoreCardAuthenticationKey && reference == 0x9E) return true;
  if (settings.ignoreFullSignatureKey && reference >= 0x11 && reference <= 0x19) return true;
  if (settings.ignoreKeySpareContainer &&
      ((containerSearch && reference == 0x11) || reference == 0x1A || reference == 0x1C || reference == 0x1D ||
       reference == 0x1E))
    return true;
  return settings.ignoreAttestationKey && reference == 0x10;
}
constexpr std::uint32_t kChvManagementTag = 0x3FF3;
constexpr std::uint32_t kFirstMakerApplet = 0x0240;
constexpr std::uint16_t kVirtualContactInterface = 0x0800;

bool isEcAlgorithm(std::uint32_t algorithm) {
  return algorithm == 0x0E || algorithm == 0x11 || algorithm == 0x14 || algorithm == 0x15;
}

const KeyContainerRecord* findKeyRecord(const std::vector<KeyContainerRecord>& records, std::uint8_t reference) {
  for (const KeyContainerRecord& record : records)
    if (record.keyReference == reference) return &record;
  return nullptr;
}

// Answers that say the card holds no such object, or cannot give it.
bool absentAnswer(ServiceResult result) {
  return result == ServiceResult::NotFound || result == ServiceResult::NotSupported;
}

// The memo of absent objects lives as long as one load, however the load ends.
class LoadScope {
 public:
  LoadScope(bool& loading, std::map<std::uint32_t, ServiceResult>& absent) : m_loading(loading), m_absent(absent) {
    m_absent.clear();
    m_loading = true;
  }
  ~LoadScope() {
    m_loading = false;
    m_absent.clear();
  }
  LoadScope(const LoadScope&) = delete;
  LoadScope& operator=(const LoadScope&) = delete;

 private:
  bool& m_loading;
  std::map<std::uint32_t, ServiceResult>& m_absent;
};

}  // namespace

void PivService::followShortApdusOfCardSession() {
  if (m_dataCacheCallbacks.getData) {
    Bytes learnt;
    if (m_dataCacheCallbacks.getData(kShortApdusKey, learnt) && learnt == Bytes{0x01}) pivCard()->useShortApdus();
  }
  // Later card objects on this card take the choice from the reader's cache.
  pivCard()->onShortApdusLearnt([this] { storeShared({card::CacheSource::OwnBookkeeping}, kShortApdusKey, Bytes{0x01}); });
}

ServiceResult PivService::readDataObject(std::uint32_t tag, Bytes& data, bool tagInP1P2, bool bypassCache) {
  if (m_bLoading) {
    const auto known = m_absentObjects.find(tag);
    if (known != m_absentObjects.end()) return known->second;
  }
  const ServiceResult result = CardService::readDataObject(tag, data, tagInP1P2, bypassCache);
  if (m_bLoading && absentAnswer(result)) m_absentObjects[tag] = result;
  return result;
}

std::optional<bool> PivService::globalPinInUse(std::uint32_t tag, const Bytes& data) const {
  constexpr std::uint16_t kGlobalPinSatisfies = 0x2000;
  if (tag == kDiscoveryObjectTag) {
    // The value being read is the policy itself.
    const auto element = parseDiscoveryObject(data.data(), data.size());
    if (!element) return std::nullopt;
    return (element->getPinUsagePolicy() & kGlobalPinSatisfies) != 0;
  }
  if (m_pDiscoverySummary) return (m_pDiscoverySummary->pinUsagePolicy & kGlobalPinSatisfies) != 0;
  // Without a discovery object only the application PIN counts.
  if (m_bDiscoveryObjectAbsent) return false;
  return std::nullopt;
}

bool PivService::pinMayBeVerified(std::uint8_t reference) {
  PivCard* piv = pivCard();
  if (piv == nullptr) return true;
  if (const std::optional<bool> known = piv->learntVerified(reference)) return *known;
  std::uint8_t tries = card::kNoRetryCounter;
  const card::CardResult status = piv->getVerificationStatus(reference, 0, tries);
  if (const std::optional<bool> known = piv->learntVerified(reference)) return *known;
  // A card without the reference (6A88) cannot have it verified; one that does not say (6A86,
  // 6D00, a transport failure, or under a session an answer that did not come protected: the
  // secure-messaging failure) may, for the rest of this hold. Every PIV card can verify the
  // application PIN: 6A88 for it tells nothing.
  const bool mayBe = status != card::CardResult::NotFound || reference == kApplicationPin;
  piv->learnVerified(reference, mayBe);
  return mayBe;
}

namespace {

// The objects whose read access rule is "always" on every PIV card. The retired key-management
// certificates are not among them: cards give those only after the PIN too.
bool alwaysReadable(std::uint32_t tag) {
  switch (tag) {
    case kDiscoveryObjectTag:
    case 0x5FC107:  // card capability container
    case 0x5FC102:  // CHUID
    case 0x5FC105:  // PIV Authentication certificate
    case 0x5FC10A:  // Digital Signature certificate
    case 0x5FC10B:  // Key Management certificate
    case 0x5FC101:  // Card Authentication certificate
    case 0x5FC106:  // security object
    case 0x5FC10C:  // key history
    case 0x7F61:    // biometric information templates group template
    case 0x5FC122:  // secure-messaging certificate signer
      return true;
    default:
      // The maker's objects that describe the card's layout: its applet version, PIN policy,
      // key and object containers.
      return tag >= 0x3FF0 && tag <= 0x3FF7;
  }
}

}  // namespace

bool PivService::givesWithoutCredential(const card::CacheCandidate& candidate) {
  // A value of no data object (a file): only the card's word tells. A mark in the cache is
  // looked at where the value is stored.
  if (candidate.tag == 0 || m_credentialProtectedTags.count(candidate.tag) != 0) return false;
  // The maker's layout objects, 3FF6 itself among them, need no look at 3FF6.
  if (candidate.tag >= 0x3FF0 && candidate.tag <= 0x3FF7) return true;
  // The card's own rules first (3FF6, read when the card keeps one and no load read it yet), on
  // either interface.
  if (!m_pContainerInfo && m_uAppletVersion >= kFirstMakerApplet) readContainerInfo();
  if (m_pContainerInfo) {
    for (const ContainerInfoRecord& record : *m_pContainerInfo) {
      if (record.tag != candidate.tag) continue;
      return !requiresCredential(record.contactReadRule.rule) && !requiresCredential(record.contactlessReadRule.rule);
    }
  }
  return alwaysReadable(candidate.tag);
}

bool PivService::saysNoCountedCredentialVerified() {
  if (pinMayBeVerified(kApplicationPin)) return false;
  if (globalPinInUse(0, {}) != false && pinMayBeVerified(0x00)) return false;
  // The fingerprint on-card comparison, where the discovery object says it opens what the PIN
  // opens (or there is no summary to say it does not).
  constexpr std::uint16_t kOccSatisfies = 0x1000;
  const bool occCounts = m_pDiscoverySummary ? (m_pDiscoverySummary->pinUsagePolicy & kOccSatisfies) != 0
                                             : !m_bDiscoveryObjectAbsent;
  if (occCounts && (pinMayBeVerified(0x96) || pinMayBeVerified(0x97))) return false;
  return true;
}

ServiceResult PivService::readDiscoveryObject() {
  Bytes read;
  const ServiceResult result = readDataObject(kDiscoveryObjectTag, read, false, false);
  if (result == ServiceResult::NotFound && m_bDiscoveryObjectAbsent) return result;
  if (result != ServiceResult::Success) {
    // The object is optional: a card that answers "file not found" simply has none.
    m_bDiscoveryObjectAbsent =
        result == ServiceResult::NotFound && pivCard() != nullptr && pivCard()->lastGetDataStatus() == 0x6A82;
    if (m_bDiscoveryObjectAbsent) m_pDiscoverySummary.reset();
    return result;
  }
  m_bDiscoveryObjectAbsent = false;
  const auto element = parseDiscoveryObject(read.data(), read.size());
  if (!element) {
    m_pDiscoverySummary.reset();
    return ServiceResult::Success;
  }
  const auto holder = element->makeIntBufferHolder();
  auto summary = std::make_unique<DiscoverySummary>();
  summary->aid.assign(holder->aid.begin(), holder->aid.end());
  summary->pinUsagePolicy = holder->pinUsagePolicy;
  m_pDiscoverySummary = std::move(summary);
  return ServiceResult::Success;
}

ServiceResult PivService::readKeyContainerInfo() {
  Bytes read;
  const ServiceResult result = readDataObject(kKeyContainerInfoTag, read, false, false);
  if (result != ServiceResult::Success) return result;
  const Bytes value = discretionaryValue(read);
  if (value.empty()) return ServiceResult::NotImplemented;
  const auto element = parseKeyContainerInfo(value.data(), value.size());
  m_pKeyContainerInfo = element ? element->copyRecords() : nullptr;
  return ServiceResult::Success;
}

ServiceResult PivService::readContainerInfo() {
  Bytes read;
  const ServiceResult result = readDataObject(kContainerInfoTag, read, false, false);
  if (result != ServiceResult::Success) return result;
  const Bytes value = discretionaryValue(read);
  if (value.empty()) return ServiceResult::NotImplemented;
  const auto element = parseContainerInfo(value.data(), value.size());
  m_pContainerInfo = element ? std::make_unique<std::vector<ContainerInfoRecord>>(element->getRecords()) : nullptr;
  return ServiceResult::Success;
}

ServiceResult PivService::readChvManagementInfo(std::unique_ptr<ChvManagementInfo>& record) {
  Bytes read;
  const ServiceResult result = readDataObject(kChvManagementTag, read, false, false);
  if (result != ServiceResult::Success) return result;
  const Bytes value = discretionaryValue(read);
  if (value.empty()) return ServiceResult::NotImplemented;
  const auto element = parseChvManagementInfo(value.data(), value.size());
  record = element ? element->takeRecord() : nullptr;
  return ServiceResult::Success;
}

const DiscoverySummary* PivService::getDiscoverySummary() {
  // A card known to have none is not asked again before the next load.
  if (!m_pDiscoverySummary && !m_bDiscoveryObjectAbsent) readDiscoveryObject();
  return m_pDiscoverySummary.get();
}

const std::vector<KeyContainerRecord>* PivService::getKeyContainerInfo() {
  if (!m_pKeyContainerInfo) readKeyContainerInfo();
  return m_pKeyContainerInfo.get();
}

const std::vector<ContainerInfoRecord>* PivService::getContainerInfo() {
  if (!m_pContainerInfo) readContainerInfo();
  return m_pContainerInfo.get();
}

ServiceResult PivService::getKeyPairMap(card::KeyPairMap& keyPairs) {
  const std::vector<KeyContainerRecord>* records = getKeyContainerInfo();
  if (!records) return ServiceResult::Success;
  const KeyContainerRecord* authentication = findKeyRecord(*records, 0x9A);
  const KeyContainerRecord* keyManagement = findKeyRecord(*records, 0x9D);
  if (!authentication || !keyManagement) return ServiceResult::Success;
  if (!authentication->present || authentication->role != 6 || !isEcAlgorithm(authentication->algorithm))
    return ServiceResult::Success;
  if (!keyManagement->present || keyManagement->role != 5 || !isEcAlgorithm(keyManagement->algorithm))
    return ServiceResult::Success;
  keyPairs = card::KeyPairMap{{Bytes{0x9A}, Bytes{0x9D}}};
  return ServiceResult::Success;
}

bool PivService::findFreeKeyContainer(std::uint16_t& containerId) {
  const std::vector<ContainerInfoRecord>* containers = getContainerInfo();
  if (!containers) return false;
  datamodel::Application* application = getFirstApplication();
  for (std::uint8_t reference : keyReferenceList()) {
    if (excludedBySettings(m_settings, reference, true)) continue;
    const std::uint16_t container = keyReferenceToContainerId(reference);
    const std::uint32_t tag = keyReferenceToTag(reference);
    if (container == 0 || tag == 0) continue;
    if (application) {
      const auto& certificates = application->certificates();
      if (std::any_of(certificates.begin(), certificates.end(),
                      [&](const auto& certificate) { return certificate && certificate->getPath().id == container; }))
        continue;
    }
    if (std::any_of(containers->begin(), containers->end(),
                    [&](const ContainerInfoRecord& record) { return record.tag == tag; })) {
      containerId = container;
      return true;
    }
  }
  return false;
}

bool PivService::findFreeKeyReference(const datamodel::PrivateKeyObject* key, bool forGeneration, bool canDerive,
                                      std::uint8_t& keyReference) {
  return findKeySlot(key, forGeneration, canDerive, 0, keyReference);
}

bool PivService::findReplacementSlot(const datamodel::PrivateKeyObject* key, bool forGeneration,
                                     std::uint8_t replacedReference, std::uint8_t& keyReference) {
  return key != nullptr && findKeySlot(key, forGeneration, key->canDerive(), replacedReference, keyReference);
}

bool PivService::findKeySlot(const datamodel::PrivateKeyObject* key, bool forGeneration, bool canDerive,
                             std::uint8_t freed, std::uint8_t& keyReference) {
  if (key == nullptr) return false;
  const std::vector<KeyContainerRecord>* records = getKeyContainerInfo();
  if (!records) return false;
  datamodel::Application* application = getFirstApplication();
  const bool rsa = key->getKeyType() == datamodel::kKeyTypeRsa;
  const bool ec = key->getKeyType() == datamodel::kKeyTypeEc;
  std::optional<std::uint8_t> cardDecides;
  std::optional<std::uint8_t> refused;
  for (std::uint8_t reference : keyReferenceList()) {
    if (excludedBySettings(m_settings, reference, false)) continue;
    if (reference != freed && application && datamodel::findObjectById(application->privateKeys(), Bytes{reference}))
      continue;
    const KeyContainerRecord* record = findKeyRecord(*records, reference);
    // A key-management slot takes keys brought in from outside (they can be kept elsewhere too),
    // never one made on the card: a generation has to name such a slot itself.
    if (!record || (record->role == 5 && forGeneration) || record->contactUseRule.rule == 0x00) continue;
    const bool suits = record->role == 1 || ((record->role == 5 || record->role == 6) && rsa) ||
                       (record->role == 5 && ec && canDerive) || (record->role == 6 && ec && !canDerive);
    if (!suits) continue;
    // The first slot whose whole change the card's rules let through, else the first whose first
    // write the card decides on, else the first (whose change the check then refuses).
    const KeyChangeVerdict verdict = judgeKeyChange(reference, freed);
    if (verdict == KeyChangeVerdict::Permitted) {
      keyReference = reference;
      return true;
    }
    std::optional<std::uint8_t>& fallback = verdict == KeyChangeVerdict::CardDecides ? cardDecides : refused;
    if (!fallback) fallback = reference;
  }
  const std::optional<std::uint8_t> found = cardDecides ? cardDecides : refused;
  if (!found) return false;
  keyReference = *found;
  return true;
}

ServiceResult PivService::checkKeyChange(std::uint8_t slot, std::uint8_t replaced) {
  return judgeKeyChange(slot, replaced) == KeyChangeVerdict::Refused ? ServiceResult::AccessDenied
                                                                     : ServiceResult::Success;
}

PivService::KeyChangeVerdict PivService::judgeKeyChange(std::uint8_t slot, std::uint8_t replaced) {
  // The rules as the card's content was loaded with them; a card without them is left to decide.
  const std::vector<KeyContainerRecord>* keys = m_pKeyContainerInfo.get();
  const std::vector<ContainerInfoRecord>* objects = m_pContainerInfo.get();
  PivCard* piv = pivCard();
  if (!keys || !objects || piv == nullptr) return KeyChangeVerdict::CardDecides;
  const bool contactless = piv->isContactless();
  const bool administrator = piv->learntVerified(kAdministrationKey).value_or(false);
  // The card is asked about a credential once, and only when a rule names it.
  std::optional<bool> pin;
  std::optional<bool> fingerprint;
  HeldCredentials held;
  held.administrator = administrator;
  held.pin = [&] {
    if (!pin) pin = pinMayBeVerified(kApplicationPin) || pinMayBeVerified(kGlobalPinReference);
    return *pin;
  };
  held.fingerprint = [&] {
    if (!fingerprint)
      fingerprint = std::any_of(std::begin(kFingerprintReferences), std::end(kFingerprintReferences),
                                [this](std::uint8_t reference) { return pinMayBeVerified(reference); });
    return *fingerprint;
  };
  const auto permits = [&held](std::uint8_t rule) { return updatePermitted(rule, held); };
  const auto slotPermits = [&](std::uint8_t reference) {
    const KeyContainerRecord* record = findKeyRecord(*keys, reference);
    return record == nullptr || permits((contactless ? record->contactlessAdminRule : record->contactAdminRule).rule);
  };
  const auto objectPermits = [&](std::uint32_t tag) {
    for (const ContainerInfoRecord& record : *objects)
      if (record.tag == tag)
        return permits((contactless ? record.contactlessUpdateRule : record.contactUpdateRule).rule);
    return true;
  };
  datamodel::Application* application = getFirstApplication();
  // The key of the slot leaves with its certificate, which the card then holds no longer.
  const auto certificatePermits = [&](std::uint8_t reference) {
    const std::uint16_t container = keyReferenceToContainerId(reference);
    const std::uint32_t tag = keyReferenceToTag(reference);
    if (application == nullptr || container == 0 || tag == 0) return true;
    const auto& certificates = application->certificates();
    const bool held = std::any_of(certificates.begin(), certificates.end(), [&](const auto& certificate) {
      return certificate && certificate->getPath().id == container;
    });
    return !held || objectPermits(tag);
  };
  // The first write of every change is the new key into its slot. Where the rules refuse it to
  // these credentials, the card's own refusal changes nothing, and where the card takes it all the
  // same it holds the administration key, which opens every other rule too.
  if (!slotPermits(slot)) return KeyChangeVerdict::CardDecides;
  const bool slotHeldKey =
      application != nullptr && datamodel::findObjectById(application->privateKeys(), Bytes{slot}) != nullptr;
  bool allowed = !slotHeldKey || certificatePermits(slot);
  if (allowed && replaced != 0 && replaced != slot) allowed = slotPermits(replaced) && certificatePermits(replaced);
  const auto retired = [](std::uint8_t reference) { return reference >= 0x82 && reference <= 0x95; };
  if (allowed && !m_settings.disableKeyHistoryUpdate && (retired(slot) || (replaced != 0 && retired(replaced))))
    allowed = objectPermits(kKeyHistoryTag);
  return allowed ? KeyChangeVerdict::Permitted : KeyChangeVerdict::Refused;
}

bool PivService::meansAbsentOrUnreadable(ServiceResult result) {
  switch (result) {
    case ServiceResult::Success:
    case ServiceResult::NotFound:
    case ServiceResult::NotSupported:
    case ServiceResult::NotImplemented:
    case ServiceResult::SecurityIssue:
    case ServiceResult::AccessDenied:
      return true;
    default:
      return false;
  }
}

void PivService::notePendingCertificate(std::uint16_t containerId) {
  const std::uint32_t tag = containerIdToTag(containerId);
  if (tag == 0) return;
  if (std::find(m_pendingCertificates.begin(), m_pendingCertificates.end(), containerId) == m_pendingCertificates.end())
    m_pendingCertificates.push_back(containerId);
  markCredentialProtectedTag(tag);
}

bool PivService::readPendingCertificates() {
  datamodel::Application* application = getFirstApplication();
  if (application == nullptr || m_pendingCertificates.empty()) return false;
  // Only the NIST model leaves certificates for later.
  NistProfile profile(m_settings, false, {});
  bool added = false;
  std::vector<std::uint16_t> stillRefused;
  // In the order of the card's slots; each stays pending until it is placed, so that the keys
  // after it keep their places.
  const std::vector<std::uint16_t> pending = m_pendingCertificates;
  for (const std::uint16_t container : pending) {
    datamodel::ObjectPath path;
    path.id = container;
    Bytes value;
    const ServiceResult read = readFile(path, value, true, true);
    if (read == ServiceResult::AccessDenied) {
      stillRefused.push_back(container);
      continue;
    }
    if (read == ServiceResult::Success && !value.empty()) {
      // The card's own certificate of the slot replaces the one of the off-card file, as when
      // the card gives it at once.
      const Bytes id{keyReferenceForContainer(container)};
      application->removeCertificate(path);
      if (datamodel::PrivateKeyObject* key = datamodel::findObjectById(application->privateKeys(), id))
        application->removePrivateKey(key->getPath(), key->getKeyType());
      profile.addCardCertificate(*this, *application, container, value);
      added = true;
    }
    m_pendingCertificates.erase(std::find(m_pendingCertificates.begin(), m_pendingCertificates.end(), container));
  }
  m_pendingCertificates = std::move(stillRefused);
  return added;
}

std::vector<std::size_t> PivService::pendingKeyPositions() {
  std::vector<std::size_t> positions;
  datamodel::Application* application = getFirstApplication();
  if (application == nullptr) return positions;
  for (const std::uint16_t container : m_pendingCertificates) {
    const std::uint8_t reference = keyReferenceForContainer(container);
    if (datamodel::findObjectById(application->privateKeys(), Bytes{reference}) != nullptr) continue;
    positions.push_back(NistProfile::cardKeyPosition(*this, *application, reference));
  }
  return positions;
}

void PivService::noteContentReadFailure(ServiceResult result) {
  if (!meansAbsentOrUnreadable(result) && m_contentReadFailure == ServiceResult::Success) m_contentReadFailure = result;
}

ServiceResult PivService::loadCardContent() {
  const LoadScope scope(m_bLoading, m_absentObjects);
  if (pivCard() != nullptr) {
    pivCard()->forgetUnknownInstructions();
    followShortApdusOfCardSession();
  }
  const std::string label = cardKindLabel(m_iCardKind);
  m_contentReadFailure = ServiceResult::Success;
  m_contentHoldsWithheldValue = false;
  m_bDiscoveryObjectAbsent = false;
  m_bChangedElsewhere = false;
  m_pendingCertificates.clear();
  const ServiceResult discovery = readDiscoveryObject();
  // Without a discovery object there is no summary; any other failure of the read fails the load.
  if (discovery != ServiceResult::Success && !m_bDiscoveryObjectAbsent) return discovery;

  // Declared before the download, whose destructor waits for it on every exit.
  Bytes offCardCertificates;
  CertificateDownload download;
  const auto awaitDownload = [&download] {
    try {
      download.wait();
    } catch (...) {
      // A failed download only leaves the off-card certificates out.
    }
  };
  const ServiceResult keyHistory = readKeyHistory();
  if (!m_settings.disableOffCardCertificate && keyHistory == ServiceResult::Success && m_pKeyHistorySummary &&
      !m_pKeyHistorySummary->offCardCertURL.empty())
    download = startCertificateDownload(m_pKeyHistorySummary->offCardCertURL, offCardCertificates);

  std::uint32_t version = 0;
  if (m_uAppletVersion == 0) getAppletVersion(version);
  if (m_uAppletVersion >= kFirstMakerApplet) {
    ServiceResult result = readKeyContainerInfo();
    if (result == ServiceResult::Success) result = readContainerInfo();
    if (result != ServiceResult::Success) {
      awaitDownload();
      return result;
    }
  }
  if (!m_settings.disableOffCardCertificate) awaitDownload();
  if (m_uAppletVersion == 0) getAppletVersion(version);

  bool contactless = false;
  if (card() && card()->isContactless()) {
    iso7816::ApduStack* connection = card()->getConnection();
    const bool secureMessaging = connection && connection->isSecureMessagingActive();
    const bool virtualContact =
        m_pDiscoverySummary && (m_pDiscoverySummary->pinUsagePolicy & kVirtualContactInterface) != 0;
    contactless = !secureMessaging || !virtualContact;
  }

  // The previous content goes even when the builder gives nothing or throws.
  setCardContent(nullptr);
  std::unique_ptr<datamodel::CardContent> content =
      m_uAppletVersion >= kFirstMakerApplet ? buildPivCardContent(*this, m_settings, contactless, offCardCertificates)
                                            : buildNistCardContent(*this, m_settings, contactless, offCardCertificates);
  if (!content) return ServiceResult::GeneralError;
  // Built without an object that the card failed to give: no content rather than a wrong one.
  if (m_contentReadFailure != ServiceResult::Success) return m_contentReadFailure;
  content->setLabel(label);
  if (!content->applications().empty() && content->applications().front())
    content->applications().front()->setName(label);
  setCardContent(std::move(content));
  return ServiceResult::Success;
}

}  // namespace scframework::piv
