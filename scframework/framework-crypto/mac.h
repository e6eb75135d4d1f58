// CMAC (SP 800-38B, RFC 4493) and MAC algorithm 3 of ISO/IEC 9797-1 (the retail MAC).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "scframework/core/intbuffer.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/symmetriccipher.h"

namespace scframework::crypto {

// A CMAC key of OpenSSL from a cipher and key bytes; none when any step fails.
EVP_PKEY* createCmacKey(int keyType, const EVP_CIPHER* cipher, const uint8_t* key, std::size_t keyLength);

// CMAC over an OpenSSL CMAC key and the digest-sign calls. final does not restart the
// computation: the next message begins with reset (digest does that itself).
class CmacBase : public Hash {
 public:
  ~CmacBase() override;

 protected:
  CmacBase(const EVP_CIPHER* cipher, const uint8_t* key, std::size_t keyLength, const char* initError,
           const char* updateError, const char* finalError, int32_t macBytes);
  void doInit() override {}
  void doUpdate(const uint8_t* input, std::size_t length) override;
  void doFinal(uint8_t* output) override;
  void doReset() override;

  EVP_MD_CTX* m_signCtx = nullptr;
  EVP_PKEY* m_cmacKey = nullptr;
  const char* m_initError;
  const char* m_updateError;
  const char* m_finalError;
  int32_t m_macBytes;
};

class AesCmac : public CmacBase {
 public:
  int32_t getDigestLength() const override { return 16; }
  int32_t getDigestBits() const override { return 128; }

 protected:
  AesCmac(const EVP_CIPHER* cipher, const uint8_t* key, std::size_t keyLength, const char* initError)
      : CmacBase(cipher, key, keyLength, initError, "AesCmac EVP_DigestSignUpdate error",
                 "AesCmac EVP_DigestSignFinal error", 16) {}
};

class Aes128Cmac : public AesCmac {
 public:
  Aes128Cmac(const uint8_t* key, std::size_t keyLength);
  std::string getName() const override { return "AES-128-CMAC"; }
};

class Aes192Cmac : public AesCmac {
 public:
  Aes192Cmac(const uint8_t* key, std::size_t keyLength);
  std::string getName() const override { return "AES-192-CMAC"; }
};

class Aes256Cmac : public AesCmac {
 public:
  Aes256Cmac(const uint8_t* key, std::size_t keyLength);
  std::string getName() const override { return "AES-256-CMAC"; }
};

// Two-key (16 bytes) or three-key (24 bytes) 3DES CMAC; any other length fails construction.
class DesCmac : public CmacBase {
 public:
  DesCmac(const uint8_t* key, std::size_t keyLength);
  std::string getName() const override { return "DES3-CMAC"; }
  int32_t getDigestLength() const override { return 8; }
  int32_t getDigestBits() const override { return 64; }
};

// MAC algorithm 3 with padding method 1 (zero bytes). K1 is bytes 0-7 and K2 bytes 8-15 of a
// key of at least 16 bytes; a shorter key is refused (std::invalid_argument).
class DesIso9797Alg3M1Mac : public Hash {
 public:
  DesIso9797Alg3M1Mac(const uint8_t* key, std::size_t keyLength);
  std::string getName() const override { return "ISO9797Alg3"; }
  int32_t getDigestLength() const override { return static_cast<int32_t>(m_macLength); }
  int32_t getDigestBits() const override { return static_cast<int32_t>(m_macLength * 8); }

 protected:
  void doInit() override {}
  void doUpdate(const uint8_t* input, std::size_t length) override;
  void doFinal(uint8_t* output) override;
  void doReset() override;

 private:
  std::unique_ptr<SymmetricCipher> m_cbc;
  std::unique_ptr<SymmetricCipher> m_ecb1;
  std::unique_ptr<SymmetricCipher> m_ecb2;
  core::IntBuffer<unsigned char> m_message;
  uint64_t m_blockLength = 8;
  uint64_t m_macLength = 8;
};

// MAC algorithm 3 with padding method 2 (0x80, then zero bytes), chained block by block.
// A key of fewer than 16 bytes has no second key and is refused (std::invalid_argument).
class DesIso9797Alg3Mac : public Hash {
 public:
  DesIso9797Alg3Mac(const uint8_t* key, std::size_t keyLength);
  std::string getName() const override { return "ISO9797Alg3"; }
  int32_t getDigestLength() const override { return static_cast<int32_t>(m_macLength); }
  int32_t getDigestBits() const override { return static_cast<int32_t>(m_macLength * 8); }

 protected:
  void doInit() override {}
  void doUpdate(const uint8_t* input, std::size_t length) override;
  void doFinal(uint8_t* output) override;
  void doReset() override;

 private:
  void encryptChain();

  std::unique_ptr<SymmetricCipher> m_ecb1;
  std::unique_ptr<SymmetricCipher> m_ecb2;
  core::IntBuffer<unsigned char> m_chain;
  core::IntBuffer<unsigned char> m_block;
  uint64_t m_fill = 0;
  uint64_t m_blockLength = 8;
  uint64_t m_macLength = 8;
};

}  // namespace scframework::crypto
