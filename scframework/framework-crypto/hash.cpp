#include "scframework/framework-crypto/hash.h"

#include <stdexcept>

#include "scframework/framework-crypto/crypto.h"

namespace scframework::crypto {

Hash::~Hash() { EVP_MD_CTX_free(m_ctx); }

core::IntBuffer<unsigned char> Hash::digest(const core::IntBuffer<unsigned char>& input) {
  core::IntBuffer<unsigned char> result(static_cast<std::size_t>(getDigestLength()));
  reset();
  update(input.data(), input.size());
  final(result.data());
  return result;
}

std::vector<uint8_t> Hash::digest(const uint8_t* input, std::size_t length) {
  core::IntBuffer<unsigned char> work(static_cast<std::size_t>(getDigestLength()));
  reset();
  update(input, length);
  final(work.data());
  return work.toVector();
}

std::vector<uint8_t> Hash::digest(std::vector<uint8_t> input) {
  core::IntBuffer<unsigned char> taken;
  taken.assign(std::move(input));
  return digest(taken.data(), taken.size());
}

void Hash::update(core::IntBuffer<unsigned char> input) {
  doUpdate(input.data(), input.size());
  // input is wiped by its destructor
}

void Hash::update(const uint8_t* input, std::size_t length) { doUpdate(input, length); }

void Hash::update(const std::vector<uint8_t>& input) { doUpdate(input.data(), input.size()); }

void Hash::final(uint8_t* output) { doFinal(output); }

void Hash::reset() { doReset(); }

void Hash::doInit() {
  loadProviders();
  if (m_ctx != nullptr) {
    EVP_MD_CTX_reset(m_ctx);
    return;
  }
  m_ctx = EVP_MD_CTX_new();
  if (m_ctx == nullptr) throw std::runtime_error("Hash Init error");
}

void Hash::doUpdate(const uint8_t* input, std::size_t length) {
  if (m_ctx == nullptr) doInit();
  if (EVP_DigestUpdate(m_ctx, input, length) != 1) throw std::runtime_error("Hash Update error");
}

void Hash::doFinal(uint8_t* output) {
  // A fresh object finishes the empty message.
  if (m_ctx == nullptr) doInit();
  if (EVP_DigestFinal_ex(m_ctx, output, nullptr) != 1) throw std::runtime_error("Hash Final error");
  doReset();
}

void Hash::doReset() {
  if (m_ctx != nullptr && EVP_MD_CTX_reset(m_ctx) != 1) throw std::runtime_error("Hash Reset error");
  doInit();
}

#define SC_CRYPTO_DEFINE_HASH(Class, name, md, error)                                           \
  Class::Class() { m_name = name; }                                                             \
  void Class::doInit() {                                                                        \
    Hash::doInit();                                                                             \
    if (EVP_DigestInit_ex(m_ctx, md, nullptr) != 1) throw std::runtime_error(error);            \
  }

SC_CRYPTO_DEFINE_HASH(Md4, "MD4", EVP_md4(), "MD4_Init error")
SC_CRYPTO_DEFINE_HASH(Md5, "MD5", EVP_md5(), "MD5_Init error")
SC_CRYPTO_DEFINE_HASH(RipeMd160, "RIPEMD-160", EVP_ripemd160(), "RIPEMD160_Init error")
SC_CRYPTO_DEFINE_HASH(Sha1, "SHA-1", EVP_sha1(), "SHA1_Init error")
SC_CRYPTO_DEFINE_HASH(Sha224, "SHA-224", EVP_sha224(), "SHA224_Init error")
SC_CRYPTO_DEFINE_HASH(Sha256, "SHA-256", EVP_sha256(), "SHA256_Init error")
SC_CRYPTO_DEFINE_HASH(Sha384, "SHA-384", EVP_sha384(), "SHA384_Init error")
SC_CRYPTO_DEFINE_HASH(Sha512, "SHA-512", EVP_sha512(), "SHA512_Init error")
SC_CRYPTO_DEFINE_HASH(Sha3_224, "SHA3-224", EVP_sha3_224(), "SHA3_224_Init error")
SC_CRYPTO_DEFINE_HASH(Sha3_256, "SHA3-256", EVP_sha3_256(), "SHA3_256_Init error")
SC_CRYPTO_DEFINE_HASH(Sha3_384, "SHA3-384", EVP_sha3_384(), "SHA3_384_Init error")
SC_CRYPTO_DEFINE_HASH(Sha3_512, "SHA3-512", EVP_sha3_512(), "SHA3_512_Init error")

#undef SC_CRYPTO_DEFINE_HASH

}  // namespace scframework::crypto
