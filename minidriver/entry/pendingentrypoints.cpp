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
