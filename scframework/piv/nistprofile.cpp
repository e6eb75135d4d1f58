/*
 * Builds the card model for PIV applets from fixed lists of containers: credentials first, then
 * certificates with the private keys derived from them, then, if the settings ask for it, opaque
 * data objects. No key is read from the card; its size, usages and access condition follow from
 * the slot's certificate and key reference. The one-byte key reference serves as the id of both
 * certificate and key, and that shared id is how a key is later traced back to its certificate.
 * Containers that refuse to be read are noted in the service as pending, and that list also
 * decides where keys are placed. Card certificates must be handled before off-card ones, since the
 * first certificate to take an id keeps it.
 */
#include "scframework/piv/nistprofile.h"

#include <algorithm>
#include <utility>

#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/rsakey.h"
#include "scframework/framework-crypto/src/openssl/opensslcertificatehelper.h"
#include "scframework/piv/pivhelpers.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/pivtables.h"

namespace scframework::piv {

namespace {

using datamodel::Bytes;

constexpr std::uint8_t kSignatureKey = 0x9C;
constexpr std::uint8_t kCardAuthenticationKey = 0x9E;
// Used both as the id of the signature PIN credential and as the default credential of key 9C, so
// the two have to change together.
constexpr std::uint8_t kSignaturePinId = 6;

// Decides two things in addKeyFromCertificate: whether the key gets a key generation value and
// whether property bit 0x10 is set. Retired slots get neither.
bool isStandardSlot(std::uint8_t reference) {
  return reference == 0x9A || reference == 0x9C || reference == 0x9D || reference == 0x9E;
}

constexpr std::uint8_t kFirstRetiredKey = 0x82;
constexpr std::uint8_t kLastRetiredKey = 0x95;

// The retired key-management slots whose certificates the key history says are on the card:
// 82 upward, as many as it counts; none without a key history.
bool announcedOnCard(std::uint8_t reference, const KeyHistorySummary* history) {
  // References outside 82 to 95 always pass, whatever the history says. With a count of 3,
  // reference 84 passes (3 > 2) and 85 does not (3 > 3 is false).
  if (reference < kFirstRetiredKey || reference > kLastRetiredKey) return true;
  return history != nullptr && history->keysWithOnCardCerts > reference - kFirstRetiredKey;
}

// Takes container ids as well as key references: certificates and data objects are given their
// container id, private keys their one-byte reference widened to 16 bits.
datamodel::ObjectPath pathOf(std::uint16_t id) {
  datamodel::ObjectPath path;
  path.id = id;
  return path;
}

// The place of a slot among the card's certificate containers; past them for another reference.
std::size_t slotRank(std::uint8_t reference) {
  const auto containers = nistCertificateContainers();
  const auto found = std::find(containers.begin(), containers.end(), keyReferenceToContainerId(reference));
  return static_cast<std::size_t>(found - containers.begin());
}

// Whether the key's certificate is one of the card's (read, or still held back): those keys stand
// in the order of the card's slots, before the keys of off-card certificates.
bool ofTheCard(const PivService& service, datamodel::Application& application, const datamodel::PrivateKeyObject& key) {
  const Bytes id = key.getId();
  if (id.size() != 1) return false;
  const auto& pending = service.pendingCertificates();
  // The pending list is asked before the certificates. A slot can be held back by the card while
  // an off-card certificate with the same id is already in the application, and its key must still
  // count as one of the card's.
  if (std::find(pending.begin(), pending.end(), keyReferenceToContainerId(id[0])) != pending.end()) return true;
  for (const auto& certificate : application.certificates()) {
    const auto* x509 = dynamic_cast<const datamodel::X509CertificateObject*>(certificate.get());
    if (x509 != nullptr && x509->getId() == id) return x509->isStoredInCard();
  }
  return false;
}

// Moves the last private key to the position, when one was added after `before` keys.
void placeLastKey(datamodel::Application& application, std::size_t before, std::size_t position) {
  // The size test covers a certificate that yielded no key: nothing was appended, so nothing may
  // move. A position at or past the old end means the key already stands right. With keys A B C, a
  // new D and position 1, the rotation gives A D B C and keeps the others in order.
  auto& keys = application.privateKeys();
  if (keys.size() != before + 1 || position >= before) return;
  std::rotate(keys.begin() + static_cast<std::ptrdiff_t>(position), keys.end() - 1, keys.end());
}

}  // namespace

NistProfile::~NistProfile() { m_offCardCertificates.clear(); }

std::unique_ptr<datamodel::CardContent> NistProfile::buildCardContent(PivService& service) {
  auto content = std::make_unique<datamodel::CardContent>("PIV");
  auto application = std::make_unique<datamodel::Application>("PIV");
  application->setAid({});
  const DiscoverySummary* discovery = service.getDiscoverySummary();
  addCryptoMechanisms(service, *application);
  addCredentials(service, discovery, *application);
  addDataObjects(service, *application);
  if (m_settings.exposeDataObjects) addNistOpaqueDataObjects(*application);
  content->addApplication(std::move(application), false);
  return content;
}

void NistProfile::addCredentials(PivService& service, const DiscoverySummary* discovery,
                                 datamodel::Application& application) {
  const std::uint16_t policy = discovery ? discovery->pinUsagePolicy : 0;
  // Reference 0x00 needs both bit 0x2000 and a low byte of 0x20: a policy of 0x6020 gives 0x00,
  // while 0x6010 gives 0x80. Without a discovery summary the policy counts as 0, which also gives
  // 0x80.
  const std::uint8_t reference = (policy & 0x2000) != 0 && (policy & 0xFF) == 0x20 ? 0x00 : 0x80;
  auto pin = createPinCredential(datamodel::kPurposeUser, 1, reference, "PIN", true, defaultUserPinAttribute());
  pin->setChangeCredentialId(0);
  // 4 is the id under which the PUK is added at the end of this method; both PIN entries refer to
  // it.
  pin->addUnblockCredentialId(4);
  application.addLocalCredential(std::move(pin));
  // A second credential over the same card reference as the user PIN; only its id and purpose set
  // it apart in the model.
  if (!service.getSettings().reservedFlag) {
    auto signaturePin = createPinCredential(datamodel::kPurposeSignature, kSignaturePinId, reference, "Signature PIN",
                                            true, defaultUserPinAttribute());
    signaturePin->setChangeCredentialId(0);
    signaturePin->addUnblockCredentialId(4);
    application.addLocalCredential(std::move(signaturePin));
  }
  application.addLocalCredential(
      createPinCredential(datamodel::kPurposeUnblock, 4, 0x81, "PUK", true, defaultUnblockPinAttribute()));
}

// Runs in two passes, the card's containers and then the off-card file. Within the first, keys are
// appended in container order, which is the order cardKeyPosition relies on when it later inserts
// one.
void NistProfile::addDataObjects(PivService& service, datamodel::Application& application) {
  const KeyHistorySummary* history = service.getKeyHistorySummary();
  for (std::uint16_t container : nistCertificateContainers()) {
    const std::uint8_t reference = keyReferenceForContainer(container);
    // Retired slots the key history does not count are skipped before any read, so they are never
    // noted as pending either.
    if (!announcedOnCard(reference, history)) continue;
    Bytes value;
    const ServiceResult read = service.readFile(pathOf(container), value, false, false);
    // Released only once the PIN is verified: read again then, not taken as absent.
    if (read == ServiceResult::AccessDenied) {
      service.notePendingCertificate(container);
      continue;
    }
    // Told of every result but AccessDenied, success included. A failed or empty read then leaves
    // out this one slot and the loop goes on.
    service.noteContentReadFailure(read);
    if (read != ServiceResult::Success || value.empty()) continue;
    addCardCertificate(service, application, container, value);
  }

  if (m_settings.disableOffCardCertificate) return;
  const auto entries = parseOffCardCertificates(m_offCardCertificates);
  if (!entries) return;
  for (const OffCardCertificate& entry : *entries) {
    const Bytes id{entry.keyReference};
    // A certificate read from the card wins over an off-card one for the same slot. A pending slot
    // has no certificate in the application yet, so the off-card one is accepted for it.
    if (hasCertificateWithId(application, id) || entry.certificate.empty()) continue;
    const std::uint16_t container = keyReferenceToContainerId(entry.keyReference);
    auto certificate = std::make_unique<datamodel::X509CertificateObject>(id, pathOf(container),
                                                                          dataObjectName(container), false, false,
                                                                          false, false);
    // ofTheCard reads this flag: false ends the run of card keys in cardKeyPosition, unless the
    // slot is pending.
    certificate->setStoredInCard(false);
    certificate->setValue(entry.certificate);
    application.addCertificate(std::move(certificate));
    // A slot whose certificate the card holds back until the PIN keeps its place among the
    // card's keys meanwhile.
    const std::size_t before = application.privateKeys().size();
    // Count and position must both be taken before the key is added: placeLastKey compares against
    // the old size, and the position is an index into the list without the new key.
    const std::size_t position = cardKeyPosition(service, application, entry.keyReference);
    addKeyFromCertificate(service, application, entry.keyReference, crypto::CertificateHandle(entry.certificate));
    placeLastKey(application, before, position);
  }
}

std::size_t NistProfile::cardKeyPosition(const PivService& service, datamodel::Application& application,
                                         std::uint8_t keyReference) {
  const auto& pending = service.pendingCertificates();
  const bool cardSlot =
      std::find(pending.begin(), pending.end(), keyReferenceToContainerId(keyReference)) != pending.end();
  const auto& keys = application.privateKeys();
  // A slot that is not pending goes to the end. For card certificates read in container order,
  // that end is already the right place.
  if (!cardSlot) return keys.size();
  const std::size_t rank = slotRank(keyReference);
  std::size_t position = 0;
  for (; position < keys.size(); ++position) {
    const datamodel::PrivateKeyObject* key = keys[position].get();
    // Stops at the first key that is off-card or belongs to a later slot. With card keys of rank 0
    // and 2 and a new key of rank 1, the position is 1. The test order matters: ofTheCard accepts
    // only one-byte ids, and getId()[0] depends on that.
    if (key == nullptr || !ofTheCard(service, application, *key) || slotRank(key->getId()[0]) > rank) break;
  }
  return position;
}

// When this is called for a container that was held back, the container must still be in the
// service's pending list; otherwise cardKeyPosition puts the key at the end, behind those of
// off-card certificates.
void NistProfile::addCardCertificate(PivService& service, datamodel::Application& application, std::uint16_t container,
                                     const Bytes& value) {
  const std::uint8_t reference = keyReferenceForContainer(container);
  auto certificate = std::make_unique<datamodel::X509CertificateObject>(
      Bytes{reference}, pathOf(container), dataObjectName(container), false, false, false, false);
  certificate->setStoredInCard(true);
  certificate->setValue(value);
  application.addCertificate(std::move(certificate));
  const std::size_t before = application.privateKeys().size();
  const std::size_t position = cardKeyPosition(service, application, reference);
  addKeyFromCertificate(service, application, reference, crypto::CertificateHandle(value));
  placeLastKey(application, before, position);
}

// Appends at most one key, always at the end; callers move it afterwards with placeLastKey. The
// slot picks the credential: 0 and not private for 9E, 6 with user consent for 9C, 1 for the rest.
void NistProfile::addKeyFromCertificate(PivService&, datamodel::Application& application, std::uint8_t keyReference,
                                        const crypto::CertificateHandle& certificate) {
  const std::string type = certificate.getPublicKeyType();
  const bool rsa = type == "rsa";
  if (!rsa && type != "ecc") return;
  const bool decipher = certificateAllowsDecipherment(certificate);
  std::unique_ptr<datamodel::PrivateKeyObject> key;
  std::uint32_t operations = 0;
  std::uint32_t properties = 0;
  std::uint8_t credential = 1;
  bool isPrivate = true;
  if (keyReference == kCardAuthenticationKey) {
    isPrivate = false;
    credential = 0;
  }
  if (rsa) {
    auto rsaKey = std::make_unique<datamodel::RsaPrivateKeyObject>(keyName(keyReference), true, true, true, true);
    const auto publicKey = crypto::createRsaPublicKeyFromSpki(certificate.getPublicKeyInfo());
    // A public key that cannot be parsed gives size 0, but the key is still added.
    rsaKey->setKeySize(publicKey ? static_cast<std::uint32_t>(publicKey->getBits()) : 0);
    key = std::move(rsaKey);
    // 9C gets signing and non-repudiation whether or not its certificate allows decipherment; the
    // EC branch keeps the same rule.
    if (keyReference == kSignatureKey) {
      operations = datamodel::kKeyUsageSign | datamodel::kKeyUsageNonRepudiation;
      properties = 0x1B;
      key->setKeyGen(1);
    } else {
      operations = decipher ? datamodel::kKeyUsageDecrypt | datamodel::kKeyUsageSign | datamodel::kKeyUsageUnwrap
                            : datamodel::kKeyUsageSign;
      properties = 0x0B;
      // The two property values differ only in bit 0x10 (0x0B | 0x10 = 0x1B), the same bit the EC
      // branch sets for these slots.
      if (isStandardSlot(keyReference)) {
        properties = 0x1B;
        key->setKeyGen(1);
      }
    }
  } else {
    auto ecKey = std::make_unique<datamodel::EcPrivateKeyObject>(keyName(keyReference), true, true, true, true);
    std::string curve;
    const std::int32_t bits = crypto::ecPublicKeyBitsFromSpki(certificate.getPublicKeyInfo(), &curve);
    ecKey->setKeySize(static_cast<std::uint32_t>(bits));
    // With size 0 no curve is known, so the parameters stay unset while the key is still added.
    if (bits != 0) ecKey->setEcParams(ecParamsForCurveName(curve));
    key = std::move(ecKey);
    operations = keyReference == kSignatureKey ? datamodel::kKeyUsageSign | datamodel::kKeyUsageNonRepudiation
                 : decipher                    ? datamodel::kKeyUsageSign | datamodel::kKeyUsageDerive
                                               : datamodel::kKeyUsageSign;
    if (isStandardSlot(keyReference)) {
      properties = 0x10;
      key->setKeyGen(2);
    }
  }
  if (keyReference == kSignatureKey) {
    credential = kSignaturePinId;
    key->setUserConsent(1);
  }
  key->setPrivate(isPrivate);
  key->setDefaultCredentialId(credential);
  key->setCopyable(false);
  key->setModifiable(false);
  key->setDestroyable(false);
  key->setId({keyReference});
  key->setPath(pathOf(keyReference));
  key->setKeyProperties(datamodel::KeyAccessFlags(properties));
  // Credential 0 leaves the condition at its default, so key 9E names no credential. Key 9C ends
  // up with {1, 6, 0}, an ordinary slot with {1, 1, 0}.
  datamodel::AccessCondition condition;
  if (credential == 0xFF)
    condition = {0xFF, 0, 0};
  else if (credential != 0)
    condition = {1, credential, 0};
  key->setKeyOperations(datamodel::KeyUsages(operations), condition);
  application.addPrivateKey(std::move(key));
}

// Describes the containers without reading them: no value is set here. A container missing from
// the table counts as not PIN protected, and one without an OID gets no application OID.
void NistProfile::addNistOpaqueDataObjects(datamodel::Application& application) {
  for (std::uint16_t container : nistDataObjectContainers()) {
    const PivDataObject* entry = findDataObject(container);
    auto object = std::make_unique<datamodel::OpaqueDataObject>(dataObjectName(container),
                                                                entry ? entry->pinProtected : false, false, false,
                                                                false);
    object->setPath(pathOf(container));
    const std::string oid = dataObjectOid(container);
    if (!oid.empty()) object->setApplicationOid(oidToDer(oid));
    object->setApplication("PIV");
    application.addOpaqueDataObject(std::move(object));
  }
}

std::unique_ptr<datamodel::CardContent> buildNistCardContent(PivService& service, const card::Settings& settings,
                                                             bool contactless, const Bytes& offCardCertificates) {
  NistProfile profile(settings, contactless, offCardCertificates);
  return profile.buildCardContent(service);
}

}  // namespace scframework::piv
