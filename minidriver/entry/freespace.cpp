// CardQueryFreeSpace and CardQueryKeySizes: the card object's answers in the host's records.
#include "minidriver/card/capabilities.h"
#include "minidriver/card/smartcardinterface.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/settings/globals.h"

using namespace kelvane::minidriver;

namespace {

DWORD code(HRESULT value) { return static_cast<DWORD>(value); }

constexpr DWORD kUnknown = 0xFFFFFFFFu;

bool isReadOnly() { return g_capabilities == nullptr || g_capabilities->isReadOnly(); }

}  // namespace

DWORD CardQueryFreeSpace(PCARD_DATA pCardData, DWORD dwFlags, PCARD_FREE_SPACE_INFO pCardFreeSpaceInfo) {
  EntryFrame frame(kCardQueryFreeSpace, pCardData);
  frame.entryLine(u"===> CardQueryFreeSpace(pCardData = 0x%p, dwFlags = 0x%08X)", pCardData, dwFlags);
  return frame.run([&](EntryFrame& call) -> DWORD {
    if (pCardFreeSpaceInfo == nullptr || dwFlags != 0) return code(SCARD_E_INVALID_PARAMETER);
    if (pCardFreeSpaceInfo->dwVersion > CARD_FREE_SPACE_INFO_CURRENT_VERSION) {
      pCardFreeSpaceInfo->dwVersion = CARD_FREE_SPACE_INFO_CURRENT_VERSION;
      return ERROR_REVISION_MISMATCH;
    }
    SmartcardInterface* card = nullptr;
    if (DWORD result = call.enterContextAndCard(card)) return result;
    pCardFreeSpaceInfo->dwBytesAvailable = kUnknown;
    pCardFreeSpaceInfo->dwKeyContainersAvailable = kUnknown;
    pCardFreeSpaceInfo->dwMaxKeyContainers = kUnknown;

    DWORD freeSpace = kUnknown;
    if (DWORD result = card->getFreeSpace(freeSpace)) return result;
    pCardFreeSpaceInfo->dwBytesAvailable = freeSpace;
    DWORD count = 0;
    if (DWORD result = card->getContainerCount(count)) return result;
    DWORD maximum = count;
    DWORD available = 0;
    if (!isReadOnly()) {
      if (DWORD result = card->getMaxContainerCount(maximum)) return result;
      available = maximum > count ? maximum - count : 0;
    }
    pCardFreeSpaceInfo->dwKeyContainersAvailable = available;
    pCardFreeSpaceInfo->dwMaxKeyContainers = maximum;
    logInfoRaw(g_logger, u"\tFree space (in byte): 0x%.8X", freeSpace);
    logInfoRaw(g_logger, u"\tNumber of key containers available: 0x%.2X", available);
    logInfoRaw(g_logger, u"\tNumber max of key containers: 0x%.2X", maximum);
    return 0;
  });
}

DWORD CardQueryKeySizes(PCARD_DATA pCardData, DWORD dwKeySpec, DWORD dwFlags, PCARD_KEY_SIZES pKeySizes) {
  EntryFrame frame(kCardQueryKeySizes, pCardData);
  frame.entryLine(u"===> CardQueryKeySizes (pCardData = 0x%p, dwKeySpec = %d, dwFlags = 0x%08X)", pCardData,
                  static_cast<int>(dwKeySpec), dwFlags);
  return frame.run([&](EntryFrame& call) -> DWORD {
    if (dwFlags != 0 || dwKeySpec < AT_KEYEXCHANGE || dwKeySpec > AT_ECDHE_P521 || pKeySizes == nullptr) {
      return code(SCARD_E_INVALID_PARAMETER);
    }
    if (pKeySizes->dwVersion > CARD_KEY_SIZES_CURRENT_VERSION) return ERROR_REVISION_MISMATCH;
    SmartcardInterface* card = nullptr;
    if (DWORD result = call.enterContextAndCard(card)) return result;
    if (DWORD result = card->getKeySizes(dwKeySpec, *pKeySizes)) return result;
    logInfoRaw(g_logger, u"\tkeySpec :  0x%.2X", dwKeySpec);
    logInfoRaw(g_logger, u"\tDefaultBitlen : 0x%.2X", pKeySizes->dwDefaultBitlen);
    logInfoRaw(g_logger, u"\tIncrementalBitlen : 0x%.2X", pKeySizes->dwIncrementalBitlen);
    logInfoRaw(g_logger, u"\tMaximumBitlen : 0x%.2X", pKeySizes->dwMaximumBitlen);
    logInfoRaw(g_logger, u"\tMinimumBitlen : 0x%.2X", pKeySizes->dwMinimumBitlen);
    logInfoRaw(g_logger, u"\tVersion : 0x%.2X", pKeySizes->dwVersion);
    return 0;
  });
}
