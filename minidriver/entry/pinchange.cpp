// The PIN change and unblock entry points: CardChangeAuthenticator, CardChangeAuthenticatorEx and
// CardUnblockPin.
#include <memory>
#include <string>

#include "minidriver/card/capabilities.h"
#include "minidriver/entry/challengeresponse.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/pinauthentication.h"
#include "minidriver/entry/prompts.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "scframework/datamodel/credential.h"
#include "scframework/iso7816/pinpad.h"

using namespace kelvane::minidriver;
using scframework::core::ProtectedBuffer;
using scframework::datamodel::Credential;

namespace {

// The secret type decides the path of a credential: a password goes through the digit checks and
// may be typed on a PIN pad, while a challenge-response key is proved by answering a challenge.
constexpr int32_t kPasswordSecret = scframework::datamodel::kSecretPassword;
constexpr int32_t kChallengeResponseSecret = scframework::datamodel::kSecretChallengeResponse;

// Keeps ids such as 0 and 8 away from the credential look-up. Only changeAuthenticatorEx needs it,
// since the other calls derive their id from a user name.
bool isPinIdInRange(DWORD pinId) { return pinId >= 1 && pinId <= 7; }

// A PIN of the credential that the card's interface does not take (SmartcardInterface::refusesPins).
bool refusesPinOf(SmartcardInterface& card, const Credential* credential) {
  // A null credential answers false, so unblockPin may ask this before its own null check.
  // Challenge-response keys are never refused here, whatever the card's interface says.
  return credential != nullptr && credential->getSecretType() == kPasswordSecret && card.refusesPins();
}

// Without loaded capabilities the challenge counts as unsupported, so the callers answer
// kUnsupported.
bool supportsChallengeAuthentication() {
  return g_capabilities != nullptr && g_capabilities->supportsChallengeAuthentication();
}
// Without settings the answer is yes: a PIN changed on the pad is then asked for once more and
// verified.
bool reauthenticateAfterPinPadChange() {
  return g_settings == nullptr || g_settings->getPinPadReauthenticationAfterChangePin();
}

// The administrator's password credential: the first of the map, in PIN-id order, of purpose
// administration and secret type password; its PIN id too.
Credential* administratorPassword(const PinIdMap& credentials, DWORD& pinId) {
  // The id is written only on a match. With none found, pinId keeps the caller's value and the
  // null result has to be checked before that id is used.
  for (const auto& [id, credential] : credentials) {
    if (credential != nullptr && credential->getSecretPurpose() == scframework::datamodel::kPurposeAdministration &&
        credential->getSecretType() == kPasswordSecret) {
      pinId = id;
      return credential;
    }
  }
  return nullptr;
}

// A secret handed in, protected at once; empty for none.
std::unique_ptr<ProtectedBuffer> protectedCopy(const BYTE* data, DWORD length) {
  // A null pointer forces the length to 0, so a length handed in without data never leads to a
  // read.
  return std::make_unique<ProtectedBuffer>(data, data != nullptr ? length : 0);
}

// The wrong or blocked PIN of an authentication: the warning event and the attempts.
void reportPinFailure(DWORD result, const char16_t* blocked, const char16_t* wrong, const char16_t* name,
                      PDWORD pcAttemptsRemaining, int attempts) {
  // Any other result, success included, leaves both the event log and the attempts alone, so the
  // value the entry point put there stays. A blocked PIN gives 0 attempts whatever the card
  // reported; a wrong one with 2 tries left gives 2.
  if (result == kChvBlocked) {
    reportPinWarning(blocked, name);
    clearOutput(pcAttemptsRemaining, 0);
  } else if (result == kWrongChv) {
    reportPinWarning(wrong, name);
    clearOutput(pcAttemptsRemaining, attempts);
  }
}

void reportUserPinFailure(DWORD result, const char16_t* name, PDWORD pcAttemptsRemaining, int attempts) {
  reportPinFailure(result, u"The %ls PIN is blocked.", u"Authentication failed. A incorrect %ls PIN was entered", name,
                   pcAttemptsRemaining, attempts);
}

// Re-authenticates a credential whose secret was just set: a key by a fresh challenge answered
// under it, a PIN by the PIN itself.
DWORD verifyNewSecret(SmartcardInterface& card, Credential* credential, const ProtectedBuffer& secret,
                      int* attempts) {
  // The old authentication says nothing about the new secret, so the card is asked again. A key
  // cannot be sent as it is like a PIN: it has to answer a challenge issued after the change.
  if (credential->getSecretType() == kChallengeResponseSecret)
    return authenticateWithFreshChallenge(card, credential, secret, attempts);
  return card.authenticate(credential, &secret, attempts, false, nullptr, nullptr);
}

// Ends the status this call gave the credential on the card, which the context does not hold:
// its logout, or where no command ends it alone (the administration key) the card's reset.
// 0 once the status is gone.
DWORD endStatusOnCard(PCARD_DATA pCardData, SmartcardInterface& card, Credential* credential) {
  // The reset is the fallback only, because it ends more than this one credential's status. Its
  // result is what the caller gets when the logout failed, so a non-zero answer means that neither
  // way worked.
  if (card.deauthenticate(credential) == 0) return 0;
  return card.resetCard(pCardData);
}

// Carries the arguments of CardChangeAuthenticator unchanged. The pointers still belong to the
// caller and are read only while the call runs. It is filled by position, so the order of the
// fields has to match the initialiser in the entry point.
struct ChangeAuthenticatorArgs {
  LPWSTR pwszUserId;
  PBYTE pbCurrentAuthenticator;
  DWORD cbCurrentAuthenticator;
  PBYTE pbNewAuthenticator;
  DWORD cbNewAuthenticator;
  DWORD cRetryCount;
  DWORD dwFlags;
  PDWORD pcAttemptsRemaining;
};

// CARD_AUTHENTICATE_PIN_PIN: the PIN changed with its old value, then verified.
DWORD changePinWithPin(PCARD_DATA pCardData, SmartcardInterface& card, const PinIdMap& credentials,
                       const ChangeAuthenticatorArgs& a, DWORD userPinId) {
  // Starts as the id of the user name and is overwritten by administratorPassword when the
  // administrator's password sits under another id. The context mark further down has to use this
  // value, not userPinId.
  DWORD pinId = userPinId;
  // Every user name other than the one for ROLE_USER is treated as the administrator here, and it
  // is the password that is looked for, not the challenge-response key.
  Credential* credential =
      userPinId == ROLE_USER ? credentialOfPinId(credentials, ROLE_USER) : administratorPassword(credentials, pinId);
  if (credential == nullptr) return kUnexpected;
  const auto current = protectedCopy(a.pbCurrentAuthenticator, a.cbCurrentAuthenticator);
  const auto next = protectedCopy(a.pbNewAuthenticator, a.cbNewAuthenticator);
  // The list is built before the loop starts, so all four checks run and each failing one writes
  // its debug line. The order decides the answer: the digits of both PINs come before the length
  // of either. No PIN reaches the card, and no try is used up, when one of them is refused.
  for (DWORD refused : {checkPinDigits(*current), checkPinDigits(*next), checkPinLength(credential, *current),
                        checkPinLength(credential, *next)}) {
    if (refused != 0) return refused;
  }

  int attempts = 0;
  // The attempts are taken from this step, where the old PIN can be wrong. The verification after
  // it passes null, so it cannot overwrite them.
  DWORD result = card.changePin(credential, current.get(), next.get(), &attempts);
  if (result == 0) result = card.authenticate(credential, next.get(), nullptr, false, nullptr, nullptr);
  // The id of the credential changed: the administrator's password need not sit under PIN id 2.
  setPinAuthenticated(pCardData, pinId, result == 0 && card.verifiedByCard(credential) ? 1 : 0);
  // Runs after success too, where it does nothing. The role name goes into the event text, while
  // the count goes to the caller.
  reportUserPinFailure(result, userPinId == ROLE_USER ? u"user" : u"admin", a.pcAttemptsRemaining, attempts);
  return result;
}

// CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE: the administrator's response, then the target's new
// secret, which is verified at once.
DWORD changeAfterChallenge(PCARD_DATA pCardData, SmartcardInterface& card, const PinIdMap& credentials,
                           const ChangeAuthenticatorArgs& a, DWORD userPinId) {
  // The order of the refusals matters: capability, challenge state, credentials and PIN policy are
  // all settled before the response is sent, so a call that cannot succeed costs the administrator
  // no try.
  if (!supportsChallengeAuthentication()) return kUnsupported;
  // State 0 means that no challenge is outstanding, so there is nothing the response could answer.
  // This is reported like a wrong PIN, without asking the card.
  if (getContextState(pCardData) == 0) return kWrongChv;
  Credential* target = credentialOfPinId(credentials, userPinId);
  Credential* admin = credentialOfPinId(credentials, ROLE_ADMIN);
  if (target == nullptr || admin == nullptr) return kUnexpected;
  // Refused before the administrator's response goes to the card.
  if (refusesPinOf(card, target)) return kSecurityViolation;
  const auto response = protectedCopy(a.pbCurrentAuthenticator, a.cbCurrentAuthenticator);
  const auto next = protectedCopy(a.pbNewAuthenticator, a.cbNewAuthenticator);
  if (DWORD refused = checkPinPolicy(target, *next)) return refused;

  int attempts = 0;
  // The response answers the challenge issued earlier, so it is passed on as it is. Only a failure
  // of this step is reported with the administrator's attempts.
  DWORD result = card.authenticate(admin, response.get(), &attempts, false, nullptr, nullptr);
  if (result != 0) {
    reportUserPinFailure(result, u"admin", a.pcAttemptsRemaining, attempts);
    return result;
  }
  // No old secret is passed: the card accepts the new one on the strength of the administrator's
  // authentication just before. The two steps must stay together and in this order.
  result = card.changePin(target, nullptr, next.get(), &attempts);
  // Another credential's secret set: the administrator leaves the card before the new secret is
  // verified, which is all the context holds afterwards.
  if (target != admin) {
    // Runs even when changePin failed, so the administrator's status does not outlive the call.
    // The first error wins: a failed change is returned even if the logout went well, and a failed
    // logout turns a successful change into an error.
    const DWORD ended = endStatusOnCard(pCardData, card, admin);
    if (result == 0) result = ended;
  }
  // Leaves before the context mark is touched, since the new secret has not been verified at this
  // point.
  if (result != 0) return result;
  // When target and administrator are the same credential, it was not logged out above, and this
  // step replaces its old authentication by one under the new key.
  result = verifyNewSecret(card, target, *next, &attempts);
  setPinAuthenticated(pCardData, userPinId, result == 0 ? 1 : 0);
  return result;
}

// Checks the arguments, finds the card and its credentials, and hands over to the function for the
// mode asked for. Cheap checks come first, so a malformed call is refused before the card is
// polled or entered.
DWORD changeAuthenticator(EntryFrame& call, const ChangeAuthenticatorArgs& a) {
  PCARD_DATA pCardData = call.cardData();
  const DWORD userPinId = pinIdOfUserName(a.pwszUserId);
  // Flags 1 to 3 pass here although only two modes are served. A value of 3 equals neither mode,
  // since they are compared as whole values, and ends in kUnexpected at the bottom, after the card
  // was entered.
  if (userPinId == 0 || a.pbCurrentAuthenticator == nullptr || a.pbNewAuthenticator == nullptr ||
      a.cbNewAuthenticator == 0 || a.cRetryCount != 0 || a.dwFlags < 1 || a.dwFlags > 3)
    return kInvalidParameter;
  // An empty current secret is answered as a wrong PIN rather than as a bad parameter. The card is
  // not asked, so the attempts keep the value set by the entry point.
  if (a.cbCurrentAuthenticator == 0) return kWrongChv;
  // Held in a local so that the polling lasts until this function returns; dropping the variable
  // would end it at once.
  const auto keepAlive = startCardKeepAlive(pCardData);
  SmartcardInterface* card = nullptr;
  if (DWORD failed = call.enterContextAndCard(card)) return failed;
  const PinIdMap credentials = card->getCredentials(card->isBiometricEnabled());
  if (credentials.empty()) return kUnexpected;
  if (a.dwFlags == CARD_AUTHENTICATE_PIN_PIN) return changePinWithPin(pCardData, *card, credentials, a, userPinId);
  if (a.dwFlags == CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE)
    return changeAfterChallenge(pCardData, *card, credentials, a, userPinId);
  return kUnexpected;
}

// The arguments of CardChangeAuthenticatorEx as they came in. Null data pointers are meaningful
// here: when both are null, the secrets may be typed on the reader's PIN pad instead.
struct ChangeAuthenticatorExArgs {
  DWORD dwFlags;
  PIN_ID authenticatingPinId;
  PBYTE pbAuthenticatingPinData;
  DWORD cbAuthenticatingPinData;
  PIN_ID targetPinId;
  PBYTE pbTargetData;
  DWORD cbTargetData;
  DWORD cRetryCount;
  PDWORD pcAttemptsRemaining;
};

// One CardChangeAuthenticatorEx in the making: its credentials, secrets and card.
struct PinChange {
  // The struct owns neither the card, the credentials nor the buffers. The two buffers belong to
  // locals of changeAuthenticatorEx, so an instance must not outlive that call.
  SmartcardInterface& card;
  SCARDHANDLE hCard;
  HWND parent;
  Credential* authenticating;
  Credential* target;
  const ProtectedBuffer& authenticatingData;
  const ProtectedBuffer& targetData;
  // The tries left for the final report. Steps that pass null instead leave it as it is, which
  // keeps a later step from hiding the count of an earlier one.
  int attempts = 0;

  // Overwrites attempts on each prompt, successful ones included, so after several prompts the
  // count is that of the last one shown. It starts from 0 if the prompt reports none.
  DWORD prompt(int operation, Credential* credential, Credential* second) {
    DWORD promptAttempts = 0;
    const DWORD result = promptPinPad(operation, &card, credential, second, true, hCard, parent, &promptAttempts);
    attempts = static_cast<int>(promptAttempts);
    return result;
  }
  DWORD authenticate(Credential* credential, const ProtectedBuffer& secret, int* tries) {
    return card.authenticate(credential, &secret, tries, false, nullptr, nullptr);
  }
};

// PIN_CHANGE_FLAG_CHANGEPIN on one credential. Sets reportable when a wrong or blocked result
// should reach the event log.
DWORD changeOwnSecret(PCARD_DATA pCardData, PinChange& change, bool usePinPad, DWORD pinId, bool& reportable) {
  // Authenticating and target credential are the same here, so either would do. On the typed path
  // the old secret is in authenticatingData and the new one in targetData.
  Credential* credential = change.target;
  if (usePinPad) {
    DWORD result = change.prompt(kPinPadChange, credential, nullptr);
    // Without the second prompt a successful change returns 0 but leaves the context mark
    // untouched, because the new PIN was not verified in this call.
    if (result != 0 || !reauthenticateAfterPinPadChange()) return result;
    result = change.prompt(kPinPadVerify, credential, nullptr);
    if (result == 0) setPinAuthenticated(pCardData, pinId, 1);
    return result;
  }
  DWORD result = 0;
  if (credential->getSecretType() == kChallengeResponseSecret) {
    // The administration key: its response, the new key, and a response under the new key.
    if ((result = change.authenticate(credential, change.authenticatingData, &change.attempts)) != 0 ||
        (result = change.card.changePin(credential, nullptr, &change.targetData, &change.attempts)) != 0) {
      // A failed response or key change stays out of the event log, and the caller's attempts keep
      // the 0xFFFFFFFF of the entry point, as both are written under this flag.
      reportable = false;
      return result;
    }
    // The earlier response was made with the old key, so the new one needs a challenge of its own.
    result = authenticateWithFreshChallenge(change.card, credential, change.targetData, nullptr);
  } else {
    // A password is changed in one step with its old value, so no separate authentication comes
    // first. Null attempts in the verification keep the count of the change.
    result = change.card.changePin(credential, &change.authenticatingData, &change.targetData, &change.attempts);
    if (result == 0) result = change.authenticate(credential, change.targetData, nullptr);
  }
  // The mark needs both a good result and the card's own confirmation; a success without that
  // confirmation is still returned as 0, only unmarked.
  if (result == 0 && change.card.verifiedByCard(credential)) setPinAuthenticated(pCardData, pinId, 1);
  return result;
}

// PIN_CHANGE_FLAG_CHANGEPIN: the target's secret set after the authenticating credential.
DWORD setOtherSecret(PCARD_DATA pCardData, PinChange& change, bool usePinPad, DWORD authenticatingPinId) {
  DWORD result = 0;
  if (usePinPad) {
    // Each step runs only if the one before answered 0, and result keeps the code of the step that
    // stopped the chain. If verify gives 0 and set gives a wrong PIN, that code is returned and
    // the last prompt is skipped. With re-authentication switched off, result is the 0 of the set
    // step.
    if ((result = change.prompt(kPinPadVerify, change.authenticating, nullptr)) == 0 &&
        (result = change.prompt(kPinPadSetSecond, change.authenticating, change.target)) == 0 &&
        reauthenticateAfterPinPadChange())
      result = change.prompt(kPinPadVerify, change.target, nullptr);
  } else {
    // Only the authenticating step records its attempts. The target is then set without an old
    // secret, on the strength of that authentication, and verified with the new one.
    if ((result = change.authenticate(change.authenticating, change.authenticatingData, &change.attempts)) == 0 &&
        (result = change.card.changePin(change.target, nullptr, &change.targetData, nullptr)) == 0)
      result = change.authenticate(change.target, change.targetData, nullptr);
  }
  // The mark goes to the authenticating PIN id, not to the target's. After PIN-pad prompts the
  // card is not asked for confirmation; on the typed path it is.
  if (result == 0 && (usePinPad || change.card.verifiedByCard(change.authenticating)))
    setPinAuthenticated(pCardData, authenticatingPinId, 1);
  return result;
}

// PIN_CHANGE_FLAG_UNBLOCK: the target unblocked after the authenticating credential, which is
// logged out again whatever came of it; once the card accepted it, its status ends for certain.
DWORD unblockOther(PCARD_DATA pCardData, PinChange& change, bool usePinPad) {
  DWORD result = 0;
  // Separates a refused authentication from a failed unblock. Both leave a non-zero result, but
  // only in the second case does the card hold a status that has to be ended.
  bool authenticated = false;
  if (usePinPad) {
    if ((result = change.prompt(kPinPadVerify, change.authenticating, nullptr)) == 0) {
      authenticated = true;
      result = change.prompt(kPinPadUnblockSecond, change.authenticating, change.target);
    }
  } else {
    if ((result = change.authenticate(change.authenticating, change.authenticatingData, &change.attempts)) == 0) {
      authenticated = true;
      result = change.card.unblockPin(change.target, &change.targetData, nullptr);
    }
  }
  if (!authenticated) {
    // The card did not accept the credential, so this logout is a precaution: its result is
    // ignored, no reset follows, and the caller gets the reason of the refusal.
    change.card.deauthenticate(change.authenticating);
    return result;
  }
  const DWORD ended = endStatusOnCard(pCardData, change.card, change.authenticating);
  // The error of the unblock comes before that of the logout. A good unblock with a status that
  // could not be ended is still reported as an error.
  return result != 0 ? result : ended;
}

// Validates the call, decides between PIN pad and handed-in data, checks the secrets and then runs
// one of three operations on a shared PinChange. Events and attempts are reported in one place at
// the end, so the three operations only return their result.
DWORD changeAuthenticatorEx(EntryFrame& call, const ChangeAuthenticatorExArgs& a) {
  PCARD_DATA pCardData = call.cardData();
  // The flags are compared as whole values, so a combination of the two is refused.
  if (a.dwFlags != PIN_CHANGE_FLAG_UNBLOCK && a.dwFlags != PIN_CHANGE_FLAG_CHANGEPIN) return kInvalidParameter;
  // A credential cannot authorise its own unblocking, so two equal ids make sense only for a
  // change.
  if (a.dwFlags == PIN_CHANGE_FLAG_UNBLOCK && a.authenticatingPinId == a.targetPinId) return kInvalidParameter;
  if (!isPinIdInRange(a.authenticatingPinId) || !isPinIdInRange(a.targetPinId) || a.cRetryCount != 0)
    return kInvalidParameter;
  const auto keepAlive = startCardKeepAlive(pCardData);
  SmartcardInterface* card = nullptr;
  if (DWORD failed = call.enterContextAndCard(card)) return failed;
  const PinIdMap credentials = card->getCredentials(card->isBiometricEnabled());
  if (credentials.empty()) return kUnexpected;
  Credential* authenticating = credentialOfPinId(credentials, a.authenticatingPinId);
  Credential* target = credentialOfPinId(credentials, a.targetPinId);
  if (authenticating == nullptr || target == nullptr) return kInvalidParameter;
  // Both credentials are tested before any secret is sent, so the authenticating PIN is not used
  // for an operation the target would refuse.
  if (refusesPinOf(*card, authenticating) || refusesPinOf(*card, target)) return kSecurityViolation;
  // A key's response is useful only while the context holds a challenge for it, which state 1
  // stands for. Passwords skip this test.
  if (authenticating->getSecretType() == kChallengeResponseSecret && getContextState(pCardData) != 1)
    return kWrongChv;

  // The PIN pad needs two passwords and no data at all. With one pointer null and the other set,
  // usePinPad is false and the check below answers kInvalidParameter, as it does when both are
  // null but the pad is not usable.
  const bool passwords = authenticating->getSecretType() == kPasswordSecret && target->getSecretType() == kPasswordSecret;
  const bool usePinPad =
      passwords && a.pbAuthenticatingPinData == nullptr && a.pbTargetData == nullptr && pinPadUsable(*card, pCardData);
  if (!usePinPad) {
    if (a.pbAuthenticatingPinData == nullptr || a.pbTargetData == nullptr) return kInvalidParameter;
    // Data that is present but empty counts as a wrong PIN, whereas a missing pointer above is a
    // bad parameter.
    if (a.cbAuthenticatingPinData == 0 || a.cbTargetData == 0) return kWrongChv;
  }
  // On the PIN-pad path both buffers are empty. They are still created, because PinChange holds
  // references to them.
  const auto authenticatingData = protectedCopy(a.pbAuthenticatingPinData, a.cbAuthenticatingPinData);
  const auto targetData = protectedCopy(a.pbTargetData, a.cbTargetData);
  // Only data that was handed in is checked: a PIN-pad change has none.
  const bool hasAuthenticating = a.pbAuthenticatingPinData != nullptr;
  const bool hasTarget = a.pbTargetData != nullptr;
  // Rule by rule, as in changePinWithPin, but stopping at the first failure: digits of the target,
  // digits of the authenticating PIN, then the two lengths. The digit rule is limited to
  // passwords, since a key or a response is binary data.
  if (hasTarget && target->getSecretType() == kPasswordSecret)
    if (DWORD refused = checkPinDigits(*targetData)) return refused;
  if (hasAuthenticating && authenticating->getSecretType() == kPasswordSecret)
    if (DWORD refused = checkPinDigits(*authenticatingData)) return refused;
  if (hasAuthenticating)
    if (DWORD refused = checkPinLength(authenticating, *authenticatingData)) return refused;
  if (hasTarget)
    if (DWORD refused = checkPinLength(target, *targetData)) return refused;

  // Filled by position, with attempts left at its default of 0. The buffers are dereferenced here
  // and have to stay alive until the reporting below is done.
  PinChange change{*card, pCardData->hScard, getContextParentWindow(pCardData), authenticating, target,
                   *authenticatingData, *targetData};
  bool reportable = true;
  DWORD result = 0;
  if (a.dwFlags == PIN_CHANGE_FLAG_UNBLOCK) {
    // Reached only with two different ids, because equal ones were refused for this flag at the
    // top.
    result = unblockOther(pCardData, change, usePinPad);
  } else if (a.authenticatingPinId == a.targetPinId) {
    result = changeOwnSecret(pCardData, change, usePinPad, a.targetPinId, reportable);
  } else {
    result = setOtherSecret(pCardData, change, usePinPad, a.authenticatingPinId);
  }
  if (reportable && (result == kChvBlocked || result == kWrongChv)) {
    // Kept in a local so that the pointer from c_str stays valid while the event is written. The
    // label is that of the authenticating credential.
    const std::string label = authenticating->getLabel();
    if (result == kChvBlocked) {
      reportPinWarning(u"The PIN (%hs) is blocked.", label.c_str());
    } else {
      reportPinWarning(u"Authentication failed. A incorrect PIN (%hs) was entered", label.c_str());
    }
    // A blocked PIN always gives 0, even if an earlier step left another count behind; a wrong one
    // gives the count collected in the PinChange.
    clearOutput(a.pcAttemptsRemaining, result == kChvBlocked ? 0 : change.attempts);
  }
  return result;
}

// The arguments of CardUnblockPin. There is no attempts pointer among them, so a failed
// authentication can reach the event log but not the caller as a count.
struct UnblockPinArgs {
  LPWSTR pwszUserId;
  PBYTE pbAuthenticationData;
  DWORD cbAuthenticationData;
  PBYTE pbNewPinData;
  DWORD cbNewPinData;
  DWORD cRetryCount;
  DWORD dwFlags;
};

// Authenticates the administrator by response or by password, sets the target's new PIN and logs
// the administrator out again. Arguments and capabilities are settled before the card is entered,
// and the PIN policy before the challenge is used up.
DWORD unblockPin(EntryFrame& call, const UnblockPinArgs& a) {
  PCARD_DATA pCardData = call.cardData();
  if (a.pwszUserId == nullptr) return invalidWithLine(u"\t\t =>> SCARD_E_INVALID_PARAMETER (pwszUserId BAD)\n");
  if (a.pbAuthenticationData == nullptr || a.pbNewPinData == nullptr)
    return invalidWithLine(u"\t\t =>> SCARD_E_INVALID_PARAMETER (pbAuthenticationData or pbNewPinData BAD)\n");
  if (a.cbAuthenticationData == 0 || a.cbNewPinData == 0)
    return invalidWithLine(u"\t\t =>> SCARD_E_INVALID_PARAMETER (cbAuthenticationData or cbNewPinData BAD)\n");
  if (a.dwFlags != CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE && a.dwFlags != CARD_AUTHENTICATE_PIN_PIN)
    return invalidWithLine(u"\t\t =>> SCARD_E_INVALID_PARAMETER (dwFlags BAD)\n");
  if (a.cRetryCount != 0) return invalidWithLine(u"\t\t =>> SCARD_E_INVALID_PARAMETER (cRetryCount UNSUPPORTED)\n");
  const DWORD userPinId = pinIdOfUserName(a.pwszUserId);
  if (userPinId == 0) return invalidWithLine(u"\t\t =>> SCARD_E_INVALID_PARAMETER (pwszUserId BAD)\n");
  if (g_capabilities == nullptr || !g_capabilities->supportsUnblockPin()) return kUnsupported;
  const bool byChallenge = a.dwFlags == CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE;
  if (byChallenge && !supportsChallengeAuthentication()) return kUnsupported;

  const auto keepAlive = startCardKeepAlive(pCardData);
  SmartcardInterface* card = nullptr;
  if (DWORD failed = call.enterContextAndCard(card)) return failed;
  const PinIdMap credentials = card->getCredentials(card->isBiometricEnabled());
  if (credentials.empty()) return kUnexpected;
  // Needed only as the output of administratorPassword; nothing is marked in the context
  // afterwards, so the id is not read again.
  DWORD unblockingPinId = ROLE_ADMIN;
  Credential* unblocking =
      byChallenge ? credentialOfPinId(credentials, ROLE_ADMIN) : administratorPassword(credentials, unblockingPinId);
  // For any user name other than that of ROLE_USER the unblocking credential is its own target.
  Credential* target = userPinId == ROLE_USER ? credentialOfPinId(credentials, ROLE_USER) : unblocking;
  // May run before the null check on the next line because refusesPinOf answers false for null.
  if (refusesPinOf(*card, unblocking) || refusesPinOf(*card, target)) return kSecurityViolation;
  if (unblocking == nullptr || target == nullptr) return kUnexpected;
  const auto authentication = protectedCopy(a.pbAuthenticationData, a.cbAuthenticationData);
  const auto newPin = protectedCopy(a.pbNewPinData, a.cbNewPinData);
  // Only the new PIN is checked against the policy. A refusal here leaves the context state as it
  // was, so a pending challenge can still be answered by a second call with a better PIN.
  if (DWORD refused = checkPinPolicy(target, *newPin)) return refused;

  if (byChallenge && getContextState(pCardData) == 0) {
    logDebug(g_logger, u"\t\t =>> SCARD_W_WRONG_CHV (challengePerformed)\n");
    return kWrongChv;
  }
  // Cleared before the card is asked, so the challenge is spent whether or not the response is
  // right. Repeating the call by challenge then ends in kWrongChv until the state is set again.
  // The password mode clears it as well.
  setContextState(pCardData, 0);
  int attempts = 0;
  DWORD result = card->authenticate(unblocking, authentication.get(), &attempts, false, nullptr, nullptr);
  if (result != 0) {
    // The event names the user name as the caller gave it, not a fixed role as in the change
    // calls.
    reportUserPinFailure(result, a.pwszUserId, nullptr, attempts);
    return result;
  }
  result = card->unblockPin(target, newPin.get(), nullptr);
  // The new PIN is set and not verified; the unblocking credential leaves the card.
  const DWORD ended = endStatusOnCard(pCardData, *card, unblocking);
  return result != 0 ? result : ended;
}

}  // namespace

DWORD CardUnblockPin(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbAuthenticationData, DWORD cbAuthenticationData,
                     PBYTE pbNewPinData, DWORD cbNewPinData, DWORD cRetryCount, DWORD dwFlags) {
  EntryFrame frame(kCardUnblockPin, pCardData);
  // The line shows the user name, the retry count and the flags, but neither the secrets nor their
  // lengths.
  frame.entryLine(u"===> CardUnblockPin(pCardData = 0x%p, pwszUserId = %s, cRetryCount = %d, dwFlags = 0x%.8X)",
                  pCardData, textOrNull(pwszUserId), static_cast<int>(cRetryCount), dwFlags);
  const UnblockPinArgs args{pwszUserId,   pbAuthenticationData, cbAuthenticationData, pbNewPinData,
                            cbNewPinData, cRetryCount,          dwFlags};
  // The lambda captures args by reference, which holds because run is called while this function's
  // locals are alive.
  return frame.run([&](EntryFrame& call) { return unblockPin(call, args); });
}

DWORD CardChangeAuthenticator(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbCurrentAuthenticator,
                              DWORD cbCurrentAuthenticator, PBYTE pbNewAuthenticator, DWORD cbNewAuthenticator,
                              DWORD cRetryCount, DWORD dwFlags, PDWORD pcAttemptsRemaining) {
  EntryFrame frame(kCardChangeAuthenticator, pCardData);
  frame.entryLine(
      u"===> CardChangeAuthenticator(pCardData = 0x%p, %s, pbCurrentAuthenticator = %p, cbCurrentAuthenticator = "
      u"%d, pbNewAuthenticator = %p, cbNewAuthenticator = %d, cRetryCount = %d, dwFlags = %x)",
      pCardData, textOrNull(pwszUserId), pbCurrentAuthenticator, static_cast<int>(cbCurrentAuthenticator),
      pbNewAuthenticator, static_cast<int>(cbNewAuthenticator), static_cast<int>(cRetryCount), dwFlags);
  // Set before any check, so a call refused early still returns a defined value: 0xFFFFFFFF, no
  // count known. Only a wrong or blocked PIN replaces it later.
  clearOutput(pcAttemptsRemaining, kNoAttempts);
  const ChangeAuthenticatorArgs args{pwszUserId,         pbCurrentAuthenticator, cbCurrentAuthenticator,
                                     pbNewAuthenticator, cbNewAuthenticator,     cRetryCount,
                                     dwFlags,            pcAttemptsRemaining};
  return frame.run([&](EntryFrame& call) -> DWORD {
    const DWORD result = changeAuthenticator(call, args);
    // Has to follow changeAuthenticator, which is what fills in the attempts shown in the exit
    // line. The result itself is passed on unchanged.
    showAttemptsOnPinFailure(call, pcAttemptsRemaining, result);
    return result;
  });
}

DWORD CardChangeAuthenticatorEx(PCARD_DATA pCardData, DWORD dwFlags, PIN_ID dwAuthenticatingPinId,
                                PBYTE pbAuthenticatingPinData, DWORD cbAuthenticatingPinData, PIN_ID dwTargetPinId,
                                PBYTE pbTargetData, DWORD cbTargetData, DWORD cRetryCount,
                                PDWORD pcAttemptsRemaining) {
  EntryFrame frame(kCardChangeAuthenticatorEx, pCardData);
  // Ids, flags and lengths are logged, but neither the secrets nor the pointers to them.
  frame.entryLine(
      u"===> CardChangeAuthenticatorEx(pCardData = 0x%p, dwAuthenticatingPinId = %d, dwFlags = 0x%.8X, "
      u"dwTargetPinId = %d, cbAuthenticatingPinData = 0x%.8X, cbTargetData = 0x%.8X, cRetryCount = 0x%.8X)",
      pCardData, static_cast<int>(dwAuthenticatingPinId), dwFlags, static_cast<int>(dwTargetPinId),
      cbAuthenticatingPinData, cbTargetData, cRetryCount);
  clearOutput(pcAttemptsRemaining, kNoAttempts);
  // The order is that of the struct, not of the parameters' names: flags, authenticating id, its
  // data and length, then the target's. PIN ids, lengths and flags are all plain DWORDs, so two
  // swapped values would still compile.
  const ChangeAuthenticatorExArgs args{dwFlags,       dwAuthenticatingPinId, pbAuthenticatingPinData,
                                       cbAuthenticatingPinData, dwTargetPinId, pbTargetData,
                                       cbTargetData,  cRetryCount,           pcAttemptsRemaining};
  return frame.run([&](EntryFrame& call) -> DWORD {
    const DWORD result = changeAuthenticatorEx(call, args);
    showAttemptsOnPinFailure(call, pcAttemptsRemaining, result);
    return result;
  });
}
