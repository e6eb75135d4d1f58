// Hashes and HMAC: one interface (Hash) for every digest and MAC of the namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "scframework/core/intbuffer.h"

namespace scframework::crypto {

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
  virtual void doInit();
  virtual void doUpdate(const uint8_t* input, std::size_t length);
  virtual void doFinal(uint8_t* output);
  virtual void doReset();

  std::string m_name;
  EVP_MD_CTX* m_ctx = nullptr;
};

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
    Class();                                         \
                                                     \
   protected:                                        \
    void doInit() override;                          \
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

// HMAC (RFC 2104, FIPS 198-1) over the hash class H. The inner hash carries all running state;
// the key block K0 is held in a wiping buffer.
template <typename H>
class HMac : public Hash {
 public:
  static constexpr std::size_t kBlockBytes = H::kBlockBytes;

  HMac(const uint8_t* key, std::size_t keyLength) : m_keyBlock(kBlockBytes) {
    makeHmacKeyBlock(key, keyLength);
    applyInnerPad();
  }
  ~HMac() override = default;  // the inner hash goes first, then K0 is wiped

  int32_t getDigestLength() const override { return m_inner.getDigestLength(); }
  int32_t getDigestBits() const override { return m_inner.getDigestBits(); }
  std::string getName() const override { return "HMAC-" + m_inner.getName(); }

 protected:
  void doInit() override {}
  void doUpdate(const uint8_t* input, std::size_t length) override { m_inner.update(input, length); }

  void doFinal(uint8_t* output) override {
    const std::size_t digestLength = static_cast<std::size_t>(m_inner.getDigestLength());
    m_inner.final(output);  // inner digest; the inner hash restarts
    core::IntBuffer<unsigned char> pad(kBlockBytes);
    for (std::size_t i = 0; i < kBlockBytes; ++i) pad[i] = m_keyBlock[i] ^ 0x5C;
    m_inner.update(pad.data(), pad.size());
    m_inner.update(output, digestLength);
    m_inner.final(output);
    reset();
  }

  void doReset() override {
    m_inner.reset();
    applyInnerPad();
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

  void applyInnerPad() {
    core::IntBuffer<unsigned char> pad(kBlockBytes);
    for (std::size_t i = 0; i < kBlockBytes; ++i) pad[i] = m_keyBlock[i] ^ 0x36;
    m_inner.update(pad.data(), pad.size());
  }

  core::IntBuffer<unsigned char> m_keyBlock;
  H m_inner;
};

}  // namespace scframework::crypto
