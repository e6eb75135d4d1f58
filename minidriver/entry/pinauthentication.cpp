// The PIN authentication entry points: CardAuthenticatePin, CardAuthenticateEx, CardDeauthenticate
// and CardDeauthenticateEx.
#include "minidriver/entry/pinauthentication.h"

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/prompts.h"
#include "minidriver/entry/sessionpin.h"
#include "minidriver/settings/eventlog.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "scframework/core/byteutils.h"
#include "scframework/datamodel/credential.h"
#include "scframework/iso7816/pinpad.h"

using scframework::core::IntBuffer;
using scframework::core::ProtectedBuffer;
using scframework::datamodel::Credential;
using scframework::datamodel::PasswordCredential;

namespace kelvane::minidriver {

// Tells whether a PIN can be typed at the reader instead of being passed in. The tests run from
// cheap to costly and stop at the first that fails, so the reader is asked only when the setting
// is on, no secure messaging is active and there is a pCardData to take the handle from. Without
// loaded settings the answer is no.
bool pinPadUsable(SmartcardInterface& card, PCARD_DATA pCardData) {
  return g_settings != nullptr && g_settings->getEnablePinPad() && !card.isSecureMessagingActive() &&
         pCardData != nullptr && scframework::iso7816::pinPadIsPresent(pCardData->hScard);
}

namespace {

// Bit mask of PIN rules: 0x1 turns on the length check and 0x2 the digits check. Without loaded
// settings it is 0, so neither check refuses anything.
DWORD pinPolicy() { return g_settings != nullptr ? g_settings->getPinPolicy() : 0; }

// Returns 0 when the PIN passes or the rule is off. An empty PIN passes, since the loop has
// nothing to look at; callers handle length 0 themselves.
DWORD digitsOnly(DWORD policy, const BYTE* pin, DWORD length) {
  if ((policy & 0x2) == 0) return 0;
  for (DWORD i = 0; i < length; ++i) {
    if (pin[i] < '0' || pin[i] > '9') {
      logDebug(g_logger, u"\t\t =>> SCARD_W_WRONG_CHV (onlyNumeric)\n");
      return static_cast<DWORD>(SCARD_W_WRONG_CHV);
    }
  }
  return 0;
}

// Applies the limits stored with the credential, both ends included: with a minimum of 4 and a
// maximum of 8, lengths 4 and 8 pass while 3 and 9 are refused. A credential that is NULL or not a
// PasswordCredential has no limits and passes.
DWORD lengthWithinLimits(DWORD policy, const Credential* credential, DWORD length) {
  if ((policy & 0x1) == 0) return 0;
  // A maximum of 0 admits no PIN of one byte or more here.
  const auto* password = dynamic_cast<const PasswordCredential*>(credential);
  if (password != nullptr && (length < password->getMinSize() || length > password->getMaxSize())) {
    logDebug(g_logger, u"\t\t =>> SCARD_W_WRONG_CHV (checkPinLengh)\n");
    return static_cast<DWORD>(SCARD_W_WRONG_CHV);
  }
  return 0;
}

}  // namespace

// Runs the digits check before the length check and returns the first refusal, or 0. With policy
// 0x3 and a minimum of 4, the PIN "12a" is therefore traced as not numeric, not as too short,
// though both give SCARD_W_WRONG_CHV.
DWORD checkPinPolicy(const Credential* credential, const BYTE* pin, DWORD length) {
  const DWORD policy = pinPolicy();  // read once for both checks
  if (DWORD refused = digitsOnly(policy, pin, length)) return refused;
  return lengthWithinLimits(policy, credential, length);
}

DWORD checkPinPolicy(const Credential* credential, const ProtectedBuffer& pin) {
  IntBuffer<unsigned char> clear;
  pin.getValue(clear);
  return checkPinPolicy(credential, clear.data(), static_cast<DWORD>(clear.size()));
}

// The digits half of the policy alone, for use where no credential is at hand to supply length
// limits.
DWORD checkPinDigits(const ProtectedBuffer& pin) {
  IntBuffer<unsigned char> clear;
  pin.getValue(clear);
  return digitsOnly(pinPolicy(), clear.data(), static_cast<DWORD>(clear.size()));
}

// The length half of the policy alone. It asks the protected buffer for its length only, so no
// clear copy of the PIN is made here.
DWORD checkPinLength(const Credential* credential, const ProtectedBuffer& pin) {
  return lengthWithinLimits(pinPolicy(), credential, static_cast<DWORD>(pin.clearLength()));
}

// Lets a caller trace the reason and return in one statement. The host gets the same code for
// every such refusal, so the trace line is what tells them apart.
DWORD invalidWithLine(const char16_t* line) {
  logDebug(g_logger, line);
  return kInvalidParameter;
}

// Must run after the work has set the counter, since it reads the value back through the host's
// pointer. A refusal that never reached the card, such as an empty PIN, still has the kNoAttempts
// that the entry point stored.
void showAttemptsOnPinFailure(EntryFrame& frame, PDWORD pcAttemptsRemaining, DWORD result) {
  if (pcAttemptsRemaining != nullptr && (result == static_cast<DWORD>(SCARD_W_WRONG_CHV) ||
                                         result == static_cast<DWORD>(SCARD_W_CHV_BLOCKED)))
    frame.showAttemptsRemaining(*pcAttemptsRemaining);
}

// The caller owns the result and keeps it in a local for the whole operation. It is NULL when
// there is no card handle, so callers must not dereference it unchecked.
scframework::iso7816::CardKeepAlivePtr startCardKeepAlive(PCARD_DATA pCardData) {
  if (pCardData == nullptr || pCardData->hScard == 0) return nullptr;
  return scframework::iso7816::CardKeepAlivePtr(new scframework::iso7816::CardKeepAlive(pCardData->hScard));
}

}  // namespace kelvane::minidriver

using namespace kelvane::minidriver;

namespace {

constexpr DWORD kSessionFlags = CARD_AUTHENTICATE_GENERATE_SESSION_PIN | CARD_AUTHENTICATE_SESSION_PIN;
// Any bit outside this mask makes CardAuthenticateEx refuse the call before the card is involved.
constexpr DWORD kAllowedFlags = CARD_PIN_SILENT_CONTEXT | kSessionFlags;

constexpr DWORD kResetCard = static_cast<DWORD>(SCARD_W_RESET_CARD);


// Also rejects -1, which authenticateEx uses for a PIN id too large to be valid and for an absent
// second id.
bool isPinIdInRange(int pinId) { return pinId >= 1 && pinId <= 7; }
bool isBiometricSecret(int32_t secretType) { return secretType == 1 || secretType == 3 || secretType == 4; }

// Work of CardAuthenticatePin. The arguments are checked before the context is entered, so a bad
// name or PIN costs no card access. Then the credential is found, the local policy applied, and
// only a PIN that passes goes to the card, so a policy refusal does not reach the card's own
// check.
DWORD authenticatePin(EntryFrame& call, LPWSTR pwszUserId, PBYTE pbPin, DWORD cbPin, PDWORD pcAttemptsRemaining) {
  PCARD_DATA pCardData = call.cardData();
  const DWORD pinId = pinIdOfUserName(pwszUserId);
  if (pinId == 0 || pbPin == nullptr) return kInvalidParameter;
  if (!scframework::core::isPrintableAscii(pbPin, cbPin)) return kInvalidParameter;
  // An empty PIN counts as a wrong one, not as a bad parameter, and returns before authenticate is
  // called.
  if (cbPin == 0) return kWrongChv;
  const auto pin = std::make_unique<ProtectedBuffer>(pbPin, cbPin);
  // Started before the context is entered, so it also covers any wait there; as a local it ends
  // when the function returns.
  const auto keepAlive = startCardKeepAlive(pCardData);

  SmartcardInterface* card = nullptr;
  if (DWORD failed = call.enterContextAndCard(card)) return failed;
  const PinIdMap credentials = card->getCredentials(card->isBiometricEnabled());
  Credential* credential = credentialOfPinId(credentials, pinId);
  if (credential == nullptr) return kUnexpected;
  if (DWORD refused = checkPinPolicy(credential, *pin)) return refused;

  int attempts = 0;
  const DWORD result = card->authenticate(credential, pin.get(), &attempts, false, nullptr, nullptr);
  // Success alone does not set the mark: verifiedByCard must agree. Every failure, not just a
  // wrong PIN, clears the mark for this id.
  setPinAuthenticated(pCardData, pinId, result == 0 && card->verifiedByCard(credential) ? 1 : 0);
  if (result == kChvBlocked) {
    reportPinWarning(u"The %ls PIN is blocked.", pwszUserId);
    clearOutput(pcAttemptsRemaining, 0);
  } else if (result == kWrongChv) {
    reportPinWarning(u"Authentication failed. A incorrect %ls PIN was entered", pwszUserId);
    // The count comes from authenticate. For results other than wrong or blocked, the output keeps
    // the kNoAttempts set by the entry point.
    clearOutput(pcAttemptsRemaining, attempts);
  }
  return result;
}

struct AuthenticateExArgs {
  PIN_ID PinId;
  DWORD dwFlags;
  PBYTE pbPinData;
  DWORD cbPinData;
  PBYTE* ppbSessionPin;
  PDWORD pcbSessionPin;
  PDWORD pcAttemptsRemaining;
};

// Hands the token to the host in a buffer of its allocator.
DWORD returnSessionPin(PCARD_DATA pCardData, const AuthenticateExArgs& a, const std::vector<BYTE>& token) {
  // An empty token means none could be made. The outputs are written only after the copy, so each
  // failure here leaves them as they were cleared.
  if (token.empty()) return kUnsupported;
  auto* buffer = pCardData->pfnCspAlloc != nullptr ? static_cast<PBYTE>(pCardData->pfnCspAlloc(token.size())) : nullptr;
  if (buffer == nullptr) return kNoMemory;
  std::memcpy(buffer, token.data(), token.size());
  *a.ppbSessionPin = buffer;
  *a.pcbSessionPin = static_cast<DWORD>(token.size());
  return 0;
}

// Work of CardAuthenticateEx, in four stages: check the flags, settle which PIN ids and credential
// are meant, choose one way to authenticate from the secret type, the data and the session flags,
// then record the outcome in the context. A return before the last stage leaves the recorded ids
// unchanged, while a branch that only sets result still passes through it, so a failure there
// clears the mark.
DWORD authenticateEx(EntryFrame& call, const AuthenticateExArgs& a) {
  PCARD_DATA pCardData = call.cardData();
  if ((a.dwFlags & ~kAllowedFlags) != 0) return invalidWithLine(u"\t\t =>> SCARD_E_INVALID_PARAMETER (invalid flags)");
  // Making a session PIN and presenting one are opposite requests, so both bits together are
  // refused; either alone passes.
  if ((a.dwFlags & kSessionFlags) == kSessionFlags)
    return invalidWithLine(u"\t\t =>> SCARD_E_INVALID_PARAMETER (conflict flags sessionPin)");
  const bool generate = (a.dwFlags & CARD_AUTHENTICATE_GENERATE_SESSION_PIN) != 0;
  const bool sessionPin = (a.dwFlags & CARD_AUTHENTICATE_SESSION_PIN) != 0;
  if (generate && (a.ppbSessionPin == nullptr || a.pcbSessionPin == nullptr))
    return invalidWithLine(u"\t\t =>> SCARD_E_INVALID_PARAMETER (no Data for sessionPin)");
  clearOutput(a.pcAttemptsRemaining, kNoAttempts);
  const auto keepAlive = startCardKeepAlive(pCardData);
  if (!call.enterContext()) return invalidWithLine(u"\t\t =>> SCARD_E_INVALID_PARAMETER (lock error)");
  SmartcardInterface* card = call.smartcard();
  if (card == nullptr) return kUnexpected;

  // The PIN buffer, and the ids a packed PIN names.
  const int requestedPinId = a.PinId <= 0xFF ? static_cast<int>(a.PinId) : -1;
  int pinId = requestedPinId;
  int secondPinId = -1;
  const auto pin = std::make_unique<ProtectedBuffer>();
  if (a.pbPinData != nullptr && a.cbPinData != 0) *pin = ProtectedBuffer(a.pbPinData, a.cbPinData);
  // With the session PIN flag the data is a token, so it is never parsed as a packed PIN.
  // Otherwise extraction may replace pinId, set secondPinId and put the PIN taken from the packed
  // form in the buffer.
  if (!sessionPin && card->isPackedPinAccepted() && card->isKelvanePackedPin(a.pbPinData, a.cbPinData)) {
    BYTE encipheredForm = 0;
    if (!card->extractKelvanePackedPin(a.pbPinData, a.cbPinData, pinId, secondPinId, *pin, encipheredForm))
      return invalidWithLine(u"\t\t =>> SCARD_E_INVALID_PARAMETER (failed to extract Kelvane Packet Pin)");
  }

  const PinIdMap credentials = card->getCredentials(card->isBiometricEnabled());
  if (!isPinIdInRange(requestedPinId) || !isPinIdInRange(pinId) || (secondPinId != -1 && !isPinIdInRange(secondPinId)))
    return invalidWithLine(u"\t\t =>> SCARD_E_INVALID_PARAMETER (invalid PinId)");
  // The host must have asked for one of the ids the packed PIN names. If it names 1 and 3, a
  // request for 1 or 3 goes on and a request for 2 is refused. Without a packed PIN, pinId equals
  // the requested id and this passes.
  if (requestedPinId != pinId && requestedPinId != secondPinId)
    return invalidWithLine(u"\t\t =>> SCARD_E_INVALID_PARAMETER (Invalid PinId)");
  // The lookup uses pinId, not the requested id: with a packed PIN for 1 and 3 and a request for
  // 3, the credential of 1 is the one verified.
  Credential* credential = credentialOfPinId(credentials, static_cast<DWORD>(pinId));
  if (credential == nullptr) return invalidWithLine(u"\t\t =>> SCARD_E_INVALID_PARAMETER (credential not found)");

  const int32_t secretType = credential->getSecretType();
  // Only a NULL pointer selects the PIN pad. A non-NULL pointer with length 0 means an empty PIN
  // and ends as kWrongChv further down.
  const bool usePinPad = secretType == 0 && a.pbPinData == nullptr && pinPadUsable(*card, pCardData);
  const bool useBio = isBiometricSecret(secretType) && card->isBiometricEnabled();
  // True when a session flag is set and there is something to act on: a biometric or PIN pad
  // prompt, or a token from the host. A session PIN flag with no data and no prompt leaves it
  // false, and for secret type 0 the call then ends in kInvalidParameter.
  const bool session =
      (useBio || usePinPad || (sessionPin && a.pbPinData != nullptr)) && (a.dwFlags & kSessionFlags) != 0;
  const bool noPinData = a.pbPinData == nullptr || a.cbPinData == 0;
  // Applies when silent is the only flag: with no data and neither biometrics nor a PIN pad, there
  // is no source for the secret.
  if (a.dwFlags == CARD_PIN_SILENT_CONTEXT && noPinData && !useBio && !usePinPad)
    return invalidWithLine(u"\t\t =>> SCARD_E_INVALID_PARAMETER (error with Silent Flag)");
  // A session PIN is generated only after a prompt. A PIN passed by the host together with the
  // generate flag ends here as unsupported.
  if (generate && !session) return kUnsupported;
  // The silent flag or the setting can each forbid dialogs; without loaded settings they are
  // allowed.
  const bool allowUI = (a.dwFlags & CARD_PIN_SILENT_CONTEXT) == 0 && (g_settings == nullptr || g_settings->getAllowUI());
  const HWND parent = getContextParentWindow(pCardData);

  // The early failures of each branch return at once: the authenticated ids stay as they are.
  int attempts = 0;
  DWORD promptAttempts = 0;
  DWORD result = 0;
  // A typed secret the card object only kept (an unblock code) is no authenticated role.
  bool verified = true;
  // The order of these branches matters: secret types 2 and 5 are tested before the session cases,
  // so the session branches below see only the remaining types and type 0.
  if (!session && secretType == 0) {
    if (usePinPad) {
      result = promptPinPad(kPinPadVerify, card, credential, nullptr, allowUI, pCardData->hScard, parent,
                            &promptAttempts);
      attempts = static_cast<int>(promptAttempts);
    } else {
      if (a.pbPinData == nullptr) return kInvalidParameter;
      if (a.cbPinData == 0) return kWrongChv;
      if (DWORD refused = checkPinPolicy(credential, *pin)) return refused;
      result = card->authenticate(credential, pin.get(), &attempts, false, nullptr, nullptr);
      verified = card->verifiedByCard(credential);
    }
  } else if (secretType == 2) {
    if (a.pbPinData == nullptr) return kInvalidParameter;
    if (a.cbPinData == 0 || getContextState(pCardData) == 0) return kWrongChv;
    result = card->authenticate(credential, pin.get(), &attempts, false, nullptr, nullptr);
  } else if (secretType == 5) {
    result = 0;
  } else if (!session) {
    // Here the host's data is a biometric template, not a typed PIN, so the fourth argument is
    // true and the PIN policy is not applied.
    if (useBio && !pin->empty() && (a.dwFlags & kSessionFlags) == 0) {
      logDebug(g_logger, u"\t\t =>> authenticate bio template");
      result = card->authenticate(credential, pin.get(), &attempts, true, nullptr, nullptr);
    } else {
      result = invalidWithLine(u"\t\t =>> SCARD_E_INVALID_PARAMETER (no autheticate action selected");
    }
  } else if (generate) {
    clearOutput(a.pcbSessionPin);
    Bytes cardId;
    // The card id and the credential id both go into the token, and the same two are handed to
    // verifySessionPin later, so they must be read the same way in both branches.
    if (card->getCardId(cardId) != 0) return kUnexpected;
    // Without the session-PIN key no token could be made: nobody is prompted for nothing.
    if (!sessionPinKeyProvisioned()) return kUnsupported;
    ProtectedBuffer capturedTemplate;
    // Only the biometric prompt fills capturedTemplate. After a PIN pad prompt it stays empty, and
    // the token is made without a template.
    if (usePinPad) {
      result = promptPinPad(kPinPadVerify, card, credential, nullptr, allowUI, pCardData->hScard, parent,
                            &promptAttempts);
    } else {
      result = promptBiometric(card, credential, allowUI, pCardData->hScard, parent, &promptAttempts,
                               &capturedTemplate);
    }
    attempts = static_cast<int>(promptAttempts);
    // The token step overwrites result, so if the token cannot be made or handed over, the id is
    // recorded as not authenticated even though the prompt succeeded.
    if (result == 0) {
      result = returnSessionPin(pCardData, a,
                                makeSessionPin(credential->getCardCredentialId(), cardId, capturedTemplate));
    }
    capturedTemplate.clear();
  } else {
    if (a.pbPinData == nullptr) return kInvalidParameter;
    Bytes cardId;
    if (card->getCardId(cardId) != 0) return kUnexpected;
    ProtectedBuffer carriedTemplate;
    result = verifySessionPin(credential->getCardCredentialId(), cardId,
                              std::vector<BYTE>(a.pbPinData, a.pbPinData + a.cbPinData), carriedTemplate);
    // A token that carries a template has it presented to the card, whose answer becomes the
    // result. One without a template, as made after a PIN pad prompt, is decided by
    // verifySessionPin alone.
    if (result == 0 && !carriedTemplate.empty())
      result = card->authenticate(credential, &carriedTemplate, &attempts, true, nullptr, nullptr);
    carriedTemplate.clear();
  }

  // Packed-PIN linking marks both ids: cards configured with linked PINs rely on it.
  const BYTE authenticated = result == 0 && verified ? 1 : 0;
  // Without a second id, the check above has already made the requested id equal to pinId, so
  // a.PinId in the other branch names the credential that was verified.
  if (secondPinId != -1) {
    setPinPairAuthenticated(pCardData, static_cast<DWORD>(pinId), static_cast<DWORD>(secondPinId), authenticated);
  } else {
    setPinAuthenticated(pCardData, a.PinId, authenticated);
  }
  if (result == kChvBlocked || result == kWrongChv) {
    const char16_t* format =
        result == kChvBlocked ? u"The PIN %d is blocked." : u"Authentication failed. A incorrect PIN %d was entered";
    reportPinWarning(format, pinId);
    // With a packed PIN requested through its second id, both ids are reported, because the failed
    // credential is pinId while the host knows the other number.
    if (requestedPinId != pinId) reportPinWarning(format, requestedPinId);
    clearOutput(a.pcAttemptsRemaining, result == kChvBlocked ? 0 : attempts);
  }
  return result;
}

// SCARD_W_RESET_CARD forgets every authenticated PIN id and reads as SCARD_E_UNEXPECTED.
DWORD afterDeauthentication(PCARD_DATA pCardData, DWORD result) {
  if (result != kResetCard) return result;
  setPinAuthenticated(pCardData, kAllPinIds, 0);
  return kUnexpected;
}

// The credential that the context links to the PIN id, or NULL.
Credential* linkedCredential(PCARD_DATA pCardData, const PinIdMap& credentials, DWORD pinId) {
  // Also NULL when the linked id has no credential in the map, so callers need just one test.
  DWORD linkedPinId = 0;
  return getLinkedPin(pCardData, pinId, linkedPinId) ? credentialOfPinId(credentials, linkedPinId) : nullptr;
}

// The PIN ids of the set with the ids the context links to them.
PIN_SET withLinkedPinIds(PCARD_DATA pCardData, PIN_SET set) {
  // Links are followed one step only, since the loop tests the original set. With 1 linked to 3
  // and 3 linked to 5, the set 0x02 (id 1) becomes 0x0A (ids 1 and 3), without 5.
  PIN_SET named = set;
  for (DWORD pinId = 1; pinId <= 7; ++pinId) {
    DWORD linked = 0;
    if ((set & CREATE_PIN_SET(pinId)) != 0 && getLinkedPin(pCardData, pinId, linked) && isPinIdInRange(linked))
      named |= CREATE_PIN_SET(linked);
  }
  return named;
}

// Whether the card PIN of the credential also serves another PIN id that the host did not name
// and that this context holds authenticated: ending the card's status would end that one too.
bool servesAnotherAuthenticatedPinId(PCARD_DATA pCardData, const PinIdMap& credentials, const Credential& credential,
                                     PIN_SET named) {
  // Several PIN ids can share one PIN on the card, told by equal card credential ids. If 1 and 3
  // share one and both are authenticated, naming only 1 gives true; naming both gives false, as 3
  // is then meant to end too.
  if (credential.getSecretType() != scframework::datamodel::kSecretPassword) return false;
  for (const auto& [pinId, other] : credentials) {
    if (other == nullptr || other == &credential || (named & CREATE_PIN_SET(pinId)) != 0) continue;
    if (other->getSecretType() == scframework::datamodel::kSecretPassword &&
        other->getCardCredentialId() == credential.getCardCredentialId() && isPinAuthenticated(pCardData, pinId))
      return true;
  }
  return false;
}

// One credential out on the card, or SCARD_E_UNSUPPORTED_FEATURE (the host resets the card)
// where that would end the status of a PIN id the host did not name.
DWORD logOut(PCARD_DATA pCardData, SmartcardInterface& card, const PinIdMap& credentials, Credential& credential,
             PIN_SET named) {
  // Tested before the card is touched, so a refusal leaves the card's status as it was.
  if (servesAnotherAuthenticatedPinId(pCardData, credentials, credential, named)) return kUnsupported;
  return card.deauthenticate(&credential);
}

// Logs the PIN id out: its credential, then the one linked to it (read before the link is
// dropped). The first failure is the result; the context forgets the PIN id either way.
DWORD deauthenticatePinId(PCARD_DATA pCardData, SmartcardInterface& card, const PinIdMap& credentials,
                          Credential& credential, DWORD pinId, bool withLinked, PIN_SET named) {
  // Looked up first because clearing the PIN id below also drops its link.
  Credential* linked = withLinked ? linkedCredential(pCardData, credentials, pinId) : nullptr;
  DWORD result = logOut(pCardData, card, credentials, credential, named);
  setPinAuthenticated(pCardData, pinId, 0);
  if (linked != nullptr) {
    // The linked credential is logged out even when the first one failed; its own failure counts
    // only if the first succeeded.
    const DWORD second = logOut(pCardData, card, credentials, *linked, named);
    if (result == 0) result = second;
  }
  return result;
}

// Work of CardDeauthenticate for a single named user. Only ROLE_USER takes its linked PIN along;
// for other ids, the set of named ids holds just the one.
DWORD deauthenticate(EntryFrame& call, LPWSTR pwszUserId, DWORD dwFlags) {
  PCARD_DATA pCardData = call.cardData();
  const DWORD pinId = pinIdOfUserName(pwszUserId);
  if (dwFlags != 0 || pinId == 0) return kInvalidParameter;
  SmartcardInterface* card = nullptr;
  if (DWORD failed = call.enterContextAndCard(card)) return failed;
  const PinIdMap credentials = card->getCredentials(card->isBiometricEnabled());
  if (credentials.empty()) return kUnexpected;
  Credential* credential = credentialOfPinId(credentials, pinId);
  // A missing user credential is an error, while any other id without a credential has nothing to
  // log out and counts as done.
  if (credential == nullptr) return pinId == ROLE_USER ? kUnexpected : 0;
  const bool withLinked = pinId == ROLE_USER;
  const PIN_SET named = withLinked ? withLinkedPinIds(pCardData, CREATE_PIN_SET(pinId)) : CREATE_PIN_SET(pinId);
  return afterDeauthentication(
      pCardData, deauthenticatePinId(pCardData, *card, credentials, *credential, pinId, withLinked, named));
}

// Work of CardDeauthenticateEx for a bit set of ids. Links are resolved for the whole set before
// the loop, because each logout drops links that a later id's check would still need.
DWORD deauthenticateEx(EntryFrame& call, PIN_SET pinSet, DWORD dwFlags) {
  PCARD_DATA pCardData = call.cardData();
  if (dwFlags != 0) return kInvalidParameter;
  SmartcardInterface* card = nullptr;
  if (DWORD failed = call.enterContextAndCard(card)) return failed;
  const PinIdMap credentials = card->getCredentials(card->isBiometricEnabled());
  // Bit 0 stands for no PIN id handled here, so the set 0x01 is accepted, matches nothing in the
  // loop and gives 0.
  if (pinSet < 1 || pinSet > 0xFF) return kInvalidParameter;
  const PIN_SET named = withLinkedPinIds(pCardData, pinSet);
  DWORD result = 0;
  for (DWORD pinId = 1; pinId <= 7; ++pinId) {
    if ((pinSet & CREATE_PIN_SET(pinId)) == 0) continue;
    Credential* credential = credentialOfPinId(credentials, pinId);
    if (credential == nullptr) continue;
    const DWORD status = deauthenticatePinId(pCardData, *card, credentials, *credential, pinId, true, named);
    // Keeps the first failure while the remaining ids are still processed.
    if (result == 0) result = status;
  }
  return afterDeauthentication(pCardData, result);
}

}  // namespace

DWORD CardAuthenticatePin(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbPin, DWORD cbPin,
                          PDWORD pcAttemptsRemaining) {
  EntryFrame frame(kCardAuthenticatePin, pCardData);
  // The trace shows the PIN's address and length, never its bytes.
  frame.entryLine(u"===> CardAuthenticatePin(pCardData = 0x%p, %s, 0x%p, 0x%.8X)", pCardData, textOrNull(pwszUserId),
                  pbPin, cbPin);
  // Set before the work starts, so every early exit leaves the host a defined count.
  clearOutput(pcAttemptsRemaining, kNoAttempts);
  return frame.run([&](EntryFrame& call) -> DWORD {
    const DWORD result = authenticatePin(call, pwszUserId, pbPin, cbPin, pcAttemptsRemaining);
    showAttemptsOnPinFailure(call, pcAttemptsRemaining, result);
    return result;
  });
}

DWORD CardAuthenticateEx(PCARD_DATA pCardData, PIN_ID PinId, DWORD dwFlags, PBYTE pbPinData, DWORD cbPinData,
                         PBYTE* ppbSessionPin, PDWORD pcbSessionPin, PDWORD pcAttemptsRemaining) {
  EntryFrame frame(kCardAuthenticateEx, pCardData);
  frame.entryLine(
      u"===> CardAuthenticateEx (0x%p, PinId = %d, dwFlags = 0x%.8X, pbPinData = 0x%p, cbPinData = %d, "
      u"ppbSessionPin = 0x%p, pcbSessionPin = 0x%p, pcAttemptsRemaining = 0x%p)",
      pCardData, static_cast<int>(PinId), dwFlags, pbPinData, static_cast<int>(cbPinData), ppbSessionPin,
      pcbSessionPin, pcAttemptsRemaining);
  // The session PIN outputs are cleared for every call, so without the generate flag the host gets
  // them back empty.
  clearOutput(ppbSessionPin);
  clearOutput(pcbSessionPin);
  clearOutput(pcAttemptsRemaining, kNoAttempts);
  if (pCardData == nullptr) logDebug(g_logger, u"\t\t =>> SCARD_E_INVALID_PARAMETER (no pCardData)");
  const AuthenticateExArgs args{PinId, dwFlags, pbPinData, cbPinData, ppbSessionPin, pcbSessionPin,
                                pcAttemptsRemaining};
  return frame.run([&](EntryFrame& call) -> DWORD {
    const DWORD result = authenticateEx(call, args);
    showAttemptsOnPinFailure(call, pcAttemptsRemaining, result);
    return result;
  });
}

DWORD CardDeauthenticate(PCARD_DATA pCardData, LPWSTR pwszUserId, DWORD dwFlags) {
  EntryFrame frame(kCardDeauthenticate, pCardData);
  frame.entryLine(u"===> CardDeauthenticate (0x%p %s)", pCardData, textOrNull(pwszUserId));
  return frame.run([&](EntryFrame& call) { return deauthenticate(call, pwszUserId, dwFlags); });
}

// Despite its name, PinId is a bit set here, not a number: 0x02 means id 1 and 0x06 means ids 1
// and 2.
DWORD CardDeauthenticateEx(PCARD_DATA pCardData, PIN_SET PinId, DWORD dwFlags) {
  EntryFrame frame(kCardDeauthenticateEx, pCardData);
  frame.entryLine(u"===> CardDeauthenticateEx (pCardData = 0x%p, PinId = %d, dwFlags = 0x%.8X)", pCardData,
                  static_cast<int>(PinId), dwFlags);
  return frame.run([&](EntryFrame& call) { return deauthenticateEx(call, PinId, dwFlags); });
}
