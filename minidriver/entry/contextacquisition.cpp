// CardAcquireContext, CardDeleteContext and CardQueryCapabilities.
#include "minidriver/entry/contextacquisition.h"

#include <string>

#include "minidriver/card/capabilities.h"
#include "minidriver/card/smartcardinterface.h"
#include "minidriver/entry/capabilityqueries.h"
#include "minidriver/entry/contextbinding.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/pcsc/winscard.h"

using namespace kelvane::minidriver;

namespace kelvane::minidriver {

namespace {

constexpr DWORD kOwnVersion = CARD_DATA_CURRENT_VERSION;
constexpr DWORD kMinAtr = 2;
constexpr DWORD kMaxAtr = 32;
constexpr DWORD kStatusReaderChars = 256;
constexpr DWORD kListCardsChars = 255;

DWORD asCode(LONG code) { return static_cast<DWORD>(code); }

}  // namespace

DWORD checkAtr(std::span<const BYTE> atr) {
  const std::size_t length = atr.size();
  if (length < kMinAtr || length > kMaxAtr) return asCode(SCARD_E_INVALID_PARAMETER);
  if (atr[0] != 0x3B && atr[0] != 0x3F) return asCode(SCARD_E_UNKNOWN_CARD);
  const std::size_t historical = atr[1] & 0x0F;
  BYTE announced = atr[1] >> 4;  // TAi, TBi, TCi, TDi present: bits 0 to 3
  std::size_t position = 2;
  bool checkByte = false;
  for (;;) {
    for (BYTE bit = 1; bit <= 4; bit <<= 1)
      if (announced & bit) ++position;
    if ((announced & 8) == 0) break;
    // A TDi that the ATR does not hold makes it invalid; it is never read.
    if (position >= length) return asCode(SCARD_E_INVALID_PARAMETER);
    const BYTE td = atr[position++];
    if ((td & 0x0F) != 0) checkByte = true;
    announced = td >> 4;
  }
  return position + historical + (checkByte ? 1 : 0) == length ? 0 : asCode(SCARD_E_INVALID_PARAMETER);
}

namespace {


std::vector<BYTE> atrOf(PCARD_DATA pCardData) {
  if (pCardData->pbAtr == nullptr || pCardData->cbAtr < kMinAtr || pCardData->cbAtr > kMaxAtr) return {};
  return std::vector<BYTE>(pCardData->pbAtr, pCardData->pbAtr + pCardData->cbAtr);
}

// A reset card is reconnected once; neither result changes the course of the call.
void refreshCardStatus(SCARDHANDLE hScard) {
  WCHAR readerName[kStatusReaderChars] = {};
  DWORD readerChars = kStatusReaderChars;
  BYTE atr[kMaxAtr] = {};
  DWORD atrLength = kMaxAtr;
  DWORD state = 0;
  DWORD protocol = 0;
  const LONG status = SCardStatusW(hScard, readerName, &readerChars, &state, &protocol, atr, &atrLength);
  logInfo(g_logger, u"CardAcquireContext::SCardStatus (Return = 0x%08X)", static_cast<DWORD>(status));
  if (status != SCARD_W_RESET_CARD) return;
  DWORD activeProtocol = 0;
  const LONG reconnect =
      SCardReconnect(hScard, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &activeProtocol);
  logInfo(g_logger, u"CardAcquireContext::SCardReconnect (ActiveProtocol = %d / Return = 0x%08X)",
          static_cast<int>(activeProtocol), static_cast<DWORD>(reconnect));
}

// The card database's name for the ATR re-keys the process-wide settings: two card types in one
// process share the name found last.
void bindCardName(const std::vector<BYTE>& atr) {
  // Only an ATR that passed the check is looked up: the database reads it by its own structure,
  // and without one it would list every card.
  if (atr.empty() || checkAtr(atr) != 0) return;
  WCHAR cards[kListCardsChars] = {};
  DWORD cardsChars = kListCardsChars;
  const LONG listed = SCardListCardsW(0, atr.data(), nullptr, 0, cards, &cardsChars);
  logInfo(g_logger, u"CardAcquireContext::SCardListCards (Return = 0x%08X)", static_cast<DWORD>(listed));
  cards[kListCardsChars - 1] = 0;
  if (listed == SCARD_S_SUCCESS && cards[0] != 0 && g_settings != nullptr) g_settings->setCardName(cards);
}

void fillFunctionTable(PCARD_DATA p) {
  p->pfnCardDeleteContext = CardDeleteContext;
  p->pfnCardQueryCapabilities = CardQueryCapabilities;
  p->pfnCardDeleteContainer = CardDeleteContainer;
  p->pfnCardCreateContainer = CardCreateContainer;
  p->pfnCardGetContainerInfo = CardGetContainerInfo;
  p->pfnCardAuthenticatePin = CardAuthenticatePin;
  p->pfnCardGetChallenge = CardGetChallenge;
  p->pfnCardAuthenticateChallenge = CardAuthenticateChallenge;
  p->pfnCardUnblockPin = CardUnblockPin;
  p->pfnCardChangeAuthenticator = CardChangeAuthenticator;
  p->pfnCardDeauthenticate = CardDeauthenticate;
  p->pfnCardCreateDirectory = CardCreateDirectory;
  p->pfnCardDeleteDirectory = CardDeleteDirectory;
  p->pvUnused3 = nullptr;
  p->pvUnused4 = nullptr;
  p->pfnCardCreateFile = CardCreateFile;
  p->pfnCardReadFile = CardReadFile;
  p->pfnCardWriteFile = CardWriteFile;
  p->pfnCardDeleteFile = CardDeleteFile;
  p->pfnCardEnumFiles = CardEnumFiles;
  p->pfnCardGetFileInfo = CardGetFileInfo;
  p->pfnCardQueryFreeSpace = CardQueryFreeSpace;
  p->pfnCardQueryKeySizes = CardQueryKeySizes;
  p->pfnCardSignData = CardSignData;
  p->pfnCardRSADecrypt = supports<&Capabilities::supportsRsaDecrypt>() ? CardRSADecrypt : nullptr;
  p->pfnCardConstructDHAgreement = supports<&Capabilities::supportsDhAgreement>() ? CardConstructDHAgreement : nullptr;
  // Version 5 members: the own version is above it.
  p->pfnCardDeriveKey = CardDeriveKey;
  p->pfnCardDestroyDHAgreement = CardDestroyDHAgreement;
  if (p->dwVersion >= CARD_DATA_VERSION_SIX) {
    p->pfnCardGetChallengeEx = CardGetChallengeEx;
    p->pfnCardAuthenticateEx = CardAuthenticateEx;
    p->pfnCardChangeAuthenticatorEx = CardChangeAuthenticatorEx;
    p->pfnCardDeauthenticateEx = CardDeauthenticateEx;
    p->pfnCardGetContainerProperty = CardGetContainerProperty;
    p->pfnCardSetContainerProperty = CardSetContainerProperty;
    p->pfnCardGetProperty = CardGetProperty;
    p->pfnCardSetProperty = CardSetProperty;
  }
  if (p->dwVersion >= CARD_DATA_VERSION_SEVEN) {
    p->pfnMDImportSessionKey = MDImportSessionKey;
    p->pfnMDEncryptData = MDEncryptData;
    p->pfnCardImportSessionKey = CardImportSessionKey;
    p->pfnCardGetSharedKeyHandle = CardGetSharedKeyHandle;
    p->pfnCardGetAlgorithmProperty = CardGetAlgorithmProperty;
    p->pfnCardGetKeyProperty = CardGetKeyProperty;
    p->pfnCardSetKeyProperty = CardSetKeyProperty;
    p->pfnCardDestroyKey = CardDestroyKey;
    p->pfnCardProcessEncryptedData = CardProcessEncryptedData;
    p->pfnCardCreateContainerEx = CardCreateContainerEx;
  }
}

// The card object and the file system; fromCache tells whether a failure may come from entries
// of the reader's cache (which the failure then dropped).
DWORD bindCard(PCARD_DATA pCardData, bool noCardMode, bool& fromCache) {
  fromCache = false;
  if (DWORD result = buildContextSmartcard(pCardData, &fromCache)) return result;
  SmartcardInterface* card = getContextSmartcard(pCardData);
  if (card == nullptr) return asCode(SCARD_E_UNEXPECTED);
  if (!noCardMode) {
    // A transport failure anywhere in the construction or the file system fails the acquisition
    // with the transport's code, also where the work itself went on without the card.
    if (DWORD result = card->endCall(card->initializeFileSystem(pCardData))) {
      fromCache = card->workedFromCache();
      card->forgetCachedCard();
      return result;
    }
  }
  return 0;
}

// Steps after the context exists, with its lock held: the card object, the file system, the table.
DWORD bindContext(PCARD_DATA pCardData, bool noCardMode) {
  bool fromCache = false;
  DWORD result = bindCard(pCardData, noCardMode, fromCache);
  if (result != 0 && fromCache) {
    // The reader's cache is shared with other processes: what it held may be what failed. It is
    // gone now; the card is read once more, and that answer stands.
    logInfoRaw(g_logger, u"\tCached card data dropped (0x%.8X): the card is read again", result);
    unbindContext(pCardData);
    result = bindCard(pCardData, noCardMode, fromCache);
  }
  if (result != 0) return result;
  fillFunctionTable(pCardData);
  return 0;
}

DWORD acquireContextWork(EntryFrame& call, DWORD dwFlags) {
  PCARD_DATA p = call.cardData();
  if (p->pfnCspAlloc == nullptr || p->pfnCspFree == nullptr || p->pfnCspReAlloc == nullptr)
    return asCode(SCARD_E_INVALID_PARAMETER);
  if (dwFlags != 0 && dwFlags != CARD_SECURE_KEY_INJECTION_NO_CARD_MODE) return asCode(SCARD_E_INVALID_PARAMETER);
  // A record that holds a context already: a second one would orphan the first (its host blocks
  // and card object), and deleting it here would pull it from under a copy of the record.
  if (holdsLiveContext(p)) return asCode(SCARD_E_INVALID_PARAMETER);
  const bool noCardMode = dwFlags == CARD_SECURE_KEY_INJECTION_NO_CARD_MODE;
  if (noCardMode && isCardReadOnly()) return asCode(SCARD_E_UNSUPPORTED_FEATURE);
  const std::vector<BYTE> atr = atrOf(p);
  if (!noCardMode) {
    if (p->hSCardCtx == 0 || p->hScard == 0) return asCode(SCARD_E_INVALID_HANDLE);
    if (atr.empty()) return asCode(SCARD_E_INVALID_PARAMETER);
    if (DWORD result = checkAtr(atr)) return result;
  }
  if (p->pwszCardName == nullptr) return asCode(SCARD_E_INVALID_PARAMETER);
  if (p->dwVersion < kOwnVersion) return asCode(ERROR_REVISION_MISMATCH);
  logInfoRaw(g_logger, u"\tRequest version = %lu", p->dwVersion);
  if (p->dwVersion > kOwnVersion) p->dwVersion = kOwnVersion;
  logInfoRaw(g_logger, u"\tCurrent version = %lu", p->dwVersion);

  if (p->hScard != 0) refreshCardStatus(p->hScard);
  bindCardName(atr);
  if (g_settings != nullptr)
    logInfo(g_logger, u"\t=> CertificationMode : %d", g_settings->getCertificationMode() ? 1 : 0);

  p->pvVendorSpecific = nullptr;
  if (DWORD result = acquireContext(p)) return result;
  call.adoptContextLock();
  // A failure from here on, also by exception, leaves the lock and deletes the context.
  DWORD result = asCode(SCARD_E_UNEXPECTED);
  try {
    result = bindContext(p, noCardMode);
  } catch (...) {
    call.leaveContextNow();
    deleteContext(p);
    throw;
  }
  if (result != 0) {
    call.leaveContextNow();
    deleteContext(p);
  }
  return result;
}

}  // namespace

CARD_CAPABILITIES cardCapabilities() {
  const bool compression = supports<&Capabilities::supportsCertificateCompression>();
  const bool keyGeneration = supports<&Capabilities::supportsKeyGeneration>();
  const CARD_CAPABILITIES capabilities{CARD_CAPABILITIES_CURRENT_VERSION, compression ? TRUE : FALSE,
                                       keyGeneration ? TRUE : FALSE};
  logInfoRaw(g_logger, u"\tCard Capabilities Version: %d", static_cast<int>(capabilities.dwVersion));
  logInfoRaw(g_logger, u"\tCertificate Compression: %hs", compression ? "true" : "false");
  logInfoRaw(g_logger, u"\tKey Generation: %hs", keyGeneration ? "true" : "false");
  return capabilities;
}

}  // namespace kelvane::minidriver

MD_EXPORT DWORD WINAPI CardAcquireContext(PCARD_DATA pCardData, DWORD dwFlags) {
  EntryFrame frame(kCardAcquireContext, pCardData);
  frame.entryLine(u"===> CardAcquireContext(pCardData = 0x%p, dwFlags = 0x%.8X, hSCard = 0x%p, hSCardCtx = 0x%p)",
                  pCardData, dwFlags, cardHandle(pCardData), contextHandle(pCardData));
  return frame.run([dwFlags](EntryFrame& call) { return acquireContextWork(call, dwFlags); });
}

DWORD CardDeleteContext(PCARD_DATA pCardData) {
  EntryFrame frame(kCardDeleteContext, pCardData);
  frame.entryLine(u"===> CardDeleteContext(pCardData = 0x%p pCardData->hScard = 0x%p pCardData->hSCardCtx = 0x%p)",
                  pCardData, cardHandle(pCardData), contextHandle(pCardData));
  return frame.run([](EntryFrame& call) -> DWORD {
    // A record without a context is no error here.
    deleteContext(call.cardData());
    return 0;
  });
}

DWORD CardQueryCapabilities(PCARD_DATA pCardData, PCARD_CAPABILITIES pCardCapabilities) {
  EntryFrame frame(kCardQueryCapabilities, pCardData);
  frame.entryLine(u"===> CardQueryCapabilities(pCardData = 0x%p)", pCardData);
  return frame.run([pCardCapabilities](EntryFrame&) -> DWORD {
    if (pCardCapabilities == nullptr) return asCode(SCARD_E_INVALID_PARAMETER);
    if (pCardCapabilities->dwVersion >= 2) return asCode(ERROR_REVISION_MISMATCH);
    *pCardCapabilities = cardCapabilities();
    return 0;
  });
}
