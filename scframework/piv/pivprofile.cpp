/*
 * Builds the card content model of a PIV card from what PivService has read: discovery data, PIN
 * policies, container records and key records. buildPivCardContent creates a PivProfile, whose
 * buildCardContent fills one application in a fixed order: mechanisms, credentials, data objects,
 * off-card certificates, keys. The order matters because private and secret keys look up their
 * access credential among the credentials already added, and private keys take their decipher
 * usage from the certificates already added. The free functions translate one-byte access rules,
 * policy bytes and algorithm numbers into the model's values. Certificates and keys are matched by
 * a one-byte id, the key reference.
 */
#include "scframework/piv/pivprofile.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>

#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-crypto/src/openssl/opensslcertificatehelper.h"
#include "scframework/piv/pivhelpers.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/pivtables.h"

namespace scframework::piv {

namespace {

using datamodel::AccessCondition;
using datamodel::Bytes;

// This reference can also hold a full signature key: the role in its key record decides, not the
// reference alone.
constexpr std::uint8_t kAttestationKey = 0x10;
constexpr std::uint8_t kFullSignatureSpareKey = 0x11;
constexpr std::uint8_t kCardAuthenticationKey = 0x9E;
constexpr std::uint32_t kAttestationTag = 0x5F4E;
constexpr std::uint32_t kRoleAdministration = 2;
constexpr std::uint32_t kRoleFullSignature = 4;
constexpr std::uint32_t kRoleKeyManagement = 5;
constexpr std::uint32_t kRoleAuthentication = 6;
constexpr std::uint32_t kRoleAttestation = 18;
// Upper bound on the entries taken from an off-card certificate file; what follows is ignored
// without an error.
constexpr std::size_t kMaxOffCardEntries = 20;
// Extended key usage identifier of smart card logon. A certificate carrying it counts as usable
// for decipherment even when its key usage bits say otherwise.
const char* const kSmartCardLogon = "1.3.6.1.4.1.311.20.2.2";

// Takes the low four bits of an access rule. Value 6 is left out although defaultCredentialFor
// resolves it to an administration credential, so a rule such as 0x06 counts neither as private in
// requiresCredential nor as updatable in updateAllowed.
bool namesCredential(std::uint8_t nibble) {
  switch (nibble) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 8:
    case 9:
    case 10:
      return true;
    default:
      return false;
  }
}

// Together with isEcAlgorithm this decides which kind of key object addKeys creates. A number
// added here also needs an entry in keySizeForAlgorithm, or the key is shown with size 0.
bool isRsaAlgorithm(std::uint32_t algorithm) {
  return algorithm == 5 || algorithm == 6 || algorithm == 7 || algorithm == 22;
}
// A number added here needs entries in keySizeForAlgorithm, ecParamsForAlgorithm and
// signatureMechanismsForAlgorithm as well; otherwise the key gets size 0, empty curve parameters
// and the default mechanism 23.
bool isEcAlgorithm(std::uint32_t algorithm) {
  return algorithm == 14 || algorithm == 17 || algorithm == 20 || algorithm == 21;
}

// Counterpart of the container ids 0xCA, 0xCC, 0xCD and 0xCE in addDataObjects. Both lists answer
// to ignoreKeySpareContainer and must agree, so that a spare key and its certificate disappear
// together.
bool isSpareKey(std::uint8_t keyReference) {
  return keyReference == 0x1A || keyReference == 0x1C || keyReference == 0x1D || keyReference == 0x1E;
}

// The SM flags of one byte of 3FF3: use bit 0, change bit 2, reset bit 4.
void setRequiredSmFrom(datamodel::Credential& credential, std::uint8_t flags) {
  // For example, 0x05 has bits 0 and 2 set: use and change need secure messaging, reset does not.
  // PivService tests these flags before it verifies, changes or unblocks a PIN.
  credential.setRequiredSM((flags & 0x01) != 0, (flags & 0x04) != 0, (flags & 0x10) != 0);
}

// The first record with the key present whose use rule names the signature PIN.
bool hasSignatureKey(const std::vector<KeyContainerRecord>* keys, bool contactless) {
  // Without key records there is no signature key, and addCredentials then adds no signature PIN.
  if (!keys) return false;
  for (const KeyContainerRecord& record : *keys) {
    // The rule of the interface in use decides, so the same card can show a signature PIN over
    // contact and none contactless.
    const std::uint8_t rule = contactless ? record.contactlessUseRule.rule : record.contactUseRule.rule;
    const std::uint8_t nibble = rule & 0x0F;
    if (record.present && (nibble == 4 || nibble == 5)) return true;
  }
  return false;
}

// True when the key at the attestation reference is present and has the full signature role. The
// attestation certificate then follows the full signature settings instead of the attestation one.
bool attestationKeyIsSignatureKey(const std::vector<KeyContainerRecord>* keys) {
  if (!keys) return false;
  return std::any_of(keys->begin(), keys->end(), [](const KeyContainerRecord& record) {
    return record.keyReference == kAttestationKey && record.present && record.role == kRoleFullSignature;
  });
}

// One BER TLV with a length of at most 4 bytes; false when it does not fit.
bool readTlv(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t& tag, const std::uint8_t*& value,
             std::size_t& length) {
  // A tag byte and a length byte are the minimum. Tags are taken as one byte, and value points
  // into the caller's buffer, so that buffer must outlive it.
  if (end - p < 2) return false;
  tag = *p++;
  std::size_t n = *p++;
  // Long form: the low seven bits count the length bytes. For 82 01 0A, count is 2 and n becomes
  // 0x010A, or 266. A count of 0, the indefinite form, is refused. On a refusal p may already have
  // moved, so callers must give up rather than retry from it.
  if (n & 0x80) {
    const std::size_t count = n & 0x7F;
    if (count == 0 || count > 4 || static_cast<std::size_t>(end - p) < count) return false;
    n = 0;
    for (std::size_t i = 0; i < count; ++i) n = (n << 8) | *p++;
  }
  // Compares against the bytes left instead of computing p + n first, which could run past the
  // buffer for a large n.
  if (static_cast<std::size_t>(end - p) < n) return false;
  value = p;
  length = n;
  p += n;
  return true;
}

}  // namespace

// The cast yields null for other certificate types, which are skipped.
bool hasCertificateWithId(datamodel::Application& application, const Bytes& id) {
  for (const auto& certificate : application.certificates()) {
    const auto* x509 = dynamic_cast<const datamodel::X509CertificateObject*>(certificate.get());
    if (x509 && x509->getId() == id) return true;
  }
  return false;
}

// Used to mark objects as private. The combination bits play no part: 0x11 and 0x01 both give
// true, while 0x00 (free) and 0xFF (barred) give false.
bool requiresCredential(std::uint8_t rule) {
  return rule != 0x00 && rule != 0xFF && namesCredential(rule & 0x0F);
}

// A static answer from the rule alone, for the modifiable and destroyable attributes. 0x14 has
// combination 0x10 and credential 4, so it is true; 0x24 fails on its combination and 0x06 because
// 6 is not a named credential.
bool updateAllowed(std::uint8_t rule) {
  if (rule == 0x00) return true;
  if (rule == 0xFF) return false;
  const std::uint8_t combination = rule & 0x30;
  return (combination == 0x00 || combination == 0x10) && namesCredential(rule & 0x0F);
}

// The runtime counterpart of updateAllowed: it asks whether the credentials held now satisfy the
// rule. Being administrator overrides the rule, even 0xFF. Rules it cannot put as a question to
// held, with combination 0x20 or 0x30 or an unlisted low nibble such as 7, return true.
bool updatePermitted(std::uint8_t rule, const HeldCredentials& held) {
  if (held.administrator || rule == 0x00) return true;
  // Must come before the combination test: 0xFF has both combination bits set and would return
  // true there.
  if (rule == 0xFF) return false;
  const std::uint8_t combination = rule & 0x30;
  if (combination != 0x00 && combination != 0x10) return true;
  switch (rule & 0x0F) {
    case 0x1: case 0x2: case 0x3: case 0x4: case 0x5: case 0x8: case 0x9:
      // An unset callback counts as a credential not held.
      return held.pin && held.pin();
    case 0xA:
      return held.fingerprint && held.fingerprint();
    case 0x6:
      // Rule 6 is met by the administrator alone, and that case has already returned at the top.
      return false;
    default:
      return true;
  }
}

// Resolves a rule to a credential id of this application. 0 means that no credential is needed,
// 0xFF that the rule bars access or that the credential it names does not exist. Apart from 0xFF
// the high nibble is ignored, so 0x10 gives 0. addPrivateKey builds its access condition on these
// two special values.
std::uint8_t defaultCredentialFor(std::uint8_t rule, const datamodel::CredentialMap& credentials) {
  if (rule == 0xFF) return 0xFF;
  const datamodel::Credential* found = nullptr;
  switch (rule & 0x0F) {
    case 0:
      return 0;
    case 1:
    case 2:
    case 3:
    case 8:
    case 9:
      found = datamodel::findUserPasswordCredential(credentials);
      break;
    case 4:
    case 5:
      found = datamodel::findSignaturePasswordCredential(credentials);
      break;
    case 6:
      // An administration password goes before the challenge-response key, so on a card with both
      // the SO PIN is chosen.
      found = datamodel::findAdminPasswordCredential(credentials);
      if (!found) found = datamodel::findChallengeResponseCredential(credentials);
      break;
    case 10:
      found = datamodel::findBiometricCredential(credentials);
      break;
    default:
      break;
  }
  return found ? found->getCredentialId() : 0xFF;
}

std::unique_ptr<datamodel::PasswordCredential> createPinCredential(std::int32_t secretPurpose,
                                                                   std::uint8_t credentialId,
                                                                   std::uint8_t cardCredentialId,
                                                                   const std::string& label, bool local,
                                                                   const datamodel::PinAttribute& pinAttribute) {
  return std::make_unique<datamodel::PasswordCredential>(secretPurpose, credentialId, cardCredentialId, label, local,
                                                         pinAttribute);
}

datamodel::PinAttribute makePinAttribute(std::uint8_t minSize, std::uint8_t maxSize, std::uint8_t reservedSize,
                                         std::int32_t format, bool padded, std::uint8_t paddingChar,
                                         bool caseSensitive, bool initialized, bool contextDependent,
                                         std::uint32_t changeDelay) {
  datamodel::PinAttribute attribute;
  attribute.minSize = minSize;
  attribute.maxSize = maxSize;
  attribute.reservedSize = reservedSize;
  attribute.format = format;
  attribute.caseSensitive = caseSensitive;
  attribute.padded = padded;
  attribute.paddingChar = paddingChar;
  attribute.initialized = initialized;
  attribute.contextDependent = contextDependent;
  // The time at which the model is built, not a date read from the card. PivService sets a new one
  // after a first PIN change.
  attribute.lastChange = datamodel::CalendarTime::localNow();
  attribute.changeDelay = changeDelay;
  return attribute;
}

// Expects the policy byte already masked with 0x70. The values without a case, 0x10, 0x30 and
// 0x70, fall to format 1.
std::int32_t pinFormatFromPolicy(std::uint8_t bits) {
  switch (bits) {
    case 0x00:
      return 5;
    case 0x20:
      return 0;
    case 0x40:
    case 0x50:
    case 0x60:
      return 2;
    default:
      return 1;
  }
}

// Splits a policy byte: the low nibble is the minimum length, bits 4 to 6 the format, and bit 7
// raises the maximum from 8 to 16. For 0x46 this gives minimum 6, maximum 8 and format 2; for 0xC6
// the maximum is 16. PINs are padded with 0xFF up to the maximum.
datamodel::PinAttribute pinAttributeFromPolicy(std::uint8_t policy) {
  const std::uint8_t maximum = (policy & 0x80) ? 16 : 8;
  return makePinAttribute(policy & 0x0F, maximum, maximum, pinFormatFromPolicy(policy & 0x70), true, 0xFF, true, true,
                          false, 0);
}

// Used when the policy object could not be read: 4 to 8 characters, padded to 8.
datamodel::PinAttribute defaultUserPinAttribute() { return makePinAttribute(4, 8, 8, 1, true, 0xFF, true, true, false, 0); }
datamodel::PinAttribute defaultUnblockPinAttribute() {
  return makePinAttribute(8, 8, 8, 5, true, 0xFF, true, true, false, 0);
}

// Sizes are in bits. An unknown algorithm gives 0 rather than an error, so the key still appears
// in the model.
std::uint32_t keySizeForAlgorithm(std::uint32_t algorithm) {
  switch (algorithm) {
    case 1:
    case 2:
      return 112;
    case 3:
    case 4:
    case 10:
    case 11:
      return 192;
    case 5:
      return 3072;
    case 6:
      return 1024;
    case 7:
      return 2048;
    case 8:
    case 9:
      return 128;
    case 12:
    case 13:
    case 17:
      return 256;
    case 14:
      return 224;
    case 20:
      return 384;
    case 21:
      return 521;
    case 22:
      return 4096;
    default:
      return 0;
  }
}

// Mechanisms a full signature key is limited to. The ids are among those addCryptoMechanisms
// registers; 38 is registered there just for newer applets. Everything but the four curve
// algorithms, RSA included, gets 23.
std::vector<std::int32_t> signatureMechanismsForAlgorithm(std::uint32_t algorithm) {
  switch (algorithm) {
    case 14:
      return {35};
    case 17:
      return {36};
    case 20:
      return {37};
    case 21:
      return {38};
    default:
      return {23};
  }
}

// Returns the DER object identifier of a named curve, or an empty value for a name that is not
// built in.
Bytes ecParamsForCurveName(const std::string& curveName) {
  // The built-in curves are fixed: each one's DER identifier is made once.
  static const std::map<std::string, Bytes> identifiers = [] {
    // Filled on the first call; C++ guarantees that the initialisation of a local static runs once
    // even with several threads.
    std::map<std::string, Bytes> made;
    for (const auto& [name, curve] : crypto::namedCurvesByName()) made.emplace(name, oidToDer(curve.getOid()));
    return made;
  }();
  const auto found = identifiers.find(curveName);
  if (curveName.empty() || found == identifiers.end()) return {};
  return found->second;
}

Bytes ecParamsForAlgorithm(std::uint32_t algorithm) {
  switch (algorithm) {
    case 14:
      return ecParamsForCurveName("secp224r1");
    case 17:
      return ecParamsForCurveName("prime256v1");
    case 20:
      return ecParamsForCurveName("secp384r1");
    case 21:
      return ecParamsForCurveName("secp521r1");
    default:
      return {};
  }
}

namespace {

// Shared by both overloads below, so a certificate handle and a certificate looked up by key id
// are judged alike. One of the three key usage bits is enough; failing that, the smart card logon
// usage is accepted.
template <class Certificate>
bool allowsDecipherment(const Certificate& certificate) {
  // -1 (no extension) has every bit set.
  if (certificate.getKeyUsage() & (0x20 | 0x10 | 0x08)) return true;
  return certificate.hasExtendedKeyUsage(kSmartCardLogon);
}

}  // namespace

bool certificateAllowsDecipherment(const crypto::CertificateHandle& certificate) {
  return allowsDecipherment(certificate);
}

// The certificate serves to restrict the key: with no application, no certificate of that id, or a
// certificate without a value, the answer is true. A certificate that could not be read therefore
// does not take decryption away from its key. The first certificate with the id decides.
bool certificateAllowsDecipherment(const Bytes& keyId, datamodel::Application* application) {
  if (!application) return true;
  for (const auto& certificate : application->certificates()) {
    const auto* x509 = dynamic_cast<const datamodel::X509CertificateObject*>(certificate.get());
    if (!x509 || x509->getId() != keyId) continue;
    const Bytes value = x509->getValue();
    if (value.empty()) return true;
    // Only the extensions are asked for: the whole certificate (its public key) is not decoded.
    return allowsDecipherment(crypto::CertificateExtensions(value));
  }
  return true;
}

// Gives the lookup functions the map they expect, with copies owned by that map. Pointers found in
// it are valid only as long as the map. When two credentials share an id, the first one added
// wins.
datamodel::CredentialMap cloneCredentialMap(datamodel::Application& application) {
  datamodel::CredentialMap credentials;
  for (const auto& credential : application.localCredentials())
    if (credential && credentials.count(credential->getCredentialId()) == 0)
      credentials.emplace(credential->getCredentialId(), credential->clone());
  return credentials;
}

datamodel::BiometricCredential* findUserBiometricCredential(const datamodel::CredentialMap& credentials) {
  return datamodel::findBiometricCredential(credentials);
}

// Expects one outer 0x30 element holding one 0x30 element per certificate. A malformed element
// discards the whole file, including the entries already read, while a too short entry is just
// skipped. An empty file gives no value; an empty outer element gives an empty list. Bytes after
// the outer element are ignored.
std::optional<std::vector<OffCardCertificate>> parseOffCardCertificates(const Bytes& file) {
  const std::uint8_t* p = file.data();
  const std::uint8_t* end = p + file.size();
  std::uint8_t tag = 0;
  const std::uint8_t* value = nullptr;
  std::size_t length = 0;
  if (!readTlv(p, end, tag, value, length) || tag != 0x30) return std::nullopt;
  std::vector<OffCardCertificate> entries;
  const std::uint8_t* entry = value;
  const std::uint8_t* entriesEnd = value + length;
  // readTlv moves entry past the element before its length is checked, so skipping a short entry
  // still makes progress. Skipped entries do not count towards the limit.
  while (entry < entriesEnd && entries.size() < kMaxOffCardEntries) {
    if (!readTlv(entry, entriesEnd, tag, value, length) || tag != 0x30) return std::nullopt;
    // Byte 2 is the key reference: a shorter entry has none.
    if (length < 3) continue;
    // The two bytes before the reference are not looked at, and what follows it is copied as the
    // certificate. A value of 02 01 9A 30 ... gives reference 0x9A and a certificate starting at
    // 30.
    entries.push_back({value[2], Bytes(value + 3, value + length)});
  }
  return entries;
}

PivProfile::PivProfile(const card::Settings& settings, bool contactless, Bytes offCardCertificates)
    : m_offCardCertificates(std::move(offCardCertificates)), m_settings(settings), m_bContactless(contactless) {}

PivProfile::~PivProfile() = default;

// Follows the interface in use. Rules for updating an object or deleting a key are taken from the
// contact fields on both interfaces.
std::uint8_t PivProfile::useRule(const KeyContainerRecord& record) const {
  return m_bContactless ? record.contactlessUseRule.rule : record.contactUseRule.rule;
}

std::uint8_t PivProfile::readRule(const ContainerInfoRecord& record) const {
  return m_bContactless ? record.contactlessReadRule.rule : record.contactReadRule.rule;
}

// 0 stands for a version not yet known and triggers the query. The result is read back from the
// service, so it stays 0 if the query did not set it, and the caller then uses the smaller limits.
std::uint32_t PivProfile::appletVersionOf(PivService& service) {
  if (service.getAppletVersionValue() == 0) {
    std::uint32_t version = 0;
    service.getAppletVersion(version);
  }
  return service.getAppletVersionValue();
}

std::unique_ptr<datamodel::CardContent> PivProfile::buildCardContent(PivService& service) {
  auto content = std::make_unique<datamodel::CardContent>("PIV");
  auto application = std::make_unique<datamodel::Application>("PIV");
  application->setAid({});
  const DiscoverySummary* discovery = service.getDiscoverySummary();
  addCryptoMechanisms(service, *application);
  addCredentials(service, discovery, *application);
  addDataObjects(service, *application);
  // On-card certificates are already in place here, so an off-card one can fill a gap but not
  // replace them; keys come later, so their usage also reflects off-card certificates.
  if (!m_settings.disableOffCardCertificate) addOffCardCertificates(service, *application);
  addKeys(service, *application);
  content->addApplication(std::move(application), false);
  return content;
}

void PivProfile::addCryptoMechanisms(PivService& service, datamodel::Application& application) {
  // From this version on, RSA goes up to 4096 instead of 2048 and EC up to 521 instead of 384.
  const bool current = appletVersionOf(service) >= 0x0242;
  const std::uint32_t rsaMaximum = current ? 4096 : 2048;
  const std::uint32_t ecMaximum = current ? 521 : 384;
  const auto add = [&](std::initializer_list<std::int32_t> ids, std::uint32_t minimum, std::uint32_t maximum,
                       std::set<std::int32_t> capabilities) {
    for (std::int32_t id : ids) application.addCryptoMechanism(id, {minimum, maximum, capabilities});
  };
  add({1, 3, 6, 30}, 1024, rsaMaximum, {1, 3});
  add({7, 8}, 1024, rsaMaximum, {1});
  add({4, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29}, 1024, rsaMaximum, {3});
  add({32}, 224, ecMaximum, {11});
  add({33, 34, 35, 39}, 224, ecMaximum, {3});
  // The minimum rises with the mechanism, so a smaller curve is not offered for it: 256 here, 384
  // for the next group and 512 for the last.
  add({36, 40}, 256, ecMaximum, {3});
  add({37, 41}, 384, ecMaximum, {3});
  if (current) add({38}, 512, 521, {3});
}

void PivProfile::addCredentials(PivService& service, const DiscoverySummary* discovery,
                                datamodel::Application& application) {
  // Without discovery data the policy is 0: the local PIN 0x80 is used and no biometric credential
  // is added. The global PIN needs both bit 0x2000 and a low byte of 0x20: 0x6020 selects it,
  // 0x6010 does not.
  const std::uint16_t policy = discovery ? discovery->pinUsagePolicy : 0;
  const bool globalPrimary = (policy & 0x2000) != 0 && (policy & 0xFF) == 0x20;
  const std::uint8_t pinReference = globalPrimary ? 0x00 : 0x80;
  const std::uint8_t pukReference = globalPrimary ? 0x01 : 0x81;
  const std::int32_t cardKind = service.getCardKind();
  std::unique_ptr<ChvManagementInfo> chv;
  // A failed read is reported to the service and does not stop the build; the default attributes
  // below take over.
  service.noteContentReadFailure(service.readChvManagementInfo(chv));
  // Byte n of a contact/contactless pair of 3FF3.
  const auto smByte = [&](std::size_t contact) -> std::uint8_t {
    // Requires chv, so callers test it first. The contactless byte follows its contact byte: 7
    // becomes 8 and 17 becomes 18, the highest index read here.
    return chv->policyBytes[m_bContactless ? contact + 1 : contact];
  };

  // Policy bytes 0 and 1 describe the local PIN and its PUK, 3 and 4 the global pair; byte 2 is
  // left for the SO PIN.
  const datamodel::PinAttribute userAttribute =
      chv ? pinAttributeFromPolicy(chv->policyBytes[globalPrimary ? 3 : 0]) : defaultUserPinAttribute();
  const datamodel::PinAttribute pukAttribute =
      chv ? pinAttributeFromPolicy(chv->policyBytes[globalPrimary ? 4 : 1]) : defaultUnblockPinAttribute();
  // The user PIN and the signature PIN are two credentials over the same card reference, with the
  // same length rules. They differ in id, purpose and label, which lets keys ask for one or the
  // other.
  const auto makePin = [&](std::int32_t purpose, std::uint8_t id, const char* label) {
    auto pin = createPinCredential(purpose, id, pinReference, label, !globalPrimary, userAttribute);
    if (chv) {
      setRequiredSmFrom(*pin, smByte(globalPrimary ? 17 : 7));
    } else {
      // With no policy bytes to go by, the card type decides for use, change and reset together.
      const bool sm = service.getCardType() == 5;
      pin->setRequiredSM(sm, sm, sm);
    }
    pin->setChangeCredentialId(0);
    // Ids are plain numbers that refer to credentials added further down: 4 is the PUK on cards of
    // kind 2, and 2 is the administration key on the others. Renumbering one means changing these
    // references too.
    pin->addUnblockCredentialId(cardKind == 2 ? 4 : 2);
    return pin;
  };

  application.addLocalCredential(makePin(datamodel::kPurposeUser, 1, "PIN"));
  auto signaturePin = makePin(datamodel::kPurposeSignature, 6, "Signature PIN");
  if (hasSignatureKey(service.getKeyContainerInfo(), m_bContactless) && !service.getSettings().reservedFlag)
    application.addLocalCredential(std::move(signaturePin));

  if (policy & 0x1000) {
    auto biometric = std::make_unique<datamodel::BiometricCredential>(datamodel::kSecretBiometric,
                                                                      datamodel::kPurposeUser, 8, 0x00, "Biometric",
                                                                      true);
    biometric->setChangeCredentialId(0xFF);
    biometric->addUnblockCredentialId(cardKind == 2 ? 0xFF : 2);
    if (chv) setRequiredSmFrom(*biometric, smByte(15));
    std::vector<BiometricInfoTemplate> templates;
    service.getBiometricInfoTemplates(templates);
    std::vector<datamodel::BioInfo> infos;
    // A global template takes precedence: the credential then points to 0x16 and is no longer
    // local. Otherwise its card reference stays 0x00 and the fingers 0x96 and 0x97 go into the
    // list, which PivService::resetBiometricStatus walks when the reference is 0. With neither,
    // the list is empty and that method reports NotSupported.
    const auto global = std::find_if(templates.begin(), templates.end(),
                                     [](const BiometricInfoTemplate& t) { return t.referenceDataQualifier == 0x16; });
    if (global != templates.end()) {
      infos.push_back({0x16, 8, static_cast<std::int32_t>(global->biometricSubtype)});
      biometric->setCardCredentialId(0x16);
      biometric->setLocal(false);
    } else {
      for (const BiometricInfoTemplate& t : templates)
        if (t.referenceDataQualifier == 0x96 || t.referenceDataQualifier == 0x97)
          infos.push_back({static_cast<std::int32_t>(t.referenceDataQualifier), 8,
                           static_cast<std::int32_t>(t.biometricSubtype)});
    }
    biometric->setBioInfoList(infos);
    application.addLocalCredential(std::move(biometric));
  }

  // Kind 2 ends here with the PUK as credential 4. Going on would add the SO PIN under the same
  // id, and cloneCredentialMap would keep just the first of them.
  if (cardKind == 2) {
    application.addLocalCredential(
        createPinCredential(datamodel::kPurposeUnblock, 4, pukReference, "PUK", true, pukAttribute));
    return;
  }

  if (const auto* keys = service.getKeyContainerInfo()) {
    for (const KeyContainerRecord& record : *keys) {
      const std::uint32_t a = record.algorithm;
      if (record.keyReference != kAdministrationKey || record.role != kRoleAdministration) continue;
      // Other algorithms give no administration credential from this record, and the search goes
      // on with the next one.
      if (a != 1 && a != 3 && a != 8 && a != 10 && a != 12) continue;
      auto admin = std::make_unique<datamodel::ChallengeResponseCredential>(datamodel::kPurposeAdministration, 2,
                                                                            kAdministrationKey, "Admin SOKEY", false);
      admin->setChangeCredentialId(2);
      admin->addUnblockCredentialId(0xFF);
      // 4 is the value PivService::changeChallengeResponseKey compares with for 3DES when it finds
      // no administration key in the content; the remaining algorithms get 3.
      admin->setKeyAlgoId(a == 1 || a == 3 ? 4 : 3);
      application.addLocalCredential(std::move(admin));
      break;
    }
  }

  // Exists only beside the local PIN. Its maximum is fixed at 8: a policy byte with bit 7 set does
  // not raise it to 16, as pinAttributeFromPolicy would.
  if (pinReference == 0x80) {
    const datamodel::PinAttribute soAttribute =
        chv ? makePinAttribute(chv->policyBytes[2] & 0x0F, 8, 8, pinFormatFromPolicy(chv->policyBytes[2] & 0x70), true,
                               0xFF, true, true, false, 0)
            : defaultUnblockPinAttribute();
    auto soPin = createPinCredential(datamodel::kPurposeAdministration, 4, 0x82, "SO PIN", true, soAttribute);
    soPin->addUnblockCredentialId(2);
    if (chv) setRequiredSmFrom(*soPin, smByte(11));
    application.addLocalCredential(std::move(soPin));
  }

  // This PUK has the unblock purpose, so PivService::verifyPin does not send it to the card but
  // holds it for the next unblock.
  if (!m_settings.certificationMode)
    application.addLocalCredential(
        createPinCredential(datamodel::kPurposeUnblock, 5, pukReference, "PUK", true, pukAttribute));
}

void PivProfile::addDataObjects(PivService& service, datamodel::Application& application) {
  const std::vector<ContainerInfoRecord>* containers = service.getContainerInfo();
  if (!containers) return;
  bool attestationIsSignature = false;
  for (const ContainerInfoRecord& record : *containers) {
    // Containers whose tag is not in the table are left out of the model.
    const PivDataObject* entry = findDataObjectByTag(record.tag);
    if (!entry) continue;
    const std::uint16_t c = entry->containerId;
    if (record.tag == kAttestationTag && attestationKeyIsSignatureKey(service.getKeyContainerInfo()))
      attestationIsSignature = true;
    // Evaluated before the ignore settings, since an attestation container that holds a full
    // signature certificate must answer to ignoreFullSignatureKey and not to ignoreAttestationKey.
    const bool fullSignature = (c >= 0xC1 && c <= 0xC9) || (c == kAttestationTag && attestationIsSignature);
    if (m_settings.ignoreCardAuthenticationKey && c == 0x0500) continue;
    if (m_settings.ignoreFullSignatureKey && fullSignature) continue;
    if (m_settings.ignoreKeySpareContainer && (c == 0xCA || c == 0xCC || c == 0xCD || c == 0xCE)) continue;
    if (m_settings.ignoreAttestationKey && c == kAttestationTag && !attestationIsSignature) continue;
    // An empty container gives no object, and no read is spent on it.
    if (record.size == 0) continue;

    const bool isPrivate = requiresCredential(readRule(record));
    const bool updatable = updateAllowed(record.contactUpdateRule.rule);
    datamodel::ObjectPath path;
    path.id = c;
    if (entry->kind == ContainerKind::Certificate) {
      const std::string label = c == kAttestationTag && attestationIsSignature ? "X.509 Certificate for Full Signature"
                                                                               : std::string(entry->name);
      auto certificate = std::make_unique<datamodel::X509CertificateObject>(label, isPrivate, updatable, false,
                                                                            updatable);
      certificate->setPath(path);
      // The id is the key reference belonging to the container. addPrivateKey searches for the
      // same byte, so a different id here would separate the certificate from its key.
      certificate->setId({keyReferenceForContainer(c)});
      certificate->setSize(static_cast<std::uint32_t>(record.size));
      Bytes value;
      const ServiceResult read = service.readFile(path, value, false, false);
      service.noteContentReadFailure(read);
      const bool withValue = read == ServiceResult::Success && !value.empty();
      if (withValue) certificate->setValue(std::move(value));
      // A certificate refused for security reasons stays in the model without a value, since it
      // exists but cannot be read yet. One that is empty or fails in another way is dropped.
      if (withValue || read == ServiceResult::SecurityIssue) application.addCertificate(std::move(certificate));
    } else if (m_settings.exposeDataObjects) {
      auto object = std::make_unique<datamodel::OpaqueDataObject>(entry->name, isPrivate, updatable, false, updatable);
      object->setPath(path);
      object->setSize(static_cast<std::uint32_t>(record.size));
      if (entry->oid && *entry->oid) object->setApplicationOid(oidToDer(entry->oid));
      object->setApplication("PIV");
      application.addOpaqueDataObject(std::move(object));
    }
  }
}

void PivProfile::addOffCardCertificates(PivService& service, datamodel::Application& application) {
  const auto entries = parseOffCardCertificates(m_offCardCertificates);
  // A file that cannot be parsed, an empty one included, adds nothing and is not an error.
  if (!entries) return;
  const std::vector<KeyContainerRecord>* keys = service.getKeyContainerInfo();
  for (const OffCardCertificate& entry : *entries) {
    const Bytes id{entry.keyReference};
    // Also covers repeats within the file: the first usable entry for a key reference is added and
    // later ones are skipped.
    if (hasCertificateWithId(application, id)) continue;
    const bool present = keys && std::any_of(keys->begin(), keys->end(), [&](const KeyContainerRecord& record) {
                           return record.present && record.keyReference == entry.keyReference;
                         });
    // A certificate without its key on this card is of no use here, for instance when the file
    // belongs to another card.
    if (!present || entry.certificate.empty()) continue;
    const std::uint16_t container = keyReferenceToContainerId(entry.keyReference);
    auto certificate =
        std::make_unique<datamodel::X509CertificateObject>(dataObjectName(container), false, false, false, false);
    certificate->setStoredInCard(false);
    datamodel::ObjectPath path;
    path.id = container;
    certificate->setPath(path);
    certificate->setId(id);
    certificate->setValue(entry.certificate);
    application.addCertificate(std::move(certificate));
  }
}

void PivProfile::addKeys(PivService& service, datamodel::Application& application) {
  const std::vector<KeyContainerRecord>* keys = service.getKeyContainerInfo();
  if (!keys) return;
  for (const KeyContainerRecord& record : *keys) {
    if (m_settings.ignoreCardAuthenticationKey && record.keyReference == kCardAuthenticationKey) continue;
    // Full signature and attestation keys are told apart by role, so a key at reference 0x10 with
    // the full signature role is not hidden by ignoreAttestationKey.
    if (m_settings.ignoreFullSignatureKey && record.role == kRoleFullSignature) continue;
    if (m_settings.ignoreKeySpareContainer && isSpareKey(record.keyReference)) continue;
    if (m_settings.ignoreAttestationKey && record.role == kRoleAttestation) continue;
    if (!record.present) continue;
    if (isRsaAlgorithm(record.algorithm))
      addRsaPrivateKey(record, service, application);
    else if (isEcAlgorithm(record.algorithm))
      addEcPrivateKey(record, service, application);
    else if (m_settings.loadOtherKeys)
      addSecretKey(record, service, application);
  }
  auto& privateKeys = application.privateKeys();
  // Moves the key at the attestation reference from the front to the end and keeps the order of
  // the others: 10, 9A, 9C becomes 9A, 9C, 10. With fewer than three keys the order stays as it
  // is.
  if (privateKeys.size() >= 3 && privateKeys.front() && privateKeys.front()->getId() == Bytes{kAttestationKey})
    std::rotate(privateKeys.begin(), privateKeys.begin() + 1, privateKeys.end());
}

void PivProfile::addRsaPrivateKey(const KeyContainerRecord& record, PivService& service,
                                  datamodel::Application& application) {
  addPrivateKey(record, service, application, true);
}

void PivProfile::addEcPrivateKey(const KeyContainerRecord& record, PivService& service,
                                 datamodel::Application& application) {
  addPrivateKey(record, service, application, false);
}

// Common part of the RSA and EC keys. The use rule gives credential, privacy and access condition;
// role, rule and certificate together give the permitted operations.
void PivProfile::addPrivateKey(const KeyContainerRecord& record, PivService&, datamodel::Application& application,
                               bool rsa) {
  const datamodel::CredentialMap credentials = cloneCredentialMap(application);
  const std::uint8_t rule = useRule(record);
  const std::uint8_t nibble = rule & 0x0F;
  const std::uint8_t reference = record.keyReference;
  std::unique_ptr<datamodel::PrivateKeyObject> key;
  if (rsa)
    key = std::make_unique<datamodel::RsaPrivateKeyObject>(keyName(reference), true, true, true, true);
  else
    key = std::make_unique<datamodel::EcPrivateKeyObject>(keyName(reference), true, true, true, true);
  const std::uint8_t credential = defaultCredentialFor(rule, credentials);
  key->setDefaultCredentialId(credential);
  key->setKeySize(keySizeForAlgorithm(record.algorithm));
  key->setPrivate(requiresCredential(rule));
  key->setCopyable(false);
  key->setModifiable(false);
  // Deleting is judged by the administration rule of the contact interface, even when the profile
  // was built for contactless use.
  key->setDestroyable(updateAllowed(record.contactAdminRule.rule));
  key->setId({reference});
  datamodel::ObjectPath path;
  path.id = reference;
  key->setPath(path);

  std::uint32_t properties = rsa ? 0x0B : 0x00;
  // Adds the generation mechanism for this origin; the properties become 0x1B for RSA and 0x10 for
  // EC.
  if (record.origin == 0xF0) {
    properties |= 0x10;
    key->setKeyGen(rsa ? 1 : 2);
  }
  key->setKeyProperties(datamodel::KeyAccessFlags(properties));

  // Rules 4 and 5 give signing with non-repudiation and ask for user consent. Otherwise the key
  // may sign, except an EC key with the key management role, which starts with no operation and
  // can gain derivation below.
  std::uint32_t operations = 0;
  if (nibble == 4 || nibble == 5) {
    operations = datamodel::kKeyUsageSign | datamodel::kKeyUsageNonRepudiation;
    key->setUserConsent(1);
  } else if (rsa || record.role != kRoleKeyManagement) {
    operations = datamodel::kKeyUsageSign;
  }
  // Full signature keys do not decipher, nor do EC authentication keys. An RSA authentication key
  // may, if its certificate does not rule it out.
  const bool mayDecipher =
      rsa ? record.role != kRoleFullSignature
          : record.role != kRoleFullSignature && record.role != kRoleAuthentication;
  if (mayDecipher && certificateAllowsDecipherment(Bytes{reference}, &application))
    operations |= rsa ? (datamodel::kKeyUsageDecrypt | datamodel::kKeyUsageUnwrap) : datamodel::kKeyUsageDerive;

  if (record.role == kRoleFullSignature) {
    // The labels below replace the name given from the reference, because these references can
    // hold a key of another role.
    key->addAllowedMechanisms(signatureMechanismsForAlgorithm(record.algorithm));
    if (reference == kAttestationKey) key->setLabel("Full Signature Key");
    if (reference == kFullSignatureSpareKey) key->setLabel("Spare Key for Full Signature Key");
  }

  // These rules accept the fingerprint as an alternative to the PIN.
  const bool alternative = nibble == 2 || nibble == 5 || nibble == 8;
  const bool combined = rule != 0x00 && rule != 0xFF && (rule & 0x30) != 0;
  AccessCondition condition;
  if (credential == 0xFF)
    condition = {0xFF, 0, 0};
  else if (credential != 0)
    condition = {static_cast<std::uint8_t>((alternative ? 2 : 1) + (combined ? 0x10 : 0)), credential, 0};
  if (alternative)
    if (const datamodel::BiometricCredential* biometric = findUserBiometricCredential(credentials))
      condition._credentialAltID = biometric->getCredentialId();
  key->setKeyOperations(datamodel::KeyUsages(operations), condition);

  // The cast is valid because the EcPrivateKeyObject was created under the same rsa test.
  if (!rsa) static_cast<datamodel::EcPrivateKeyObject&>(*key).setEcParams(ecParamsForAlgorithm(record.algorithm));
  application.addPrivateKey(std::move(key));
}

// Reached for algorithms that are neither RSA nor EC, and only when loadOtherKeys is set. No
// operations or access condition are set here, unlike for private keys; the rule shows in the
// default credential and the private flag.
void PivProfile::addSecretKey(const KeyContainerRecord& record, PivService&, datamodel::Application& application) {
  const datamodel::CredentialMap credentials = cloneCredentialMap(application);
  const std::uint8_t rule = useRule(record);
  auto key = std::make_unique<datamodel::SecretKeyObject>(keyName(record.keyReference), false, true, true, true);
  key->setDefaultCredentialId(defaultCredentialFor(rule, credentials));
  key->setKeySize(keySizeForAlgorithm(record.algorithm));
  const std::uint32_t a = record.algorithm;
  std::int32_t keyType = 0;
  // Gives the same numbers as the administration credential: algorithms 1 and 3 become type 4, and
  // 8, 10 and 12 become type 3. An unknown algorithm keeps type 0.
  if (a >= 1 && a <= 4)
    keyType = 4;
  else if (isRsaAlgorithm(a))
    keyType = 1;
  else if (a >= 8 && a <= 13)
    keyType = 3;
  else if (isEcAlgorithm(a))
    keyType = 2;
  key->setKeyType(keyType);
  key->setPrivate(requiresCredential(rule));
  key->setCopyable(false);
  key->setModifiable(false);
  key->setDestroyable(updateAllowed(record.contactAdminRule.rule));
  key->setId({record.keyReference});
  datamodel::ObjectPath path;
  path.id = record.keyReference;
  key->setPath(path);
  application.addSecretKey(std::move(key));
}

// The profile lives for this one build and works on its own copy of the off-card file; the
// returned content belongs to the caller.
std::unique_ptr<datamodel::CardContent> buildPivCardContent(PivService& service, const card::Settings& settings,
                                                            bool contactless, const Bytes& offCardCertificates) {
  PivProfile profile(settings, contactless, offCardCertificates);
  return profile.buildCardContent(service);
}

}  // namespace scframework::piv
