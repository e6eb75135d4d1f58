/*
 * Builds the CARD_DATA a test passes to the minidriver, out of process-wide ATR and name buffers,
 * the HostAllocator's static callbacks and stubs that fail the test. The structure points at those
 * buffers and does not copy them, so every CARD_DATA made here shares them.
 */
#include "tests/host/hostcarddata.h"

#include <gtest/gtest.h>

#include "tests/host/hostallocator.h"

namespace kelvane::testing {

BYTE g_testAtr[5] = {0x3B, 0x80, 0x80, 0x01, 0x01};
WCHAR g_testCardName[] = u"Corvath PIV/Tavrin Device";

namespace {

// The host's callbacks that the minidriver must leave alone, with the shapes the host gives them.
DWORD failingCacheAddFile(PVOID, LPWSTR, DWORD, PBYTE, SIZE_T) {
  // ADD_FAILURE does not stop the test, so the stub still has to return an error to its caller.
  ADD_FAILURE() << "pfnCspCacheAddFile called";
  return static_cast<DWORD>(SCARD_E_UNEXPECTED);
}

DWORD failingCacheLookupFile(PVOID, LPWSTR, DWORD, PBYTE*, SIZE_T*) {
  ADD_FAILURE() << "pfnCspCacheLookupFile called";
  return static_cast<DWORD>(SCARD_E_UNEXPECTED);
}

DWORD failingCacheDeleteFile(PVOID, LPWSTR, DWORD) {
  ADD_FAILURE() << "pfnCspCacheDeleteFile called";
  return static_cast<DWORD>(SCARD_E_UNEXPECTED);
}

DWORD failingGetDHAgreement(PCARD_DATA, PVOID, BYTE*, DWORD*) {
  ADD_FAILURE() << "pfnCspGetDHAgreement called";
  return static_cast<DWORD>(SCARD_E_UNEXPECTED);
}

template <typename F>
LPVOID opaque(F* function) {
  return reinterpret_cast<LPVOID>(function);
}

}  // namespace

CARD_DATA makeCardData(SCARDCONTEXT hSCardCtx, SCARDHANDLE hScard) {
  // Value-initialised so that whatever is not set below, such as the pad callbacks and the Card*
  // entries, starts null.
  CARD_DATA cardData{};
  cardData.dwVersion = CARD_DATA_CURRENT_VERSION;
  cardData.pbAtr = g_testAtr;
  cardData.cbAtr = sizeof(g_testAtr);
  cardData.pwszCardName = g_testCardName;
  cardData.pfnCspAlloc = &HostAllocator::cspAlloc;
  cardData.pfnCspReAlloc = &HostAllocator::cspReAlloc;
  cardData.pfnCspFree = &HostAllocator::cspFree;
  cardData.pfnCspCacheAddFile = opaque(&failingCacheAddFile);
  cardData.pfnCspCacheLookupFile = opaque(&failingCacheLookupFile);
  cardData.pfnCspCacheDeleteFile = opaque(&failingCacheDeleteFile);
  cardData.pfnCspGetDHAgreement = opaque(&failingGetDHAgreement);
  cardData.hSCardCtx = hSCardCtx;
  cardData.hScard = hScard;
  return cardData;
}

std::vector<BYTE> wideBytes(const std::u16string& text) {
  std::vector<BYTE> bytes;
  for (char16_t c : text) {
    // Shifting puts the low byte first whatever the machine's byte order: "A" (0x0041) becomes 41
    // 00, followed by 00 00 as the terminator. Empty text gives just the two zero bytes.
    bytes.push_back(static_cast<BYTE>(c));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

}  // namespace kelvane::testing
