/*
 * Derives a session key from the shared secret Z of a key agreement, in the ways Windows names
 * HASH, HMAC, TLS_PRF and SP800_56A_CONCAT. The host's buffer list is read into parameters, the
 * function name and hash name are reduced to one variant number, and deriveKey sends that number
 * to the matching derivation. The derivations share no state and return false when a hash or MAC
 * cannot be created. In size-only mode the output gets its final length but no key bytes, so its
 * contents must not be used.
 */
#include "minidriver/entry/keyderivation.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "minidriver/settings/filelogger.h"
#include "minidriver/settings/globals.h"
#include "platform/winerror.h"
#include "minidriver/entry/signatureformat.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"

namespace kelvane::minidriver {

namespace {

using scframework::core::ProtectedBuffer;
namespace crypto = scframework::crypto;

// The length of a TLS master secret. It is fixed: the length in the parameters plays no part in
// this derivation.
constexpr std::size_t kTlsPrfLength = 48;
// Lengths of Z on P-384 and P-521, from which the concatenation derivation picks a hash when the
// host names none.
constexpr std::size_t kSha384Secret = 48;
constexpr std::size_t kSha512Secret = 66;

// Empty input is skipped because data() of an empty vector may be null.
void feed(crypto::Hash& hash, const std::vector<BYTE>& bytes) {
  if (!bytes.empty()) hash.update(bytes.data(), bytes.size());
}

void feed(crypto::Hash& hash, const SecretBytes& bytes) {
  if (!bytes.empty()) hash.update(bytes.data(), bytes.size());
}

// One digest of hash over prepend || Z || append into out.
void digestAround(crypto::Hash& hash, const std::vector<BYTE>& prepend, const SecretBytes& z,
                  const std::vector<BYTE>& append, SecretBytes& out) {
  // The reset drops anything fed earlier, so the object can be a plain hash or a keyed MAC;
  // deriveKeyHmac passes its MAC through here as well.
  hash.reset();
  feed(hash, prepend);
  feed(hash, z);
  feed(hash, append);
  out.resize(static_cast<std::size_t>(hash.getDigestLength()), false);
  hash.final(out.data());
}

// HMAC and TLS variants have no plain hash and give -1, which deriveKey treats as an unknown
// variant once those two have been handled.
int hashOfVariant(int variant) {
  switch (variant) {
    case kKdfHashMd5:
    case kKdfConcatMd5:
      return crypto::HASH_MD5;
    case kKdfHashSha1:
    case kKdfConcatSha1:
      return crypto::HASH_SHA1;
    case kKdfHashSha256:
    case kKdfConcatSha256:
      return crypto::HASH_SHA256;
    case kKdfHashSha384:
    case kKdfConcatSha384:
      return crypto::HASH_SHA384;
    case kKdfHashSha512:
    case kKdfConcatSha512:
      return crypto::HASH_SHA512;
    default:
      return -1;
  }
}

int macOfVariant(int variant) {
  switch (variant) {
    case kKdfHmacMd5:
      return crypto::MAC_HMAC_MD5;
    case kKdfHmacSha1:
      return crypto::MAC_HMAC_SHA1;
    case kKdfHmacSha256:
      return crypto::MAC_HMAC_SHA256;
    case kKdfHmacSha384:
      return crypto::MAC_HMAC_SHA384;
    case kKdfHmacSha512:
      return crypto::MAC_HMAC_SHA512;
    default:
      return -1;
  }
}

// Whether count items of size bytes from p stay inside the address space.
bool addressable(const void* p, std::size_t count, std::size_t size) {
  // No items means nothing will be read, so a null pointer is accepted in that case.
  if (count == 0) return true;
  // Dividing instead of multiplying keeps the test itself from overflowing; the product on the
  // next line is then known to fit.
  if (p == nullptr || count > SIZE_MAX / size) return false;
  return reinterpret_cast<std::uintptr_t>(p) <= UINTPTR_MAX - count * size;
}

std::vector<BYTE> bytesOf(const NCryptBuffer& buffer) {
  const auto* begin = static_cast<const BYTE*>(buffer.pvBuffer);
  return buffer.cbBuffer == 0 ? std::vector<BYTE>() : std::vector<BYTE>(begin, begin + buffer.cbBuffer);
}

// The wide name of the buffer up to its first NUL, never past cbBuffer.
std::u16string wideNameOf(const NCryptBuffer& buffer) {
  // An odd last byte is dropped by the division. A 10-byte buffer holding SHA1 and its NUL gives 5
  // units, cut to 4 below.
  std::u16string name(buffer.cbBuffer / sizeof(char16_t), u'\0');
  if (!name.empty()) std::memcpy(name.data(), buffer.pvBuffer, name.size() * sizeof(char16_t));
  // The string supplies its own terminator, so the search ends even when the host's buffer has no
  // NUL.
  name.resize(std::char_traits<char16_t>::length(name.c_str()));
  return name;
}

void logLength(const char16_t* format, const NCryptBuffer& buffer) {
  logInfoRaw(g_logger, format, static_cast<int>(buffer.cbBuffer));
}

}  // namespace

// Checks the version and the extent of every buffer before interpreting the first one. No list is
// valid and leaves out as it was. A refusal during the second pass can leave earlier buffers
// already stored in out, so the caller must not use it after an error. Repeated prepend and append
// buffers are joined in list order; for the other stored types the last one wins.
DWORD readDerivationParameters(const NCryptBufferDesc* list, KdfKind kind, bool secretIsHmacKey,
                               DerivationParameters& out) {
  constexpr DWORD kInvalid = static_cast<DWORD>(SCARD_E_INVALID_PARAMETER);
  if (list == nullptr) return 0;
  // The descriptor, and below it the buffer array, are copied so that the pointers and lengths
  // checked are the same ones used later.
  const NCryptBufferDesc descriptor = *list;
  if (descriptor.ulVersion != NCRYPTBUFFER_VERSION) return kInvalid;
  if (!addressable(descriptor.pBuffers, descriptor.cBuffers, sizeof(NCryptBuffer))) return kInvalid;
  const std::vector<NCryptBuffer> buffers(descriptor.pBuffers, descriptor.pBuffers + descriptor.cBuffers);
  for (const NCryptBuffer& buffer : buffers) {
    if (!addressable(buffer.pvBuffer, buffer.cbBuffer, 1)) return kInvalid;
  }
  for (const NCryptBuffer& buffer : buffers) {
    switch (buffer.BufferType) {
      case KDF_HASH_ALGORITHM:
        out.hasHashName = true;
        out.hashName = wideNameOf(buffer);
        // The variant is worked out here just for the log. The secret length can be 0 because it
        // matters only when there is no hash name.
        logInfoRaw(g_logger, u"\tKDF_HASH_ALGORITHM (kdf = %d)", kdfVariantOf(kind, out.hashName.c_str(), 0));
        break;
      case KDF_SECRET_PREPEND: {
        const std::vector<BYTE> bytes = bytesOf(buffer);
        out.kdf.prepend.insert(out.kdf.prepend.end(), bytes.begin(), bytes.end());
        logLength(u"\tKDF_SECRET_PREPEND (buffer->cbBuffer = %d)", buffer);
        break;
      }
      case KDF_SECRET_APPEND: {
        const std::vector<BYTE> bytes = bytesOf(buffer);
        out.kdf.append.insert(out.kdf.append.end(), bytes.begin(), bytes.end());
        logLength(u"\tKDF_SECRET_APPEND (buffer->cbBuffer = %d)", buffer);
        break;
      }
      case KDF_HMAC_KEY:
        // When Z itself is to be the HMAC key, the host's key is not stored; deriveKeyHmac falls
        // back to Z if hmacKey is empty.
        if (!secretIsHmacKey) {
          out.kdf.hmacKey.assign(static_cast<const unsigned char*>(buffer.pvBuffer), buffer.cbBuffer);
        }
        logLength(u"\tKDF_HMAC_KEY (buffer->cbBuffer = %d)", buffer);
        break;
      case KDF_TLS_PRF_LABEL:
        out.kdf.label = bytesOf(buffer);
        logLength(u"\tKDF_TLS_PRF_LABEL (buffer->cbBuffer = %d)", buffer);
        break;
      case KDF_TLS_PRF_SEED:
        out.kdf.seed = bytesOf(buffer);
        logLength(u"\tKDF_TLS_PRF_SEED (buffer->cbBuffer = %d)", buffer);
        break;
      case KDF_SECRET_HANDLE:
        logLength(u"\tKDF_SECRET_HANDLE (buffer->cbBuffer = %d)", buffer);
        logInfoRaw(g_logger, u"\tKDF_SECRET_HANDLE (buffer->pvBuffer = %p)", buffer.pvBuffer);
        break;
      case KDF_TLS_PRF_PROTOCOL:
        // A shorter buffer would make the copy read past its end; of a longer one the first four
        // bytes count. The copy also avoids relying on the alignment of the host's pointer.
        if (buffer.cbBuffer < sizeof(DWORD)) return kInvalid;
        std::memcpy(&out.kdf.protocol, buffer.pvBuffer, sizeof(DWORD));
        logInfoRaw(g_logger, u"\tKDF_TLS_PRF_PROTOCOL = %d", static_cast<int>(out.kdf.protocol));
        break;
      case KDF_ALGORITHMID:
        // This and the four types below are merely collected here. The derivation reads the joined
        // otherInfo of the parameters, which this function does not fill.
        out.algorithmId = bytesOf(buffer);
        logLength(u"\tKDF_ALGORITHMID (buffer->cbBuffer = %d)", buffer);
        break;
      case KDF_PARTYUINFO:
        out.partyUInfo = bytesOf(buffer);
        logLength(u"\tKDF_PARTYUINFO (buffer->cbBuffer = %d)", buffer);
        break;
      case KDF_PARTYVINFO:
        out.partyVInfo = bytesOf(buffer);
        logLength(u"\tKDF_PARTYVINFO (buffer->cbBuffer = %d)", buffer);
        break;
      case KDF_SUPPPUBINFO:
        out.suppPubInfo = bytesOf(buffer);
        logLength(u"\tSUPPPUBINFO (buffer->cbBuffer = %d)", buffer);
        break;
      case KDF_SUPPPRIVINFO:
        out.suppPrivInfo = bytesOf(buffer);
        logLength(u"\tSUPPPRIVINFO (buffer->cbBuffer = %d)", buffer);
        break;
      default:
        // An unknown type refuses the whole list, so the host never gets a key derived without
        // something it asked for.
        return kInvalid;
    }
  }
  return 0;
}

KdfKind kdfKindOfName(const char16_t* name) noexcept {
  if (isAlgorithmName(name, u"HASH")) return KdfKind::Hash;
  if (isAlgorithmName(name, u"HMAC")) return KdfKind::Hmac;
  if (isAlgorithmName(name, u"TLS_PRF")) return KdfKind::TlsPrf;
  if (isAlgorithmName(name, u"SP800_56A_CONCAT")) return KdfKind::Sp80056aConcat;
  return KdfKind::None;
}

// Combines function and hash into one variant. Hash and HMAC fall back to SHA-1 for a missing or
// unknown name. For the concatenation a missing name is different from an unknown one: without a
// name a 48-byte secret selects SHA-384, a 66-byte one SHA-512 and other lengths SHA-256, while an
// unknown name selects SHA-1.
int kdfVariantOf(KdfKind kind, const char16_t* hashName, std::size_t secretLength) noexcept {
  const int hashId = hashName != nullptr ? hashIdOfName(hashName) : -1;
  auto pick = [hashId](int md5, int sha1, int sha256, int sha384, int sha512, int other) {
    switch (hashId) {
      case crypto::HASH_MD5:
        return md5;
      case crypto::HASH_SHA1:
        return sha1;
      case crypto::HASH_SHA256:
        return sha256;
      case crypto::HASH_SHA384:
        return sha384;
      case crypto::HASH_SHA512:
        return sha512;
      default:
        return other;
    }
  };
  switch (kind) {
    case KdfKind::Hash:
      return pick(kKdfHashMd5, kKdfHashSha1, kKdfHashSha256, kKdfHashSha384, kKdfHashSha512, kKdfHashSha1);
    case KdfKind::Hmac:
      return pick(kKdfHmacMd5, kKdfHmacSha1, kKdfHmacSha256, kKdfHmacSha384, kKdfHmacSha512, kKdfHmacSha1);
    case KdfKind::TlsPrf:
      return kKdfTlsPrf;
    case KdfKind::Sp80056aConcat:
      if (hashName == nullptr) {
        if (secretLength == kSha384Secret) return kKdfConcatSha384;
        if (secretLength == kSha512Secret) return kKdfConcatSha512;
        return kKdfConcatSha256;
      }
      return pick(kKdfConcatMd5, kKdfConcatSha1, kKdfConcatSha256, kKdfConcatSha384, kKdfConcatSha512,
                  kKdfConcatSha1);
    default:
      return -1;
  }
}

// Tries TLS, then HMAC, then the hash-based variants; an unknown variant gives false.
bool deriveKey(int variant, const KdfParameters& parameters, const ProtectedBuffer& secret, bool sizeOnly,
               SecretBytes& out) {
  if (variant == kKdfTlsPrf) {
    return deriveKeyTlsPrf(parameters.label, parameters.seed, parameters.protocol, secret, sizeOnly, out);
  }
  if (const int macId = macOfVariant(variant); macId >= 0) {
    return deriveKeyHmac(macId, parameters.prepend, parameters.append, parameters.hmacKey, secret, sizeOnly, out);
  }
  const int hashId = hashOfVariant(variant);
  if (hashId < 0) return false;
  // Depends on the numbering of the constants: the concatenation variants must stay at or above
  // kKdfConcatMd5 and the plain hash variants below it.
  if (variant >= kKdfConcatMd5) {
    return deriveKeySp80056aConcat(hashId, parameters.otherInfo, secret, parameters.length, sizeOnly, out);
  }
  return deriveKeyHash(hashId, parameters.prepend, parameters.append, secret, sizeOnly, out);
}

bool deriveKeyHash(int hashId, const std::vector<BYTE>& prepend, const std::vector<BYTE>& append,
                   const ProtectedBuffer& secret, bool sizeOnly, SecretBytes& out) {
  std::unique_ptr<crypto::Hash> hash = crypto::createHash(hashId);
  if (!hash) return false;
  // A size query is answered before the secret is fetched, as the length depends on the hash
  // alone.
  if (sizeOnly) {
    out.resize(0, false);
    out.resize(static_cast<std::size_t>(hash->getDigestLength()), false);
    return true;
  }
  SecretBytes z;
  secret.getValue(z);
  digestAround(*hash, prepend, z, append, out);
  return true;
}

bool deriveKeyHmac(int macId, const std::vector<BYTE>& prepend, const std::vector<BYTE>& append,
                   const SecretBytes& hmacKey, const ProtectedBuffer& secret, bool sizeOnly, SecretBytes& out) {
  SecretBytes z;
  // Z is needed even for a size query, because it may have to serve as the key that creates the
  // MAC.
  secret.getValue(z);
  // Without a host key Z is both key and message: the result is the HMAC under Z of prepend, Z and
  // append.
  std::unique_ptr<crypto::Hash> mac = crypto::createMac(macId, hmacKey.empty() ? z : hmacKey);
  if (!mac) return false;
  if (sizeOnly) {
    out.resize(0, false);
    out.resize(static_cast<std::size_t>(mac->getDigestLength()), false);
    return true;
  }
  digestAround(*mac, prepend, z, append, out);
  return true;
}

bool deriveKeySp80056aConcat(int hashId, const std::vector<BYTE>& otherInfo, const ProtectedBuffer& secret,
                             std::size_t length, bool sizeOnly, SecretBytes& out) {
  std::unique_ptr<crypto::Hash> hash = crypto::createHash(hashId);
  if (!hash) return false;
  const std::size_t block = static_cast<std::size_t>(hash->getDigestLength());
  // The result is never shorter than one digest. With SHA-256 a length of 0 or 20 gives 32 bytes,
  // and 40 gives 40.
  const std::size_t wanted = std::max(length, block);
  if (sizeOnly) {
    out.resize(0, false);
    out.resize(wanted, false);
    return true;
  }
  SecretBytes z;
  secret.getValue(z);
  // Rounded up to whole digests because final writes a full block each time. For 40 bytes of
  // SHA-256 that is 64, filled in two rounds and cut afterwards.
  SecretBytes result(((wanted + block - 1) / block) * block);
  // Each block is the hash of a big-endian counter, Z and otherInfo. The counter starts at 1, as
  // SP 800-56A requires; starting at 0 would yield a different key from the peer's.
  for (std::size_t offset = 0, counter = 1; offset < wanted; offset += block, ++counter) {
    const BYTE counterBytes[4] = {static_cast<BYTE>(counter >> 24), static_cast<BYTE>(counter >> 16),
                                  static_cast<BYTE>(counter >> 8), static_cast<BYTE>(counter)};
    hash->reset();
    hash->update(counterBytes, sizeof(counterBytes));
    feed(*hash, z);
    feed(*hash, otherInfo);
    hash->final(result.data() + offset);
  }
  result.resize(wanted, true);
  out = std::move(result);
  return true;
}

// The P_hash expansion of TLS: a chain A(i) = HMAC(A(i - 1)) starts from the seed, and every
// output block is the HMAC of A(i) followed by the seed. For 48 bytes MD5 runs three rounds of 16,
// and SHA-1 three rounds of 20 that are cut from 60.
bool tlsPrfPHash(int macId, const SecretBytes& key, std::size_t n, const std::vector<BYTE>& seed, SecretBytes& out) {
  std::unique_ptr<crypto::Hash> mac = crypto::createMac(macId, key);
  if (!mac) return false;
  const std::size_t block = static_cast<std::size_t>(mac->getDigestLength());
  SecretBytes a(block);
  SecretBytes result(((n + block - 1) / block) * block);
  mac->reset();
  feed(*mac, seed);
  mac->final(a.data());  // A(1)
  for (std::size_t offset = 0; offset < n; offset += block) {
    mac->reset();
    mac->update(a.data(), a.size());
    feed(*mac, seed);
    mac->final(result.data() + offset);
    mac->reset();
    mac->update(a.data(), a.size());
    // Overwriting the buffer is possible because update has already taken in the old A(i). It must
    // come after the output block, which needs that old value.
    mac->final(a.data());  // A(i + 1)
  }
  result.resize(n, true);
  out = std::move(result);
  return true;
}

bool deriveKeyTlsPrf(const std::vector<BYTE>& label, const std::vector<BYTE>& seed, DWORD protocol,
                     const ProtectedBuffer& secret, bool sizeOnly, SecretBytes& out) {
  if (protocol == 0) protocol = kTls10Protocol;
  // Comes before the size query, so an unsupported protocol is refused there too instead of being
  // given a length.
  if (protocol != kTls10Protocol && protocol != kTls11Protocol) return false;
  if (sizeOnly) {
    out.resize(0, false);
    out.resize(kTlsPrfLength, false);
    return true;
  }
  std::vector<BYTE> data(label);
  data.insert(data.end(), seed.begin(), seed.end());
  SecretBytes z;
  secret.getValue(z);
  // The halves overlap by one byte when the length is odd, as the TLS 1.0 PRF prescribes: 5 bytes
  // give bytes 0 to 2 and 2 to 4, while 48 split cleanly into 24 and 24.
  const std::size_t half = (z.size() + 1) / 2;
  const SecretBytes s1(z.data(), half);
  const SecretBytes s2(z.data() + (z.size() - half), half);
  SecretBytes md5Part;
  SecretBytes sha1Part;
  if (!tlsPrfPHash(crypto::MAC_HMAC_MD5, s1, kTlsPrfLength, data, md5Part) ||
      !tlsPrfPHash(crypto::MAC_HMAC_SHA1, s2, kTlsPrfLength, data, sha1Part)) {
    return false;
  }
  // Both parts were cut to the same 48 bytes, so they combine byte for byte, and the MD5 part
  // becomes the result.
  for (std::size_t i = 0; i < kTlsPrfLength; ++i) md5Part[i] ^= sha1Part[i];
  out = std::move(md5Part);
  return true;
}

}  // namespace kelvane::minidriver
