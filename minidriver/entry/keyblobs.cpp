/*
 * Converts between the byte layouts Windows uses for RSA and EC keys and the key objects of the
 * crypto layer, and builds the DER prefixes put before a digest in a PKCS #1 signature. Constant
 * tables tie key specs and magics to a curve and its coordinate length, and both directions look
 * them up there. Public keys go out through the make functions, which consume the key; private
 * keys come in through the FromBlob functions, which check lengths before reading a part. RSA
 * numbers change byte order on the way, EC coordinates and scalars do not. Failure is reported as
 * an empty result, null or 0.
 */
#include "minidriver/entry/keyblobs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-crypto/ecpoint.h"

namespace kelvane::minidriver {

namespace {

using scframework::core::IntBuffer;

constexpr std::size_t kRsaHeaderSize = sizeof(PUBLICKEYSTRUC) + sizeof(RSAPUBKEY);
constexpr std::size_t kEccHeaderSize = sizeof(BCRYPT_ECCKEY_BLOB);

// Writes the low byte first whatever the machine's own order: 0x00002400 becomes 00 24 00 00. The
// caller must have sized out to at least offset + 4, as nothing is checked here.
void putDword(std::vector<BYTE>& out, std::size_t offset, DWORD value) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<BYTE>(value >> (8 * i));
}

// The counterpart of putDword; the caller makes sure four bytes are there. Each byte is widened
// before its shift, so a top byte of 0x80 or more does not land in the sign bit of an int.
DWORD getDword(std::span<const BYTE> in, std::size_t offset) {
  return static_cast<DWORD>(in[offset]) | static_cast<DWORD>(in[offset + 1]) << 8 |
         static_cast<DWORD>(in[offset + 2]) << 16 | static_cast<DWORD>(in[offset + 3]) << 24;
}

// length bytes at offset, little-endian in the blob, turned big-endian.
IntBuffer<unsigned char> reversedPart(std::span<const BYTE> blob, std::size_t offset, std::size_t length) {
  // No bounds check here: rsaPrivateKeyFromBlob has to prove that offset + length lies inside the
  // blob before it calls.
  std::vector<uint8_t> part(blob.begin() + offset, blob.begin() + offset + length);
  std::reverse(part.begin(), part.end());
  IntBuffer<unsigned char> result(part);
  std::fill(part.begin(), part.end(), 0);
  return result;
}

// One EC key spec with the magic of its public blob, its coordinate length in bytes and its curve
// name. P-521 needs 66 bytes because 65 hold just 520 bits.
struct EccCurveOfSpec {
  DWORD keySpec;
  DWORD publicMagic;
  DWORD cbKey;
  const char* curve;
};
constexpr EccCurveOfSpec kEccPublicMagics[] = {
    {AT_ECDSA_P256, BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32, "prime256v1"},
    {AT_ECDSA_P384, BCRYPT_ECDSA_PUBLIC_P384_MAGIC, 48, "secp384r1"},
    {AT_ECDSA_P521, BCRYPT_ECDSA_PUBLIC_P521_MAGIC, 66, "secp521r1"},
    {AT_ECDHE_P256, BCRYPT_ECDH_PUBLIC_P256_MAGIC, 32, "prime256v1"},
    {AT_ECDHE_P384, BCRYPT_ECDH_PUBLIC_P384_MAGIC, 48, "secp384r1"},
    {AT_ECDHE_P521, BCRYPT_ECDH_PUBLIC_P521_MAGIC, 66, "secp521r1"},
};

const EccCurveOfSpec* eccCurveOfSpec(DWORD keySpec) {
  for (const EccCurveOfSpec& entry : kEccPublicMagics)
    if (entry.keySpec == keySpec) return &entry;
  return nullptr;
}

// Signature and key agreement magics of a curve lead to the same name and length, since the key is
// built from the curve and d alone and does not record its use.
struct EccPrivateMagic {
  DWORD magic;
  const char* curve;
  DWORD cbKey;
};
constexpr EccPrivateMagic kEccPrivateMagics[] = {
    {BCRYPT_ECDSA_PRIVATE_P256_MAGIC, "prime256v1", 32}, {BCRYPT_ECDH_PRIVATE_P256_MAGIC, "prime256v1", 32},
    {BCRYPT_ECDSA_PRIVATE_P384_MAGIC, "secp384r1", 48},  {BCRYPT_ECDH_PRIVATE_P384_MAGIC, "secp384r1", 48},
    {BCRYPT_ECDSA_PRIVATE_P521_MAGIC, "secp521r1", 66},  {BCRYPT_ECDH_PRIVATE_P521_MAGIC, "secp521r1", 66},
};

// Content octets of each hash's object identifier and its digest length.
struct DigestAlgorithm {
  // Doubles as the index into digestInfoTable, so ids must be distinct and lie between 0 and 11.
  int hashId;
  std::vector<BYTE> oid;
  BYTE digestLength;
};

// Builds the prefix from the inside lengths outwards. For SHA-256, with 9 identifier bytes and a
// 32-byte digest, the inner length is 13 (0x0D) and the outer 49 (0x31), giving 19 bytes in all.
// The outer length counts the digest although it is not appended. One-byte DER lengths hold up to
// 127; the largest here is 81, for the 64-byte digests.
std::vector<BYTE> digestInfoOf(const DigestAlgorithm& algorithm) {
  const std::size_t oidLength = algorithm.oid.size();
  std::vector<BYTE> out = {0x30, static_cast<BYTE>(2 + oidLength + 2 + 2 + 2 + algorithm.digestLength),
                           0x30, static_cast<BYTE>(2 + oidLength + 2),
                           0x06, static_cast<BYTE>(oidLength)};
  out.insert(out.end(), algorithm.oid.begin(), algorithm.oid.end());
  out.insert(out.end(), {0x05, 0x00, 0x04, algorithm.digestLength});
  return out;
}

// Built on the first call and kept for the life of the process, which is what lets
// digestInfoPrefix hand out spans into it.
const std::array<std::vector<BYTE>, 12>& digestInfoTable() {
  static const std::array<std::vector<BYTE>, 12> table = [] {
    using namespace scframework::crypto;
    const BYTE nist[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02};
    // The SHA-2 and SHA-3 identifiers differ in their last byte alone, so the common eight are
    // written once.
    auto nistHash = [&](int id, BYTE last, BYTE length) {
      DigestAlgorithm algorithm{id, std::vector<BYTE>(std::begin(nist), std::end(nist)), length};
      algorithm.oid.push_back(last);
      return algorithm;
    };
    const DigestAlgorithm algorithms[] = {
        {HASH_SHA1, {0x2B, 0x0E, 0x03, 0x02, 0x1A}, 20},
        nistHash(HASH_SHA224, 0x04, 28),
        nistHash(HASH_SHA256, 0x01, 32),
        nistHash(HASH_SHA384, 0x02, 48),
        nistHash(HASH_SHA512, 0x03, 64),
        nistHash(HASH_SHA3_224, 0x07, 28),
        nistHash(HASH_SHA3_256, 0x08, 32),
        nistHash(HASH_SHA3_384, 0x09, 48),
        nistHash(HASH_SHA3_512, 0x0A, 64),
        {HASH_MD5, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}, 16},
        {HASH_MD4, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x04}, 16},
        {HASH_RIPEMD160, {0x2B, 0x24, 0x03, 0x02, 0x01}, 20},
    };
    std::array<std::vector<BYTE>, 12> built;
    // The id is used as the index unchecked; a hash with an id above 11 needs a larger array
    // first, here and in the return type.
    for (const DigestAlgorithm& algorithm : algorithms) built[algorithm.hashId] = digestInfoOf(algorithm);
    return built;
  }();
  return table;
}

}  // namespace

// The modulus and exponent are copied out before the key is destroyed. A missing or null key gives
// an empty blob and a length of 0.
std::vector<BYTE> makeRsaPublicKeyBlob(DWORD keySpec, std::unique_ptr<scframework::crypto::RSAKey> key,
                                       DWORD* pModulusLength) {
  if (pModulusLength != nullptr) *pModulusLength = 0;
  if (!key || key->isNull()) return {};
  const IntBuffer<unsigned char> modulus = key->getModulus();
  const IntBuffer<unsigned char> exponent = key->getPublicExponent();
  key.reset();

  std::vector<BYTE> blob(kRsaHeaderSize + modulus.size(), 0);
  blob[0] = PUBLICKEYBLOB;
  blob[1] = CUR_BLOB_VERSION;
  putDword(blob, 4, keySpec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX);
  putDword(blob, 8, RSA1_MAGIC);
  // Derived from the byte count, so it is a multiple of 8: a 256-byte modulus gives 2048.
  putDword(blob, 12, static_cast<DWORD>(8 * modulus.size()));
  DWORD pubexp = 0;
  const std::size_t used = std::min<std::size_t>(exponent.size(), 4);
  // Folds the big-endian exponent into a DWORD, taking at most its last four bytes: 01 00 01
  // becomes 0x00010001, which is 65537.
  for (std::size_t i = exponent.size() - used; i < exponent.size(); ++i) pubexp = (pubexp << 8) | exponent[i];
  putDword(blob, 16, pubexp);
  std::reverse_copy(modulus.begin(), modulus.end(), blob.begin() + kRsaHeaderSize);
  if (pModulusLength != nullptr) *pModulusLength = static_cast<DWORD>(modulus.size());
  return blob;
}

std::vector<BYTE> makeEccPublicKeyBlob(DWORD keySpec, std::unique_ptr<scframework::crypto::ECKey> key,
                                       DWORD* pcbKey) {
  if (pcbKey != nullptr) *pcbKey = 0;
  const EccCurveOfSpec* curve = eccCurveOfSpec(keySpec);
  if (curve == nullptr || !key || key->isNull()) return {};
  const scframework::crypto::ECPoint point = key->getPublicPoint();
  key.reset();
  IntBuffer<unsigned char> octets;
  try {
    octets = scframework::crypto::ecPointToBytes(point, curve->cbKey);
  } catch (const std::invalid_argument&) {
    return {};  // a coordinate longer than the key spec's curve
  }
  std::vector<BYTE> blob(kEccHeaderSize + 2 * curve->cbKey, 0);
  putDword(blob, 0, curve->publicMagic);
  putDword(blob, 4, curve->cbKey);
  // Skips the leading format octet, which the blob has no place for. The rest must fill exactly
  // the two coordinates, 64 bytes for P-256.
  std::copy(octets.begin() + 1, octets.end(), blob.begin() + kEccHeaderSize);
  if (pcbKey != nullptr) *pcbKey = curve->cbKey;
  return blob;
}

// The parts lie behind the modulus in the order p, q, dP, dQ, qInv, each of n bytes. For 2048 bits
// n is 128: p starts at 276, q at 404, dP at 532, dQ at 660 and qInv at 788, ending at 916. The
// private exponent that follows is not needed and not required to be present.
std::unique_ptr<scframework::crypto::RSAPrivateKey> rsaPrivateKeyFromBlob(std::span<const BYTE> blob) {
  if (blob.size() < kRsaHeaderSize) return nullptr;
  const std::size_t bitlen = getDword(blob, 12);
  const std::size_t n = bitlen / 16;
  if (n == 0) return nullptr;
  const std::size_t prime1 = kRsaHeaderSize + bitlen / 8;
  // Every part read must lie inside the blob (the header's bitlen comes from the host).
  if (prime1 + n > blob.size() || kRsaHeaderSize + 7 * n > blob.size()) return nullptr;
  auto key = scframework::crypto::createRsaPrivateKey(
      reversedPart(blob, prime1, n), reversedPart(blob, kRsaHeaderSize + 3 * n, n),
      reversedPart(blob, kRsaHeaderSize + 4 * n, n), reversedPart(blob, kRsaHeaderSize + 5 * n, n),
      reversedPart(blob, kRsaHeaderSize + 6 * n, n));
  if (!key || key->isNull()) return nullptr;
  return key;
}

std::unique_ptr<scframework::crypto::ECPrivateKey> ecPrivateKeyFromBlob(std::span<const BYTE> blob) {
  if (blob.size() < kEccHeaderSize) return nullptr;
  const DWORD magic = getDword(blob, 0);
  const std::size_t cbKey = getDword(blob, 4);
  const auto* entry = std::find_if(std::begin(kEccPrivateMagics), std::end(kEccPrivateMagics),
                                   [magic](const EccPrivateMagic& known) { return known.magic == magic; });
  if (entry == std::end(kEccPrivateMagics)) return nullptr;
  // cbKey must be the curve's and the blob must hold X, Y and d.
  if (cbKey != entry->cbKey || blob.size() < kEccHeaderSize + 3 * cbKey) return nullptr;
  const std::optional<scframework::crypto::NamedCurve> curve = scframework::crypto::namedCurveFromName(entry->curve);
  if (!curve) return nullptr;
  // d follows X and Y, at offset 72 for P-256, and is already big-endian, so it is not reversed as
  // the RSA parts are.
  const IntBuffer<unsigned char> d(blob.data() + kEccHeaderSize + 2 * cbKey, cbKey);
  // A private scalar is 1 to n - 1; another one names no key pair.
  const scframework::crypto::BigInteger scalar(d, false);
  if (scalar.isZero() || scalar.compare(curve->getOrder()) >= 0) return nullptr;
  auto key = scframework::crypto::createEcPrivateKey(*curve, d);
  if (!key || key->isNull()) return nullptr;
  return key;
}

// Rounds partial bytes up so that an odd size is not counted short. For 2048 bits: 20 + 2 * 256 +
// 5 * 128 = 1172.
std::size_t rsaPrivateKeyBlobLength(DWORD keySizeBits) {
  if (keySizeBits == 0) return 0;
  const std::size_t bytes = (static_cast<std::size_t>(keySizeBits) + 7) / 8;
  const std::size_t half = (static_cast<std::size_t>(keySizeBits) + 15) / 16;
  return kRsaHeaderSize + 2 * bytes + 5 * half;
}

std::size_t eccPrivateKeyBlobLength(DWORD magic) {
  for (const EccPrivateMagic& entry : kEccPrivateMagics) {
    if (entry.magic == magic) return kEccHeaderSize + 3 * static_cast<std::size_t>(entry.cbKey);
  }
  return 0;
}

DWORD eccKeyLengthOfKeySpec(DWORD keySpec) {
  const EccCurveOfSpec* curve = eccCurveOfSpec(keySpec);
  return curve != nullptr ? curve->cbKey : 0;
}

std::vector<BYTE> peerPointOfEccBlob(DWORD keySpec, std::span<const BYTE> blob) {
  const EccCurveOfSpec* entry = eccCurveOfSpec(keySpec);
  if (entry == nullptr || blob.size() != kEccHeaderSize + 2 * static_cast<std::size_t>(entry->cbKey)) return {};
  const auto& curves = scframework::crypto::namedCurvesByName();
  const auto curve = curves.find(entry->curve);
  if (curve == curves.end()) return {};
  // Filling with 0x04 sets the uncompressed-point marker in the first octet; the copy below
  // overwrites the others. A 72-byte P-256 blob becomes a 65-byte point.
  std::vector<BYTE> point(1 + 2 * static_cast<std::size_t>(entry->cbKey), 0x04);
  std::copy(blob.begin() + kEccHeaderSize, blob.end(), point.begin() + 1);
  if (!scframework::crypto::isValidPeerPoint(curve->second, point.data(), point.size())) return {};
  return point;
}

std::span<const BYTE> digestInfoPrefix(int hashId) {
  const auto& table = digestInfoTable();
  // The negative test comes first because the cast would turn -1 into a huge index.
  if (hashId < 0 || static_cast<std::size_t>(hashId) >= table.size()) return {};
  return table[static_cast<std::size_t>(hashId)];
}

}  // namespace kelvane::minidriver
