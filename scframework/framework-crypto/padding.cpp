/*
 * Builds and removes the padding of RSA blocks and of ISO 9797 block data. RSAPadding maps its
 * kind to an OpenSSL padding routine and works on a block of m_blockLength bytes, the modulus
 * length; it does no RSA operation itself. ISO9797Padding appends 0x80 and zero bytes, and strips
 * them again. Failure shows as an empty result, except in unpadMessage, whose return value tells a
 * failure from an empty message.
 */
#include "scframework/framework-crypto/padding.h"

#include <climits>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "scframework/core/intbuffer.h"
#include "scframework/framework-crypto/crypto.h"

namespace scframework::crypto {

namespace {

// Unknown identifiers fall back to SHA-256 here, whereas pssDigest answers null and the padding
// fails. The result serves as both the label hash and the MGF1 hash.
const EVP_MD* oaepDigest(int32_t hashId) {
  switch (hashId) {
    case HASH_SHA1: return EVP_sha1();
    case HASH_SHA224: return EVP_sha224();
    case HASH_SHA384: return EVP_sha384();
    case HASH_SHA512: return EVP_sha512();
    default: return EVP_sha256();
  }
}

const EVP_MD* pssDigest(int32_t hashId) {
  switch (hashId) {
    case HASH_SHA1: return EVP_sha1();
    case HASH_SHA224: return EVP_sha224();
    case HASH_SHA256: return EVP_sha256();
    case HASH_SHA384: return EVP_sha384();
    case HASH_SHA512: return EVP_sha512();
    case HASH_SHA3_224: return EVP_sha3_224();
    case HASH_SHA3_256: return EVP_sha3_256();
    case HASH_SHA3_384: return EVP_sha3_384();
    case HASH_SHA3_512: return EVP_sha3_512();
    default: return nullptr;
  }
}

// EMSA-PSS for a modulus of exactly 8k bits: OpenSSL reads only the modulus length from the
// key, so a public key with a modulus of that length (top bit set) stands in.
bool padPss(unsigned char* block, std::size_t k, const core::IntBuffer<unsigned char>& digest, const EVP_MD* md,
            int saltLength) {
  // The input must already be a digest made with md; a message of another length is refused, since
  // OpenSSL takes the digest's length from md and would read past a shorter buffer.
  if (md == nullptr || digest.size() != static_cast<std::size_t>(EVP_MD_get_size(md))) return false;
  RSA* rsa = RSA_new();
  BIGNUM* n = BN_new();
  BIGNUM* e = BN_new();
  // For k = 256, bit 2047 is set, giving a 2048-bit number. RSA_set0_key comes last in the chain
  // because it takes n and e over only when it succeeds; after any earlier failure they are still
  // freed below.
  bool ok = rsa != nullptr && n != nullptr && e != nullptr && BN_set_bit(n, static_cast<int>(8 * k - 1)) == 1 &&
            BN_set_bit(n, 0) == 1 && BN_set_word(e, RSA_F4) == 1 && RSA_set0_key(rsa, n, e, nullptr) == 1;
  if (ok) {
    n = e = nullptr;  // owned by the key now
    ok = RSA_padding_add_PKCS1_PSS(rsa, block, digest.data(), md, saltLength) == 1;
  }
  BN_free(n);
  BN_free(e);
  RSA_free(rsa);
  return ok;
}

}  // namespace

std::vector<uint8_t> RSAPadding::pad(const std::vector<uint8_t>& data) {
  // OpenSSL takes lengths as int, and padPss computes 8 * k bits, so the block length is bounded
  // by INT_MAX / 8 to keep that product in range.
  if (m_blockLength == 0 || m_blockLength > INT_MAX / 8 || data.size() > INT_MAX) return {};
  loadProviders();
  const core::IntBuffer<unsigned char> input(data);
  const int k = static_cast<int>(m_blockLength);
  const int length = static_cast<int>(input.size());
  core::IntBuffer<unsigned char> block(m_blockLength);
  int ok = 0;
  switch (m_kind) {
    case RSA_PADDING_PKCS1_TYPE1: ok = RSA_padding_add_PKCS1_type_1(block.data(), k, input.data(), length); break;
    case RSA_PADDING_PKCS1_TYPE2: ok = RSA_padding_add_PKCS1_type_2(block.data(), k, input.data(), length); break;
    case RSA_PADDING_OAEP:
      ok = RSA_padding_add_PKCS1_OAEP_mgf1(block.data(), k, input.data(), length, nullptr, 0, oaepDigest(m_hashId),
                                           oaepDigest(m_hashId));
      break;
    // Salt length -1 means as long as the digest, -2 the longest that fits. For k = 256 and
    // SHA-256 that is 32 bytes against 256 - 32 - 2 = 222.
    case RSA_PADDING_PSS: ok = padPss(block.data(), m_blockLength, input, pssDigest(m_hashId), -1); break;
    case RSA_PADDING_PSS_MAX_SALT: ok = padPss(block.data(), m_blockLength, input, pssDigest(m_hashId), -2); break;
    // No padding: OpenSSL accepts only input of exactly k bytes. Any kind not listed above ends
    // here as well.
    default: ok = RSA_padding_add_none(block.data(), k, input.data(), length); break;
  }
  if (ok != 1) return {};
  return block.toVector();
}

// An empty result can be a failure or an empty message; callers that must tell them apart use
// unpadMessage.
std::vector<uint8_t> RSAPadding::unpad(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> message;
  unpadMessage(data, message);
  return message;
}

// Writes to message only on success and leaves it as it was on failure. True with an empty message
// is a valid outcome, as produced may be 0.
bool RSAPadding::unpadMessage(const std::vector<uint8_t>& data, std::vector<uint8_t>& message) {
  if (data.empty() || m_blockLength == 0 || m_blockLength > INT_MAX || data.size() > INT_MAX) return false;
  loadProviders();
  const core::IntBuffer<unsigned char> input(data);
  const int k = static_cast<int>(m_blockLength);
  const int length = static_cast<int>(input.size());
  core::IntBuffer<unsigned char> unpadded(m_blockLength);
  int produced = -1;
  switch (m_kind) {
    case RSA_PADDING_PKCS1_TYPE1:
      produced = RSA_padding_check_PKCS1_type_1(unpadded.data(), k, input.data(), length, k);
      break;
    case RSA_PADDING_PKCS1_TYPE2:
      produced = RSA_padding_check_PKCS1_type_2(unpadded.data(), k, input.data(), length, k);
      break;
    case RSA_PADDING_OAEP:
      produced = RSA_padding_check_PKCS1_OAEP_mgf1(unpadded.data(), k, input.data(), length, k, nullptr, 0,
                                                   oaepDigest(m_hashId), oaepDigest(m_hashId));
      break;
    // Takes the remaining kinds, PSS included, as PSS carries no recoverable message. The result
    // is k bytes, with shorter input filled up by zeros on the left.
    default: produced = RSA_padding_check_none(unpadded.data(), k, input.data(), length, k); break;
  }
  if (produced < 0 || produced > k) return false;
  message.assign(unpadded.data(), unpadded.data() + produced);
  return true;
}

std::vector<uint8_t> ISO9797Padding::pad(const std::vector<uint8_t>& data) {
  if (m_blockLength == 0) return {};  // no block to fill
  std::vector<uint8_t> padded(data);
  padded.push_back(0x80);
  // With 8-byte blocks, 5 bytes grow to 8 (0x80 and two zeros) and 8 bytes grow to 16. At least
  // one byte is always added, so the marker is never cut off.
  padded.resize(data.size() + m_blockLength - data.size() % m_blockLength, 0);
  return padded;
}

core::IntBuffer<unsigned char> ISO9797Padding::pad(const uint8_t* data, std::size_t length) const {
  if (m_blockLength == 0) return {};
  // Same sizes as the vector overload; the zero bytes after the marker are those the new buffer
  // starts with.
  core::IntBuffer<unsigned char> padded(length + m_blockLength - length % m_blockLength);
  if (length != 0) std::memcpy(padded.data(), data, length);
  padded[length] = 0x80;
  return padded;
}

std::vector<uint8_t> ISO9797Padding::unpad(const std::vector<uint8_t>& data) {
  // Scans back over zeros to the marker without using the block length. For 5 data bytes, 0x80 and
  // two zeros, end falls from 8 to 6 and the first 5 bytes are returned. Data zeros before the
  // marker survive, because the scan stops at 0x80.
  std::size_t end = data.size();
  while (end > 0 && data[end - 1] == 0) --end;
  if (end == 0 || data[end - 1] != 0x80) return {};
  return std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(end - 1));
}

// Nothing is checked at creation: an unfit block length or hash shows up only when pad or unpad
// runs.
std::unique_ptr<RSAPadding> createRsaPadding(int32_t kind, std::size_t blockLength, int32_t hashId) {
  return std::make_unique<RSAPadding>(kind, blockLength, hashId);
}

std::unique_ptr<ISO9797Padding> createIso9797Padding(int32_t method, std::size_t blockLength) {
  return std::make_unique<ISO9797Padding>(method, blockLength);
}

}  // namespace scframework::crypto
