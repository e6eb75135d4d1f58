// The PACE mappings of the static domain parameters to ephemeral ones with the card's nonce s:
// generic and integrated mapping, each over DH and ECDH (BSI TR-03110 part 3, ICAO Doc 9303-11).
// A mapping object holds a copy of its record and nothing else between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "scframework/core/intbuffer.h"
#include "scframework/framework-crypto/dhkey.h"
#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/pace/paceinforecord.h"

namespace scframework::pace {

class Mapping {
 public:
  explicit Mapping(PaceInfoRecord record) : m_record(std::move(record)) {}
  virtual ~Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // Generic mappings: a fresh key pair on the static parameters, mappingData its public key.
  // Integrated mappings: mappingData is the nonce t; no key pair.
  virtual std::unique_ptr<crypto::PublicKey> generateMappingData(core::IntBuffer<unsigned char>& mappingData) = 0;
  // The ephemeral parameters from s and the mapping secret (generic DH: the shared secret h,
  // generic ECDH: the shared point H, integrated: the nonce t); null when they do not map.
  virtual std::unique_ptr<crypto::DomainParameter> map(core::IntBuffer<unsigned char> s,
                                                       core::IntBuffer<unsigned char> secret) = 0;
  // A fresh key pair on the parameters; null for null or parameters of the other kind.
  virtual std::unique_ptr<crypto::PublicKey> generateKeyPair(const crypto::DomainParameter* parameters) = 0;
  // An agreement bound to the key pair (borrowed: it must outlive the agreement) that refuses,
  // with an empty secret, a peer value isValidPublicKey refuses on the key pair's parameters. A DH
  // secret comes as long as p, leading zero bytes kept, as the key derivation takes it.
  virtual std::unique_ptr<crypto::KeyAgreement> createKeyAgreement(const crypto::PublicKey* keyPair) = 0;
  // The public-key data object 7F49 of the mapping's key type.
  virtual void encodePublicKey(std::vector<uint8_t>& out, const std::vector<uint8_t>& oidContent,
                               const std::vector<uint8_t>& publicKey) = 0;
  // A public value from the card on the parameters: DH 1 < y < p - 1 and, when q is known,
  // y^q = 1 mod p; EC an uncompressed point on the curve in the order-n subgroup, not infinity.
  virtual bool isValidPublicKey(const crypto::DomainParameter& parameters,
                                const core::IntBuffer<unsigned char>& publicKey) const = 0;

  const PaceInfoRecord& getRecord() const { return m_record; }

 protected:
  PaceInfoRecord m_record;
};

class GenericMapping : public Mapping {
 public:
  using Mapping::Mapping;
  std::unique_ptr<crypto::DomainParameter> map(core::IntBuffer<unsigned char> s,
                                               core::IntBuffer<unsigned char> secret) override;
  // The mapping secret of the own mapping key pair and the card's mapping data (DH: h, ECDH: H
  // uncompressed); empty when the card's data is refused or the agreement fails.
  virtual core::IntBuffer<unsigned char> computeMappingSecret(const crypto::PublicKey& keyPair,
                                                              const core::IntBuffer<unsigned char>& cardData) = 0;
};

class IntegratedMapping : public Mapping {
 public:
  using Mapping::Mapping;
  std::unique_ptr<crypto::PublicKey> generateMappingData(core::IntBuffer<unsigned char>& mappingData) override;
  // R_p(s, t) reduced mod p, big-endian. The block length l and the constants follow the cipher:
  // 128 bits for 3DES and AES-128, 256 bits for AES-192 and AES-256. False, out empty, for another
  // key type, an s that is not l bits or a t that is not the cipher's key length.
  virtual bool pseudoRandom(core::IntBuffer<unsigned char>& out, const core::IntBuffer<unsigned char>& s,
                            const core::IntBuffer<unsigned char>& t, int cipherKeyType,
                            const crypto::BigInteger& p) const;
};

// The key-type operations (slots 3 to 5 and the check) shared by a generic and an integrated
// mapping of the same key agreement; KeyType (DhKeyType, EcKeyType) says what differs.
struct DhKeyType;
struct EcKeyType;

template <class Base, class KeyType>
class KeyTypeOperations : public Base {
 public:
  using Base::Base;
  std::unique_ptr<crypto::PublicKey> generateKeyPair(const crypto::DomainParameter* parameters) override;
  std::unique_ptr<crypto::KeyAgreement> createKeyAgreement(const crypto::PublicKey* keyPair) override;
  void encodePublicKey(std::vector<uint8_t>& out, const std::vector<uint8_t>& oidContent,
                       const std::vector<uint8_t>& publicKey) override;
  bool isValidPublicKey(const crypto::DomainParameter& parameters,
                        const core::IntBuffer<unsigned char>& publicKey) const override;
};

template <class Base>
using DhMappingOperations = KeyTypeOperations<Base, DhKeyType>;
template <class Base>
using EcMappingOperations = KeyTypeOperations<Base, EcKeyType>;

// g^ = (g^s mod p) * h mod p on the static group; the mapped group keeps p and q.
class GenericDHMapping : public DhMappingOperations<GenericMapping> {
 public:
  using KeyTypeOperations::KeyTypeOperations;
  std::unique_ptr<crypto::PublicKey> generateMappingData(core::IntBuffer<unsigned char>& mappingData) override;
  std::unique_ptr<crypto::DomainParameter> map(core::IntBuffer<unsigned char> s,
                                               core::IntBuffer<unsigned char> h) override;
  core::IntBuffer<unsigned char> computeMappingSecret(const crypto::PublicKey& keyPair,
                                                      const core::IntBuffer<unsigned char>& cardData) override;
};

// G^ = s * G + H on the static curve.
class GenericECDHMapping : public EcMappingOperations<GenericMapping> {
 public:
  using KeyTypeOperations::KeyTypeOperations;
  std::unique_ptr<crypto::PublicKey> generateMappingData(core::IntBuffer<unsigned char>& mappingData) override;
  std::unique_ptr<crypto::DomainParameter> map(core::IntBuffer<unsigned char> s,
                                               core::IntBuffer<unsigned char> h) override;
  core::IntBuffer<unsigned char> computeMappingSecret(const crypto::PublicKey& keyPair,
                                                      const core::IntBuffer<unsigned char>& cardData) override;
};

// g^ = R_p(s, t)^((p - 1) / q) mod p.
class IntegratedDHMapping : public DhMappingOperations<IntegratedMapping> {
 public:
  using KeyTypeOperations::KeyTypeOperations;
  std::unique_ptr<crypto::DomainParameter> map(core::IntBuffer<unsigned char> s,
                                               core::IntBuffer<unsigned char> t) override;
};

// G^ = f_G(R_p(s, t)).
class IntegratedECDHMapping : public EcMappingOperations<IntegratedMapping> {
 public:
  using KeyTypeOperations::KeyTypeOperations;
  std::unique_ptr<crypto::DomainParameter> map(core::IntBuffer<unsigned char> s,
                                               core::IntBuffer<unsigned char> t) override;
};

// The mapping class of the record's protocol; null for a protocol outside the sixteen.
std::unique_ptr<Mapping> newMapping(PaceInfoRecord record);

std::unique_ptr<crypto::ECParameter> makeMappedEcParameters(const crypto::ECCurve& curve,
                                                            const crypto::ECPoint& generator,
                                                            const crypto::BigInteger& order, int32_t cofactor);

// The point f_G(x) on the curve of the mapping's static parameters (the encoding for prime curves
// with p = 3 mod 4). False, and out unchanged, when the mapping has no static curve, p is not
// 3 mod 4 (P-224, for one) or the result is no point of the curve.
bool pointEncoding(const Mapping& mapping, crypto::ECPoint& out, const core::IntBuffer<unsigned char>& x);

// The checks of isValidPublicKey, for callers that hold the parameters only.
bool isValidDhPublicValue(const crypto::DHParameter& parameters, const core::IntBuffer<unsigned char>& value);
bool isValidEcPublicPoint(const crypto::ECParameter& parameters, const core::IntBuffer<unsigned char>& point);

}  // namespace scframework::pace
