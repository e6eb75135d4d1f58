// The challenge-response entry points: CardGetChallenge, CardGetChallengeEx and
// CardAuthenticateChallenge.
#include "minidriver/entry/challengeresponse.h"

#include <cstring>
#include <memory>

#include "minidriver/card/capabilities.h"
#include "minidriver/entry/containerdetails.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/pinauthentication.h"
#include "minidriver/settings/globals.h"
#include "scframework/core/intbuffer.h"
#include "scframework/datamodel/credential.h"

using scframework::core::ProtectedBuffer;
using scframework::datamodel::Credential;

namespace kelvane::minidriver {

// Carries out challenge-response authentication, either in one go with a key at hand or split over
// two host calls. The function below does the first: it fetches a challenge, has the card object
// turn it into a response with the key, and presents that response; a failing step ends it, and
// attempts is passed to the last step only. It leaves the context alone, so recording the outcome
// is up to its caller. In the split form a CardGetChallenge call sets the context's challenge
// state to 1, and CardAuthenticateChallenge requires that state before it presents the host's
// response for the administrator.
DWORD authenticateWithFreshChallenge(SmartcardInterface& card, Credential* credential, const ProtectedBuffer& key,
                                     int* attempts) {
  WipedBytes challenge{Bytes(card.getChallengeLength(), 0)};
  if (DWORD result = card.getChallenge(challenge.bytes)) return result;
  WipedBytes response;
  if (DWORD result = card.authenticateChallenge(key, challenge.bytes, response.bytes)) return result;
  const ProtectedBuffer answer(response.bytes);
  return card.authenticate(credential, &answer, attempts, false, nullptr, nullptr);
}

}  // namespace kelvane::minidriver

using namespace kelvane::minidriver;

namespace {

// Without the capability object the answer is no, so the entry points return kUnsupported.
bool supportsGetChallenge() { return g_capabilities != nullptr && g_capabilities->supportsGetChallenge(); }
bool supportsChallengeAuthentication() {
  return g_capabilities != nullptr && g_capabilities->supportsChallengeAuthentication();
}

// Asks the card for a challenge and hands it to the host in a buffer of its allocator; the
// challenge state is set only once the host has it. The length is the host's before the card is
// asked; a card that answers another length gives the host what it answered.
DWORD handOutChallenge(PCARD_DATA pCardData, SmartcardInterface& card, PBYTE* ppbChallengeData,
                       PDWORD pcbChallengeData) {
  const BYTE length = card.getChallengeLength();
  // The parentheses matter: Bytes(8, 0) is eight zero bytes, while braces would make a list of the
  // two bytes 8 and 0.
  WipedBytes challenge{Bytes(length, 0)};
  *pcbChallengeData = length;
  if (DWORD result = card.getChallenge(challenge.bytes)) return result;
  // Refused before the allocation, so the host never gets a buffer of size 0 with success.
  if (challenge.bytes.empty()) return kUnexpected;
  // The buffer comes from the host's own allocator because the host frees it. A missing allocator
  // is treated like a failed allocation.
  auto* buffer = pCardData->pfnCspAlloc != nullptr ? static_cast<PBYTE>(pCardData->pfnCspAlloc(challenge.bytes.size()))
                                                   : nullptr;
  if (buffer == nullptr) return kNoMemory;
  std::memcpy(buffer, challenge.bytes.data(), challenge.bytes.size());
  *ppbChallengeData = buffer;
  *pcbChallengeData = static_cast<DWORD>(challenge.bytes.size());
  // This is the state that authenticateChallenge tests. Setting it earlier would let a response
  // through although the host never received a challenge.
  setContextState(pCardData, 1);
  return 0;
}

// A challenge serves the next call only, also when that call is another CardGetChallenge that
// fails: the state is set again only when a new challenge reaches the host.
void spendChallenge(EntryFrame& call) { setContextState(call.cardData(), 0); }

// The arguments and the capability are checked before the context is entered, so an unsupported
// card family is refused without touching the card.
DWORD getChallenge(EntryFrame& call, PBYTE* ppbChallengeData, PDWORD pcbChallengeData) {
  if (ppbChallengeData == nullptr || pcbChallengeData == nullptr) return kInvalidParameter;
  if (!supportsGetChallenge()) return kUnsupported;
  SmartcardInterface* card = nullptr;
  if (DWORD failed = call.enterContextAndCard(card)) return failed;
  return handOutChallenge(call.cardData(), *card, ppbChallengeData, pcbChallengeData);
}

// Adds the PIN id to the checks of getChallenge. The id serves only to find a credential of the
// challenge-response type; it is not passed on, so the challenge itself is the same as without it.
DWORD getChallengeEx(EntryFrame& call, PIN_ID PinId, PBYTE* ppbChallengeData, PDWORD pcbChallengeData,
                     DWORD dwFlags) {
  if (ppbChallengeData == nullptr || pcbChallengeData == nullptr || dwFlags != 0) return kInvalidParameter;
  if (!supportsGetChallenge()) return kUnsupported;
  if (PinId >= 8) return kInvalidParameter;
  SmartcardInterface* card = nullptr;
  if (DWORD failed = call.enterContextAndCard(card)) return failed;
  const PinIdMap credentials = card->getCredentials(card->isBiometricEnabled());
  const Credential* credential = credentialOfPinId(credentials, PinId);
  if (credential == nullptr || credential->getSecretType() != scframework::datamodel::kSecretChallengeResponse)
    return kInvalidParameter;
  return handOutChallenge(call.cardData(), *card, ppbChallengeData, pcbChallengeData);
}

// Presents the host's response for the administrator credential; there is no PIN id to choose
// another. The checks run from arguments to capability, context, challenge state and card object,
// so a call without an outstanding challenge fails before any credential is read.
DWORD authenticateChallenge(EntryFrame& call, PBYTE pbResponseData, DWORD cbResponseData,
                            PDWORD pcAttemptsRemaining) {
  PCARD_DATA pCardData = call.cardData();
  if (pbResponseData == nullptr || cbResponseData == 0) return kInvalidParameter;
  if (!supportsChallengeAuthentication()) return kUnsupported;
  if (!call.enterContext()) return kInvalidParameter;
  // The response is not presented in this case, so no try is used up, and the caller's attempts
  // keep the kNoAttempts that the entry point stored.
  if (getContextState(pCardData) == 0) return kWrongChv;
  SmartcardInterface* card = call.smartcard();
  if (card == nullptr) return kUnexpected;
  const PinIdMap credentials = card->getCredentials(card->isBiometricEnabled());
  Credential* admin = credentialOfPinId(credentials, ROLE_ADMIN);
  if (admin == nullptr) return kUnexpected;

  // Holds its own buffer object for the response until the function returns, which covers the
  // whole authenticate call.
  const auto response = std::make_unique<ProtectedBuffer>(pbResponseData, cbResponseData);
  int attempts = 0;
  const DWORD result = card->authenticate(admin, response.get(), &attempts, false, nullptr, nullptr);
  // Done for failure as well, so a rejected response also removes an earlier administrator mark.
  // Setting the card identifier depends on this mark.
  setPinAuthenticated(pCardData, ROLE_ADMIN, result == 0 ? 1 : 0);
  // Only these two results say something about the tries: blocked reports 0, a wrong response
  // reports the card's count. For any other result the attempts stay at kNoAttempts.
  if (result == kChvBlocked) {
    reportPinWarning(u"The %ls PIN is blocked.", u"admin");
    clearOutput(pcAttemptsRemaining, 0);
  } else if (result == kWrongChv) {
    reportPinWarning(u"Authentication failed. A incorrect %ls PIN was entered", u"admin");
    clearOutput(pcAttemptsRemaining, attempts);
  }
  return result;
}

}  // namespace

DWORD CardGetChallenge(PCARD_DATA pCardData, PBYTE* ppbChallengeData, PDWORD pcbChallengeData) {
  EntryFrame frame(kCardGetChallenge, pCardData);
  frame.entryLine(u"===> CardGetChallenge (0x%p, 0x%p, 0x%p)", pCardData, ppbChallengeData, pcbChallengeData);
  // Both outputs are reset before the checks run, so a refused call does not leave an old pointer
  // that the host might free or read.
  clearOutput(ppbChallengeData);
  clearOutput(pcbChallengeData);
  return frame.run([&](EntryFrame& call) {
    spendChallenge(call);
    return getChallenge(call, ppbChallengeData, pcbChallengeData);
  });
}

DWORD CardGetChallengeEx(PCARD_DATA pCardData, PIN_ID PinId, PBYTE* ppbChallengeData, PDWORD pcbChallengeData,
                         DWORD dwFlags) {
  EntryFrame frame(kCardGetChallengeEx, pCardData);
  frame.entryLine(u"===> CardGetChallengeEx (0x%p, 0x%.8X, 0x%p, 0x%p, 0x%.8X)", pCardData, PinId, ppbChallengeData,
                  pcbChallengeData, dwFlags);
  clearOutput(ppbChallengeData);
  clearOutput(pcbChallengeData);
  return frame.run([&](EntryFrame& call) {
    // Runs ahead of the argument checks, so even a call refused for its dwFlags or PIN id gives up
    // the earlier challenge.
    spendChallenge(call);
    return getChallengeEx(call, PinId, ppbChallengeData, pcbChallengeData, dwFlags);
  });
}

DWORD CardAuthenticateChallenge(PCARD_DATA pCardData, PBYTE pbResponseData, DWORD cbResponseData,
                                PDWORD pcAttemptsRemaining) {
  EntryFrame frame(kCardAuthenticateChallenge, pCardData);
  frame.entryLine(u"===> CardAuthenticateChallenge (0x%p)", pCardData);
  clearOutput(pcAttemptsRemaining, kNoAttempts);
  return frame.run([&](EntryFrame& call) -> DWORD {
    const DWORD result = authenticateChallenge(call, pbResponseData, cbResponseData, pcAttemptsRemaining);
    // The long exit line whenever the caller asked for the attempts, whatever the result.
    if (pcAttemptsRemaining != nullptr) call.showAttemptsRemaining(*pcAttemptsRemaining);
    return result;
  });
}
