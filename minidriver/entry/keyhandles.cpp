// The key-handle functions of interface version 7: this card family has no session keys, so each
// is the frame alone and answers SCARD_E_UNSUPPORTED_FEATURE.
#include "minidriver/entry/entrypoints.h"

using namespace kelvane::minidriver;

namespace {

// Common body of the functions below. It ignores the frame and never enters the context or asks
// for a card object, so the answer is the same whatever the arguments are. A function that gains
// real work needs a body of its own here, because this one cannot see the caller's parameters.
DWORD unsupported(EntryFrame&) { return static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE); }

}  // namespace

DWORD MDImportSessionKey(PCARD_DATA pCardData, LPCWSTR, LPCWSTR, PCARD_KEY_HANDLE phKey, PBYTE, DWORD) {
  EntryFrame frame(kMDImportSessionKey, pCardData);
  frame.entryLine(u"===> MDImportSessionKey (0x%p)", pCardData);
  // The output is cleared before run because the shared body receives only the frame and has no
  // way to reach phKey.
  clearOutput(phKey);
  return frame.run(unsupported);
}

DWORD MDEncryptData(PCARD_DATA pCardData, CARD_KEY_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD,
                    PCARD_ENCRYPTED_DATA* ppEncryptedData, PDWORD pcEncryptedData) {
  EntryFrame frame(kMDEncryptData, pCardData);
  frame.entryLine(u"===> MDEncryptData (0x%p)", pCardData);
  // Both halves of the result are cleared, so a host that ignores the return code does not pair a
  // stale pointer with a stale count.
  clearOutput(ppEncryptedData);
  clearOutput(pcEncryptedData);
  return frame.run(unsupported);
}

DWORD CardImportSessionKey(PCARD_DATA pCardData, BYTE, LPVOID, LPCWSTR, LPCWSTR, PCARD_KEY_HANDLE phKey, PBYTE, DWORD,
                           DWORD) {
  EntryFrame frame(kCardImportSessionKey, pCardData);
  frame.entryLine(u"===> CardImportSessionKey (0x%p)", pCardData);
  clearOutput(phKey);
  return frame.run(unsupported);
}

DWORD CardGetSharedKeyHandle(PCARD_DATA pCardData, PBYTE, DWORD, PBYTE* ppbOutput, PDWORD pcbOutput,
                             PCARD_KEY_HANDLE phKey) {
  EntryFrame frame(kCardGetSharedKeyHandle, pCardData);
  frame.entryLine(u"===> CardGetSharedKeyHandle (0x%p)", pCardData);
  // All three outputs are reset together: buffer pointer, length and key handle.
  clearOutput(ppbOutput);
  clearOutput(pcbOutput);
  clearOutput(phKey);
  return frame.run(unsupported);
}

DWORD CardGetAlgorithmProperty(PCARD_DATA pCardData, LPCWSTR, LPCWSTR, PBYTE, DWORD, PDWORD pdwDataLen, DWORD) {
  EntryFrame frame(kCardGetAlgorithmProperty, pCardData);
  frame.entryLine(u"===> CardGetAlgorithmProperty (0x%p)", pCardData);
  // Only the length is reset; the data buffer belongs to the host and stays untouched.
  clearOutput(pdwDataLen);
  return frame.run(unsupported);
}

DWORD CardGetKeyProperty(PCARD_DATA pCardData, CARD_KEY_HANDLE, LPCWSTR, PBYTE, DWORD, PDWORD pdwDataLen, DWORD) {
  EntryFrame frame(kCardGetKeyProperty, pCardData);
  frame.entryLine(u"===> CardGetKeyProperty (0x%p)", pCardData);
  clearOutput(pdwDataLen);
  return frame.run(unsupported);
}

// There is no output parameter here, so nothing is cleared before the body runs.
DWORD CardSetKeyProperty(PCARD_DATA pCardData, CARD_KEY_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD) {
  EntryFrame frame(kCardSetKeyProperty, pCardData);
  frame.entryLine(u"===> CardSetKeyProperty (0x%p)", pCardData);
  return frame.run(unsupported);
}

DWORD CardDestroyKey(PCARD_DATA pCardData, CARD_KEY_HANDLE) {
  EntryFrame frame(kCardDestroyKey, pCardData);
  frame.entryLine(u"===> CardDestroyKey (0x%p)", pCardData);
  return frame.run(unsupported);
}

DWORD CardProcessEncryptedData(PCARD_DATA pCardData, CARD_KEY_HANDLE, LPCWSTR, PCARD_ENCRYPTED_DATA, DWORD, PBYTE,
                               DWORD, PDWORD pdwOutputLen, DWORD) {
  EntryFrame frame(kCardProcessEncryptedData, pCardData);
  frame.entryLine(u"===> CardProcessEncryptedData (0x%p)", pCardData);
  // The output bytes are left as the host passed them; only their length is reset.
  clearOutput(pdwOutputLen);
  return frame.run(unsupported);
}
