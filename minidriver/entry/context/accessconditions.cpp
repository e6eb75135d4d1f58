/*
 * Translates both ways between the host's access-condition enumerations and the card data model's
 * records, and between key specs and EC curves. The make functions build one AccessCondition
 * (condition byte, PIN id, alternative PIN id) per operation; the to functions look at condition
 * bytes alone, so PIN ids do not survive the way back to the host. For keys, curveOidForKeySpec
 * goes from spec to curve, and keySpecOfKey goes from key to spec, decoding the key's own curve
 * only when the caller knows no size. No state is kept between calls.
 */
#include "minidriver/entry/context/accessconditions.h"

#include <optional>
#include <string>

#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-openssl-asn1/asn1tools.h"

namespace kelvane::minidriver {

namespace {

using scframework::datamodel::AccessCondition;

constexpr BYTE kEveryone = 0x00;
constexpr BYTE kUser = 0x02;
constexpr BYTE kAdministrator = 0x06;
constexpr BYTE kNobody = 0xFF;

// The alternative PIN is stored only when it adds a second choice: (1, 3) gives {2, 1, 3}, while
// (1, 1) and (1, 0) both give {2, 1, 0}.
AccessCondition userCondition(BYTE pinId, BYTE altPinId) {
  return AccessCondition{kUser, pinId, (altPinId != 0 && altPinId != pinId) ? altPinId : BYTE{0}};
}

constexpr AccessCondition kEveryoneCondition{kEveryone, 0, 0};
constexpr AccessCondition kAdministratorCondition{kAdministrator, 0, 0};
constexpr AccessCondition kNobodyCondition{kNobody, 0, 0};

const std::vector<std::uint8_t> kP256Oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const std::vector<std::uint8_t> kP384Oid = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
const std::vector<std::uint8_t> kP521Oid = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};

// Lies outside the AT_* values 1 to 8, so it cannot be mistaken for a real key spec.
constexpr DWORD kNoKeySpec = 0xFFFFFFFF;

// The DER curve identifier of an EC key object; empty for other keys.
std::vector<std::uint8_t> ecParamsOf(const scframework::datamodel::KeyObject* key) {
  // A dynamic_cast of a null pointer yields null, so a null key falls through to the empty result
  // just as a non-EC key does.
  if (const auto* privateKey = dynamic_cast<const scframework::datamodel::EcPrivateKeyObject*>(key))
    return privateKey->getEcParams();
  if (const auto* publicKey = dynamic_cast<const scframework::datamodel::EcPublicKeyObject*>(key))
    return publicKey->getEcParams();
  return {};
}

}  // namespace

scframework::datamodel::DirectoryAccessCondition makeDirectoryAccessCondition(CARD_DIRECTORY_ACCESS_CONDITION condition,
                                                                              BYTE pinId, BYTE altPinId) {
  AccessCondition each = kEveryoneCondition;
  if (condition == UserCreateDeleteDirAc)
    each = userCondition(pinId, altPinId);
  else if (condition == AdminCreateDeleteDirAc)
    each = kAdministratorCondition;
  return {each, each, each};
}

CARD_DIRECTORY_ACCESS_CONDITION toDirectoryAccessCondition(
    const scframework::datamodel::DirectoryAccessCondition& condition) {
  // Creating files stands for the whole directory, since makeDirectoryAccessCondition writes the
  // same condition into all three members.
  switch (condition.createEF._acByte) {
    case kUser:
      return UserCreateDeleteDirAc;
    case kAdministrator:
      return AdminCreateDeleteDirAc;
    default:
      return InvalidDirAc;
  }
}

scframework::datamodel::FileAccessCondition makeFileAccessCondition(CARD_FILE_ACCESS_CONDITION condition, BYTE pinId,
                                                                    BYTE altPinId) {
  // Built before the switch because three of the cases use it. Each initializer below follows the
  // order read, update, deletion, copyable.
  const AccessCondition user = userCondition(pinId, altPinId);
  switch (condition) {
    case EveryoneReadUserWriteAc:
      return {kEveryoneCondition, user, user, kEveryoneCondition};
    case UserWriteExecuteAc:
      return {kNobodyCondition, user, user, kNobodyCondition};
    case EveryoneReadAdminWriteAc:
      return {kEveryoneCondition, kAdministratorCondition, kAdministratorCondition, kEveryoneCondition};
    case UserReadWriteAc:
      return {user, user, user, user};
    case AdminReadWriteAc:
      return {kAdministratorCondition, kAdministratorCondition, kAdministratorCondition, kAdministratorCondition};
    default:
      return {kEveryoneCondition, kEveryoneCondition, kEveryoneCondition, kEveryoneCondition};
  }
}

// The five pairs tested are distinct, so the order of the tests does not matter. Deletion and
// copyable are not consulted, and UnknownAc is never returned.
CARD_FILE_ACCESS_CONDITION toFileAccessCondition(const scframework::datamodel::FileAccessCondition& condition) {
  const BYTE read = condition.read._acByte;
  const BYTE update = condition.update._acByte;
  if (read == kEveryone && update == kUser) return EveryoneReadUserWriteAc;
  if (read == kNobody && update == kUser) return UserWriteExecuteAc;
  if (read == kEveryone && update == kAdministrator) return EveryoneReadAdminWriteAc;
  if (read == kUser && update == kUser) return UserReadWriteAc;
  if (read == kAdministrator && update == kAdministrator) return AdminReadWriteAc;
  return InvalidAc;
}

std::vector<std::uint8_t> curveOidForKeySpec(DWORD keySpec) {
  switch (keySpec) {
    case AT_ECDSA_P256:
    case AT_ECDHE_P256:
      return kP256Oid;
    case AT_ECDSA_P384:
    case AT_ECDHE_P384:
      return kP384Oid;
    case AT_ECDSA_P521:
    case AT_ECDHE_P521:
      return kP521Oid;
    default:
      return {};
  }
}

DWORD keySpecOfKey(DWORD& keySize, bool isRsa, bool isSignatureKey, const scframework::datamodel::KeyObject* key) {
  // RSA leaves before the size is looked at: keySize stays as passed, even 0, and key may be null.
  if (isRsa) return isSignatureKey ? AT_SIGNATURE : AT_KEYEXCHANGE;
  DWORD size = keySize;
  if (size == 0) {
    const std::vector<std::uint8_t> params = ecParamsOf(key);
    if (params.empty()) return kNoKeySpec;
    const std::optional<scframework::crypto::NamedCurve> curve =
        scframework::crypto::namedCurveFromName(scframework::decodeOid(params));
    if (!curve) return kNoKeySpec;
    size = static_cast<DWORD>(curve->getKeySize());
    // Checked before the write-back, so a curve of another size leaves the caller's keySize at 0.
    // With 0 passed in and an exchange key on a 384-bit curve, keySize becomes 384 and the result
    // is AT_ECDHE_P384.
    if (size != 256 && size != 384 && size != 521) return kNoKeySpec;
    keySize = size;
  }
  switch (size) {
    case 256:
      return isSignatureKey ? AT_ECDSA_P256 : AT_ECDHE_P256;
    case 384:
      return isSignatureKey ? AT_ECDSA_P384 : AT_ECDHE_P384;
    case 521:
      return isSignatureKey ? AT_ECDSA_P521 : AT_ECDHE_P521;
    default:
      return kNoKeySpec;
  }
}

}  // namespace kelvane::minidriver
