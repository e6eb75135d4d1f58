// How CardSignData formats what goes to the card and what comes back: the mechanism identifier of
// the card service for a request, and the DER ECDSA signature turned into fixed-width r || s.
#pragma once

#include <cstddef>
#include <vector>

#include "minidriver/entry/context/cardsigning.h"

namespace kelvane::minidriver {

// Whether a host's algorithm name (may be NULL) is the given one; ignoreCase folds ASCII letters.
bool isAlgorithmName(LPCWSTR name, const char16_t* expected, bool ignoreCase = false) noexcept;

// The hash id of the crypto layer for an exact name "MD5", "SHA1", "SHA256", "SHA384" or "SHA512";
// -1 for any other name or NULL.
int hashIdOfName(LPCWSTR name) noexcept;

// Mechanism identifiers of the card service that CardSignData produces.
inline constexpr DWORD kMechanismRsaRaw = 1;
inline constexpr DWORD kMechanismRsaPkcs1Sha1 = 4;
inline constexpr DWORD kMechanismRsaPssUnnamed = 12;
inline constexpr DWORD kMechanismRsaPssSha1 = 13;
inline constexpr DWORD kMechanismRsaPkcs1Sha256 = 15;
inline constexpr DWORD kMechanismRsaPkcs1Sha384 = 16;
inline constexpr DWORD kMechanismRsaPkcs1Sha512 = 17;
inline constexpr DWORD kMechanismRsaPssSha256 = 23;
inline constexpr DWORD kMechanismRsaPssSha384 = 24;
inline constexpr DWORD kMechanismRsaPssSha512 = 25;
inline constexpr DWORD kMechanismEcdsaRaw = 33;
inline constexpr DWORD kMechanismEcdsaSha1 = 34;
inline constexpr DWORD kMechanismEcdsaSha256 = 36;
inline constexpr DWORD kMechanismEcdsaSha384 = 37;
inline constexpr DWORD kMechanismEcdsaSha512 = 38;

// The mechanism for a request; pInfo's padding fields must be readable (a version-1 record is
// given as a copy with them cleared). Hash names compare without regard to case.
DWORD chooseSignatureMechanism(bool isRsa, bool userConsent, const CARD_SIGNING_INFO* pInfo, DWORD keySizeBits);

struct EcdsaSignatureParts {
  std::size_t width = 0;  // bytes of each half: 28, 32, 48 or 66; 0 when the signature was unusable
  std::vector<BYTE> r;
  std::vector<BYTE> s;
};

// r and s of a DER ECDSA-Sig-Value without leading zeros and the width of the longer one. Width 0
// for bytes that do not decode or a half longer than 66 bytes.
EcdsaSignatureParts convertDerEcdsaSignature(const std::vector<BYTE>& der);
// 2 * width bytes, r and s each right-aligned in its half.
std::vector<BYTE> makeRawEcdsaSignature(const EcdsaSignatureParts& parts);
std::vector<BYTE> stripLeadingZeros(std::vector<BYTE> bytes);

}  // namespace kelvane::minidriver
