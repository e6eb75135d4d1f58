// CardQueryFreeSpace and CardQueryKeySizes: the card object's answers in the host's records.
#include "minidriver/card/smartcardinterface.h"
#include "minidriver/entry/capabilityqueries.h"
#include "minidriver/entry/entrypoints.h"

using namespace kelvane::minidriver;

namespace {

// Written to all three counts before the card is asked, so a query that fails part way leaves this
// value in the counts it did not reach.
constexpr DWORD kUnknown = 0xFFFFFFFFu;

}  // namespace

namespace kelvane::minidriver {

// Fills the record in two steps: the free bytes as soon as the card reports them, the two
// container counts together at the end. The first failing card call ends the query with its code,
// so after a container call fails dwBytesAvailable can already hold a real figure.
DWORD queryFreeSpace(SmartcardInterface& card, CARD_FREE_SPACE_INFO& info) {
  info.dwBytesAvailable = kUnknown;
  info.dwKeyContainersAvailable = kUnknown;
  info.dwMaxKeyContainers = kUnknown;

  DWORD freeSpace = kUnknown;
  if (DWORD result = card.getFreeSpace(freeSpace)) return result;
  info.dwBytesAvailable = freeSpace;
  DWORD count = 0;
  if (DWORD result = card.getContainerCount(count)) return result;
  DWORD maximum = count;
  DWORD available = 0;
  // A read-only card takes no new containers, so its maximum is simply what it holds: with 3
  // containers it reports 0 available and 3 maximum. A writable card with room for 15 reports 12
  // and 15.
  if (!isCardReadOnly()) {
    if (DWORD result = card.getMaxContainerCount(maximum)) return result;
    // The values are unsigned; without the comparison a count above the maximum would wrap to a
    // huge number.
    available = maximum > count ? maximum - count : 0;
  }
  info.dwKeyContainersAvailable = available;
  info.dwMaxKeyContainers = maximum;
  logInfoRaw(g_logger, u"\tFree space (in byte): 0x%.8X", freeSpace);
  logInfoRaw(g_logger, u"\tNumber of key containers available: 0x%.2X", available);
  logInfoRaw(g_logger, u"\tNumber max of key containers: 0x%.2X", maximum);
  return 0;
}

void logKeySizes(DWORD keySpec, const CARD_KEY_SIZES& keySizes) {
  logInfoRaw(g_logger, u"\tkeySpec :  0x%.2X", keySpec);
  logInfoRaw(g_logger, u"\tDefaultBitlen : 0x%.2X", keySizes.dwDefaultBitlen);
  logInfoRaw(g_logger, u"\tIncrementalBitlen : 0x%.2X", keySizes.dwIncrementalBitlen);
  logInfoRaw(g_logger, u"\tMaximumBitlen : 0x%.2X", keySizes.dwMaximumBitlen);
  logInfoRaw(g_logger, u"\tMinimumBitlen : 0x%.2X", keySizes.dwMinimumBitlen);
  logInfoRaw(g_logger, u"\tVersion : 0x%.2X", keySizes.dwVersion);
}

}  // namespace kelvane::minidriver

DWORD CardQueryFreeSpace(PCARD_DATA pCardData, DWORD dwFlags, PCARD_FREE_SPACE_INFO pCardFreeSpaceInfo) {
  EntryFrame frame(kCardQueryFreeSpace, pCardData);
  frame.entryLine(u"===> CardQueryFreeSpace(pCardData = 0x%p, dwFlags = 0x%08X)", pCardData, dwFlags);
  return frame.run([&](EntryFrame& call) -> DWORD {
    if (pCardFreeSpaceInfo == nullptr || dwFlags != 0) return code(SCARD_E_INVALID_PARAMETER);
    if (pCardFreeSpaceInfo->dwVersion > CARD_FREE_SPACE_INFO_CURRENT_VERSION) {
      // Tells the host which record version is supported, so that it can see why the call was
      // refused.
      pCardFreeSpaceInfo->dwVersion = CARD_FREE_SPACE_INFO_CURRENT_VERSION;
      return ERROR_REVISION_MISMATCH;
    }
    SmartcardInterface* card = nullptr;
    if (DWORD result = call.enterContextAndCard(card)) return result;
    return queryFreeSpace(*card, *pCardFreeSpaceInfo);
  });
}

DWORD CardQueryKeySizes(PCARD_DATA pCardData, DWORD dwKeySpec, DWORD dwFlags, PCARD_KEY_SIZES pKeySizes) {
  EntryFrame frame(kCardQueryKeySizes, pCardData);
  frame.entryLine(u"===> CardQueryKeySizes (pCardData = 0x%p, dwKeySpec = %d, dwFlags = 0x%08X)", pCardData,
                  static_cast<int>(dwKeySpec), dwFlags);
  return frame.run([&](EntryFrame& call) -> DWORD {
    // One range test is enough because the key specs are consecutive, from AT_KEYEXCHANGE (1) to
    // AT_ECDHE_P521 (8); 0 and 9 are refused before the card is entered.
    if (dwFlags != 0 || dwKeySpec < AT_KEYEXCHANGE || dwKeySpec > AT_ECDHE_P521 || pKeySizes == nullptr) {
      return code(SCARD_E_INVALID_PARAMETER);
    }
    if (pKeySizes->dwVersion > CARD_KEY_SIZES_CURRENT_VERSION) return ERROR_REVISION_MISMATCH;
    SmartcardInterface* card = nullptr;
    if (DWORD result = call.enterContextAndCard(card)) return result;
    if (DWORD result = card->getKeySizes(dwKeySpec, *pKeySizes)) return result;
    logKeySizes(dwKeySpec, *pKeySizes);
    return 0;
  });
}
