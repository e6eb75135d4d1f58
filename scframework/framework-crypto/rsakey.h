// RSA keys held as OpenSSL EVP_PKEY objects. No constructor throws for an OpenSSL failure: the
// key is then null, its queries empty and its sizes 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/core/intbuffer.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/key.h"

namespace scframework::crypto {

class RSAKey : public Key {
 public:
  RSAKey() = default;
  // From the CRT components (big-endian): the modulus, the public and the private exponent are
  // worked out and accepted only after an encrypt-then-decrypt test. The coefficient is passed
  // on unchanged.
  RSAKey(const core::IntBuffer<unsigned char>& p, const core::IntBuffer<unsigned char>& q,
         const core::IntBuffer<unsigned char>& dp, const core::IntBuffer<unsigned char>& dq,
         const core::IntBuffer<unsigned char>& qinv);
  ~RSAKey() override = default;
  RSAKey(const RSAKey&) = delete;
  RSAKey& operator=(const RSAKey&) = delete;

  std::string getName() const override { return "RSA"; }
  int32_t getKeyType() const override { return KEY_KIND_RSA; }
  // The modulus length in bytes.
  int32_t getKeySize() const override;
  core::IntBuffer<unsigned char> getPrivateKeyInfo() const override;

  // Components in minimal big-endian form; empty when absent.
  core::IntBuffer<unsigned char> getModulus() const;
  core::IntBuffer<unsigned char> getPublicExponent() const;
  core::IntBuffer<unsigned char> getPrime1() const;
  core::IntBuffer<unsigned char> getPrime2() const;
  core::IntBuffer<unsigned char> getExponent1() const;
  core::IntBuffer<unsigned char> getExponent2() const;
  core::IntBuffer<unsigned char> getCoefficient() const;
  // The modulus length in bits.
  int32_t getBits() const;
  core::IntBuffer<unsigned char> getSubjectPublicKeyInfo() const;

  bool isNull() const { return !m_key; }
  EVP_PKEY* getEvpPkey() const { return m_key.get(); }

 protected:
  EvpPkeyPtr m_key;
};

class RSAPublicKey : public RSAKey {
 public:
  RSAPublicKey(const core::IntBuffer<unsigned char>& modulus, const core::IntBuffer<unsigned char>& exponent);
  std::string getName() const override { return "RSA Public Key"; }
};

class RSAPrivateKey : public RSAKey {
 public:
  RSAPrivateKey(const core::IntBuffer<unsigned char>& p, const core::IntBuffer<unsigned char>& q,
                const core::IntBuffer<unsigned char>& dp, const core::IntBuffer<unsigned char>& dq,
                const core::IntBuffer<unsigned char>& qinv)
      : RSAKey(p, q, dp, dq, qinv) {}
  std::string getName() const override { return "RSA Private Key"; }
};

std::unique_ptr<RSAPublicKey> createRsaPublicKey(const core::IntBuffer<unsigned char>& modulus,
                                                 const core::IntBuffer<unsigned char>& exponent);
std::unique_ptr<RSAPrivateKey> createRsaPrivateKey(const core::IntBuffer<unsigned char>& p,
                                                   const core::IntBuffer<unsigned char>& q,
                                                   const core::IntBuffer<unsigned char>& dp,
                                                   const core::IntBuffer<unsigned char>& dq,
                                                   const core::IntBuffer<unsigned char>& qinv);
// Null for empty input, input that is no DER public key, or a key that is not RSA.
std::unique_ptr<RSAPublicKey> createRsaPublicKeyFromSpki(const std::vector<uint8_t>& der);

}  // namespace scframework::crypto
