// PIN verification, change and unblock of the PIV service: the unblock code kept for the next
// unblock, the emulated try counter of the administration key, the PIN and biometric status
// objects, and the PIN change of the global PIN with the signed PIN history (D1) and the card
// flag object (D2) on cards of card type 9. Clear PINs live only in wiping buffers.
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "minidriver/settings/eventlog.h"
#include "scframework/core/pinencoding.h"
#include "scframework/iso7816/dataelement.h"
#include "scframework/piv/pinhistory.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/pivtables.h"

namespace scframework::piv {

namespace {

using card::CardResult;
using card::OwnedSecret;
using datamodel::PasswordCredential;

constexpr std::uint32_t kPinHistoryTag = 0xD1;
constexpr std::uint32_t kCardFlagTag = 0xD2;
constexpr std::uint8_t kGlobalPin = 0x00;
constexpr std::int32_t kHistoryCardType = 9;
constexpr std::int32_t kUnblockCodeCardKind = 2;
constexpr std::int32_t kKeyAlgorithm3Des = 4;
constexpr std::int32_t kKeyTypeAes = 3;
constexpr std::size_t k3DesKeyLength = 24;
constexpr std::int32_t kAdminTriesAfterSuccess = 20;
// New PIN equal to the old one or found in the PIN history.
constexpr ServiceResult kNewPinRefused = card::serviceResultFromCode(0xA002000E);
constexpr char16_t kCorruptHistoryWarning[] =
    u"The data object containing PIN history is corrupted, and it will be reset.";

OwnedSecret protect(const core::ByteBuffer& bytes) { return std::make_unique<core::ProtectedBuffer>(bytes); }
OwnedSecret copyOf(const OwnedSecret& secret) {
  return secret ? std::make_unique<core::ProtectedBuffer>(*secret) : nullptr;
}

// The credential's reference data of a PIN into encoded; false (encoded empty) when the PIN is
// missing or the encoding refuses it. The encoder's vector never reallocates and is zeroed.
bool encodePinOf(const PasswordCredential& credential, const core::ProtectedBuffer* pin, core::ByteBuffer& encoded) {
  encoded.resize(0, false);
  if (card::isMissing(pin)) return false;
  const std::uint64_t encoding = datamodel::makePinEncoding(credential);
  core::ByteBuffer clear;
  pin->getValue(clear);
  std::vector<std::uint8_t> output;
  output.reserve(std::max<std::size_t>(clear.size(), core::pinEncodingReservedLength(encoding)) + 1);
  const bool ok = core::encodePin(clear, output, encoding);
  clear.wipe();
  if (ok) encoded.assign(output.data(), output.size());
  core::secureZero(output.data(), output.capacity());
  return ok;
}

// SELECT by AID with secure messaging switched off around it.
CardResult selectWithoutSecureMessaging(card::Iso7816Card* card, const std::array<std::uint8_t, 11>& aid) {
  if (card == nullptr) return CardResult::GeneralError;
  iso7816::ApduStack* connection = card->getConnection();
  if (connection != nullptr) connection->disableSecureMessaging();
  const CardResult result = card->selectApplication(iso7816::Aid(aid.data(), aid.size()));
  if (connection != nullptr) connection->enableSecureMessaging();
  return result;
}

// The value of a content that is exactly one TLV; false for anything else.
bool singleTlvValue(const Bytes& content, Bytes& value) {
  const auto tlv = iso7816::parseImplicitOctetString(content.data(), content.size());
  if (!tlv) return false;
  const core::ByteBuffer bytes = tlv->getValueBytes();
  value.assign(bytes.begin(), bytes.end());
  return true;
}

// The PIN status object of a card credential identifier; 0 for one without.
std::uint32_t pinStatusTag(std::uint8_t reference) {
  switch (reference) {
    case 0x00:
      return 0x7F71;
    case 0x80:
      return 0x7F72;
    case 0x81:
      return 0x7F73;
    case 0x82:
      return 0x7F74;
    case 0x01:
      return 0x7F75;
    case 0x02:
      return 0x7F76;
    default:
      return 0;
  }
}

bool isWrongAdministrationResponse(CardResult result) {
  return result == CardResult::SecurityIssue || result == CardResult::AccessDenied ||
         result == CardResult::InvalidParameter;
}

}  // namespace

ServiceResult PivService::selectPivApplicationWithoutSm() {
  return checkCardResult(selectWithoutSecureMessaging(card(), kPivAid));
}

ServiceResult PivService::selectStorageApplicationWithoutSm() {
  return checkCardResult(selectWithoutSecureMessaging(card(), kStorageAppletAid));
}

ServiceResult PivService::readHistoryDataObject(std::uint32_t tag, Bytes& content) {
  ServiceResult result = readDataObject(tag, content, false, true);
  if (result == ServiceResult::NotFound) {
    selectPivApplicationWithoutSm();
    content.clear();
    result = readDataObject(tag, content, false, true);
  }
  return result;
}

ServiceResult PivService::readPinHistoryObject(Bytes& history) {
  Bytes content;
  const ServiceResult result = readHistoryDataObject(kPinHistoryTag, content);
  Bytes value;
  if (result == ServiceResult::Success && !content.empty() && singleTlvValue(content, value) && !value.empty())
    history = std::move(value);
  return result;
}

ServiceResult PivService::readCardFlag(bool& neverChanged) {
  Bytes content;
  const ServiceResult result = readHistoryDataObject(kCardFlagTag, content);
  if (result != ServiceResult::Success || content.empty()) return result;
  Bytes value;
  bool flag = false;
  if (!singleTlvValue(content, value) || !readCsdFlag(value, flag)) return ServiceResult::SecurityIssue;
  neverChanged = flag;
  return ServiceResult::Success;
}

// The generic service's names of the two reads.
ServiceResult PivService::readPinHistory(Bytes& history) { return readPinHistoryObject(history); }

ServiceResult PivService::isPinChangeRequired(bool& required) {
  required = false;
  return readCardFlag(required);
}

ServiceResult PivService::getCredentialInfo(std::uint8_t credentialId, card::CredentialStatus& status) {
  status.setState(2);
  status.verified = 0;
  // Two 16-bit values 0x00FF, little-endian.
  status.counters[0] = 0xFF;
  status.counters[1] = 0x00;
  status.counters[2] = 0xFF;
  status.counters[3] = 0x00;
  const auto found = getCredentials().find(credentialId);
  if (found == getCredentials().end() || !found->second) return ServiceResult::InvalidParameter;
  const datamodel::Credential& credential = *found->second;
  if (credential.isUseRequiredSM()) ensureSecureMessaging();
  const std::int32_t type = credential.getSecretType();
  const std::uint8_t reference = credential.getCardCredentialId();
  if (type == datamodel::kSecretChallengeResponse) return ServiceResult::Success;

  Bytes object;
  if (type == datamodel::kSecretBiometric) {
    const ServiceResult result = readDataObject(credential.isLocal() ? 0x7F77 : 0x7F70, object, false, true);
    if (result != ServiceResult::Success) return result;
    if (const auto decoded = parseCredentialBioStatus(object.data(), object.size())) {
      status.triesRemaining = decoded->getTryCounter();
      status.reserved3 = decoded->getValue93();
      const std::uint8_t last = decoded->getValue41();
      if (last != 0xFF && last != 0x00 && last == reference) status.verified = 1;
    }
    return result;
  }

  // The generic counter query: the PIV one would read the status object a second time.
  std::uint8_t counter = 0;
  ServiceResult result = CardService::readCredentialCounter(credentialId, counter);
  if (result == ServiceResult::Success && counter == card::kNoRetryCounter) status.verified = 1;
  const std::uint32_t tag = pinStatusTag(reference);
  if (tag == 0) return result;
  result = readDataObject(tag, object, false, true);
  if (result == ServiceResult::Success) {
    if (const auto decoded = parseCredentialPinStatus(object.data(), object.size())) {
      status.triesRemaining = decoded->getTryCounter();
      status.reserved3 = decoded->getValue93();
      if (decoded->getValue94() != 0) status.setState(3);
    }
  }
  if (reference == kGlobalPin && m_cardType == kHistoryCardType) {
    const ServiceResult selected = selectPivApplicationWithoutSm();
    if (selected != ServiceResult::Success) return selected;
    bool neverChanged = false;
    result = readCardFlag(neverChanged);
    selectStorageApplicationWithoutSm();
    if (result == ServiceResult::Success && neverChanged) status.setState(1);
  }
  return result;
}

ServiceResult PivService::verifyPin(PasswordCredential* credential, OwnedSecret pin, std::uint8_t& triesRemaining) {
  if (credential != nullptr && credential->getSecretPurpose() == datamodel::kPurposeUnblock) {
    // The unblock code goes to the card with the next unblock, not now.
    if (!pin) return ServiceResult::InvalidParameter;
    m_pCachedPin = std::move(pin);
    return ServiceResult::Success;
  }
  if (credential != nullptr && credential->isUseRequiredSM()) ensureSecureMessaging();
  return CardService::verifyPin(credential, std::move(pin), triesRemaining);
}

ServiceResult PivService::verifyBiometric(datamodel::BiometricCredential* credential, OwnedSecret sample,
                                          std::uint8_t& triesRemaining) {
  const bool secured = credential != nullptr && credential->isUseRequiredSM();
  if (secured) ensureSecureMessaging();
  OwnedSecret again = secured ? copyOf(sample) : nullptr;
  const ServiceResult result = CardService::verifyBiometric(credential, std::move(sample), triesRemaining);
  if (result != ServiceResult::AccessDenied || !secured) return result;
  // A secure-messaging session the card no longer accepts: a new one, and once more.
  if (iso7816::ApduStack* connection = card() ? card()->getConnection() : nullptr) {
    connection->resetSecureMessaging();
    connection->enableSecureMessaging();
  }
  return CardService::verifyBiometric(credential, std::move(again), triesRemaining);
}

ServiceResult PivService::externalAuthenticate(datamodel::ChallengeResponseCredential* credential,
                                               OwnedSecret cryptogram, std::uint8_t& triesRemaining) {
  if (findAdministrationKey(getCardContent()) == nullptr || !pivCard()) return ServiceResult::GeneralError;
  // No response is no attempt: it must not count against the tries.
  if (credential == nullptr || card::isMissing(cryptogram.get())) return ServiceResult::InvalidParameter;
  // The algorithm the card gives the key, as for its challenge (3DES 03, AES 08, 0A or 0C).
  const std::uint8_t algorithm = administrationKeyAlgorithm(getCardContent(), credential).algorithm;
  std::uint8_t cardTries = card::kNoRetryCounter;
  const CardResult result =
      pivCard()->externalAuthenticate(credential->getCardCredentialId(), algorithm, cryptogram.get(), cardTries);
  if (result == CardResult::Success) {
    pivCard()->learnVerified(credential->getCardCredentialId(), true);
    m_iAdminAuthTriesLeft = kAdminTriesAfterSuccess;
    triesRemaining = static_cast<std::uint8_t>(m_iAdminAuthTriesLeft);
    return ServiceResult::Success;
  }
  if (!isWrongAdministrationResponse(result)) return checkCardResult(result);
  --m_iAdminAuthTriesLeft;
  triesRemaining = static_cast<std::uint8_t>(m_iAdminAuthTriesLeft & 0xFF);
  return m_iAdminAuthTriesLeft >= 0 ? ServiceResult::WrongPin : ServiceResult::Blocked;
}

ServiceResult PivService::resetPinStatus(PasswordCredential* credential) {
  const auto found = credential ? getCredentials().find(credential->getCredentialId()) : getCredentials().end();
  if (found == getCredentials().end() || !found->second) return ServiceResult::InvalidParameter;
  // The unblock code has no status on the card: it is only held for the next unblock. Its logout
  // forgets it.
  if (credential->getSecretPurpose() == datamodel::kPurposeUnblock) {
    m_pCachedPin.reset();
    return ServiceResult::Success;
  }
  if (found->second->isUseRequiredSM()) ensureSecureMessaging();
  return CardService::resetPinStatus(credential);
}

// VERIFY with P1 FF (INS 20, as SP 800-73-4 has it) for every reference the credential stands
// for: its own (96, 97 or the global 16) or, where the card picks the finger (00), each finger of
// its list. Never 00 itself, which is the global PIN. The first refusal is the result.
ServiceResult PivService::resetBiometricStatus(datamodel::BiometricCredential* credential) {
  const auto found = credential ? getCredentials().find(credential->getCredentialId()) : getCredentials().end();
  if (found == getCredentials().end() || !found->second) return ServiceResult::InvalidParameter;
  if (!card()) return ServiceResult::GeneralError;
  std::vector<std::uint8_t> references;
  if (const std::uint8_t own = credential->getCardCredentialId(); own != 0) {
    references.push_back(own);
  } else {
    for (const datamodel::BioInfo& info : credential->getBioInfoList())
      if (info.referenceQualifier > 0 && info.referenceQualifier <= 0xFF)
        references.push_back(static_cast<std::uint8_t>(info.referenceQualifier));
  }
  if (references.empty()) return ServiceResult::NotSupported;
  if (found->second->isUseRequiredSM()) ensureSecureMessaging();
  ServiceResult result = ServiceResult::Success;
  for (std::uint8_t reference : references) {
    const ServiceResult reset = checkCardResult(card()->resetSecurityStatus(reference));
    if (result == ServiceResult::Success) result = reset;
  }
  return result;
}

ServiceResult PivService::changeChallengeResponseKey(datamodel::ChallengeResponseCredential* credential,
                                                     OwnedSecret newKey) {
  if (!pivCard() || card::isMissing(newKey.get())) return ServiceResult::GeneralError;
  if (credential == nullptr) return ServiceResult::InvalidParameter;
  core::ByteBuffer key;
  newKey->getValue(key);
  // The key's kind as the card knows it, then the AES variant by the new key's length: a key
  // written under another algorithm could no longer be checked.
  const bool tripleDes = findAdministrationKey(getCardContent()) != nullptr
                             ? administrationKeyAlgorithm(getCardContent(), credential).algorithm == 0x03
                             : credential->getKeyAlgoId() == kKeyAlgorithm3Des;
  std::uint8_t algorithm = 0x03;
  if (tripleDes) {
    if (key.size() != k3DesKeyLength) return ServiceResult::GeneralError;
  } else {
    algorithm = challengeAlgorithmFor(kKeyTypeAes, static_cast<std::uint32_t>(key.size())).algorithm;
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) return ServiceResult::GeneralError;
  }
  const CardResult result = pivCard()->putReferenceData(credential->getCardCredentialId(), algorithm, key);
  key.wipe();
  return checkCardResult(result);
}

ServiceResult PivService::unblockPin(PasswordCredential* credential, OwnedSecret newPin) {
  if (credential == nullptr) return ServiceResult::InvalidParameter;
  if (credential->isResetRequiredSM()) ensureSecureMessaging();
  if (m_iCardKind != kUnblockCodeCardKind && !m_pCachedPin)
    return CardService::unblockPin(credential, std::move(newPin));
  if (!card()) return ServiceResult::GeneralError;
  const std::size_t length = newPin ? newPin->clearLength() : 0;
  if (!credential->isLengthValid(static_cast<std::uint32_t>(length))) return ServiceResult::WrongPinLength;
  // The unblock code goes as typed; only the new PIN is encoded, and no digit check applies.
  core::ByteBuffer encoded;  // wiped on every return
  if (!encodePinOf(*credential, newPin.get(), encoded)) return ServiceResult::GeneralError;
  const CardResult result =
      card()->resetRetryCounter(credential->getCardCredentialId(), m_pCachedPin.get(), protect(encoded));
  m_pCachedPin.reset();
  return checkCardResult(result);
}

void PivService::writeHistoryDataObject(std::uint32_t tag, const Bytes& value) {
  if (card()) card()->putData(tag, core::ByteBuffer(value), false, true);
}

ServiceResult PivService::changePin(PasswordCredential* credential, OwnedSecret currentPin, OwnedSecret newPin) {
  if (credential == nullptr) return ServiceResult::InvalidParameter;
  if (credential->isChangeRequiredSM()) ensureSecureMessaging();
  if (m_cardType != kHistoryCardType) return CardService::changePin(credential, std::move(currentPin), std::move(newPin));
  if (credential->getCardCredentialId() != kGlobalPin) {
    const ServiceResult result = CardService::changePin(credential, std::move(currentPin), std::move(newPin));
    selectStorageApplicationWithoutSm();
    return result;
  }

  if (currentPin && newPin && currentPin->clearLength() == newPin->clearLength() &&
      currentPin->protectedBytes() == newPin->protectedBytes())
    return kNewPinRefused;
  ServiceResult result = selectPivApplicationWithoutSm();
  if (result != ServiceResult::Success) return result;
  bool neverChanged = false;
  result = readCardFlag(neverChanged);
  if (result == ServiceResult::NotFound) {
    selectPivApplicationWithoutSm();
    neverChanged = false;
    result = readCardFlag(neverChanged);
  }
  if (result != ServiceResult::Success) neverChanged = false;

  const std::uint32_t depth = static_cast<std::uint32_t>(std::max<std::int32_t>(m_settings.pinHistorySize, 0));
  Bytes history;  // as read: empty when it was not
  OwnedSecret retiredPin;
  // Read once: a missing key is reported each time it is looked for.
  std::unique_ptr<crypto::ECKey> key;
  bool keyLoaded = false;
  auto signingKey = [&]() -> const crypto::ECKey* {
    if (!keyLoaded) key = historySigningKey();
    keyLoaded = true;
    return key.get();
  };
  if (neverChanged) {
    result = changePinFirstTime(credential, std::move(currentPin), std::move(newPin));
  } else {
    std::uint8_t tries = card::kNoRetryCounter;
    result = verifyPin(credential, copyOf(currentPin), tries);
    if (result != ServiceResult::Success) {
      selectStorageApplicationWithoutSm();
      return result;
    }
    ServiceResult read = readPinHistoryObject(history);
    if (read == ServiceResult::NotFound) {
      selectPivApplicationWithoutSm();
      read = readPinHistoryObject(history);
    }
    // Without the signing key no history can be told from a corrupt one: as a failed read.
    const crypto::ECKey* verifier = read == ServiceResult::Success ? signingKey() : nullptr;
    if (verifier == nullptr) {
      history.clear();
    } else {
      core::ByteBuffer fresh;
      if (newPin) newPin->getValue(fresh);
      std::uint32_t found = 0;
      const bool usable = checkPinHistory(*verifier, history, &fresh, depth, found);
      fresh.wipe();
      if (!usable) {
        EventLog eventLog(u"Kelvane");
        eventLog.reportWarning(u"%s", kCorruptHistoryWarning);
        writeHistoryDataObject(kPinHistoryTag, resetPinHistory(*verifier));
      } else if (found != 0) {
        selectStorageApplicationWithoutSm();
        return kNewPinRefused;
      }
    }
    retiredPin = copyOf(currentPin);
    result = CardService::changePin(credential, std::move(currentPin), std::move(newPin));
  }

  if (result == ServiceResult::Success) {
    if (const crypto::ECKey* signer = signingKey()) {
      core::ByteBuffer retired;
      if (retiredPin) retiredPin->getValue(retired);
      const Bytes document = buildPinHistory(*signer, history, retiredPin ? &retired : nullptr, depth);
      retired.wipe();
      // A history too long to sign gives no document: the stored one stays rather than an empty one.
      if (!document.empty()) writeHistoryDataObject(kPinHistoryTag, document);
    }
    writeHistoryDataObject(kCardFlagTag, writeCsdFlag(false));
  }
  selectStorageApplicationWithoutSm();
  return result;
}

ServiceResult PivService::changePinFirstTime(PasswordCredential* credential, OwnedSecret currentPin,
                                             OwnedSecret newPin) {
  core::ByteBuffer encoded;  // wiped on every return
  if (card::isMissing(currentPin.get()) || !encodePinOf(*credential, newPin.get(), encoded))
    return ServiceResult::GeneralError;
  if (!card()) return ServiceResult::GeneralError;
  // The card takes the old PIN as typed the first time.
  core::ByteBuffer old;
  currentPin->getValue(old);
  const ServiceResult result =
      checkCardResult(card()->changeReferenceData(credential->getCardCredentialId(), protect(old), protect(encoded)));
  old.wipe();
  encoded.wipe();
  if (result != ServiceResult::Success) return result;
  credential->setLastChangeTime(datamodel::CalendarTime::localNow());
  std::uint8_t tries = card::kNoRetryCounter;
  return verifyPin(credential, std::move(newPin), tries);
}

}  // namespace scframework::piv
