/*
 * Pads data for signing and strips padding after decryption, standing in for the host and leaving
 * the encoding itself to OpenSSL. OpenSSL works most significant byte first, so blocks are
 * reversed on the way in or out while a recovered message is not. Results leave through handOut,
 * which allocates from the current HostAllocator, so one must be alive and the caller frees the
 * buffer through the matching callback.
 */
#include "tests/host/hostpadding.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/host/hostallocator.h"

namespace kelvane::testing {

namespace {

DWORD code(HRESULT value) { return static_cast<DWORD>(value); }

const EVP_MD* digestNamed(LPCWSTR name) {
  if (name == nullptr) return nullptr;
  std::string narrow;
  // Each UTF-16 unit is cut to its low byte, which keeps ASCII digest names intact. A name OpenSSL
  // does not know gives null, like a null name.
  for (const WCHAR* p = name; *p != 0; ++p) narrow.push_back(static_cast<char>(*p));
  return EVP_get_digestbyname(narrow.c_str());
}

const EVP_MD* digestOfAlgorithm(ALG_ID hash) {
  switch (hash) {
    case CALG_MD5:
      return EVP_md5();
    case CALG_SHA1:
      return EVP_sha1();
    case CALG_SHA_256:
      return EVP_sha256();
    case CALG_SHA_384:
      return EVP_sha384();
    case CALG_SHA_512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// The block reversed into a HostAllocator buffer.
DWORD handOut(std::vector<std::uint8_t> block, bool reverse, DWORD* pcb, PBYTE* ppb) {
  // The block was passed by value, so reversing it leaves the caller's data alone. The outputs are
  // written after the allocation succeeds and stay untouched on failure.
  if (reverse) std::reverse(block.begin(), block.end());
  auto* buffer = static_cast<PBYTE>(HostAllocator::cspAlloc(block.empty() ? 1 : block.size()));
  if (buffer == nullptr) return code(NTE_NO_MEMORY);
  if (!block.empty()) std::memcpy(buffer, block.data(), block.size());
  *pcb = static_cast<DWORD>(block.size());
  *ppb = buffer;
  return 0;
}

// An RSA object of the width only: what OpenSSL's PSS encoder asks of the key.
RSA* rsaOfWidth(DWORD bytes) {
  RSA* rsa = RSA_new();
  BIGNUM* n = BN_new();
  BIGNUM* e = BN_new();
  // Setting the top bit fixes the modulus length: 256 bytes sets bit 2047, so the key counts as
  // 2048 bits and RSA_size gives 256. The value is no usable modulus.
  BN_set_bit(n, static_cast<int>(8 * bytes - 1));
  BN_set_bit(n, 0);
  BN_set_word(e, 65537);
  // The RSA object takes ownership of n and e here, so the caller's RSA_free releases them as
  // well.
  RSA_set0_key(rsa, n, e, nullptr);
  return rsa;
}

}  // namespace

std::vector<std::uint8_t> opensslDigestInfo(int nid, const std::vector<std::uint8_t>& digest) {
  X509_SIG* sig = X509_SIG_new();
  X509_ALGOR* algorithm = nullptr;
  ASN1_OCTET_STRING* value = nullptr;
  // Both pointers refer to parts inside sig, so they are filled in place and freed with it.
  X509_SIG_getm(sig, &algorithm, &value);
  X509_ALGOR_set0(algorithm, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr);
  ASN1_OCTET_STRING_set(value, digest.data(), static_cast<int>(digest.size()));
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output, hence the OPENSSL_free below. A 32-byte SHA-256
  // digest encodes to 51 bytes: 19 of header and the digest.
  const int length = i2d_X509_SIG(sig, &der);
  std::vector<std::uint8_t> out(der, der + std::max(length, 0));
  OPENSSL_free(der);
  X509_SIG_free(sig);
  return out;
}

DWORD hostPadData(PCARD_SIGNING_INFO pInfo, DWORD cbMaxWidth, DWORD* pcbPaddedBuffer, PBYTE* ppbPaddedBuffer) {
  // PKCS #1 v1.5 framing takes at least 11 bytes, so a width below 12 could not carry even one
  // message byte.
  if (pInfo == nullptr || pcbPaddedBuffer == nullptr || ppbPaddedBuffer == nullptr || cbMaxWidth < 12) {
    return code(NTE_BAD_LEN);
  }
  const std::vector<std::uint8_t> hash(pInfo->pbData, pInfo->pbData + pInfo->cbData);
  // The padding type and record are read when both the version and the flag announce them;
  // otherwise the call is treated as PKCS #1 v1.5 with aiHashAlg.
  const bool withRecord = pInfo->dwVersion >= CARD_SIGNING_INFO_CURRENT_VERSION &&
                          (pInfo->dwSigningFlags & CARD_PADDING_INFO_PRESENT) != 0;
  const DWORD padding = withRecord ? pInfo->dwPaddingType : CARD_PADDING_PKCS1;
  std::vector<std::uint8_t> block(cbMaxWidth, 0);

  if (padding == CARD_PADDING_NONE) return handOut(hash, true, pcbPaddedBuffer, ppbPaddedBuffer);
  if (padding == CARD_PADDING_PSS) {
    const auto* pss = static_cast<const BCRYPT_PSS_PADDING_INFO*>(pInfo->pPaddingInfo);
    const EVP_MD* md = pss != nullptr ? digestNamed(pss->pszAlgId) : nullptr;
    // The PSS encoder takes no hash length and reads as many bytes as the digest produces, so a
    // shorter hash would be read past its end.
    if (md == nullptr || static_cast<int>(hash.size()) != EVP_MD_get_size(md)) return code(NTE_BAD_ALGID);
    RSA* rsa = rsaOfWidth(cbMaxWidth);
    const int ok = RSA_padding_add_PKCS1_PSS_mgf1(rsa, block.data(), hash.data(), md, md,
                                                  static_cast<int>(pss->cbSalt));
    // Freed before the result is tested, so both outcomes release the key.
    RSA_free(rsa);
    if (ok != 1) return code(NTE_BAD_LEN);
    return handOut(block, true, pcbPaddedBuffer, ppbPaddedBuffer);
  }
  if (padding != CARD_PADDING_PKCS1) return code(NTE_BAD_FLAGS);

  std::vector<std::uint8_t> message = hash;
  if ((pInfo->dwSigningFlags & CRYPT_NOHASHOID) == 0) {
    const EVP_MD* md = nullptr;
    if (withRecord && pInfo->pPaddingInfo != nullptr) {
      md = digestNamed(static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(pInfo->pPaddingInfo)->pszAlgId);
    } else {
      md = digestOfAlgorithm(pInfo->aiHashAlg);
    }
    // With no digest found, a zero aiHashAlg leaves the data bare and a nonzero one is refused.
    // For SHA-256 and a 256-byte width, the 51-byte DigestInfo gets 00 01, 202 bytes of FF and 00
    // in front.
    if (md != nullptr) {
      message = opensslDigestInfo(EVP_MD_get_type(md), hash);
    } else if (pInfo->aiHashAlg != 0) {
      return code(NTE_BAD_ALGID);
    }
  }
  if (RSA_padding_add_PKCS1_type_1(block.data(), static_cast<int>(block.size()), message.data(),
                                   static_cast<int>(message.size())) != 1) {
    return code(NTE_BAD_LEN);
  }
  return handOut(block, true, pcbPaddedBuffer, ppbPaddedBuffer);
}

DWORD hostUnpadData(PCARD_RSA_DECRYPT_INFO pInfo, DWORD* pcbUnpaddedData, PBYTE* ppbUnpaddedData) {
  if (pInfo == nullptr || pcbUnpaddedData == nullptr || ppbUnpaddedData == nullptr || pInfo->pbData == nullptr) {
    return code(NTE_BAD_DATA);
  }
  std::vector<std::uint8_t> block(pInfo->pbData, pInfo->pbData + pInfo->cbData);
  std::reverse(block.begin(), block.end());
  // An older structure version is given type 0, which falls through to the PKCS #1 v1.5 branch
  // below.
  const DWORD padding = pInfo->dwVersion >= CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO ? pInfo->dwPaddingType : 0;
  if (padding == CARD_PADDING_NONE) return handOut(block, false, pcbUnpaddedData, ppbUnpaddedData);

  std::vector<std::uint8_t> message(block.size(), 0);
  const int size = static_cast<int>(block.size());
  int length = -1;
  if (padding == CARD_PADDING_OAEP) {
    const auto* oaep = static_cast<const BCRYPT_OAEP_PADDING_INFO*>(pInfo->pPaddingInfo);
    // An absent record or name means SHA-1, the OAEP default, while a name that is given but
    // unknown is an error. The same digest serves the label hash and MGF1.
    const EVP_MD* md = oaep != nullptr && oaep->pszAlgId != nullptr ? digestNamed(oaep->pszAlgId) : EVP_sha1();
    if (md == nullptr) return code(NTE_BAD_ALGID);
    length = RSA_padding_check_PKCS1_OAEP_mgf1(message.data(), size, block.data(), size, size,
                                               oaep != nullptr ? oaep->pbLabel : nullptr,
                                               oaep != nullptr ? static_cast<int>(oaep->cbLabel) : 0, md, md);
  } else {
    length = RSA_padding_check_PKCS1_type_2(message.data(), size, block.data(), size, size);
  }
  // Zero is a valid length, an empty message; the checks report failure as a negative value.
  if (length < 0) return code(NTE_BAD_DATA);
  message.resize(static_cast<std::size_t>(length));
  return handOut(message, false, pcbUnpaddedData, ppbUnpaddedData);
}

void usePaddingCallbacks(CARD_DATA& cardData) {
  cardData.pfnCspPadData = &hostPadData;
  cardData.pfnCspUnpadData = &hostUnpadData;
}

}  // namespace kelvane::testing
