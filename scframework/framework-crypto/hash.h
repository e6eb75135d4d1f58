// Hashes and HMAC: one interface (Hash) for every digest and MAC of the namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "scframework/core/intbuffer.h"

namespace scframework::crypto {

// The digest algorithm of a hash identifier, fetched once per process and kept for its life;
// shared read-only between threads. None when the providers do not offer it.
const EVP_MD* fetchedDigest(int32_t hashId);

class Hash {
 public:
  Hash() = default;
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  virtual ~Hash();

  virtual bool isValid() const { return true; }
  virtual int32_t getDigestLength() const = 0;
  virtual int32_t getDigestBits() const = 0;
  virtual std::string getName() const = 0;

  // One call per message: reset, update, final.
  virtual core::IntBuffer<unsigned char> digest(const core::IntBuffer<unsigned char>& input);
  virtual std::vector<uint8_t> digest(const uint8_t* input, std::size_t length);
  virtual std::vector<uint8_t> digest(std::vector<uint8_t> input);  // the input is wiped

  virtual void update(core::IntBuffer<unsigned char> input);  // taken over, wiped after use
  virtual void update(const uint8_t* input, std::size_t length);
  virtual void update(const std::vector<uint8_t>& input);
  // Writes getDigestLength bytes and starts the next message.
  virtual void final(uint8_t* output);
  // Drops a message begun with update.
  virtual void reset();

 protected:
  // Starts the digest of m_hashId on the context (created on first use). A context that was
  // started and has absorbed nothing since is not started again.
  virtual void doInit();
  virtual void doUpdate(const uint8_t* input, std::size_t length);
  virtual void doFinal(uint8_t* output);
  virtual void doReset();

  std::string m_name;
  EVP_MD_CTX* m_ctx = nullptr;
  int32_t m_hashId = -1;
  const char* m_initError = "Hash Init error";
  bool m_started = false;  // the context holds a started digest
  bool m_fed = false;      // data went in since the start
};

// Digest steps on a context of our own, with the texts of the hash family.
void digestStart(EVP_MD_CTX*& ctx, int32_t hashId, const char* initError);
void digestCopy(EVP_MD_CTX*& ctx, const EVP_MD_CTX* from, const char* initError);
void digestUpdate(EVP_MD_CTX* ctx, const uint8_t* input, std::size_t length);
void digestFinal(EVP_MD_CTX* ctx, uint8_t* output);

// Base of the hash classes; the numbers are the digest, state and block lengths in bits.
template <int DigestBits, int StateBits, int BlockBits>
class HashAlgorithm : public Hash {
 public:
  static constexpr int32_t kDigestBytes = DigestBits / 8;
  static constexpr int32_t kBlockBytes = BlockBits / 8;

  std::string getName() const override { return m_name; }
  int32_t getDigestLength() const override { return kDigestBytes; }
  int32_t getDigestBits() const override { return DigestBits; }
};

#define SC_CRYPTO_DECLARE_HASH(Class, D, S, B)       \
  class Class : public HashAlgorithm<D, S, B> {      \
   public:                                           \
    static const int32_t kHashId;                    \
    static const char* const kInitError;             \
    Class();                                         \
  };

SC_CRYPTO_DECLARE_HASH(Md4, 128, 128, 512)
SC_CRYPTO_DECLARE_HASH(Md5, 128, 128, 512)
SC_CRYPTO_DECLARE_HASH(RipeMd160, 160, 160, 512)
SC_CRYPTO_DECLARE_HASH(Sha1, 160, 160, 512)
SC_CRYPTO_DECLARE_HASH(Sha224, 224, 256, 512)
SC_CRYPTO_DECLARE_HASH(Sha256, 256, 256, 512)
SC_CRYPTO_DECLARE_HASH(Sha384, 384, 512, 1024)
SC_CRYPTO_DECLARE_HASH(Sha512, 512, 512, 1024)
SC_CRYPTO_DECLARE_HASH(Sha3_224, 224, 1600, 1152)
SC_CRYPTO_DECLARE_HASH(Sha3_256, 256, 1600, 1088)
SC_CRYPTO_DECLARE_HASH(Sha3_384, 384, 1600, 832)
SC_CRYPTO_DECLARE_HASH(Sha3_512, 512, 1600, 576)

#undef SC_CRYPTO_DECLARE_HASH

// HMAC (RFC 2104, FIPS 198-1) over the hash class H. The key block K0 is held in a wiping
// buffer; the digest states after K0 ^ ipad and K0 ^ opad are made once per key and copied at
// the start of each message and of its outer hash. They are freed (and cleansed by OpenSSL)
// with the object.
template <typename H>
class HMac : public Hash {
 public:
  static constexpr std::size_t kBlockBytes = H::kBlockBytes;
  static constexpr std::size_t kDigestBytes = H::kDigestBytes;

  HMac(const uint8_t* key, std::size_t keyLength) : m_keyBlock(kBlockBytes) {
    m_hashId = H::kHashId;
    m_initError = H::kInitError;
    makeHmacKeyBlock(key, keyLength);
    try {
      keyedState(m_innerPad, 0x36);
      keyedState(m_outerPad, 0x5C);
    } catch (...) {
      freeStates();
      throw;
    }
  }
  ~HMac() override { freeStates(); }  // the states go first, then K0 is wiped

  int32_t getDigestLength() const override { return static_cast<int32_t>(kDigestBytes); }
  int32_t getDigestBits() const override { return static_cast<int32_t>(kDigestBytes * 8); }
  std::string getName() const override { return "HMAC-" + H().getName(); }

 protected:
  // The message context restarts from the inner state.
  void doInit() override {
    if (m_started && !m_fed) return;
    digestCopy(m_ctx, m_innerPad, m_initError);
    m_started = true;
    m_fed = false;
  }
  void doUpdate(const uint8_t* input, std::size_t length) override {
    if (!m_started) doInit();
    m_fed = true;
    digestUpdate(m_ctx, input, length);
  }
  void doFinal(uint8_t* output) override {
    if (!m_started) doInit();
    digestFinal(m_ctx, output);  // inner digest
    m_started = false;
    digestCopy(m_ctx, m_outerPad, m_initError);
    digestUpdate(m_ctx, output, kDigestBytes);
    digestFinal(m_ctx, output);
    // The next message starts from the inner state on its first use.
  }
  void doReset() override {
    if (m_started && m_fed) m_started = false;
  }

 private:
  void makeHmacKeyBlock(const uint8_t* key, std::size_t keyLength) {
    if (keyLength <= kBlockBytes) {
      if (keyLength != 0) std::memcpy(m_keyBlock.data(), key, keyLength);
      return;
    }
    H keyHash;
    keyHash.update(key, keyLength);
    keyHash.final(m_keyBlock.data());
  }

  void keyedState(EVP_MD_CTX*& state, unsigned char mask) {
    core::IntBuffer<unsigned char> pad(kBlockBytes);
    for (std::size_t i = 0; i < kBlockBytes; ++i) pad[i] = m_keyBlock[i] ^ mask;
    digestStart(state, m_hashId, m_initError);
    digestUpdate(state, pad.data(), pad.size());
  }

  void freeStates() {
    EVP_MD_CTX_free(m_innerPad);
    EVP_MD_CTX_free(m_outerPad);
    m_innerPad = m_outerPad = nullptr;
  }

  core::IntBuffer<unsigned char> m_keyBlock;
  EVP_MD_CTX* m_innerPad = nullptr;
  EVP_MD_CTX* m_outerPad = nullptr;
};

}  // namespace scframework::crypto
