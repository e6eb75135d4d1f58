// CardRSADecrypt: the host's block reversed into card order, decrypted by the card object,
// reversed back into the host's buffer and, when the host asked for a padding, unpadded by the
// host's pfnCspUnpadData. CARD_PADDING_NONE asks for the whole block as the card gives it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "minidriver/card/smartcardinterface.h"
#include "minidriver/entry/containerdetails.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/signatureformat.h"
#include "minidriver/settings/globals.h"
#include "scframework/core/intbuffer.h"
#include "scframework/framework-crypto/crypto.h"

using namespace kelvane::minidriver;

namespace {

// Padding identifiers of the card object.
constexpr DWORD kCardPaddingNone = 0;
constexpr DWORD kCardPaddingPkcs1 = 2;
constexpr DWORD kCardPaddingOaep = 3;

DWORD cardPaddingOf(DWORD paddingType) {
  switch (paddingType) {
    case CARD_PADDING_NONE:
      return kCardPaddingNone;
    case CARD_PADDING_OAEP:
      return kCardPaddingOaep;
    default:
      return kCardPaddingPkcs1;
  }
}

// The hashes of the card's OAEP mechanisms.
bool isOaepHashOfCard(int hashId) {
  using namespace scframework::crypto;
  return hashId == HASH_SHA1 || hashId == HASH_SHA256 || hashId == HASH_SHA384 || hashId == HASH_SHA512;
}

// The OAEP hash id of the padding record. The card knows no label and no other hash, so an OAEP
// request with a label or another hash name (MD5 among them) is refused rather than unpadded
// under a hash the block was not made with.
DWORD oaepHashOf(DWORD paddingType, const void* pPaddingInfo, DWORD& hashId) {
  hashId = scframework::crypto::HASH_SHA1;
  const auto* oaep = static_cast<const BCRYPT_OAEP_PADDING_INFO*>(pPaddingInfo);
  if (oaep == nullptr) return 0;
  const int named = hashIdOfName(oaep->pszAlgId);
  if (named >= 0) hashId = static_cast<DWORD>(named);
  if (paddingType != CARD_PADDING_OAEP) return 0;
  if (oaep->cbLabel != 0) return code(SCARD_E_UNSUPPORTED_FEATURE);
  return oaep->pszAlgId == nullptr || isOaepHashOfCard(named) ? 0 : code(SCARD_E_UNSUPPORTED_FEATURE);
}

// The host's unpadded message over the start of pbData; its buffer is cleared and given back.
DWORD unpadByHost(PCARD_DATA pCardData, PCARD_RSA_DECRYPT_INFO pInfo) {
  if (pCardData->pfnCspUnpadData == nullptr) return code(SCARD_E_INVALID_PARAMETER);
  DWORD cbUnpadded = 0;
  PBYTE pbUnpadded = nullptr;
  const DWORD result = pCardData->pfnCspUnpadData(pInfo, &cbUnpadded, &pbUnpadded);
  logInfoRaw(g_logger, u"\tpfnCspUnpadData returned 0x%.8X, cbUnPaddedBuffer = %d", result,
             static_cast<int>(cbUnpadded));
  if (result != 0) return result;
  DWORD outcome = 0;
  if (cbUnpadded > pInfo->cbData) {
    outcome = code(SCARD_E_INSUFFICIENT_BUFFER);
  } else if (pbUnpadded == nullptr && cbUnpadded != 0) {
    outcome = code(SCARD_E_UNEXPECTED);
  } else {
    if (cbUnpadded != 0) std::memmove(pInfo->pbData, pbUnpadded, cbUnpadded);
    scframework::core::secureZero(pInfo->pbData + cbUnpadded, pInfo->cbData - cbUnpadded);
    pInfo->cbData = cbUnpadded;
  }
  if (pbUnpadded != nullptr) {
    scframework::core::secureZero(pbUnpadded, cbUnpadded);
    if (pCardData->pfnCspFree != nullptr) pCardData->pfnCspFree(pbUnpadded);
  }
  return outcome;
}

}  // namespace

DWORD CardRSADecrypt(PCARD_DATA pCardData, PCARD_RSA_DECRYPT_INFO pInfo) {
  EntryFrame frame(kCardRSADecrypt, pCardData);
  frame.entryLine(u"===> CardRSADecrypt(pCardData = 0x%p, pInfo = %p)", pCardData, pInfo);
  return frame.run([&](EntryFrame& call) -> DWORD {
    if (pInfo == nullptr) return code(SCARD_E_INVALID_PARAMETER);
    // A version-1 record (and 0, taken as 1) ends after cbData: its padding fields read as absent.
    const bool hasPaddingFields = pInfo->dwVersion >= CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO;
    const DWORD paddingType = hasPaddingFields ? pInfo->dwPaddingType : 0;
    const void* pPaddingInfo = hasPaddingFields ? pInfo->pPaddingInfo : nullptr;
    logInfoRaw(g_logger,
               u"\tpInfo->bContainerIndex = %d, pInfo->dwKeySpec = %d, pInfo->dwPaddingType = %d, pInfo->cbData = %d",
               static_cast<int>(pInfo->bContainerIndex), static_cast<int>(pInfo->dwKeySpec),
               static_cast<int>(paddingType), static_cast<int>(pInfo->cbData));
    if (pInfo->dwKeySpec != AT_KEYEXCHANGE || pInfo->pbData == nullptr || pInfo->cbData == 0) {
      return code(SCARD_E_INVALID_PARAMETER);
    }
    if (pInfo->dwVersion == 0) pInfo->dwVersion = CARD_RSA_KEY_DECRYPT_INFO_VERSION_ONE;
    if (pInfo->dwVersion == CARD_RSA_KEY_DECRYPT_INFO_VERSION_ONE && pCardData->dwVersion == CARD_DATA_VERSION_SEVEN) {
      return ERROR_REVISION_MISMATCH;
    }
    if (pInfo->dwVersion > CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO) return ERROR_REVISION_MISMATCH;

    SmartcardInterface* card = nullptr;
    if (DWORD result = call.enterContextAndCard(card)) return result;
    const BYTE index = pInfo->bContainerIndex;
    if (DWORD result = findContainer(pCardData, card, index)) return result;

    std::vector<BYTE> keyId;
    if (!hasContainerPublicKey(pCardData, index)) {
      getContainerKeyId(pCardData, index, keyId);
      std::vector<BYTE> spki;
      if (DWORD result = card->getContainerInfo(keyId, spki)) return result;
      if (DWORD result = setContainerPublicKey(pCardData, index, spki)) return result;
    }
    ContainerDetails details;
    if (DWORD result = readContainerDetails(pCardData, index, details)) return result;
    if (details.pinId != 0 && !isPinAuthenticated(pCardData, details.pinId, details.alternatePinId)) {
      return code(SCARD_W_SECURITY_VIOLATION);
    }
    if (pInfo->cbData != details.keySize / 8) return code(SCARD_E_INSUFFICIENT_BUFFER);
    if (keyId.empty()) {
      if (DWORD result = getContainerKeyId(pCardData, index, keyId)) return result;
    }

    std::vector<BYTE> cipher(pInfo->pbData, pInfo->pbData + pInfo->cbData);
    std::reverse(cipher.begin(), cipher.end());
    DWORD oaepHashId = 0;
    if (DWORD result = oaepHashOf(paddingType, pPaddingInfo, oaepHashId)) return result;

    WipedBytes plain;
    const DWORD cardPadding = cardPaddingOf(paddingType);
    const DWORD decrypted =
        card->decryptData(keyId, details.secureMessaging != 0, cipher, plain.bytes, cardPadding, oaepHashId);
    // A padding the card object removed may have held an empty message; a whole block is never
    // empty.
    const bool mayBeEmpty = decrypted == 0 && cardPadding != kCardPaddingNone;
    if (plain.bytes.empty() && !mayBeEmpty) return code(SCARD_E_UNEXPECTED);
    if (decrypted != 0) return decrypted;
    if (plain.bytes.size() > pInfo->cbData) return code(SCARD_E_INSUFFICIENT_BUFFER);

    logInfoRaw(g_logger, u"\tpInfo->cbData = %d", static_cast<int>(pInfo->cbData));
    std::reverse(plain.bytes.begin(), plain.bytes.end());
    if (!plain.bytes.empty()) std::memcpy(pInfo->pbData, plain.bytes.data(), plain.bytes.size());
    const bool removesPadding = paddingType != 0 && paddingType != CARD_PADDING_NONE;
    if (removesPadding && plain.bytes.size() == pInfo->cbData) {
      if (DWORD result = unpadByHost(pCardData, pInfo)) {
        // No padded block is handed back as if it were the message.
        scframework::core::secureZero(pInfo->pbData, pInfo->cbData);
        return result;
      }
      return 0;
    }
    pInfo->cbData = static_cast<DWORD>(plain.bytes.size());
    return 0;
  });
}
