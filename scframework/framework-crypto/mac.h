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

// CBC encryption under one key, set up once, that absorbs a message block by block and keeps
// its chaining value: whole blocks go through the cipher at once, the last 1 to B bytes wait
// for the final step. A restart only resets the chaining value; the key schedule stays.
// The chaining value and the waiting bytes are held in wiping buffers; the context (with its
// key schedule) is freed and cleansed with the object.
class CbcChain {
 public:
  // Throws initError when the key does not fit the cipher or the key set-up fails.
  CbcChain(const EVP_CIPHER* cipher, const uint8_t* key, std::size_t keyLength, const char* initError,
           const char* updateError);
  CbcChain(const CbcChain&) = delete;
  CbcChain& operator=(const CbcChain&) = delete;
  ~CbcChain();

  void restart();
  void absorb(const uint8_t* input, std::size_t length);
  // E(chain ^ block) into output (one block); the absorbed message stays as it was.
  void encryptAfterChain(const uint8_t* block, uint8_t* output);

  std::size_t blockBytes() const { return m_blockBytes; }
  const uint8_t* waiting() const { return m_waiting.data(); }
  std::size_t waitingBytes() const { return m_fill; }

 private:
  void encryptBlocks(const uint8_t* input, std::size_t length);
  void syncIv();

  EVP_CIPHER_CTX* m_ctx = nullptr;
  std::size_t m_blockBytes = 0;
  core::IntBuffer<unsigned char> m_chain;
  core::IntBuffer<unsigned char> m_waiting;
  core::IntBuffer<unsigned char> m_scratch;
  std::size_t m_fill = 0;
  bool m_ivStale = false;  // the context's IV is not the chaining value
  const char* m_initError;
  const char* m_updateError;
};

// One block in ECB under one key set up once; for the final steps of the ISO/IEC 9797-1 MACs.
class EcbBlock {
 public:
  EcbBlock(const uint8_t* key, bool encrypt);  // a DES key of 8 bytes
  EcbBlock(const EcbBlock&) = delete;
  EcbBlock& operator=(const EcbBlock&) = delete;
  ~EcbBlock();
  void apply(const uint8_t* input, uint8_t* output);  // 8 bytes

 private:
  EVP_CIPHER_CTX* m_ctx = nullptr;
  const char* m_error;
};

// CMAC over a CBC chain keyed once per object, with the subkeys K1 and K2 in a wiping buffer.
// final does not restart the computation: the next message begins with reset (digest does that
// itself), and a final without reset continues the same message.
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

  std::unique_ptr<CbcChain> m_chain;
  core::IntBuffer<unsigned char> m_subkeys;  // K1 then K2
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

// MAC algorithm 3 with padding method 1 (zero bytes): DES-CBC under K1 over the message, the
// last block then decrypted under K2 and encrypted under K1. K1 is bytes 0-7 and K2 bytes 8-15 of a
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
  std::unique_ptr<CbcChain> m_cbc;  // K1
  std::unique_ptr<EcbBlock> m_decrypt2;  // K2
  std::unique_ptr<EcbBlock> m_encrypt1;  // K1
  uint64_t m_blockLength = 8;
  uint64_t m_macLength = 8;
};

// MAC algorithm 3 with padding method 2 (0x80, then zero bytes), chained block by block.
// Both ISO MACs chain under K1 with a CBC context set up once per key.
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
  std::unique_ptr<CbcChain> m_cbc;  // K1
  std::unique_ptr<EcbBlock> m_decrypt2;  // K2
  std::unique_ptr<EcbBlock> m_encrypt1;  // K1
  uint64_t m_blockLength = 8;
  uint64_t m_macLength = 8;
};

}  // namespace scframework::crypto
