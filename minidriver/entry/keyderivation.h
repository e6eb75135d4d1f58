// The key derivation functions of CardDeriveKey over an agreed secret Z: "HASH", "HMAC",
// "TLS_PRF" (TLS 1.0 and 1.1) and "SP800_56A_CONCAT", chosen by a variant number. Z comes in
// protected; every clear copy of it (and of its TLS halves) is wiped before a function returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <string>

#include "minidriver/entry/context/cardderivation.h"
#include "platform/wintypes.h"
#include "scframework/core/intbuffer.h"
#include "scframework/core/protectedbuffer.h"

namespace kelvane::minidriver {

using SecretBytes = scframework::core::IntBuffer<unsigned char>;

// Variant numbers of deriveKey.
enum KdfVariant : int {
  kKdfHashMd5 = 8,
  kKdfHashSha1 = 9,
  kKdfHashSha256 = 11,
  kKdfHashSha384 = 12,
  kKdfHashSha512 = 13,
  kKdfHmacMd5 = 18,
  kKdfHmacSha1 = 19,
  kKdfHmacSha256 = 20,
  kKdfHmacSha384 = 21,
  kKdfHmacSha512 = 22,
  kKdfTlsPrf = 23,
  kKdfConcatMd5 = 24,
  kKdfConcatSha1 = 25,
  kKdfConcatSha256 = 26,
  kKdfConcatSha384 = 27,
  kKdfConcatSha512 = 28,
};

// The KDF names of CARD_DERIVE_KEY (compared exactly).
enum class KdfKind { None, Hash, Hmac, TlsPrf, Sp80056aConcat };
KdfKind kdfKindOfName(const char16_t* name) noexcept;

// The variant of a KDF and the hash name of KDF_HASH_ALGORITHM (NULL when the list had none); the
// concatenation KDF without a hash name takes SHA-384 for a 48-byte Z, SHA-512 for 66 bytes and
// SHA-256 otherwise. -1 for KdfKind::None.
int kdfVariantOf(KdfKind kind, const char16_t* hashName, std::size_t secretLength) noexcept;

// TLS PRF protocol values.
inline constexpr DWORD kTls10Protocol = 0x0301;
inline constexpr DWORD kTls11Protocol = 0x0302;

struct KdfParameters {
  std::vector<BYTE> prepend;
  std::vector<BYTE> append;
  SecretBytes hmacKey;  // empty: Z is the key
  std::vector<BYTE> label;
  std::vector<BYTE> seed;
  std::vector<BYTE> otherInfo;
  DWORD protocol = 0;
  // Bytes the caller needs from the concatenation KDF; up to one digest it gives one digest.
  std::size_t length = 0;
};

// What a CardDeriveKey parameter list says, collected in list order.
struct DerivationParameters {
  KdfParameters kdf;
  bool hasHashName = false;
  std::u16string hashName;
  std::vector<BYTE> algorithmId;
  std::vector<BYTE> partyUInfo;
  std::vector<BYTE> partyVInfo;
  std::vector<BYTE> suppPubInfo;
  std::vector<BYTE> suppPrivInfo;
};

// Reads the host's parameter list (NULL: nothing) for a KDF, logging each buffer by type and
// length. The descriptor and its buffer array are copied once and only the copy is read; a buffer
// count or a buffer whose bytes would run past the end of the address space, a NULL buffer with
// a length, a protocol buffer shorter than 4 bytes, a list version other than 0 and an unknown
// buffer type give SCARD_E_INVALID_PARAMETER. KDF_HMAC_KEY is skipped when secretIsHmacKey.
DWORD readDerivationParameters(const NCryptBufferDesc* list, KdfKind kind, bool secretIsHmacKey,
                               DerivationParameters& out);

// out gets the derived bytes (with sizeOnly, bytes of the right length whose value is not
// defined). False for an unknown variant or a TLS protocol other than 0, 0x0301, 0x0302.
bool deriveKey(int variant, const KdfParameters& parameters, const scframework::core::ProtectedBuffer& secret,
               bool sizeOnly, SecretBytes& out);

// H(prepend || Z || append).
bool deriveKeyHash(int hashId, const std::vector<BYTE>& prepend, const std::vector<BYTE>& append,
                   const scframework::core::ProtectedBuffer& secret, bool sizeOnly, SecretBytes& out);
// HMAC(key, prepend || Z || append), where an empty key means Z.
bool deriveKeyHmac(int macId, const std::vector<BYTE>& prepend, const std::vector<BYTE>& append,
                   const SecretBytes& hmacKey, const scframework::core::ProtectedBuffer& secret, bool sizeOnly,
                   SecretBytes& out);
// H(counter || Z || OtherInfo) for counter 1, 2, ... (32 bits, big-endian) until length bytes are
// there, cut to length; a length up to one digest gives exactly one digest. Size-only gives that
// many zero bytes without deriving.
bool deriveKeySp80056aConcat(int hashId, const std::vector<BYTE>& otherInfo,
                             const scframework::core::ProtectedBuffer& secret, std::size_t length, bool sizeOnly,
                             SecretBytes& out);
// P_MD5(S1, label || seed) XOR P_SHA1(S2, label || seed), 48 bytes; S1 and S2 are the first and
// the last ceil(|Z| / 2) bytes of Z.
bool deriveKeyTlsPrf(const std::vector<BYTE>& label, const std::vector<BYTE>& seed, DWORD protocol,
                     const scframework::core::ProtectedBuffer& secret, bool sizeOnly, SecretBytes& out);
// P_hash(key, seed) of n bytes over the HMAC macId.
bool tlsPrfPHash(int macId, const SecretBytes& key, std::size_t n, const std::vector<BYTE>& seed, SecretBytes& out);

}  // namespace kelvane::minidriver
