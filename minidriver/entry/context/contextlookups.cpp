/*
 * Finds certificates, keys and credentials in the loaded card content and the PIN id map, and
 * turns credentials into PIN-set bits and type numbers. The searches by identifier share helpers
 * that walk the applications in list order and skip null entries; the caller supplies a predicate
 * or a list accessor. Map searches by predicate walk the PIN ids upwards, so the smallest matching
 * id wins. The PIN-set functions build on the search from credential identifier to PIN id and must
 * sort out its two special answers, 0 and 0xFF, before they make a bit.
 */
#include "minidriver/entry/context/contextlookups.h"

#include <string_view>
#include <utility>

#include "minidriver/entry/context/cardmod.h"
#include "scframework/card/cardserviceinterface.h"

namespace kelvane::minidriver {

namespace {

using scframework::datamodel::AccessCondition;
using scframework::datamodel::Application;
using scframework::datamodel::BiometricCredential;
using scframework::datamodel::CardContent;
using scframework::datamodel::CertificateObject;
using scframework::datamodel::Credential;
using scframework::datamodel::OwnedList;
using scframework::datamodel::X509CertificateObject;

// The first X.509 certificate of the list that the predicate accepts.
template <class Predicate>
X509CertificateObject* firstX509(const OwnedList<CertificateObject>& certificates, Predicate accepts) {
  for (const auto& certificate : certificates) {
    // The cast gives null both for an empty list entry and for a certificate of another kind, so
    // the predicate only sees real X.509 objects.
    auto* x509 = dynamic_cast<X509CertificateObject*>(certificate.get());
    if (x509 && accepts(*x509)) return x509;
  }
  return nullptr;
}

// Looks in the "certificates" lists only. Trusted certificates need a pass of their own, as in
// findCertificateObject.
template <class Predicate>
X509CertificateObject* firstUserCertificate(CardContent* content, Predicate accepts) {
  if (!content) return nullptr;
  for (const auto& application : content->applications()) {
    if (!application) continue;
    if (auto* found = firstX509(application->certificates(), accepts)) return found;
  }
  return nullptr;
}

// The list accessor is passed as a pointer to a member function, so that private and public keys
// share one loop. Key is named by the caller, List is deduced from the accessor.
template <class Key, class List>
Key* firstKeyById(CardContent* content, const std::vector<std::uint8_t>& id, List (Application::*list)()) {
  if (!content) return nullptr;
  for (const auto& application : content->applications()) {
    if (!application) continue;
    if (auto* key = scframework::datamodel::findObjectById(((*application).*list)(), id)) return key;
  }
  return nullptr;
}

// The first credential of the map, in PIN-id order, that the predicate accepts, with its PIN id.
template <class Predicate>
std::pair<std::uint8_t, Credential*> firstCredential(const PinIdMap& credentials, Predicate accepts) {
  for (const auto& [pinId, credential] : credentials)
    if (credential && accepts(*credential)) return {pinId, credential};
  // PIN ids start at 1, so 0 can stand for "none" here.
  return {0, nullptr};
}

bool isPassword(const Credential& credential, std::int32_t purpose) {
  return credential.getSecretType() == scframework::datamodel::kSecretPassword &&
         credential.getSecretPurpose() == purpose;
}

bool isUserFingerprint(const Credential& credential) {
  return credential.getSecretPurpose() == scframework::datamodel::kPurposeUser &&
         credential.getSecretType() == scframework::datamodel::kSecretBiometric;
}

// The remainder keeps the shift inside the 32 bits of a DWORD. PIN id 3 gives 0x8; an id of 33
// would share bit 1 with PIN id 1.
DWORD pinBit(std::uint8_t pinId) { return CREATE_PIN_SET(pinId % 32u); }

constexpr DWORD kNotGiven = 0xFFFFFFFFu;
// Kept apart from 0, which pinIdOfCredentialId already uses as its answer for identifier 0.
constexpr std::uint8_t kNoSuchPinId = 0xFF;
constexpr std::int32_t kSecretBiometricKind3 = 3;
constexpr std::int32_t kSecretBiometricKind4 = 4;

// Sub-type to bit, by the secret type of the biometric credential.
struct SubTypeBit {
  std::int32_t subType;
  DWORD bit;
};
// Finger codes (right then left: thumb, index, middle, ring, little); bits from the right little
// finger (bit 3) to the left little finger (bit 12); 0 is "no meaning given".
constexpr SubTypeBit kFingerBits[] = {{0, 0x10000}, {5, 0x80},   {6, 0x100},  {9, 0x40},   {10, 0x200}, {13, 0x20},
                                      {14, 0x400},  {17, 0x10},  {18, 0x800}, {21, 0x08},  {22, 0x1000}};
constexpr SubTypeBit kIrisBits[] = {{0, 0x10000}, {1, 0x8000}, {2, 0x1}};

// Secret type 3 has no table: sub-type 0 gives 0x10000 and every other value 0x1. Type 1 uses the
// finger table, where sub-type 9 gives 0x40, and whatever else comes in uses the iris table. The
// caller must therefore check first that the type is biometric.
DWORD bitOfSubType(std::int32_t secretType, std::int32_t subType) {
  if (secretType == kSecretBiometricKind3) return subType == 0 ? 0x10000u : 0x1u;
  const auto bitIn = [subType](const auto& table) -> DWORD {
    for (const SubTypeBit& row : table)
      if (row.subType == subType) return row.bit;
    // A sub-type without a row adds nothing to the caller's mask.
    return 0;
  };
  return secretType == scframework::datamodel::kSecretBiometric ? bitIn(kFingerBits) : bitIn(kIrisBits);
}

}  // namespace

X509CertificateObject* findCertificateById(CardContent* content, const std::vector<std::uint8_t>& id) {
  return firstUserCertificate(content, [&](const X509CertificateObject& c) { return c.getId() == id; });
}

X509CertificateObject* findCertificateByLabel(CardContent* content, const std::string& label) {
  return firstUserCertificate(content, [&](const X509CertificateObject& c) { return c.getLabel() == label; });
}

X509CertificateObject* findCertificateObject(CardContent* content, const std::vector<std::uint8_t>& der) {
  const auto sameBytes = [&](const X509CertificateObject& c) { return c.getValue() == der; };
  // This pass covers every application before any trusted list is read, so a match in the last
  // application's "certificates" wins over a trusted one in the first application.
  if (auto* found = firstUserCertificate(content, sameBytes)) return found;
  // The first pass also gives null for a null content, so it has to be checked again before the
  // loop.
  if (!content) return nullptr;
  for (const auto& application : content->applications()) {
    if (!application) continue;
    if (auto* found = firstX509(application->trustedCertificates(), sameBytes)) return found;
  }
  return nullptr;
}

scframework::datamodel::PrivateKeyObject* findPrivateKeyById(CardContent* content,
                                                             const std::vector<std::uint8_t>& id) {
  return firstKeyById<scframework::datamodel::PrivateKeyObject>(content, id, &Application::privateKeys);
}

scframework::datamodel::PublicKeyObject* findPublicKeyById(CardContent* content,
                                                           const std::vector<std::uint8_t>& id) {
  return firstKeyById<scframework::datamodel::PublicKeyObject>(content, id, &Application::publicKeys);
}

bool hasTrustedCertificates(CardContent* content) {
  if (!content) return false;
  for (const auto& application : content->applications()) {
    if (!application) continue;
    if (!application->trustedCertificates().empty()) return true;
    const auto withoutKey = [&](const X509CertificateObject& c) {
      // The key is looked for in all applications, not just the one holding the certificate. A key
      // stored elsewhere on the card still makes this an ordinary user certificate.
      return findPrivateKeyById(content, c.getId()) == nullptr;
    };
    if (firstX509(application->certificates(), withoutKey)) return true;
  }
  return false;
}

std::vector<std::vector<std::uint8_t>> credentialApplicationAids(scframework::card::CardServiceInterface& service,
                                                                 std::uint8_t credentialId) {
  CardContent* content = service.getCardContent();
  if (!content) return {};
  const auto sameId = [credentialId](const auto& credential) {
    return credential && credential->getCredentialId() == credentialId;
  };
  // Global credentials go first: an identifier that is both global and local needs no application
  // selected.
  for (const auto& credential : content->globalCredentials())
    if (sameId(credential)) return {};
  for (const auto& application : content->applications()) {
    if (!application) continue;
    for (const auto& credential : application->localCredentials()) {
      if (!sameId(credential)) continue;
      std::vector<std::uint8_t> aid = application->getAid();
      // The search ends at the first holder of the identifier even when it has no AID; later
      // applications are not tried.
      if (aid.empty()) return {};
      return {std::move(aid)};
    }
  }
  return {};
}

AccessCondition keyOperationAccessCondition(scframework::datamodel::KeyOperationAccess operations,
                                            std::int32_t operation) {
  const auto found = operations.find(operation);
  // The map is this function's own copy, so the condition must go back by value; a reference into
  // it would dangle.
  return found != operations.end() ? found->second : AccessCondition{};
}

Credential* credentialOfPinId(const PinIdMap& credentials, DWORD pinId) {
  // Must come before the narrowing cast: 0x101 would otherwise become 1 and return the user's
  // credential.
  if (pinId > 0xFF) return nullptr;
  const auto found = credentials.find(static_cast<std::uint8_t>(pinId));
  return found != credentials.end() ? found->second : nullptr;
}

Credential* findRoleUserCredential(const PinIdMap& credentials) { return credentialOfPinId(credentials, ROLE_USER); }

Credential* findAdminCredential(const PinIdMap& credentials) { return credentialOfPinId(credentials, ROLE_ADMIN); }

Credential* findUserCredential(const PinIdMap& credentials) {
  return firstCredential(credentials, isUserFingerprint).second;
}

std::uint8_t findUserFingerprintPinId(const PinIdMap& credentials) {
  return firstCredential(credentials, isUserFingerprint).first;
}

// Makes two full passes, so purpose outranks PIN id: an administration password under PIN id 6 is
// preferred to an unblock password under PIN id 3.
Credential* findUnblockCredential(const PinIdMap& credentials) {
  const auto withPurpose = [&](std::int32_t purpose) {
    return firstCredential(credentials, [purpose](const Credential& c) { return isPassword(c, purpose); }).second;
  };
  if (Credential* administrator = withPurpose(scframework::datamodel::kPurposeAdministration)) return administrator;
  return withPurpose(scframework::datamodel::kPurposeUnblock);
}

DWORD pinIdOfUserName(const char16_t* userName) noexcept {
  // A string view must not be built from a null pointer, because it reads up to the terminator.
  if (userName == nullptr) return 0;
  const std::u16string_view name(userName);
  if (name == u"user") return ROLE_USER;
  if (name == u"admin") return ROLE_ADMIN;
  return 0;
}

std::uint8_t pinIdOfCredentialId(const PinIdMap& credentials, std::uint8_t credentialId) {
  if (credentialId == 0) return 0;
  const auto [pinId, credential] =
      firstCredential(credentials, [credentialId](const Credential& c) { return c.getCredentialId() == credentialId; });
  // Tests the credential and not the PIN id, so that the helper's 0 for "none" becomes 0xFF.
  return credential ? pinId : kNoSuchPinId;
}

DWORD pinSetOfCredentialId(const PinIdMap& credentials, std::uint8_t credentialId) {
  const std::uint8_t pinId = pinIdOfCredentialId(credentials, credentialId);
  // Both special answers must be dropped here. Passed on to pinBit, 0 would set bit 0, and 0xFF
  // would set bit 31, since 255 mod 32 is 31.
  return pinId == 0 || pinId == kNoSuchPinId ? 0 : pinBit(pinId);
}

DWORD pinSetOfCredentialIds(const PinIdMap& credentials, const std::vector<std::uint8_t>& credentialIds) {
  if (credentialIds.empty()) return 0;
  // One zero identifier empties the whole set, whatever stands beside it: {5, 0} gives 0.
  for (std::uint8_t id : credentialIds)
    if (id == 0) return 0;
  DWORD pinSet = 0;
  // The general search stops at the smallest PIN id. When PIN ids 1 and 2 hold credentials with
  // the same identifier, it would report bit 1 alone; this step adds bit 2, giving 0x6.
  if (const Credential* administrator = findAdminCredential(credentials)) {
    for (std::uint8_t id : credentialIds)
      if (administrator->getCredentialId() == id) pinSet |= CREATE_PIN_SET(ROLE_ADMIN);
  }
  for (std::uint8_t id : credentialIds) pinSet |= pinSetOfCredentialId(credentials, id);
  return pinSet;
}

// Purpose and secret type decide together, and the order of the tests matters. A user's biometric
// credential is settled first; a user's password falls through to the switch and gets its default,
// 0. A biometric credential with another purpose ends as "not given".
DWORD credentialTypeCode(const Credential* credential) {
  if (!credential) return kNotGiven;
  const std::int32_t purpose = credential->getSecretPurpose();
  const std::int32_t type = credential->getSecretType();
  if (purpose == scframework::datamodel::kPurposeUser) {
    if (type == scframework::datamodel::kSecretBiometric) return 1;
    if (type == kSecretBiometricKind4) return 5;
    if (type == kSecretBiometricKind3) return 6;
  }
  if (type == scframework::datamodel::kSecretPassword) {
    switch (purpose) {
      case scframework::datamodel::kPurposeAdministration:
      case scframework::datamodel::kPurposeUnblock:
        return 2;
      case scframework::datamodel::kPurposeSignature:
        return 3;
      case 2:
        return 4;
      default:
        return 0;
    }
  }
  if (type == scframework::datamodel::kSecretChallengeResponse) return 10;
  return kNotGiven;
}

// Unlike credentialTypeCode, this ignores the purpose, so a biometric credential gets its number
// whatever it is used for.
DWORD biometricTypeCode(const Credential* credential) {
  if (!credential) return kNotGiven;
  switch (credential->getSecretType()) {
    case scframework::datamodel::kSecretBiometric:
      return 1;
    case kSecretBiometricKind4:
      return 5;
    case kSecretBiometricKind3:
      return 6;
    default:
      return kNotGiven;
  }
}

DWORD biometricSubTypeMask(const Credential* credential) {
  if (!credential || !scframework::datamodel::isBiometricSecretType(credential->getSecretType())) return kNotGiven;
  const auto* biometric = dynamic_cast<const BiometricCredential*>(credential);
  // The secret type says biometric but the object is of another class and has no BioInfo list, so
  // the answer is an empty mask and not "not given".
  if (!biometric) return 0;
  DWORD mask = 0;
  for (const scframework::datamodel::BioInfo& info : biometric->getBioInfoList())
    mask |= bitOfSubType(credential->getSecretType(), info.bioSubType);
  // Bit 31 marks a mask with content. Finger sub-types 5 and 6 give 0x80 | 0x100 = 0x180, returned
  // as 0x80000180; a list with only unknown sub-types gives plain 0.
  return mask != 0 ? mask | 0x80000000u : 0;
}

}  // namespace kelvane::minidriver
