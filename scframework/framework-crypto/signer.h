// RSA (PKCS #1 v1.5, PSS) and ECDSA signatures in software, one algorithm per signer chosen by
// number. Signing errors throw std::runtime_error; verification answers false instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/rsakey.h"

namespace scframework::crypto {

// Signature algorithm numbers.
enum SignatureAlgorithm : int32_t {
  SIG_RSA_PKCS1_RAW = 0,  // the caller gives the DigestInfo
  SIG_RSA_PKCS1_MD4 = 2,
  SIG_RSA_PKCS1_MD5 = 3,
  SIG_RSA_PKCS1_SHA1 = 4,
  SIG_RSA_PKCS1_RIPEMD160 = 5,
  SIG_RSA_PKCS1_SHA224 = 6,
  SIG_RSA_PKCS1_SHA256 = 7,
  SIG_RSA_PKCS1_SHA384 = 8,
  SIG_RSA_PKCS1_SHA512 = 9,
  SIG_RSA_PKCS1_SHA3_224 = 10,
  SIG_RSA_PKCS1_SHA3_256 = 11,
  SIG_RSA_PKCS1_SHA3_384 = 12,
  SIG_RSA_PKCS1_SHA3_512 = 13,
  SIG_RSA_PSS_SHA1 = 14,
  SIG_RSA_PSS_SHA224 = 15,
  SIG_RSA_PSS_SHA256 = 16,
  SIG_RSA_PSS_SHA384 = 17,
  SIG_RSA_PSS_SHA512 = 18,
  SIG_RSA_PSS_SHA3_224 = 19,
  SIG_RSA_PSS_SHA3_256 = 20,
  SIG_RSA_PSS_SHA3_384 = 21,
  SIG_RSA_PSS_SHA3_512 = 22,
  SIG_ECDSA_RAW = 23,  // the caller gives the digest
  SIG_ECDSA_SHA1 = 24,
  SIG_ECDSA_SHA224 = 25,
  SIG_ECDSA_SHA256 = 26,
  SIG_ECDSA_SHA384 = 27,
  SIG_ECDSA_SHA512 = 28,
  SIG_ECDSA_SHA3_224 = 29,
  SIG_ECDSA_SHA3_256 = 30,
  SIG_ECDSA_SHA3_384 = 31,
  SIG_ECDSA_SHA3_512 = 32,
};

class Signer {
 public:
  explicit Signer(int32_t algorithm) : m_algorithm(algorithm) {}
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  virtual ~Signer();

  virtual std::vector<uint8_t> sign(const uint8_t* message, std::size_t length);
  virtual std::vector<uint8_t> sign(const std::vector<uint8_t>& message) = 0;
  // Upper-case hexadecimal without separators.
  virtual std::string signToHex(std::string text);
  virtual bool verify(const uint8_t* message, std::size_t messageLength, const uint8_t* signature,
                      std::size_t signatureLength);
  virtual bool verify(const std::vector<uint8_t>& message, const std::vector<uint8_t>& signature) = 0;
  virtual bool verifyFromHex(std::string text, std::string hexSignature);

  // Streaming: init starts the digest anew, update feeds it, final signs or checks its value.
  virtual void signInit() = 0;
  virtual void signUpdate(const std::vector<uint8_t>& data);
  virtual bool signFinal(std::vector<uint8_t>& signature) = 0;
  virtual void verifyInit() = 0;
  virtual void verifyUpdate(const std::vector<uint8_t>& data);
  virtual bool verifyFinal(const std::vector<uint8_t>& signature) = 0;

  virtual int32_t getKeySize() const = 0;
  virtual int32_t getSignatureSize() const = 0;
  // Signatures are made in software, over the whole message.
  virtual bool isSoftware() const { return true; }
  virtual int32_t getFlags() const { return 0; }

  int32_t getAlgorithm() const { return m_algorithm; }

 protected:
  // The digest value of the running hash; empty without a digest.
  core::IntBuffer<unsigned char> digestValue();

  int32_t m_algorithm;
  std::unique_ptr<Hash> m_digest;
};

class RSASigner : public Signer {
 public:
  RSASigner(std::unique_ptr<RSAKey> key, int32_t algorithm);
  ~RSASigner() override;

  std::vector<uint8_t> sign(const std::vector<uint8_t>& message) override;
  bool verify(const std::vector<uint8_t>& message, const std::vector<uint8_t>& signature) override;
  using Signer::sign;
  using Signer::verify;
  void signInit() override;
  bool signFinal(std::vector<uint8_t>& signature) override;
  void verifyInit() override { signInit(); }
  bool verifyFinal(const std::vector<uint8_t>& signature) override;
  int32_t getKeySize() const override;
  int32_t getSignatureSize() const override { return getKeySize(); }

 private:
  std::unique_ptr<RSAKey> m_key;
};

class ECDSASigner : public Signer {
 public:
  ECDSASigner(std::unique_ptr<ECKey> key, int32_t algorithm);
  ~ECDSASigner() override;

  // DER ECDSA-Sig-Value.
  std::vector<uint8_t> sign(const std::vector<uint8_t>& message) override;
  bool verify(const std::vector<uint8_t>& message, const std::vector<uint8_t>& signature) override;
  using Signer::sign;
  using Signer::verify;
  void signInit() override;
  bool signFinal(std::vector<uint8_t>& signature) override;
  void verifyInit() override { signInit(); }
  bool verifyFinal(const std::vector<uint8_t>& signature) override;
  int32_t getKeySize() const override;
  // The longest DER signature of the key.
  int32_t getSignatureSize() const override;

  // r and s as the content octets of the DER INTEGERs (minimal two's complement): a value with
  // its top bit set has one leading zero byte, a short value is not padded.
  virtual std::vector<uint8_t> signRS(const std::vector<uint8_t>& message, std::vector<uint8_t>& r,
                                      std::vector<uint8_t>& s);
  // r and s as unsigned big-endian numbers, leading zero bytes allowed.
  virtual bool verifyRS(const std::vector<uint8_t>& message, const std::vector<uint8_t>& r,
                        const std::vector<uint8_t>& s);
  // Answers false instead of throwing.
  virtual bool signFinalRS(std::vector<uint8_t>& r, std::vector<uint8_t>& s);

 private:
  std::unique_ptr<ECKey> m_key;
};

std::unique_ptr<RSASigner> createRsaSigner(std::unique_ptr<RSAKey> key, int32_t algorithm);
std::unique_ptr<ECDSASigner> createEcdsaSigner(std::unique_ptr<ECKey> key, int32_t algorithm);

}  // namespace scframework::crypto
