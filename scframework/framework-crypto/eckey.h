// Elliptic-curve keys held as OpenSSL EVP_PKEY objects, built from our own domain parameters.
// No constructor throws for an OpenSSL failure: the key is then null and its queries are empty.
#pragma once

#include <openssl/ec.h>
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scframework/core/intbuffer.h"
#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-crypto/ecpoint.h"
#include "scframework/framework-crypto/key.h"

namespace scframework::crypto {

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

class ECKey : public PublicKey {
 public:
  // A fresh key pair on explicit parameters.
  explicit ECKey(const ECParameter& parameter);
  // A fresh key pair on the named group.
  explicit ECKey(const NamedCurve& curve);
  // The given key pair; point and scalar are not tested against each other.
  ECKey(const NamedCurve& curve, const ECPoint& publicPoint, const core::IntBuffer<unsigned char>& privateScalar);
  // The key pair of the scalar, its public point computed.
  ECKey(const NamedCurve& curve, const core::IntBuffer<unsigned char>& privateScalar);
  // The key pair of the scalar on explicit parameters (a mapped generator, for one), its public
  // point computed with their generator. For tests that replay published key agreements.
  ECKey(const ECParameter& parameter, const core::IntBuffer<unsigned char>& privateScalar);
  ~ECKey() override = default;

  ECKey(const ECKey&) = delete;
  ECKey& operator=(const ECKey&) = delete;

  std::string getName() const override { return "EC"; }
  int32_t getKeyType() const override { return KEY_KIND_EC; }
  // The field size in bytes.
  int32_t getKeySize() const override { return m_fieldByteLength; }
  core::IntBuffer<unsigned char> getPrivateKeyInfo() const override;
  // 04 || X || Y, coordinates padded to the field size; empty when the key has no public point.
  std::vector<uint8_t> getPublicKeyBytes() const override;

  // DER, as OpenSSL's encoder writes it: the curve named or explicit as the key has it, the
  // point in the key's conversion form.
  core::IntBuffer<unsigned char> getSubjectPublicKeyInfo() const;
  // Big-endian scalar without leading zero bytes; empty without a private part.
  core::IntBuffer<unsigned char> getPrivateKey() const;
  // (0, 0) when the key has no public point.
  ECPoint getPublicPoint() const;

  int32_t getOrderBitLength() const { return m_orderBitLength; }
  // Name of the matching built-in curve; empty when the parameters match none.
  const std::string& getCurveName() const { return m_curveName; }
  const ECParameter& getDomainParameter() const { return m_parameter; }
  bool isNull() const { return !m_key; }
  EVP_PKEY* getEvpPkey() const { return m_key.get(); }

 protected:
  // Public keys: parameters and sizes only; the derived constructor makes the key.
  struct PublicOnly {};
  ECKey(const ECParameter& parameter, PublicOnly);
  ECKey(const NamedCurve& curve, PublicOnly);
  void setSizesFromGroup(const EC_GROUP* group);
  void setSizesFromKey();

  int32_t m_orderBitLength = 0;
  int32_t m_fieldByteLength = 0;
  std::string m_curveName;
  ECParameter m_parameter;
  EvpPkeyPtr m_key;
};

class ECPublicKey : public ECKey {
 public:
  ECPublicKey(const ECParameter& parameter, const ECPoint& publicPoint);
  ECPublicKey(const NamedCurve& curve, const ECPoint& publicPoint);
  std::string getName() const override { return "EC Public Key"; }
};

class ECPrivateKey : public ECKey {
 public:
  ECPrivateKey(const NamedCurve& curve, const core::IntBuffer<unsigned char>& privateScalar)
      : ECKey(curve, privateScalar) {}
  std::string getName() const override { return "EC Private Key"; }
};

std::unique_ptr<ECKey> createEcKey(const ECParameter& parameter);
std::unique_ptr<ECKey> createEcKey(const NamedCurve& curve);
std::unique_ptr<ECKey> createEcKey(const NamedCurve& curve, const ECPoint& publicPoint,
                                   const core::IntBuffer<unsigned char>& privateScalar);
std::unique_ptr<ECKey> createEcKey(const ECParameter& parameter, const core::IntBuffer<unsigned char>& privateScalar);
std::unique_ptr<ECPublicKey> createEcPublicKey(const NamedCurve& curve, const ECPoint& publicPoint);
std::unique_ptr<ECPublicKey> createEcPublicKey(const ECParameter& parameter, const ECPoint& publicPoint);
// The SubjectPublicKeyInfo of createEcPublicKey(curve, publicPoint), empty where that makes no key;
// the point gets the same checks without a key being made.
core::IntBuffer<unsigned char> ecSubjectPublicKeyInfo(const NamedCurve& curve, const ECPoint& publicPoint);
// The same for the key's public point: getPublicKeyBytes() of createEcPublicKey(curve, publicPoint).
core::IntBuffer<unsigned char> ecPublicPointOctets(const NamedCurve& curve, const ECPoint& publicPoint);
std::unique_ptr<ECPrivateKey> createEcPrivateKey(const NamedCurve& curve,
                                                 const core::IntBuffer<unsigned char>& privateScalar);
// The partial public-key validation of NIST SP 800-56A 5.6.2.3.4 of a peer's point, given as
// uncompressed octets 04 || X || Y: the coordinates of the curve's field length, not the point at
// infinity, each coordinate below the field prime, and the point on the curve (whose cofactor is
// 1 for the curves this is asked for). A key agreement with a point that fails it would let the
// peer learn bits of the private key (an invalid-curve attack).
bool isValidPeerPoint(const NamedCurve& curve, const uint8_t* octets, std::size_t length);
// Null for empty input, input that is no DER public key, or a key that is not EC on a curve of
// ecParameterFromNid. The key keeps the curve named (or explicit) and the point form (compressed,
// hybrid, uncompressed) of the input, so that its SPKI is written back as OpenSSL writes it.
std::unique_ptr<ECPublicKey> createEcPublicKeyFromSpki(const std::vector<uint8_t>& der);
// The order's size in bits of the key createEcPublicKeyFromSpki reads, 0 where it reads none;
// a named curve's point is checked without making a key. Where given, curveName gets that key's
// getCurveName() (empty where it reads none).
int32_t ecPublicKeyBitsFromSpki(const std::vector<uint8_t>& der, std::string* curveName = nullptr);

// The built-in curve whose numbers equal the parameter's (the prime is not compared).
std::optional<NamedCurve> findNamedCurve(const ECParameter& parameter);
// OpenSSL group over explicit parameters; null on failure. The caller frees it.
EC_GROUP* toEcGroup(const ECParameter& parameter);
// OpenSSL's group of the named curve of the NID, made once per process and only read afterwards;
// null for an unknown NID. Never freed.
const EC_GROUP* namedEcGroup(int nid);
// Unnamed standard parameters by OpenSSL curve NID; null for other NIDs.
const ECParameter* ecParameterFromNid(int nid);
// The built-in named curve of the same NIDs; null for other NIDs.
const NamedCurve* namedCurveFromNid(int nid);

}  // namespace scframework::crypto
