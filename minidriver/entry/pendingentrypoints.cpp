// The entry points whose work is not in yet: each runs the whole frame (checks, trace, context
// lock and card object as its spec says, exit steps) and answers SCARD_E_UNSUPPORTED_FEATURE.
#include "minidriver/entry/entrypoints.h"

using namespace kelvane::minidriver;

namespace {

constexpr DWORD kNoAttempts = 0xFFFFFFFFu;

DWORD pendingWork(EntryFrame& frame) {
  if (frame.spec().lock && !frame.enterContext()) return static_cast<DWORD>(SCARD_E_INVALID_PARAMETER);
  if (frame.spec().card && frame.smartcard() == nullptr) return static_cast<DWORD>(SCARD_E_UNEXPECTED);
  return static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE);
}

const char16_t* textOrNull(const char16_t* text) { return text != nullptr ? text : u"NULL"; }

}  // namespace

DWORD CardDeleteContainer(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD) {
  EntryFrame frame(kCardDeleteContainer, pCardData);
  frame.entryLine(u"===> CardDeleteContainer(pCardData = 0x%p, bContainerIndex = %d)", pCardData,
                  static_cast<int>(bContainerIndex));
  return frame.run(pendingWork);
}

DWORD CardCreateContainer(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags, DWORD dwKeySpec, DWORD dwKeySize,
                          PBYTE) {
  EntryFrame frame(kCardCreateContainer, pCardData);
  frame.entryLine(
      u"===> CardCreateContainer(pCardData = 0x%p, bContainerIndex = %d, dwFlags = 0x%.8X, dwKeySpec = %d, "
      u"dwKeySize = %d)",
      pCardData, static_cast<int>(bContainerIndex), dwFlags, static_cast<int>(dwKeySpec), static_cast<int>(dwKeySize));
  return frame.run(pendingWork);
}

DWORD CardCreateContainerEx(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD, DWORD dwKeySpec, DWORD dwKeySize,
                            PBYTE, PIN_ID PinId) {
  EntryFrame frame(kCardCreateContainerEx, pCardData);
  frame.entryLine(
      u"===> CardCreateContainerEx pCardData = 0x%p, bContainerIndex = %d, dwKeySpec = %d, dwKeySize = %d, "
      u"pinId = %d)",
      pCardData, static_cast<int>(bContainerIndex), static_cast<int>(dwKeySpec), static_cast<int>(dwKeySize),
      static_cast<int>(PinId));
  return frame.run(pendingWork);
}

DWORD CardGetContainerInfo(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags, PCONTAINER_INFO pContainerInfo) {
  EntryFrame frame(kCardGetContainerInfo, pCardData);
  frame.entryLine(
      u"===> CardGetContainerInfo(pCardData = 0x%p, bContainerIndex = %d, dwFlags = 0x%.8X, cbSigPublicKey=%lu, "
      u"cbKeyExPublicKey=%lu)",
      pCardData, static_cast<int>(bContainerIndex), dwFlags,
      pContainerInfo != nullptr ? pContainerInfo->cbSigPublicKey : 0u,
      pContainerInfo != nullptr ? pContainerInfo->cbKeyExPublicKey : 0u);
  return frame.run(pendingWork);
}

DWORD CardUnblockPin(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE, DWORD, PBYTE, DWORD, DWORD cRetryCount,
                     DWORD dwFlags) {
  EntryFrame frame(kCardUnblockPin, pCardData);
  frame.entryLine(u"===> CardUnblockPin(pCardData = 0x%p, pwszUserId = %s, cRetryCount = %d, dwFlags = 0x%.8X)",
                  pCardData, textOrNull(pwszUserId), static_cast<int>(cRetryCount), dwFlags);
  return frame.run(pendingWork);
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
  clearOutput(pcAttemptsRemaining, kNoAttempts);
  return frame.run(pendingWork);
}

DWORD CardChangeAuthenticatorEx(PCARD_DATA pCardData, DWORD dwFlags, PIN_ID dwAuthenticatingPinId, PBYTE,
                                DWORD cbAuthenticatingPinData, PIN_ID dwTargetPinId, PBYTE, DWORD cbTargetData,
                                DWORD cRetryCount, PDWORD pcAttemptsRemaining) {
  EntryFrame frame(kCardChangeAuthenticatorEx, pCardData);
  frame.entryLine(
      u"===> CardChangeAuthenticatorEx(pCardData = 0x%p, dwAuthenticatingPinId = %d, dwFlags = 0x%.8X, "
      u"dwTargetPinId = %d, cbAuthenticatingPinData = 0x%.8X, cbTargetData = 0x%.8X, cRetryCount = 0x%.8X)",
      pCardData, static_cast<int>(dwAuthenticatingPinId), dwFlags, static_cast<int>(dwTargetPinId),
      cbAuthenticatingPinData, cbTargetData, cRetryCount);
  clearOutput(pcAttemptsRemaining, kNoAttempts);
  return frame.run(pendingWork);
}

DWORD CardGetChallenge(PCARD_DATA pCardData, PBYTE* ppbChallengeData, PDWORD pcbChallengeData) {
  EntryFrame frame(kCardGetChallenge, pCardData);
  frame.entryLine(u"===> CardGetChallenge (0x%p, 0x%p, 0x%p)", pCardData, ppbChallengeData, pcbChallengeData);
  clearOutput(ppbChallengeData);
  clearOutput(pcbChallengeData);
  return frame.run(pendingWork);
}

DWORD CardGetChallengeEx(PCARD_DATA pCardData, PIN_ID PinId, PBYTE* ppbChallengeData, PDWORD pcbChallengeData,
                         DWORD dwFlags) {
  EntryFrame frame(kCardGetChallengeEx, pCardData);
  frame.entryLine(u"===> CardGetChallengeEx (0x%p, 0x%.8X, 0x%p, 0x%p, 0x%.8X)", pCardData, PinId, ppbChallengeData,
                  pcbChallengeData, dwFlags);
  clearOutput(ppbChallengeData);
  clearOutput(pcbChallengeData);
  return frame.run(pendingWork);
}

DWORD CardAuthenticateChallenge(PCARD_DATA pCardData, PBYTE, DWORD, PDWORD pcAttemptsRemaining) {
  EntryFrame frame(kCardAuthenticateChallenge, pCardData);
  frame.entryLine(u"===> CardAuthenticateChallenge (0x%p)", pCardData);
  clearOutput(pcAttemptsRemaining, kNoAttempts);
  return frame.run(pendingWork);
}

DWORD CardGetContainerProperty(PCARD_DATA pCardData, BYTE bContainerIndex, LPCWSTR wszProperty, PBYTE, DWORD,
                               PDWORD pdwDataLen, DWORD) {
  EntryFrame frame(kCardGetContainerProperty, pCardData);
  frame.entryLine(u"===> CardGetContainerProperty(pCardData = 0x%p, %s, bContainerIndex = %d )", pCardData,
                  textOrNull(wszProperty), static_cast<int>(bContainerIndex));
  clearOutput(pdwDataLen);
  return frame.run(pendingWork);
}

DWORD CardSetContainerProperty(PCARD_DATA pCardData, BYTE bContainerIndex, LPCWSTR wszProperty, PBYTE, DWORD, DWORD) {
  EntryFrame frame(kCardSetContainerProperty, pCardData);
  frame.entryLine(u"===> CardSetContainerProperty(pCardData = 0x%p, %s, bContainerIndex = %d)", pCardData,
                  textOrNull(wszProperty), static_cast<int>(bContainerIndex));
  return frame.run(pendingWork);
}

DWORD CardGetProperty(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbData, PDWORD pdwDataLen,
                      DWORD dwFlags) {
  EntryFrame frame(kCardGetProperty, pCardData);
  frame.entryLine(
      u"===> CardGetProperty(pCardData = 0x%p, %s, dwFlags = 0x%.8X, pbData = 0x%p, cbData = %d, pdwDataLen = "
      u"0x%p)",
      pCardData, textOrNull(wszProperty), dwFlags, pbData, static_cast<int>(cbData), pdwDataLen);
  clearOutput(pdwDataLen);
  return frame.run(pendingWork);
}

DWORD CardSetProperty(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE, DWORD cbDataLen, DWORD dwFlags) {
  EntryFrame frame(kCardSetProperty, pCardData);
  frame.entryLine(u"===> CardSetProperty(pCardData = 0x%p, %s, dwFlags = 0x%.8X, cbDataLen = %d)", pCardData,
                  textOrNull(wszProperty), dwFlags, static_cast<int>(cbDataLen));
  return frame.run(pendingWork);
}
