// Private-key operations of the card object: the container's private key from the card content,
// the selection of its place on the card, secure messaging for the operation when the container
// asks for it, then the PIV service's operation. Inputs arrive prepared by the entry points;
// outputs are the card's bytes, written only on success.
#include "minidriver/card/smartcard.h"
#include "minidriver/card/smartcardshared.h"
#include "minidriver/entry/context/contextlookups.h"
#include "platform/winerror.h"
#include "scframework/piv/pivservice.h"

namespace kelvane::minidriver {

namespace {

using scframework::card::ServiceResult;

constexpr DWORD kPaddingNone = 0;
constexpr DWORD kPaddingOaep = 3;
constexpr std::uint32_t kKeyAgreementMechanism = 32;

constexpr std::uint32_t kNoMechanism = 0;

// The decryption mechanism of a padding (2 PKCS #1, 3 OAEP) and OAEP hash id; kNoMechanism for an
// OAEP hash that no mechanism unpads with.
std::uint32_t decryptionMechanism(DWORD padding, DWORD oaepHashId) {
  if (padding != kPaddingOaep) return 1;
  switch (oaepHashId) {
    case 0: return 8;   // SHA-1
    case 2: return 9;   // SHA-256
    case 3: return 10;  // SHA-384
    case 4: return 11;  // SHA-512
    default: return kNoMechanism;
  }
}

// Secure messaging resumed on the stack for one operation and suspended again after it: the card
// object's choice for the interface holds for every later call.
class ResumedForOperation {
 public:
  explicit ResumedForOperation(scframework::iso7816::ApduStack* stack) : m_stack(stack) {
    if (m_stack != nullptr) m_stack->enableSecureMessaging();
  }
  ~ResumedForOperation() {
    if (m_stack != nullptr) m_stack->disableSecureMessaging();
  }
  ResumedForOperation(const ResumedForOperation&) = delete;
  ResumedForOperation& operator=(const ResumedForOperation&) = delete;

 private:
  scframework::iso7816::ApduStack* m_stack;
};

}  // namespace

DWORD Smartcard::findKeyReference(const Bytes& keyId, scframework::datamodel::ObjectPath& path,
                                  std::uint8_t& keyReference) {
  scframework::piv::PivService* service = getPivService();
  if (service == nullptr) return SCARD_F_UNKNOWN_ERROR;
  const scframework::datamodel::PrivateKeyObject* key = findPrivateKeyById(service->getCardContent(), keyId);
  if (key == nullptr) return SCARD_E_NO_KEY_CONTAINER;
  path = key->getPath();
  keyReference = static_cast<std::uint8_t>(path.id & 0xFF);
  return 0;
}

scframework::iso7816::ApduStack* Smartcard::stackSuspendedForInterface(bool secureMessaging) {
  // Where the stack is on, an enable would be no pair's end, and the disable after the operation
  // would switch it off.
  return secureMessaging && m_bSmSuspendedForInterface ? getApduStack() : nullptr;
}

DWORD Smartcard::selectKeyPath(const scframework::datamodel::ObjectPath& path) {
  const ServiceResult selected = getPivService()->selectPath(path, true);
  return selected == ServiceResult::Success ? 0 : toScardError(code(selected));
}

DWORD Smartcard::signData(Bytes keyId, DWORD mechanism, bool userConsent, bool secureMessaging, bool alreadyPadded,
                          bool strictSelection, const Bytes& input, Bytes& signature) {
  scframework::datamodel::ObjectPath path;
  std::uint8_t keyReference = 0;
  if (const DWORD found = findKeyReference(keyId, path, keyReference); found != 0) return found;
  scframework::piv::PivService* service = getPivService();

  if (!userConsent || strictSelection) {
    if (const DWORD selected = selectKeyPath(path); selected != 0) return selected;
  } else {
    // Lenient: a single-level path's application is taken to be current; a failure is not looked at.
    if (path.adfList.size() > 1) service->selectPath(path, true);
  }
  const ResumedForOperation channel(stackSuspendedForInterface(secureMessaging));

  const scframework::core::ByteBuffer data(input);
  scframework::core::ByteBuffer result;
  const ServiceResult outcome =
      userConsent ? service->signWithFlag(keyReference, mechanism, alreadyPadded ? 1 : 0, data, result)
                  : service->sign(keyReference, mechanism, data, result);
  if (outcome == ServiceResult::Success) signature = result.toVector();
  return toScardError(code(outcome));
}

DWORD Smartcard::decryptData(Bytes keyId, bool secureMessaging, const Bytes& input, Bytes& plain, DWORD padding,
                             DWORD oaepHashId) {
  scframework::datamodel::ObjectPath path;
  std::uint8_t keyReference = 0;
  if (const DWORD found = findKeyReference(keyId, path, keyReference); found != 0) return found;
  scframework::piv::PivService* service = getPivService();
  // An OAEP block is unpadded with the hash it was made with, or not at all.
  const std::uint32_t mechanism = decryptionMechanism(padding, oaepHashId);
  if (padding != kPaddingNone && mechanism == kNoMechanism) return SCARD_E_UNSUPPORTED_FEATURE;

  if (const DWORD selected = selectKeyPath(path); selected != 0) return selected;
  const ResumedForOperation channel(stackSuspendedForInterface(secureMessaging));

  const scframework::core::ByteBuffer data(input);
  scframework::core::ByteBuffer result;
  // No padding asked: the card's whole block, which the caller unpads if it wants to.
  const ServiceResult decrypted = padding == kPaddingNone ? service->decryptRsaRaw(keyReference, data, result)
                                                          : service->decrypt(keyReference, mechanism, data, result, 0);
  if (decrypted == ServiceResult::Success) plain = result.toVector();
  return toScardError(code(decrypted));
}

DWORD Smartcard::agreeKey(Bytes keyId, bool secureMessaging, const Bytes& peerPoint, Bytes& sharedSecret) {
  scframework::datamodel::ObjectPath path;
  std::uint8_t keyReference = 0;
  if (const DWORD found = findKeyReference(keyId, path, keyReference); found != 0) return found;
  scframework::piv::PivService* service = getPivService();

  if (const DWORD selected = selectKeyPath(path); selected != 0) return selected;
  const ResumedForOperation channel(stackSuspendedForInterface(secureMessaging));

  const scframework::core::ByteBuffer point(peerPoint);
  scframework::core::ByteBuffer result;
  const ServiceResult agreed = service->agreeKey(keyReference, kKeyAgreementMechanism, point, result);
  if (agreed == ServiceResult::Success) sharedSecret = result.toVector();
  return toScardError(code(agreed));
}

}  // namespace kelvane::minidriver
