// Finite-field Diffie-Hellman key pairs over OpenSSL, and the EC and DH key agreements.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/core/intbuffer.h"
#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/key.h"

namespace scframework::crypto {

class DHKey : public PublicKey {
 public:
  // A fresh key pair; the RFC 5114 groups go to OpenSSL by name, any other group as p and g.
  // On failure the key is null and its size 0.
  explicit DHKey(const DHParameter& parameter);
  // The key pair of the private value x, y = g^x mod p computed. For tests that replay published
  // key agreements.
  DHKey(const DHParameter& parameter, const core::IntBuffer<unsigned char>& privateValue);
  ~DHKey() override = default;
  DHKey(const DHKey&) = delete;
  DHKey& operator=(const DHKey&) = delete;

  std::string getName() const override { return "DH"; }
  int32_t getKeyType() const override { return KEY_KIND_DH; }
  int32_t getKeySize() const override { return m_bitLength / 8; }
  core::IntBuffer<unsigned char> getPrivateKeyInfo() const override;
  // The public value y, big-endian without leading zero bytes.
  std::vector<uint8_t> getPublicKeyBytes() const override;

  // Zero when the key has none.
  BigInteger getPublicValue() const;
  DHParameter getDomainParameter() const { return m_parameter; }
  bool isNull() const { return !m_key; }
  EVP_PKEY* getEvpPkey() const { return m_key.get(); }

 private:
  int32_t m_bitLength = 0;
  DHParameter m_parameter;
  EvpPkeyPtr m_key;
};

// Shared secrets come back in wiping buffers; an empty one means the agreement failed.
class KeyAgreement {
 public:
  virtual ~KeyAgreement() = default;
  // The peer's public key: an encoded point for ECDH, the public value y (big-endian) for DH.
  virtual core::IntBuffer<unsigned char> agree(core::IntBuffer<unsigned char> peerPublicKey) = 0;
  // An ECKey for ECDH, a DHKey for DH; null gives an empty secret.
  virtual core::IntBuffer<unsigned char> agreeWithKey(const Key* peer) = 0;
};

// The own key is borrowed: the caller keeps it alive while the agreement is used.
class ECDHKeyAgreement : public KeyAgreement {
 public:
  explicit ECDHKeyAgreement(const ECKey& ownKey) : m_key(ownKey) {}
  // The x-coordinate of the shared point, as long as the field.
  core::IntBuffer<unsigned char> agree(core::IntBuffer<unsigned char> peerPublicKey) override;
  core::IntBuffer<unsigned char> agreeWithKey(const Key* peer) override;
  // own scalar * peer point in the own key's conversion form (04 || X || Y unless changed);
  // empty when the peer point is refused or the own key has no private scalar.
  core::IntBuffer<unsigned char> computeSharedPointOctets(const std::vector<uint8_t>& peerPoint) const;

 private:
  const ECKey& m_key;
};

class DHKeyAgreement : public KeyAgreement {
 public:
  explicit DHKeyAgreement(const DHKey& ownKey) : m_key(ownKey) {}
  // Leading zero bytes of the secret are dropped (OpenSSL's default).
  core::IntBuffer<unsigned char> agree(core::IntBuffer<unsigned char> peerPublicKey) override;
  core::IntBuffer<unsigned char> agreeWithKey(const Key* peer) override;

 private:
  const DHKey& m_key;
};

// The peer's public key on the own key's group, made from the encoded point alone: it holds no
// private part. Null when the own key has no group or the point is refused.
EvpPkeyPtr createEcPeerKey(const ECKey& ownKey, const uint8_t* encodedPoint, std::size_t length);

std::unique_ptr<DHKey> createDhKey(const DHParameter& parameter);
std::unique_ptr<DHKey> createDhKey(const DHParameter& parameter, const core::IntBuffer<unsigned char>& privateValue);
std::unique_ptr<ECDHKeyAgreement> createEcdhKeyAgreement(const ECKey& ownKey);
std::unique_ptr<DHKeyAgreement> createDhKeyAgreement(const DHKey& ownKey);

}  // namespace scframework::crypto
