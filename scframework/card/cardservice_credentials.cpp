// Credentials: information, verification and status. A PIN or sample is clear only in wiping
// buffers while it is encoded; every clear and encoded copy is zeroed on every path.
#include <algorithm>
#include <initializer_list>

#include "scframework/card/cardservice.h"
#include "scframework/core/pinencoding.h"
#include "scframework/iso7816/biometrictemplates.h"
#include "scframework/iso7816/dataelement.h"
#include "scframework/iso7816/pinpad.h"

namespace scframework::card {

namespace {

// The VERIFY kind of a credential is its secret type: the card class queries a PIN (0, INS 20)
// and a fingerprint reference (1, INS 21) and refuses any other kind without a command.
int verificationKind(const datamodel::Credential& credential) { return credential.getSecretType(); }

bool isOneOf(CardResult result, std::initializer_list<CardResult> group) {
  return std::find(group.begin(), group.end(), result) != group.end();
}

// Encoded reference data in a vector that is zeroed over its whole capacity when it goes.
struct WipedBytes {
  Bytes bytes;
  WipedBytes() = default;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { core::secureZero(bytes.data(), bytes.capacity()); }
};

OwnedSecret protectedCopy(const Bytes& bytes) { return std::make_unique<core::ProtectedBuffer>(bytes); }
OwnedSecret protectedCopy(const core::ByteBuffer& bytes) { return std::make_unique<core::ProtectedBuffer>(bytes); }

}  // namespace

// VERIFY without data, once more after the selections its answer calls for. firstGroup is the
// result that, besides InvalidParameter and WrongPinLength, asks for re-selecting the
// application. The tries are written only by the card's answer.
static CardResult queryVerificationStatus(CardService& service, Iso7816Card& card,
                                          const datamodel::Credential& credential, CardResult firstGroup,
                                          std::uint8_t& tries) {
  const std::uint8_t reference = credential.getCardCredentialId();
  const int kind = verificationKind(credential);
  CardResult r = card.getVerificationStatus(reference, kind, tries);
  if (isOneOf(r, {firstGroup, CardResult::InvalidParameter, CardResult::WrongPinLength})) {
    service.selectApplication(true);
    if (credential.isLocal()) service.selectPath(credential.getPath(), false);
    r = card.getVerificationStatus(reference, kind, tries);
  } else if (r == CardResult::NotFound) {
    if (credential.isLocal()) service.selectPath(credential.getPath(), false);
    r = card.getVerificationStatus(reference, kind, tries);
  }
  return r;
}

// 6300 (not verified, no counter) is the ordinary state of a credential not yet presented,
// not a failed query.
static bool notVerifiedWithoutCounter(CardResult r, std::uint8_t tries) {
  return r == CardResult::VerificationFailed && tries == kNoRetryCounter;
}

ServiceResult CardService::getCredentialInfo(std::uint8_t credentialId, CredentialStatus& status) {
  const auto found = m_credentials.find(credentialId);
  if (found == m_credentials.end() || !found->second) return ServiceResult::InvalidParameter;
  if (!m_card) return ServiceResult::GeneralError;
  status.setState(2);
  status.verified = 0;
  std::fill(std::begin(status.counters), std::end(status.counters), 0xFF);

  std::uint8_t tries = kNoRetryCounter;
  CardResult r = queryVerificationStatus(*this, *m_card, *found->second, CardResult::ConditionsNotSatisfied, tries);
  if (notVerifiedWithoutCounter(r, tries)) {
    r = CardResult::Success;
  } else if (r == CardResult::Success && tries == kNoRetryCounter) {
    status.verified = 1;
  } else if (tries != kNoRetryCounter) {
    status.triesRemaining = tries;
  }
  return checkCardResult(r);
}

ServiceResult CardService::readCredentialCounter(std::uint8_t credentialId, std::uint8_t& triesRemaining) {
  const auto found = m_credentials.find(credentialId);
  if (found == m_credentials.end() || !found->second) return ServiceResult::InvalidParameter;
  if (!m_card) return ServiceResult::GeneralError;
  CardResult r =
      queryVerificationStatus(*this, *m_card, *found->second, CardResult::SelectionFailed, triesRemaining);
  if (notVerifiedWithoutCounter(r, triesRemaining)) r = CardResult::Success;
  return checkCardResult(r);
}

ServiceResult CardService::getPinChangeState(std::uint8_t credentialId, bool& changeLocked, bool& initialized) {
  const auto found = m_credentials.find(credentialId);
  if (found == m_credentials.end() || !found->second) return ServiceResult::InvalidParameter;
  datamodel::Credential* credential = found->second.get();
  if (credential->getSecretType() == datamodel::kSecretPassword) {
    const auto* password = dynamic_cast<const datamodel::PasswordCredential*>(credential);
    if (password == nullptr) return ServiceResult::GeneralError;
    initialized = password->isInitialized();
    changeLocked = password->isWithinChangeDelay();
    return ServiceResult::Success;
  }
  if (datamodel::isBiometricSecretType(credential->getSecretType())) {
    changeLocked = false;
    initialized = true;
    return ServiceResult::Success;
  }
  return ServiceResult::GeneralError;
}

ServiceResult CardService::getPinInfo(std::uint8_t credentialId, CredentialStatus& status, bool pinPad) {
  auto changeState = [&]() {
    bool changeLocked = false;
    bool initialized = false;
    const ServiceResult r = getPinChangeState(credentialId, changeLocked, initialized);
    if (r == ServiceResult::Success) {
      status.changeLocked = changeLocked ? 1 : 0;
      status.initialized = initialized ? 1 : 0;
    }
    return r;
  };
  if (!pinPad) {
    const ServiceResult r = getCredentialInfo(credentialId, status);
    return r != ServiceResult::Success ? r : changeState();
  }
  ServiceResult r = readCredentialCounter(credentialId, status.triesRemaining);
  if (r == ServiceResult::Success) return changeState();
  // Whether the reader has a PIN pad matters only once the counter could not be read: the reader
  // is asked for its features then, not on every PIN check.
  iso7816::ApduStack* connection = m_card ? m_card->getConnection() : nullptr;
  const bool hasPinPad = connection != nullptr && iso7816::pinPadIsPresent(connection->getCardHandle());
  if (!hasPinPad) return r;
  // A failed status query is reported as such, whatever count it left behind.
  r = getCredentialInfo(credentialId, status);
  return r != ServiceResult::Success ? r : changeState();
}

ServiceResult CardService::isPinChangeRequired(bool& required) {
  required = false;
  return ServiceResult::Success;
}

ServiceResult CardService::verifyPin(datamodel::PasswordCredential* credential, OwnedSecret pin,
                                     std::uint8_t& triesRemaining) {
  if (credential == nullptr) return ServiceResult::InvalidParameter;
  const std::uint64_t encoding = datamodel::makePinEncoding(*credential);
  if (!m_card) return ServiceResult::GeneralError;
  const std::size_t length = pin ? pin->clearLength() : 0;
  if (!credential->isLengthValid(static_cast<std::uint32_t>(length))) return ServiceResult::WrongPinLength;
  if (isMissing(pin.get())) return ServiceResult::GeneralError;

  WipedBytes encoded;
  bool ok = false;
  {
    core::ByteBuffer clear;
    pin->getValue(clear);
    // Room for every encoding, so the output never moves (and leaves no copy behind).
    encoded.bytes.reserve(std::max<std::size_t>(clear.size(), core::pinEncodingReservedLength(encoding)) + 1);
    ok = core::encodePin(clear, encoded.bytes, encoding);
    clear.wipe();
  }
  pin.reset();
  if (!ok) return ServiceResult::GeneralError;

  const std::uint8_t reference = credential->getCardCredentialId();
  CardResult r = m_card->verify(reference, protectedCopy(encoded.bytes), triesRemaining);
  if (r == CardResult::ConditionsNotSatisfied) {
    OwnedSecret again = protectedCopy(encoded.bytes);
    selectSecondApplication(false);
    r = m_card->verify(reference, std::move(again), triesRemaining);
  }
  return checkCardResult(r);
}

ServiceResult CardService::verifyBiometric(datamodel::BiometricCredential* credential, OwnedSecret sample,
                                           std::uint8_t& triesRemaining) {
  if (!m_card) return ServiceResult::GeneralError;
  if (isMissing(sample.get()) || credential == nullptr) return ServiceResult::InvalidParameter;
  if (credential->getSecretType() != datamodel::kSecretBiometric) return ServiceResult::NotSupported;

  core::ByteBuffer encoded;
  {
    core::ByteBuffer clear;
    sample->getValue(clear);
    std::unique_ptr<iso7816::BiometricDataTemplate> dataTemplate = iso7816::makeBiometricDataTemplate(clear, 8);
    clear.wipe();
    if (!dataTemplate) return ServiceResult::GeneralError;
    encoded = iso7816::dataElementToBytes(*dataTemplate);
  }
  sample.reset();

  const std::uint8_t reference = credential->getCardCredentialId();
  CardResult r = m_card->verifyTemplate(reference, protectedCopy(encoded), triesRemaining);
  if (r == CardResult::InvalidParameter) {
    selectApplication(true);
    r = m_card->verifyTemplate(reference, protectedCopy(encoded), triesRemaining);
  }
  encoded.wipe();
  return checkCardResult(r);
}

ServiceResult CardService::externalAuthenticate(datamodel::ChallengeResponseCredential* credential,
                                                OwnedSecret cryptogram, std::uint8_t& triesRemaining) {
  if (!m_card) return ServiceResult::GeneralError;
  if (credential == nullptr) return ServiceResult::InvalidParameter;
  return checkCardResult(
      m_card->externalAuthenticate(credential->getCardCredentialId(), 0, cryptogram.get(), triesRemaining));
}

// A logout logs out: VERIFY with P1 FF.
ServiceResult CardService::resetPinStatus(datamodel::PasswordCredential* credential) {
  if (!m_card) return ServiceResult::GeneralError;
  if (credential == nullptr) return ServiceResult::InvalidParameter;
  return checkCardResult(m_card->resetSecurityStatus(credential->getCardCredentialId()));
}

ServiceResult CardService::resetBiometricStatus(datamodel::BiometricCredential* credential) {
  if (!m_card) return ServiceResult::GeneralError;
  if (credential == nullptr) return ServiceResult::InvalidParameter;
  return checkCardResult(m_card->resetSecurityStatusTemplate(credential->getCardCredentialId()));
}

}  // namespace scframework::card
