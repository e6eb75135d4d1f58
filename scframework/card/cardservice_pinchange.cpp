// PIN change, unblock and retry-counter reset, and the operations that pick the typed credential
// operation by the credential's secret type. Clear and encoded PINs live only in wiping buffers
// and are zeroed before every return.
#include <algorithm>
#include <utility>
#include <vector>

#include "scframework/card/cardprofiles.h"
#include "scframework/card/cardservice.h"
#include "scframework/core/pinencoding.h"
#include "scframework/core/textutils.h"

namespace scframework::card {

using datamodel::BiometricCredential;
using datamodel::ChallengeResponseCredential;
using datamodel::Credential;
using datamodel::PasswordCredential;

// Keys are upper case without braces because look-ups pass the given GUID through core::toUpper
// first; an entry in lower case would never be found. Numbers start at 1, as 0 is the answer for
// an unknown GUID.
const std::unordered_map<std::string, std::int32_t> kCardProfileGuids = {
    {"5800F6C2-FBF1-49F9-8B5B-570F323B814E", 1},  {"17DE44AA-46F2-4C5F-AA22-1F2B2C4F93F7", 2},
    {"ADB50DA1-56D9-48C2-9B79-4D3C1CD9A288", 3},  {"9292192A-6FC2-4CA3-8C2A-1CDD90D6D937", 4},
    {"AC4E1282-C03A-49C2-96CE-36187333ED02", 5},  {"BC404AD9-42A1-44B5-A5FB-299B157F7F83", 6},
    {"7099B2DF-C581-4CE6-AA29-5BF8EB670211", 7},  {"F69BD459-DB19-4CBC-8766-02E356947B4C", 8},
    {"F5170301-F98B-4704-ADBE-27C47F5FD581", 9},  {"76C059DD-5297-487D-B6B0-47C5B2F212EA", 10},
    {"669EE171-6398-4D5D-86D5-BC273E8F8F7E", 11},
};

// The fifth GUID of the table written in lower case still yields 5. One in braces or not in the
// table yields 0, so callers need no separate error path.
std::int32_t findCardProfileNumber(const std::string& guid) {
  const auto found = kCardProfileGuids.find(core::toUpper(guid));
  return found == kCardProfileGuids.end() ? 0 : found->second;
}

namespace {

// Must equal the number of the matching entry in kCardProfileGuids. Renumbering the table without
// this constant would turn off the selection step in unblockPin or apply it to another profile.
constexpr std::int32_t kProfileUserPinInDefaultApplication = 5;
constexpr char kUserPinLabel[] = "User PIN";
// Reason given to onCredentialChanged after a PIN change.
constexpr std::int32_t kReasonPinChanged = 2;
constexpr std::int32_t kPinFormatNumeric = 1;

// True for an empty buffer, since all_of finds no counterexample; the callers turn empty PINs away
// beforehand. The fixed range '0' to '9' keeps the test independent of the locale.
bool isDigits(const core::ByteBuffer& pin) {
  return std::all_of(pin.begin(), pin.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Replaces the clear PIN in `pin` by the credential's reference data. On failure `pin` is
// wiped and emptied. The encoder's vector is reserved so that it never reallocates, and zeroed.
bool encodeInPlace(const PasswordCredential& credential, core::ByteBuffer& pin) {
  std::vector<std::uint8_t> encoded;
  // For an 8-byte PIN this reserves max(8, 255) + 1 = 256 bytes, for a 300-byte one 301. If the
  // encoder grew past that, the vector would move and free the old block with PIN bytes still in
  // it, out of reach of secureZero.
  encoded.reserve(std::max<std::size_t>(pin.size(), 0xFF) + 1);
  const bool ok = core::encodePin(pin, encoded, datamodel::makePinEncoding(credential));
  if (ok)
    pin.assign(encoded.data(), encoded.size());
  else
    pin.resize(0, false);
  // Runs on both outcomes, before the destructor hands the memory back.
  core::secureZero(encoded.data(), encoded.size());
  return ok;
}

// Makes a separate protected copy whose ownership can pass to a card command. The source buffer is
// left as it is, so its holder still has to wipe it.
OwnedSecret protect(const core::ByteBuffer& bytes) { return std::make_unique<core::ProtectedBuffer>(bytes); }

}  // namespace

// changePin returns this result as its own, after the card has taken the new PIN. A failure given
// here would be reported as a failed change although the new PIN is already in force.
ServiceResult CardService::onCredentialChanged(Credential*, std::int32_t) { return ServiceResult::Success; }

// The new PIN is checked and encoded before the current one is taken out in clear, and the change
// command is issued only once both are encoded. A refusal up to that point therefore sends no
// change to the card.
ServiceResult CardService::changePin(PasswordCredential* credential, OwnedSecret currentPin, OwnedSecret newPin) {
  if (!card()) return ServiceResult::GeneralError;
  if (credential == nullptr || !currentPin || !newPin) return ServiceResult::InvalidParameter;
  // Length is tested before emptiness: an empty PIN gives WrongPinLength when the credential
  // refuses length 0, and reaches the GeneralError below only when it allows it.
  if (!credential->isLengthValid(static_cast<std::uint32_t>(currentPin->clearLength())) ||
      !credential->isLengthValid(static_cast<std::uint32_t>(newPin->clearLength())))
    return ServiceResult::WrongPinLength;
  // Present but empty.
  if (isMissing(currentPin.get()) || isMissing(newPin.get())) return ServiceResult::GeneralError;

  core::ByteBuffer fresh, current;  // wiped on every return
  newPin->getValue(fresh);
  // Only the new PIN has to be numeric. The current one is not tested for digits, so a stray
  // character in it is not reported as PinNotNumeric.
  if (credential->getFormat() == kPinFormatNumeric && !isDigits(fresh)) return ServiceResult::PinNotNumeric;
  if (!encodeInPlace(*credential, fresh)) return ServiceResult::GeneralError;
  currentPin->getValue(current);
  if (!encodeInPlace(*credential, current)) return ServiceResult::GeneralError;

  const ServiceResult result =
      checkCardResult(card()->changeReferenceData(credential->getCardCredentialId(), protect(current), protect(fresh)));
  // Wiped before the result is examined, so success and failure take the same path through the
  // wiping.
  current.wipe();
  fresh.wipe();
  if (result != ServiceResult::Success) return result;
  credential->setLastChangeTime(datamodel::CalendarTime::localNow());
  return onCredentialChanged(credential, kReasonPinChanged);
}

ServiceResult CardService::unblockPin(PasswordCredential* credential, OwnedSecret newPin) {
  ServiceResult result = ServiceResult::GeneralError;
  if (!card() || !getCardContent()) return result;
  if (credential == nullptr) return ServiceResult::InvalidParameter;
  // Both conditions must hold, profile 5 and the exact label. Any other credential is reset in the
  // application selected at the time.
  if (findCardProfileNumber(getCardContent()->getProfileGuid()) == kProfileUserPinInDefaultApplication &&
      credential->getLabel() == kUserPinLabel) {
    datamodel::ObjectPath path;
    if (getDefaultApplicationPath(path)) result = selectPath(path, true);
  }
  // Without a new PIN nothing is sent: that is no success, whatever the selection gave.
  if (isMissing(newPin.get())) return ServiceResult::InvalidParameter;
  if (!credential->isLengthValid(static_cast<std::uint32_t>(newPin->clearLength())))
    return ServiceResult::WrongPinLength;

  core::ByteBuffer fresh;  // wiped on every return
  newPin->getValue(fresh);
  if (credential->getFormat() == kPinFormatNumeric && !isDigits(fresh)) return ServiceResult::PinNotNumeric;
  // A PIN that cannot be encoded is sent nowhere and must not pass for the selection's success.
  if (!encodeInPlace(*credential, fresh)) return ServiceResult::GeneralError;
  result = checkCardResult(card()->resetRetryCounterWithoutCode(credential->getCardCredentialId(), protect(fresh)));
  fresh.wipe();
  return result;
}

ServiceResult CardService::unblockBiometric(BiometricCredential* credential, OwnedSecret newData) {
  if (!card()) return ServiceResult::GeneralError;
  if (credential == nullptr) return ServiceResult::InvalidParameter;
  if (isMissing(newData.get())) return ServiceResult::GeneralError;
  // The caller's protected copy goes to the command object as it is: no clear copy is made.
  return checkCardResult(
      card()->resetRetryCounterWithoutCodeTemplate(credential->getCardCredentialId(), std::move(newData)));
}

// Uses the same card call as unblockPin, with a null pointer in place of a new PIN, so no PIN data
// is handed over.
ServiceResult CardService::resetPinRetryCounter(PasswordCredential* credential) {
  if (!card()) return ServiceResult::GeneralError;
  if (credential == nullptr) return ServiceResult::InvalidParameter;
  return checkCardResult(card()->resetRetryCounterWithoutCode(credential->getCardCredentialId(), nullptr));
}

ServiceResult CardService::resetBiometricRetryCounter(BiometricCredential* credential) {
  if (!card()) return ServiceResult::GeneralError;
  if (credential == nullptr) return ServiceResult::InvalidParameter;
  return checkCardResult(card()->resetRetryCounterWithoutCodeTemplate(credential->getCardCredentialId(), nullptr));
}

namespace {

// The credential of the reference as its class, by its secret type.
struct TypedCredential {
  // At most one pointer is set. It is borrowed from the credential map and valid only while the
  // entry stays there.
  PasswordCredential* password = nullptr;
  BiometricCredential* biometric = nullptr;
  ChallengeResponseCredential* challengeResponse = nullptr;
  bool found() const { return password || biometric || challengeResponse; }
};

// Nothing found for an unknown reference, an unknown secret type, or an object whose class does
// not match its secret type.
TypedCredential lookUp(datamodel::CredentialMap& credentials, std::uint8_t reference) {
  TypedCredential typed;
  // Uses find because operator[] would insert an empty entry for an unknown reference.
  const auto entry = credentials.find(reference);
  if (entry == credentials.end() || !entry->second) return typed;
  Credential* credential = entry->second.get();
  const std::int32_t type = credential->getSecretType();
  // The secret type picks the cast and the cast verifies the class. An object marked as a password
  // but built as a BiometricCredential gives null, so found() is false and the dispatching
  // operation answers InvalidParameter.
  if (type == datamodel::kSecretPassword)
    typed.password = dynamic_cast<PasswordCredential*>(credential);
  else if (datamodel::isBiometricSecretType(type))
    typed.biometric = dynamic_cast<BiometricCredential*>(credential);
  else if (type == datamodel::kSecretChallengeResponse)
    typed.challengeResponse = dynamic_cast<ChallengeResponseCredential*>(credential);
  return typed;
}

}  // namespace

ServiceResult CardService::verifyCredential(std::uint8_t credentialId, OwnedSecret data, std::uint8_t& triesRemaining) {
  const TypedCredential credential = lookUp(getCredentials(), credentialId);
  if (!credential.found() || !data) return ServiceResult::InvalidParameter;
  if (credential.password) return verifyPin(credential.password, std::move(data), triesRemaining);
  if (credential.biometric) return verifyBiometric(credential.biometric, std::move(data), triesRemaining);
  // found() held and the two other pointers are null, so challengeResponse is non-null here.
  return externalAuthenticate(credential.challengeResponse, std::move(data), triesRemaining);
}

ServiceResult CardService::resetCredentialSecurityStatus(std::uint8_t credentialId) {
  const TypedCredential credential = lookUp(getCredentials(), credentialId);
  if (!credential.found()) return ServiceResult::InvalidParameter;
  if (credential.password) return resetPinStatus(credential.password);
  if (credential.biometric) return resetBiometricStatus(credential.biometric);
  return resetChallengeResponseStatus(credential.challengeResponse);
}

// The secrets are not tested here, unlike in verifyCredential; changePin tests its own. For a
// challenge-response key the current data is discarded unused.
ServiceResult CardService::changeCredential(std::uint8_t credentialId, OwnedSecret currentData, OwnedSecret newData) {
  const TypedCredential credential = lookUp(getCredentials(), credentialId);
  if (!credential.found()) return ServiceResult::InvalidParameter;
  if (credential.password) return changePin(credential.password, std::move(currentData), std::move(newData));
  if (credential.biometric) return ServiceResult::NotImplemented;
  return changeChallengeResponseKey(credential.challengeResponse, std::move(newData));
}

ServiceResult CardService::reservedCredentialOperationA(std::uint8_t credentialId, std::uint32_t value,
                                                        OwnedSecret data) {
  const TypedCredential credential = lookUp(getCredentials(), credentialId);
  // A password or challenge-response reference gets the same answer as an unknown one,
  // InvalidParameter and not NotImplemented.
  if (!credential.biometric) return ServiceResult::InvalidParameter;
  return reservedBiometricOperationA(credential.biometric, value, std::move(data));
}

ServiceResult CardService::reservedCredentialOperationB(std::uint8_t credentialId, std::uint32_t value) {
  const TypedCredential credential = lookUp(getCredentials(), credentialId);
  if (!credential.biometric) return ServiceResult::InvalidParameter;
  return reservedBiometricOperationB(credential.biometric, value);
}

ServiceResult CardService::resetCredentialRetryCounter(std::uint8_t credentialId) {
  const TypedCredential credential = lookUp(getCredentials(), credentialId);
  if (!credential.found()) return ServiceResult::InvalidParameter;
  if (credential.password) return resetPinRetryCounter(credential.password);
  if (credential.biometric) return resetBiometricRetryCounter(credential.biometric);
  // Only a challenge-response credential gets here: it was found, but has no retry counter reset.
  return ServiceResult::NotImplemented;
}

ServiceResult CardService::unblockCredential(std::uint8_t credentialId, OwnedSecret newData) {
  const TypedCredential credential = lookUp(getCredentials(), credentialId);
  if (!credential.found()) return ServiceResult::InvalidParameter;
  if (credential.password) return unblockPin(credential.password, std::move(newData));
  if (credential.biometric) return unblockBiometric(credential.biometric, std::move(newData));
  return ServiceResult::NotImplemented;
}

}  // namespace scframework::card
