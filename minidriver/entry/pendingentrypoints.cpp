// The entry points whose work is not in yet: each runs the whole frame (checks, trace, context
// lock and card object as its spec says, exit steps) and answers SCARD_E_UNSUPPORTED_FEATURE.
#include "minidriver/entry/entrypoints.h"

using namespace kelvane::minidriver;

namespace {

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
