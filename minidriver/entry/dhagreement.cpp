// CardConstructDHAgreement, CardDeriveKey and CardDestroyDHAgreement: ECDH on the card with a
// container's key, the agreed secret kept protected in the context's agreement table under a
// small index, and keys derived from it for the host. The clear secret never leaves this file.
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "minidriver/card/capabilities.h"
#include "minidriver/card/smartcardinterface.h"
#include "minidriver/entry/context/cardderivation.h"
#include "minidriver/entry/containerdetails.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/keyblobs.h"
#include "minidriver/entry/keyderivation.h"
#include "minidriver/settings/globals.h"
#include "platform/memprotect.h"
#include "scframework/core/intbuffer.h"
#include "scframework/core/protectedbuffer.h"
#include "scframework/framework-crypto/eckey.h"

using namespace kelvane::minidriver;

namespace {

// Container maximum when no capability object is there.
constexpr DWORD kDefaultMaxContainers = 32;
constexpr DWORD kEccBlobHeaderSize = 8;
// Flags of CARD_DERIVE_KEY that are refused: all but the HMAC-key, key-handle and size-only bits.
constexpr DWORD kRefusedDeriveFlags = 0xDEFFFFFEu;
// CardDeriveKey reads one character more than this. A longer name then shows up as 17 characters
// and is refused, instead of being cut to 16 and perhaps taken for a known one.
constexpr std::size_t kLongestKdfName = 16;
// More key material than any host key takes: a longer concatenation request is refused.
constexpr std::size_t kLongestDerivedKey = 4096;
// Bytes IsBadWritePtr is asked about in the host's result buffer.
constexpr UINT_PTR kCheckedResultBytes = 8;

DWORD maxContainers() { return g_capabilities != nullptr ? g_capabilities->getMaxContainers() : kDefaultMaxContainers; }

// The ECDH key spec of the container key's curve: its own, else the one of its key size or of
// its recorded public key; 0 when none says it.
DWORD agreementKeySpec(const ContainerDetails& details) {
  if (details.keySpec != 0) return details.keySpec;
  // A key size of 0 means it is not recorded, and the bit count then comes from the public key.
  // For example, key spec 0 with key size 384 gives AT_ECDHE_P384, whatever the public key field
  // holds.
  const DWORD bits = details.keySize != 0
                         ? details.keySize
                         : static_cast<DWORD>(scframework::crypto::ecPublicKeyBitsFromSpki(details.publicKey));
  switch (bits) {
    case 256: return AT_ECDHE_P256;
    case 384: return AT_ECDHE_P384;
    case 521: return AT_ECDHE_P521;
    default: return 0;
  }
}

// The host's text up to its NUL, read no further than limit characters.
std::u16string boundedText(const char16_t* text, std::size_t limit) {
  std::u16string out;
  if (text == nullptr) return out;
  while (out.size() < limit && text[out.size()] != u'\0') out.push_back(text[out.size()]);
  return out;
}

// The record's fields as far as its version has them.
CARD_DERIVE_KEY readableFields(const CARD_DERIVE_KEY* pInfo) {
  // Zeroed first, so a version-one record ends up with no algorithm name and key length 0. The
  // output fields are not copied: CardDeriveKey writes those through the host's own pointer.
  CARD_DERIVE_KEY info{};
  info.dwVersion = pInfo->dwVersion;
  info.dwFlags = pInfo->dwFlags;
  info.pwszKDF = pInfo->pwszKDF;
  info.bSecretAgreementIndex = pInfo->bSecretAgreementIndex;
  info.pParameterList = pInfo->pParameterList;
  // The two later fields may lie past the end of a version-one host's structure, so they are read
  // only when the version announces them.
  if (pInfo->dwVersion >= CARD_DERIVE_KEY_VERSION_TWO) {
    info.pwszAlgId = pInfo->pwszAlgId;
    info.dwKeyLen = pInfo->dwKeyLen;
  }
  return info;
}

std::vector<BYTE> concatenated(std::initializer_list<const std::vector<BYTE>*> parts) {
  std::vector<BYTE> out;
  // The parts follow each other in the order given, with no separator or length between them; an
  // empty part adds nothing.
  for (const std::vector<BYTE>* part : parts) out.insert(out.end(), part->begin(), part->end());
  return out;
}

// The stored secret of an agreement as a new protected buffer; its clear copy is wiped.
DWORD agreedSecret(PCARD_DATA pCardData, BYTE index, scframework::core::ProtectedBuffer& secret) {
  WipedBytes stored;
  DWORD length = 0;
  if (DWORD result = getDhAgreement(pCardData, index, stored.bytes, length)) return result;
  // The stored bytes may be longer than the secret, as memory protection works on 16-byte blocks:
  // a 66-byte P-521 secret takes 80. A length beyond the stored bytes cannot be right, and an
  // empty entry has nothing to unprotect.
  if (stored.bytes.empty() || length > stored.bytes.size()) return code(SCARD_E_UNEXPECTED);
  // Unprotecting must use the same scope flag the bytes were protected with, and works only in the
  // process that protected them.
  scframework::core::IntBuffer<unsigned char> clear =
      scframework::core::unprotectMemory(stored.bytes, CRYPTPROTECTMEMORY_SAME_PROCESS);
  // Cuts the block padding off. Left in, it would go into the key derivation and give the host a
  // key that its peer does not get.
  clear.resize(length, true);
  secret = scframework::core::ProtectedBuffer(std::move(clear));
  return 0;
}

// The derived key in a host buffer; nothing is left allocated on failure.
DWORD handOver(PCARD_DATA pCardData, const SecretBytes& key, PCARD_DERIVE_KEY pInfo) {
  if (pCardData->pfnCspAlloc == nullptr) return code(SCARD_E_NO_MEMORY);
  auto* buffer = static_cast<PBYTE>(pCardData->pfnCspAlloc(key.size()));
  if (buffer == nullptr) return code(SCARD_E_NO_MEMORY);
  if (IsBadWritePtr(buffer, kCheckedResultBytes)) {
    if (pCardData->pfnCspFree != nullptr) pCardData->pfnCspFree(buffer);
    return code(SCARD_E_NO_MEMORY);
  }
  std::memcpy(buffer, key.data(), key.size());
  // Set only after the copy, so a failure above leaves the host's pointer as it was. From here on
  // the buffer is the host's to free.
  pInfo->pbDerivedKey = buffer;
  return 0;
}

}  // namespace

// Checks the request first, then the container, the PIN role and the peer's point, and only then
// has the card compute the secret. The secret goes into the agreement table in protected form,
// together with the container index and public key, and the host gets back just the table index.
DWORD CardConstructDHAgreement(PCARD_DATA pCardData, PCARD_DH_AGREEMENT_INFO pAgreementInfo) {
  EntryFrame frame(kCardConstructDHAgreement, pCardData);
  frame.entryLine(u"===> CardConstructDHAgreement (pCardData = 0x%p, pAgreementInfo = 0x%p)", pCardData,
                  pAgreementInfo);
  return frame.run([&](EntryFrame& call) -> DWORD {
    if (pAgreementInfo == nullptr || pAgreementInfo->pbPublicKey == nullptr || pAgreementInfo->dwPublicKey == 0) {
      return code(SCARD_E_INVALID_PARAMETER);
    }
    if (pAgreementInfo->dwFlags != 0) return code(SCARD_E_INVALID_PARAMETER);
    if (pAgreementInfo->dwVersion > CARD_DH_AGREEMENT_INFO_VERSION) return ERROR_REVISION_MISMATCH;
    // An older structure version is refused only when the host's CARD_DATA is version seven; hosts
    // with another CARD_DATA version may still pass one. A newer version is refused for every host
    // by the check before.
    if (pAgreementInfo->dwVersion < CARD_DH_AGREEMENT_INFO_VERSION && pCardData->dwVersion == CARD_DATA_VERSION_SEVEN) {
      return ERROR_REVISION_MISMATCH;
    }
    const BYTE index = pAgreementInfo->bContainerIndex;
    // Indexes count from 0: with the default maximum of 32, index 31 is the last one to pass.
    if (index >= maxContainers()) return code(SCARD_E_NO_KEY_CONTAINER);

    SmartcardInterface* card = nullptr;
    if (DWORD result = call.enterContextAndCard(card)) return result;
    if (DWORD result = findContainer(pCardData, card, index)) return result;
    ContainerDetails details;
    if (DWORD result = readContainerDetails(pCardData, index, details)) return result;
    const DWORD keySpec = details.keySpec;
    // Key spec 0 passes here, as agreementKeySpec can still find the curve from the key size or
    // the public key. The range test relies on the three ECDHE key specs being consecutive.
    if (keySpec != 0 && (keySpec < AT_ECDHE_P256 || keySpec > AT_ECDHE_P521)) return code(SCARD_E_INVALID_PARAMETER);
    std::vector<BYTE> keyId;
    if (DWORD result = getContainerKeyId(pCardData, index, keyId)) return result;
    const DWORD blobLength = pAgreementInfo->dwPublicKey;
    if (blobLength < kEccBlobHeaderSize) return code(SCARD_E_INVALID_PARAMETER);
    // A container with PIN identifier 0 has no role to check here. The test comes before the
    // peer's point is parsed, so without the PIN the caller gets the security error even for a bad
    // point.
    if (details.pinId != 0 && !isPinAuthenticated(pCardData, details.pinId, details.alternatePinId)) {
      return code(SCARD_W_SECURITY_VIOLATION);
    }

    // The peer's point goes to the card only when it is a point of the container key's curve.
    const std::vector<BYTE> peerPoint = peerPointOfEccBlob(
        agreementKeySpec(details), std::span<const BYTE>(pAgreementInfo->pbPublicKey, blobLength));
    if (peerPoint.empty()) return code(SCARD_E_INVALID_PARAMETER);

    // Failures after this line leave 0 in the host's field, earlier ones leave its old value. The
    // return code, not the index, tells whether an agreement exists.
    pAgreementInfo->bSecretAgreementIndex = 0;
    WipedBytes shared;
    if (DWORD result = card->agreeKey(keyId, details.secureMessaging != 0, peerPoint, shared.bytes)) return result;
    const scframework::core::ProtectedBuffer secret(shared.bytes);
    const WipedBytes stored{secret.protectedBytes()};
    BYTE agreement = 0;
    // The clear length is stored beside the protected bytes because their size includes padding;
    // agreedSecret needs it to cut the secret back to its true length.
    if (DWORD result = addDhAgreement(pCardData, agreement, stored.bytes, static_cast<DWORD>(secret.clearLength()))) {
      return result;
    }
    // The key it was made with: once another process changed the container's key the agreement
    // gives no secret (withdrawn at the context's reload).
    std::vector<BYTE> publicKey;
    // A new container record starts with a zero-filled public key, not an empty one, so a filled
    // field alone does not show that the key is known. If it is not, the card is asked and the
    // answer is kept in the record for later calls.
    if (hasContainerPublicKey(pCardData, index)) {
      publicKey = details.publicKey;
    } else if (card->getContainerInfo(keyId, publicKey) != 0 || publicKey.empty() ||
               setContainerPublicKey(pCardData, index, publicKey) != 0) {
      // Not knowing the key does not fail the call. The agreement works until the next reload,
      // where withdrawChangedAgreements withdraws any agreement with an empty public key because
      // it cannot compare it.
      publicKey.clear();
    }
    setDhAgreementKey(pCardData, agreement, index, publicKey);
    pAgreementInfo->bSecretAgreementIndex = agreement;
    logInfoRaw(g_logger, u"\tSecretAgreementIndex: %d", static_cast<int>(agreement));
    return 0;
  });
}

// Works from a copy of the host's record and settles version, flags, KDF name and parameters
// before it enters the context. It then unprotects the stored secret, derives the key and returns
// its size and, unless only the size was asked for, the key in a host-allocated buffer.
DWORD CardDeriveKey(PCARD_DATA pCardData, PCARD_DERIVE_KEY pAgreementInfo) {
  EntryFrame frame(kCardDeriveKey, pCardData);
  frame.entryLine(u"===> CardDeriveKey (pCardData = 0x%p, pAgreementInfo = 0x%p)", pCardData, pAgreementInfo);
  return frame.run([&](EntryFrame& call) -> DWORD {
    if (pAgreementInfo == nullptr) return code(SCARD_E_INVALID_PARAMETER);
    const CARD_DERIVE_KEY info = readableFields(pAgreementInfo);
    const std::u16string kdfName = boundedText(info.pwszKDF, kLongestKdfName + 1);
    logInfoRaw(g_logger,
               u"\tpAgreementInfo->dwVersion = %d, pAgreementInfo->bSecretAgreementIndex = 0x%X, "
               u"pAgreementInfo->dwFlags = 0x%X, pAgreementInfo->pwszKDF = %s",
               static_cast<int>(info.dwVersion), static_cast<unsigned>(info.bSecretAgreementIndex), info.dwFlags,
               info.pwszKDF != nullptr ? kdfName.c_str() : u"NULL");
    if (info.dwVersion == CARD_DERIVE_KEY_VERSION_TWO && info.pwszAlgId != nullptr) {
      logInfoRaw(g_logger, u"\tpAgreementInfo->pwszAlgId = %s", boundedText(info.pwszAlgId, 64).c_str());
    }
    if (info.dwVersion != CARD_DERIVE_KEY_VERSION && info.dwVersion != CARD_DERIVE_KEY_VERSION_TWO) {
      return ERROR_REVISION_MISMATCH;
    }
    // For example, 0x20000001 (size only, secret as HMAC key) leaves no bit under the mask and
    // passes, while 0x2 is refused.
    if ((info.dwFlags & kRefusedDeriveFlags) != 0) return code(SCARD_E_INVALID_PARAMETER);
    if (kdfName.empty() || kdfName.size() > kLongestKdfName) return code(SCARD_E_INVALID_PARAMETER);
    const KdfKind kind = kdfKindOfName(kdfName.c_str());
    if (kind == KdfKind::None) return code(SCARD_E_INVALID_PARAMETER);

    DerivationParameters parameters;
    if (DWORD result = readDerivationParameters(static_cast<const NCryptBufferDesc*>(info.pParameterList), kind,
                                                (info.dwFlags & KDF_USE_SECRET_AS_HMAC_KEY_FLAG) != 0, parameters)) {
      return result;
    }
    if (kind == KdfKind::TlsPrf && (parameters.kdf.label.empty() || parameters.kdf.seed.empty())) {
      return code(SCARD_E_INVALID_PARAMETER);
    }
    if (kind == KdfKind::Sp80056aConcat) {
      // The order of the five parts is part of the result: both sides must hash the same bytes, so
      // changing it changes every derived key.
      parameters.kdf.otherInfo = concatenated({&parameters.algorithmId, &parameters.partyUInfo, &parameters.partyVInfo,
                                               &parameters.suppPubInfo, &parameters.suppPrivInfo});
      // The host gives the length in bits, rounded up here to whole bytes: 256 gives 32 and 521
      // gives 66. The largest request that passes the limit is 32768 bits, or 4096 bytes.
      parameters.kdf.length = (static_cast<std::size_t>(info.dwKeyLen) + 7) / 8;
      if (parameters.kdf.length > kLongestDerivedKey) return code(SCARD_E_INVALID_PARAMETER);
    }

    // Enters the context without asking for a card object, since the derivation needs only the
    // stored secret.
    if (!call.enterContext()) return code(SCARD_E_INVALID_PARAMETER);
    // An authenticated administrator role refuses the call even when a user PIN is authenticated
    // as well; some other role must be authenticated, and not that one.
    if (isPinAuthenticated(pCardData, ROLE_ADMIN) || !isAnyPinAuthenticated(pCardData)) {
      return code(SCARD_W_SECURITY_VIOLATION);
    }
    scframework::core::ProtectedBuffer secret;
    if (DWORD result = agreedSecret(pCardData, info.bSecretAgreementIndex, secret)) return result;

    const int variant = kdfVariantOf(kind, parameters.hasHashName ? parameters.hashName.c_str() : nullptr,
                                     secret.clearLength());
    const bool sizeOnly = (info.dwFlags & CARD_BUFFER_SIZE_ONLY) != 0;
    SecretBytes derived;
    if (!deriveKey(variant, parameters.kdf, secret, sizeOnly, derived)) return code(SCARD_E_UNEXPECTED);
    // The size is reported for size-only requests too, which end on the next line with no buffer
    // allocated. An empty result also counts as success and leaves the host's pointer alone.
    pAgreementInfo->cbDerivedKey = static_cast<DWORD>(derived.size());
    if (derived.empty() || sizeOnly) return 0;
    return handOver(pCardData, derived, pAgreementInfo);
  });
}

DWORD CardDestroyDHAgreement(PCARD_DATA pCardData, BYTE bSecretAgreementIndex, DWORD dwFlags) {
  EntryFrame frame(kCardDestroyDHAgreement, pCardData);
  frame.entryLine(u"===> CardDestroyDHAgreement (pCardData = 0x%p)", pCardData);
  return frame.run([&](EntryFrame& call) -> DWORD {
    if (dwFlags != 0) return code(SCARD_E_INVALID_PARAMETER);
    if (!call.enterContext()) return code(SCARD_E_INVALID_PARAMETER);
    // Any authenticated role will do, the administrator's included, unlike in CardDeriveKey, which
    // turns that role away.
    if (!isAnyPinAuthenticated(pCardData)) return code(SCARD_W_SECURITY_VIOLATION);
    return removeDhAgreement(pCardData, bSecretAgreementIndex);
  });
}
