// CardSignData: the host's CARD_SIGNING_INFO checked, the data formatted for the card (DigestInfo
// prefix, the host's padding, ECDSA width), the mechanism chosen, the card object's signature
// turned into the host's form (RSA reversed, ECDSA as r || s).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "minidriver/card/capabilities.h"
#include "minidriver/card/smartcardinterface.h"
#include "minidriver/entry/containerdetails.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/keyblobs.h"
#include "minidriver/entry/signatureformat.h"
#include "minidriver/settings/globals.h"
#include "scframework/datamodel/credential.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/ecpointfunctions.h"
#include "scframework/framework-crypto/rsakey.h"

namespace kelvane::minidriver {

namespace {

struct NamedMechanism {
  const char16_t* name;
  DWORD mechanism;
};

struct HashMechanism {
  ALG_ID hash;
  DWORD mechanism;
};

// Takes the first row whose name matches with ASCII case folded, so "sha256" finds SHA256. A null
// name matches no row and yields the caller's fallback.
DWORD byName(LPCWSTR name, std::initializer_list<NamedMechanism> table, DWORD otherwise) {
  for (const NamedMechanism& entry : table) {
    if (isAlgorithmName(name, entry.name, true)) return entry.mechanism;
  }
  return otherwise;
}

// The mechanism of aiHashAlg; 0 when the hash is not in the table.
DWORD byHash(ALG_ID hash, std::initializer_list<HashMechanism> table) {
  for (const HashMechanism& entry : table) {
    if (entry.hash == hash) return entry.mechanism;
  }
  // None of the mechanism identifiers in use is 0, so callers can take 0 as "not found" and apply
  // their own fallback.
  return 0;
}

// Null both when there is no padding record and when the record names no hash. The argument must
// be a copy made by readableFields, or a version-1 record would be read past its end.
LPCWSTR algorithmIdOf(const CARD_SIGNING_INFO& info) {
  // The PKCS #1 and PSS padding records both start with pszAlgId.
  return info.pPaddingInfo != nullptr ? static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(info.pPaddingInfo)->pszAlgId
                                      : nullptr;
}

}  // namespace

bool isAlgorithmName(LPCWSTR name, const char16_t* expected, bool ignoreCase) noexcept {
  if (name == nullptr || expected == nullptr) return false;
  // Folds just a to z, independent of the locale.
  auto fold = [ignoreCase](char16_t c) {
    return ignoreCase && c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
  };
  for (std::size_t i = 0;; ++i) {
    // A shorter name already differs at its own terminator, so neither string is read past its
    // end: "SHA1" against "SHA15" stops at index 4.
    if (fold(name[i]) != fold(expected[i])) return false;
    if (expected[i] == u'\0') return true;
  }
}

// Exact case, unlike the lookup in byName: "sha256" can select a mechanism there but gives -1
// here. NULL matches no entry and also gives -1.
int hashIdOfName(LPCWSTR name) noexcept {
  struct NamedHash {
    const char16_t* name;
    int id;
  };
  static constexpr NamedHash kNames[] = {{u"MD5", scframework::crypto::HASH_MD5},
                                         {u"SHA1", scframework::crypto::HASH_SHA1},
                                         {u"SHA256", scframework::crypto::HASH_SHA256},
                                         {u"SHA384", scframework::crypto::HASH_SHA384},
                                         {u"SHA512", scframework::crypto::HASH_SHA512}};
  for (const NamedHash& entry : kNames) {
    if (isAlgorithmName(name, entry.name)) return entry.id;
  }
  return -1;
}

// Settles the mechanism in layers: key type first, then padding and user consent, then the hash. A
// nonzero aiHashAlg takes precedence over the name in the padding record, which is consulted only
// when aiHashAlg is 0. The result is provisional, since CardSignData may replace it with the
// container's fixed mechanism.
DWORD chooseSignatureMechanism(bool isRsa, bool userConsent, const CARD_SIGNING_INFO* pInfo, DWORD keySizeBits) {
  if (pInfo == nullptr) return isRsa ? kMechanismRsaRaw : kMechanismEcdsaRaw;
  const LPCWSTR name = algorithmIdOf(*pInfo);
  const ALG_ID hash = pInfo->aiHashAlg;
  if (isRsa) {
    if (pInfo->dwPaddingType == CARD_PADDING_PSS) {
      if (hash == 0) {
        return byName(name,
                      {{u"SHA1", kMechanismRsaPssSha1}, {u"SHA256", kMechanismRsaPssSha256},
                       {u"SHA384", kMechanismRsaPssSha384}, {u"SHA512", kMechanismRsaPssSha512}},
                      kMechanismRsaPssUnnamed);
      }
      const DWORD mechanism = byHash(hash, {{CALG_SHA1, kMechanismRsaPssSha1}, {CALG_SHA_256, kMechanismRsaPssSha256},
                                            {CALG_SHA_384, kMechanismRsaPssSha384},
                                            {CALG_SHA_512, kMechanismRsaPssSha512}});
      // A hash without a PSS row, such as CALG_MD5, ends up with the unnamed PSS mechanism instead
      // of an error.
      return mechanism != 0 ? mechanism : kMechanismRsaPssUnnamed;
    }
    // Padding type 0 is treated as PKCS #1, which also covers version-1 records, whose padding
    // fields read as 0. Without user consent the mechanism stays raw, and the hash is then
    // expressed by the DigestInfo prefix that CardSignData puts before the data.
    if ((pInfo->dwPaddingType == 0 || pInfo->dwPaddingType == CARD_PADDING_PKCS1) && userConsent) {
      if (hash == 0) {
        return byName(name,
                      {{u"SHA1", kMechanismRsaPkcs1Sha1}, {u"SHA256", kMechanismRsaPkcs1Sha256},
                       {u"SHA384", kMechanismRsaPkcs1Sha384}, {u"SHA512", kMechanismRsaPkcs1Sha512}},
                      kMechanismRsaRaw);
      }
      const DWORD mechanism =
          byHash(hash, {{CALG_SHA1, kMechanismRsaPkcs1Sha1}, {CALG_SHA_256, kMechanismRsaPkcs1Sha256},
                        {CALG_SHA_384, kMechanismRsaPkcs1Sha384}, {CALG_SHA_512, kMechanismRsaPkcs1Sha512}});
      return mechanism != 0 ? mechanism : kMechanismRsaRaw;
    }
    return kMechanismRsaRaw;
  }
  // Without consent the hash plays no part, whatever the request names: the card gets the raw
  // ECDSA mechanism.
  if (!userConsent) return kMechanismEcdsaRaw;
  const DWORD mechanism = byHash(hash, {{CALG_SHA1, kMechanismEcdsaSha1}, {CALG_SHA_256, kMechanismEcdsaSha256},
                                        {CALG_SHA_384, kMechanismEcdsaSha384}, {CALG_SHA_512, kMechanismEcdsaSha512}});
  if (mechanism != 0) return mechanism;
  // Once a padding record is present it settles the choice. A missing or unlisted name gives the
  // raw mechanism, and the key-size rule below is not reached.
  if (hash == 0 && pInfo->pPaddingInfo != nullptr) {
    return byName(name,
                  {{u"SHA1", kMechanismEcdsaSha1}, {u"SHA256", kMechanismEcdsaSha256},
                   {u"SHA384", kMechanismEcdsaSha384}, {u"SHA512", kMechanismEcdsaSha512}},
                  kMechanismEcdsaRaw);
  }
  // Reached with no hash and no padding record, or with a hash that has no ECDSA row. The key size
  // then picks the hash: 256 bits gives SHA-256, 384 gives SHA-384, 521 gives SHA-512.
  switch (keySizeBits) {
    case 256:
      return kMechanismEcdsaSha256;
    case 384:
      return kMechanismEcdsaSha384;
    case 521:
      return kMechanismEcdsaSha512;
    default:
      return kMechanismEcdsaRaw;
  }
}

// The size comes from the public key itself, not from details.keySize, so that CardSignData can
// hold the recorded size against it. An RSA key that cannot be read gives 0, which the caller
// refuses.
DWORD publicKeyBits(const ContainerDetails& details) {
  if (details.isRsa) {
    const auto key = scframework::crypto::createRsaPublicKeyFromSpki(details.publicKey);
    return key && !key->isNull() ? static_cast<DWORD>(key->getBits()) : 0;
  }
  return static_cast<DWORD>(scframework::crypto::ecPublicKeyBitsFromSpki(details.publicKey));
}

// {0, 0, 5} becomes {5}, and a value of nothing but zeros becomes empty. makeRawEcdsaSignature
// writes such an empty half as zeros again.
std::vector<BYTE> stripLeadingZeros(std::vector<BYTE> bytes) {
  const auto first = std::find_if(bytes.begin(), bytes.end(), [](BYTE b) { return b != 0; });
  bytes.erase(bytes.begin(), first);
  return bytes;
}

EcdsaSignatureParts convertDerEcdsaSignature(const std::vector<BYTE>& der) {
  EcdsaSignatureParts parts;
  std::vector<uint8_t> r;
  std::vector<uint8_t> s;
  if (!scframework::crypto::splitEcdsaSignature(der, r, s)) return parts;
  // Stripping has to come before measuring. DER puts a zero byte in front of a number whose top
  // bit is set, and a 32-byte r counted as 33 bytes would select width 48 instead of 32.
  parts.r = stripLeadingZeros(std::move(r));
  parts.s = stripLeadingZeros(std::move(s));
  const std::size_t longer = std::max(parts.r.size(), parts.s.size());
  // The smallest width that holds both halves wins: lengths 31 and 32 give 32. Two values that
  // happen to be short can yield less than the curve's own width, so CardSignData raises the
  // result to the coordinate size.
  for (std::size_t width : {28u, 32u, 48u, 66u}) {
    if (longer <= width) {
      parts.width = width;
      return parts;
    }
  }
  // A fresh object, so that the oversized r and s are not returned alongside width 0.
  return EcdsaSignatureParts{};
}

std::vector<BYTE> makeRawEcdsaSignature(const EcdsaSignatureParts& parts) {
  const std::size_t w = parts.width;
  // Also keeps the unsigned subtractions below from wrapping when a half is longer than the width.
  if (w == 0 || parts.r.size() > w || parts.s.size() > w) return {};
  std::vector<BYTE> raw(2 * w, 0);
  // With w = 32, a 31-byte r starts at offset 1 and a 30-byte s at offset 34; the bytes skipped
  // stay zero from the constructor.
  std::copy(parts.r.begin(), parts.r.end(), raw.begin() + (w - parts.r.size()));
  std::copy(parts.s.begin(), parts.s.end(), raw.begin() + (2 * w - parts.s.size()));
  return raw;
}

}  // namespace kelvane::minidriver

using namespace kelvane::minidriver;

namespace {

// One of these bits is enough to refuse the request. Bits 0 to 3, 29 and 30 remain allowed.
constexpr DWORD kRefusedSigningFlags = 0x9FFFFFF0u;

// 0 means that the request names no hash and is accepted. Everything accepted here besides 0 has a
// length in digestLength, so the two lists must be kept in step.
bool isKnownHash(ALG_ID hash) {
  return hash == 0 || hash == CALG_MD5 || hash == CALG_SHA1 || hash == CALG_SHA_256 || hash == CALG_SHA_384 ||
         hash == CALG_SHA_512;
}

// The digest length of a named hash; 0 for none (the data are then taken as they come).
DWORD digestLength(ALG_ID hash) {
  switch (hash) {
    case CALG_MD5: return 16;
    case CALG_SHA1: return 20;
    case CALG_SHA_256: return 32;
    case CALG_SHA_384: return 48;
    case CALG_SHA_512: return 64;
    default: return 0;
  }
}

// The record's fields as far as its version has them: a version-1 record ends after cbSignedData,
// so its padding fields read as absent.
CARD_SIGNING_INFO readableFields(const CARD_SIGNING_INFO* pInfo) {
  // Value-initialised, so the padding fields of a version-1 record are null and 0 without being
  // read. The data pointers are copied as pointers and still refer to the host's buffers.
  CARD_SIGNING_INFO info{};
  info.dwVersion = pInfo->dwVersion;
  info.bContainerIndex = pInfo->bContainerIndex;
  info.dwKeySpec = pInfo->dwKeySpec;
  info.dwSigningFlags = pInfo->dwSigningFlags;
  info.aiHashAlg = pInfo->aiHashAlg;
  info.pbData = pInfo->pbData;
  info.cbData = pInfo->cbData;
  info.pbSignedData = pInfo->pbSignedData;
  info.cbSignedData = pInfo->cbSignedData;
  if (pInfo->dwVersion >= CARD_SIGNING_INFO_CURRENT_VERSION) {
    info.pPaddingInfo = pInfo->pPaddingInfo;
    info.dwPaddingType = pInfo->dwPaddingType;
  }
  return info;
}

// Without a capabilities object the card counts as handling no padding, which leaves an RSA block
// to the host unless the container asks for user consent.
bool handlesPadding(DWORD paddingType) {
  return g_capabilities != nullptr && g_capabilities->handlesPadding(paddingType);
}

// Here a missing capabilities object means true, the reverse of handlesPadding. CardSignData uses
// the answer to decide whether a container's fixed mechanism also counts as fixed for the card
// object.
bool signingOption() { return g_capabilities == nullptr || g_capabilities->signingOption(); }

// The DigestInfo hash id of the request; -1 for none. SCARD_E_UNSUPPORTED_FEATURE for a PKCS #1
// padding record naming another hash.
DWORD digestInfoHash(const CARD_SIGNING_INFO& info, int& hashId) {
  hashId = -1;
  const LPCWSTR name = algorithmIdOf(info);
  // A name in a PKCS #1 record takes precedence over aiHashAlg. It must be spelled exactly,
  // because an unlisted name is an error here rather than "no hash".
  if ((info.dwSigningFlags & CARD_PADDING_INFO_PRESENT) != 0 && info.dwPaddingType == CARD_PADDING_PKCS1 &&
      name != nullptr) {
    hashId = hashIdOfName(name);
    return hashId >= 0 ? 0 : code(SCARD_E_UNSUPPORTED_FEATURE);
  }
  switch (info.aiHashAlg) {
    case CALG_MD5:
      hashId = scframework::crypto::HASH_MD5;
      break;
    case CALG_SHA1:
      hashId = scframework::crypto::HASH_SHA1;
      break;
    case CALG_SHA_256:
      hashId = scframework::crypto::HASH_SHA256;
      break;
    case CALG_SHA_384:
      hashId = scframework::crypto::HASH_SHA384;
      break;
    case CALG_SHA_512:
      hashId = scframework::crypto::HASH_SHA512;
      break;
    // No hash is not an error: hashId stays -1 and no prefix is added.
    default:
      break;
  }
  return 0;
}

// The PSS record's checks: the hash name exactly one of the five and the salt its digest length.
DWORD checkPssPadding(const CARD_SIGNING_INFO& info) {
  // Limits PSS to the two general key specs, so a request made with one of the ECDSA or ECDH specs
  // is refused.
  if (info.dwKeySpec != AT_KEYEXCHANGE && info.dwKeySpec != AT_SIGNATURE) return code(SCARD_E_INVALID_PARAMETER);
  if (info.pPaddingInfo == nullptr) return code(SCARD_E_INVALID_PARAMETER);
  const auto* pss = static_cast<const BCRYPT_PSS_PADDING_INFO*>(info.pPaddingInfo);
  if (pss->pszAlgId == nullptr) return code(SCARD_E_UNSUPPORTED_FEATURE);
  struct NamedDigest {
    const char16_t* name;
    ULONG length;
  };
  // SHA224 is accepted here although no mechanism names it; with aiHashAlg 0 such a request goes
  // out under the unnamed PSS mechanism.
  static constexpr NamedDigest kDigests[] = {
      {u"SHA1", 20}, {u"SHA224", 28}, {u"SHA256", 32}, {u"SHA384", 48}, {u"SHA512", 64}};
  for (const NamedDigest& digest : kDigests) {
    if (isAlgorithmName(pss->pszAlgId, digest.name)) {
      // For SHA256 a salt of 32 passes and one of 20 is refused.
      return pss->cbSalt == digest.length ? 0 : code(SCARD_E_INVALID_PARAMETER);
    }
  }
  return code(SCARD_E_UNSUPPORTED_FEATURE);
}

// Whether the host pads the block (step order as the checks of the padding record need it).
DWORD needsHostPadding(const CARD_SIGNING_INFO& info, bool isRsa, bool userConsent, bool& hostPads) {
  hostPads = false;
  // Without the flag the padding record goes unchecked. The host pads an RSA block when the card
  // does not handle the padding type and no user consent is involved.
  if ((info.dwSigningFlags & CARD_PADDING_INFO_PRESENT) == 0) {
    hostPads = isRsa && !handlesPadding(info.dwPaddingType) && !userConsent;
    return 0;
  }
  switch (info.dwPaddingType) {
    case CARD_PADDING_NONE:
      return 0;
    case CARD_PADDING_PKCS1: {
      logInfoRaw(g_logger, u"\tCARD_PADDING_PKCS1 case. pInfo->pPaddingInfo = %p", info.pPaddingInfo);
      const LPCWSTR name = algorithmIdOf(info);
      if (name != nullptr) logInfoRaw(g_logger, u"\tpszAlgId = %s", name);
      hostPads = isRsa && !handlesPadding(CARD_PADDING_PKCS1) && !userConsent;
      return 0;
    }
    case CARD_PADDING_PSS:
      // Runs before it is known who pads, so a bad hash name or salt length is refused even when
      // the card does the padding itself.
      if (DWORD result = checkPssPadding(info)) return result;
      hostPads = isRsa && !handlesPadding(CARD_PADDING_PSS) && !userConsent;
      return 0;
    default:
      return code(SCARD_E_INVALID_PARAMETER);
  }
}

// The host's padded block of keyBytes bytes, copied over the data and reversed into card order.
DWORD padByHost(PCARD_DATA pCardData, PCARD_SIGNING_INFO pInfo, DWORD keyBytes, std::vector<BYTE>& data) {
  if (pCardData->pfnCspPadData == nullptr) return code(SCARD_E_INVALID_PARAMETER);
  // From here data is only the destination. The callback works from the host's own record, and a
  // full block, 256 bytes for a 2048-bit key, replaces everything gathered so far, including a
  // DigestInfo prefix.
  data.resize(keyBytes, 0);
  DWORD cbPadded = 0;
  PBYTE pbPadded = nullptr;
  const DWORD result = pCardData->pfnCspPadData(pInfo, keyBytes, &cbPadded, &pbPadded);
  logInfoRaw(g_logger, u"\tpfnCspPadData  for sign with CARD_PADDING_INFO_PRESENT returned 0x%.8X, cbPaddedBuffer = %d",
             result, static_cast<int>(cbPadded));
  if (result != 0) return result;
  DWORD outcome = 0;
  if (cbPadded > keyBytes) {
    outcome = code(SCARD_E_INSUFFICIENT_BUFFER);  // the block would not fit the key
  } else if (pbPadded == nullptr && cbPadded != 0) {
    outcome = code(SCARD_E_UNEXPECTED);
  } else {
    if (cbPadded != 0) std::memcpy(data.data(), pbPadded, cbPadded);
    std::reverse(data.begin(), data.end());
  }
  // The callback's block is released on the refusal branches too, which is why they set outcome
  // instead of returning.
  if (pbPadded != nullptr && pCardData->pfnCspFree != nullptr) pCardData->pfnCspFree(pbPadded);
  return outcome;
}

// An id that is absent, or present with a null credential, counts as not virtual.
bool isVirtualPinOf(const PinIdMap& credentials, BYTE pinId) {
  const auto it = credentials.find(pinId);
  return it != credentials.end() && it->second != nullptr && it->second->isVirtualPin();
}

bool containerPinIsVirtual(SmartcardInterface* card, BYTE pinId, BYTE alternatePinId) {
  // PIN id 0 stands for a container without a PIN, so the card's credentials are not fetched.
  if (pinId == 0) return false;
  const PinIdMap credentials = card->getCredentials(card->isBiometricEnabled());
  if (isVirtualPinOf(credentials, pinId)) return true;
  // Alternate ids 0 and 255 are never looked up.
  return alternatePinId >= 1 && alternatePinId <= 254 && isVirtualPinOf(credentials, alternatePinId);
}

}  // namespace

// Checks that need just the record come first, so a malformed request is refused before the card
// is entered. The data then pass through prefix, padding and width steps in that order, each
// working on the result of the one before. Results are written to pInfo, while decisions are taken
// from the copy in info.
DWORD CardSignData(PCARD_DATA pCardData, PCARD_SIGNING_INFO pInfo) {
  EntryFrame frame(kCardSignData, pCardData);
  frame.entryLine(u"===> CardSignData(pCardData = 0x%p, pInfo = 0x%p)", pCardData, pInfo);
  return frame.run([&](EntryFrame& call) -> DWORD {
    if (pInfo == nullptr) return code(SCARD_E_INVALID_PARAMETER);
    // Must precede readableFields: left at 0, the version would make the padding fields read as
    // absent. The change is made in the host's record, so the padding callback sees it as well.
    if (pInfo->dwVersion == 0) pInfo->dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
    const CARD_SIGNING_INFO info = readableFields(pInfo);
    logInfoRaw(g_logger,
               u"\tpInfo->bContainerIndex = %d, pInfo->dwKeySpec = %d, pInfo->dwSigningFlags = 0x%.8X, "
               u"pInfo->aiHashAlg = 0x%.8X, pInfo->dwPaddingType = %d",
               static_cast<int>(info.bContainerIndex), static_cast<int>(info.dwKeySpec), info.dwSigningFlags,
               info.aiHashAlg, static_cast<int>(info.dwPaddingType));
    if (info.dwVersion > CARD_SIGNING_INFO_CURRENT_VERSION) {
      // Tells the host which version to retry with.
      pInfo->dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
      return ERROR_REVISION_MISMATCH;
    }
    if (info.dwKeySpec < AT_KEYEXCHANGE || info.dwKeySpec > AT_ECDHE_P521) return code(SCARD_E_INVALID_PARAMETER);
    if (!isKnownHash(info.aiHashAlg)) return code(SCARD_E_INVALID_PARAMETER);
    if (info.pbData == nullptr || info.cbData == 0) return code(SCARD_E_INVALID_PARAMETER);
    // A digest of another length than its hash's is no digest of it: nothing is signed.
    const DWORD expectedLength = digestLength(info.aiHashAlg);
    if (expectedLength != 0 && info.cbData != expectedLength) return code(SCARD_E_INVALID_PARAMETER);
    if ((info.dwSigningFlags & kRefusedSigningFlags) != 0) return code(SCARD_E_INVALID_PARAMETER);

    SmartcardInterface* card = nullptr;
    if (DWORD result = call.enterContextAndCard(card)) return result;
    const BYTE index = info.bContainerIndex;
    // A size query goes through the same container, key and padding checks as a real request. It
    // skips the PIN check and stops before the card signs.
    const bool sizeOnly = (info.dwSigningFlags & CARD_BUFFER_SIZE_ONLY) != 0;
    if (DWORD result = findContainer(pCardData, card, index)) return result;

    ContainerDetails details;
    std::vector<BYTE> keyId;
    bool haveKeyId = false;
    // The recorded key size may come from the shared cache: the width of what is signed is the
    // key's own, and a record that names another size is refused before the card signs anything.
    // A size of 0 is a record that does not know it.
    if (!hasContainerPublicKey(pCardData, index)) {
      if (DWORD result = getContainerKeyId(pCardData, index, keyId)) return result;
      // Saves a second lookup of the same key id further down; with the public key already cached,
      // the id is fetched there instead.
      haveKeyId = true;
      std::vector<BYTE> spki;
      if (DWORD result = card->getContainerInfo(keyId, spki)) return result;
      if (DWORD result = setContainerPublicKey(pCardData, index, spki)) return result;
    }
    if (DWORD result = readContainerDetails(pCardData, index, details)) return result;
    const DWORD keyBits = publicKeyBits(details);
    if (keyBits == 0 || (details.keySize != 0 && details.keySize != keyBits)) return code(SCARD_E_INVALID_PARAMETER);
    // Fills in the size for a record that had 0. The buffer sizes and the mechanism choice below
    // depend on it.
    details.keySize = keyBits;
    if (!sizeOnly && details.pinId != 0 && !isPinAuthenticated(pCardData, details.pinId, details.alternatePinId)) {
      return code(SCARD_W_SECURITY_VIOLATION);
    }
    const bool virtualPin = containerPinIsVirtual(card, details.pinId, details.alternatePinId);
    if (!haveKeyId) {
      if (DWORD result = getContainerKeyId(pCardData, index, keyId)) return result;
    }

    std::vector<BYTE> data(info.pbData, info.pbData + info.cbData);
    int hashId = -1;
    if (DWORD result = digestInfoHash(info, hashId)) return result;
    // The prefix turns a bare digest into a DigestInfo: 32 bytes of SHA-256 become 51 with the
    // standard 19-byte prefix. It is left out when the host sets CRYPT_NOHASHOID, for EC keys,
    // when no hash is known, and when a consent key's padding is handled by the card.
    if ((info.dwSigningFlags & CRYPT_NOHASHOID) == 0 && details.isRsa && hashId >= 0 &&
        !(details.userConsent != 0 && handlesPadding(info.dwPaddingType))) {
      const std::span<const BYTE> prefix = digestInfoPrefix(hashId);
      data.insert(data.begin(), prefix.begin(), prefix.end());
    }
    const DWORD keyBytes = details.keySize / 8;
    // Rounded up because a coordinate need not fill its top byte: 521 bits need 66 bytes, where
    // 521 / 8 gives 65. The P-521 signature is therefore 132 bytes, and an RSA-2048 one is 256.
    const DWORD coordinateBytes = (details.keySize + 7) / 8;
    const DWORD signatureSize = details.isRsa ? keyBytes : 2 * coordinateBytes;

    DWORD mechanism = chooseSignatureMechanism(details.isRsa, details.userConsent != 0, &info, details.keySize);
    bool hostPads = false;
    if (DWORD result = needsHostPadding(info, details.isRsa, details.userConsent != 0, hostPads)) return result;
    if (hostPads) {
      if (DWORD result = padByHost(pCardData, pInfo, keyBytes, data)) return result;
    }
    // Placed after the padding step, so a size query reports the same padding errors as the
    // signing call would.
    if (sizeOnly) {
      pInfo->cbSignedData = signatureSize;
      return 0;
    }

    bool mechanismFixed = false;
    if (details.fixedMechanism != 0) {
      mechanismFixed = signingOption();
      // A fixed raw RSA mechanism keeps the one chosen above, yet mechanismFixed is still passed
      // on to the card object. Other fixed values replace the choice.
      if (details.fixedMechanism != kMechanismRsaRaw) mechanism = details.fixedMechanism;
    }
    // With mechanismFixed set, the data go to the card at the length they have.
    if (!details.isRsa && !mechanismFixed) {
      // ECDSA signs the leftmost bits of a longer hash; a shorter one is a smaller number.
      if (data.size() > coordinateBytes) {
        // A 48-byte SHA-384 digest on a 256-bit key keeps its first 32 bytes.
        data.resize(coordinateBytes);
      } else {
        // Zeros go in front so that the number is unchanged: a 64-byte SHA-512 digest on a 521-bit
        // key gets two.
        data.insert(data.begin(), coordinateBytes - data.size(), 0);
      }
    }

    std::vector<BYTE> signature;
    if (DWORD result = card->signData(keyId, mechanism, details.userConsent != 0, details.secureMessaging != 0,
                                      mechanismFixed, virtualPin, data, signature)) {
      return result;
    }
    if (!details.isRsa) {
      EcdsaSignatureParts parts = convertDerEcdsaSignature(signature);
      // Bytes that are not a usable DER signature are reported, not passed to the host.
      if (parts.width == 0) return code(SCARD_E_UNEXPECTED);
      // The halves are as wide as the key's coordinates, whatever zeros r and s lead with.
      parts.width = std::max<std::size_t>(parts.width, coordinateBytes);
      signature = makeRawEcdsaSignature(parts);
    } else {
      std::reverse(signature.begin(), signature.end());
    }

    const DWORD length = static_cast<DWORD>(signature.size());
    pInfo->cbSignedData = length;
    if (length != 0) {
      // Memory from the host's own allocator, because the host keeps the signature and frees it
      // after this call returns. On failure the pointer is cleared, so no earlier address is left
      // beside the new length.
      auto* buffer = static_cast<PBYTE>(pCardData->pfnCspAlloc(length));
      if (buffer == nullptr) {
        pInfo->pbSignedData = nullptr;
        return code(SCARD_E_NO_MEMORY);
      }
      std::memcpy(buffer, signature.data(), length);
      pInfo->pbSignedData = buffer;
    }
    return 0;
  });
}
