// CardGetContainerProperty ("Container Info", "PIN Identifier", "PIN Identifier Alt Kelvane",
// "Associated ECDH Key") and CardSetContainerProperty, which changes nothing.
#include <cstring>
#include <string_view>
#include <vector>

#include "minidriver/card/capabilities.h"
#include "minidriver/card/filesystem.h"
#include "minidriver/card/smartcardinterface.h"
#include "minidriver/entry/containerdetails.h"
#include "minidriver/entry/containers.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/settings/globals.h"

using namespace kelvane::minidriver;

namespace {

// Names are compared whole and case-sensitively.
bool isProperty(LPCWSTR name, const char16_t* expected) { return std::u16string_view(name) == expected; }

// Copied bytewise because pbData may sit at any address. A BYTE such as a PIN identifier is
// widened first, so 0x01 lands as 01 00 00 00.
void writeDword(PBYTE pbData, DWORD value) { std::memcpy(pbData, &value, sizeof(value)); }

// Uses pbData both ways: the host's dwVersion is read from it, then the filled record goes back.
// cbData covers the fixed record alone; the key blob sits in a separate pfnCspAlloc block that the
// record points to and the host receives.
DWORD containerInfoProperty(EntryFrame& call, BYTE index, PBYTE pbData, DWORD cbData, PDWORD pdwDataLen) {
  *pdwDataLen = sizeof(CONTAINER_INFO);
  // The needed length is already stored, so a host with a short buffer learns the size from the
  // failed call.
  if (cbData < sizeof(CONTAINER_INFO)) return ERROR_INSUFFICIENT_BUFFER;
  // The host's buffer need not be aligned for the record's pointers.
  CONTAINER_INFO info{};
  std::memcpy(&info, pbData, sizeof(info));
  if (info.dwVersion > CONTAINER_INFO_CURRENT_VERSION) return ERROR_REVISION_MISMATCH;
  info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
  // Written ahead of the filling, so the host gets the supported version even when
  // fillContainerInfo fails; its other fields then stay as they were.
  writeDword(pbData, info.dwVersion);
  // With true, a failed read of the public key from the card ends the call with the card's code,
  // where CardGetContainerInfo would go on.
  if (DWORD result = fillContainerInfo(call, index, info, true)) return result;
  std::memcpy(pbData, &info, sizeof(info));
  return 0;
}

// Serves both PIN properties from one container record; alternate picks the field and how a
// missing value is told.
DWORD pinIdentifierProperty(PCARD_DATA pCardData, BYTE index, PBYTE pbData, DWORD cbData, PDWORD pdwDataLen,
                            bool alternate) {
  *pdwDataLen = sizeof(DWORD);
  if (cbData < sizeof(DWORD)) return ERROR_INSUFFICIENT_BUFFER;
  // Stored before the record is read, so a failed read also leaves "no alternate PIN" in the
  // buffer.
  if (alternate) writeDword(pbData, 0xFFFFFFFFu);
  ContainerDetails details;
  if (DWORD result = readContainerDetails(pCardData, index, details)) return result;
  if (!alternate) {
    writeDword(pbData, details.pinId);
    logInfoRaw(g_logger, u"\tPIN Identifier : 0x%.2X", static_cast<unsigned>(details.pinId));
    return 0;
  }
  // 0xFF in the record means none and keeps the DWORD at 0xFFFFFFFF rather than 0x000000FF; an
  // alternate PIN 3 gives 0x00000003.
  if (details.alternatePinId != 0xFF) writeDword(pbData, details.alternatePinId);
  logInfoRaw(g_logger, u"\tpinAltId : 0x%.2X", static_cast<unsigned>(details.alternatePinId));
  return 0;
}

// The card links keys by identifier while the host knows containers by index, so the index is
// turned into a key identifier, the card names the partner, and that is turned back. If the
// partner is in container 5, the answer is the single byte 0x05.
DWORD associatedEcdhKeyProperty(EntryFrame& call, BYTE index, PBYTE pbData, DWORD cbData, PDWORD pdwDataLen) {
  *pdwDataLen = 1;
  if (cbData == 0) return ERROR_INSUFFICIENT_BUFFER;
  SmartcardInterface* card = call.smartcard();
  if (card == nullptr) return code(SCARD_E_UNEXPECTED);
  PCARD_DATA pCardData = call.cardData();
  std::vector<BYTE> keyId;
  if (DWORD result = getContainerKeyId(pCardData, index, keyId)) return result;
  Bytes ecdhKeyId;
  if (DWORD result = card->getAssociatedEcdhKey(keyId, ecdhKeyId)) return result;
  BYTE ecdhIndex = 0;
  ContainerRecord* record = nullptr;
  // A partner key that no container of the context holds ends here with the lookup's error, and
  // pbData stays untouched.
  if (DWORD result = findContainerByKeyId(pCardData, ecdhKeyId, &ecdhIndex, &record)) return result;
  pbData[0] = ecdhIndex;
  logInfoRaw(g_logger, u"\tAssociated ECDH Key Container : 0x%.2X", static_cast<unsigned>(ecdhIndex));
  return 0;
}

}  // namespace

// Arguments, context, index and container are checked before the name is matched, so an unknown
// name on a missing container reports the container's error. A size query still needs a non-null
// pbData.
DWORD CardGetContainerProperty(PCARD_DATA pCardData, BYTE bContainerIndex, LPCWSTR wszProperty, PBYTE pbData,
                               DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags) {
  EntryFrame frame(kCardGetContainerProperty, pCardData);
  frame.entryLine(u"===> CardGetContainerProperty(pCardData = 0x%p, %s, bContainerIndex = %d )", pCardData,
                  textOrNull(wszProperty), static_cast<int>(bContainerIndex));
  clearOutput(pdwDataLen);
  return frame.run([&](EntryFrame& call) -> DWORD {
    // The null test on the name must come before isProperty, which measures the string.
    if (pbData == nullptr || wszProperty == nullptr || pdwDataLen == nullptr || dwFlags != 0)
      return code(SCARD_E_INVALID_PARAMETER);
    SmartcardInterface* card = nullptr;
    if (DWORD result = call.enterContextAndCard(card)) return result;
    if (bContainerIndex >= maxContainerCount()) return code(SCARD_E_NO_KEY_CONTAINER);
    // Passing the card lets the lookup answer SCARD_W_SECURITY_VIOLATION when containers are
    // withheld, rather than claim there is none.
    if (DWORD result = findContainer(pCardData, card, bContainerIndex)) return result;
    std::vector<BYTE> keyId;
    if (DWORD result = getContainerKeyId(pCardData, bContainerIndex, keyId)) return result;

    if (isProperty(wszProperty, CCP_CONTAINER_INFO))
      return containerInfoProperty(call, bContainerIndex, pbData, cbData, pdwDataLen);
    if (isProperty(wszProperty, CCP_PIN_IDENTIFIER))
      return pinIdentifierProperty(pCardData, bContainerIndex, pbData, cbData, pdwDataLen, false);
    // Without packed PIN support this name falls through to SCARD_E_INVALID_PARAMETER, like an
    // unknown one.
    if (card->isPackedPinAccepted() && isProperty(wszProperty, CCP_KELVANE_PIN_IDENTIFIER_ALT))
      return pinIdentifierProperty(pCardData, bContainerIndex, pbData, cbData, pdwDataLen, true);
    if (isProperty(wszProperty, CCP_ASSOCIATED_ECDH_KEY))
      return associatedEcdhKeyProperty(call, bContainerIndex, pbData, cbData, pdwDataLen);
    return code(SCARD_E_INVALID_PARAMETER);
  });
}

DWORD CardSetContainerProperty(PCARD_DATA pCardData, BYTE bContainerIndex, LPCWSTR wszProperty, PBYTE pbData, DWORD,
                               DWORD dwFlags) {
  EntryFrame frame(kCardSetContainerProperty, pCardData);
  frame.entryLine(u"===> CardSetContainerProperty(pCardData = 0x%p, %s, bContainerIndex = %d)", pCardData,
                  textOrNull(wszProperty), static_cast<int>(bContainerIndex));
  return frame.run([&](EntryFrame& call) -> DWORD {
    if (wszProperty == nullptr || pbData == nullptr || dwFlags != 0) return code(SCARD_E_INVALID_PARAMETER);
    const bool ecdhKey = isProperty(wszProperty, CCP_ASSOCIATED_ECDH_KEY);
    // Capabilities not yet loaded count as read-only.
    const bool readOnly = g_capabilities == nullptr || g_capabilities->isReadOnly();
    // Answered before the context and card are entered, so the index is not looked at here.
    if (readOnly && (ecdhKey || isProperty(wszProperty, CCP_PIN_IDENTIFIER))) return code(SCARD_E_UNSUPPORTED_FEATURE);
    SmartcardInterface* card = nullptr;
    if (DWORD result = call.enterContextAndCard(card)) return result;
    if (bContainerIndex >= maxContainerCount()) return code(SCARD_E_NO_KEY_CONTAINER);
    std::vector<BYTE> keyId;
    // Only the lookup's result matters: a missing container is reported before the verdict on the
    // property.
    if (DWORD result = getContainerKeyId(pCardData, bContainerIndex, keyId)) return result;
    // No container property can be changed.
    return ecdhKey ? code(SCARD_E_UNSUPPORTED_FEATURE) : code(SCARD_E_INVALID_PARAMETER);
  });
}
