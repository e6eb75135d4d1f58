// Domain parameters of EC and Diffie-Hellman keys, the built-in named curves and their look-ups.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "scframework/framework-crypto/eccurve.h"
#include "scframework/framework-crypto/ecpoint.h"
#include "scframework/framework-crypto/src/bignum/biginteger.h"

namespace SNACC {
class AsnBuf;
class AsnInt;
}
namespace scframework::ansi_x9_62 {
class ECParameters;
}
namespace scframework::asn1 {
class DHParameter;
}

namespace scframework::crypto {

// Common base through which a key or a protocol holds a domain parameter of either kind.
class DomainParameter {
 public:
  virtual ~DomainParameter() = default;
};

// Explicit curve parameters. The order and the cofactor are held both here and in the curve.
class ECParameter : public DomainParameter {
 public:
  ECParameter() = default;
  ECParameter(const ECCurve& curve, const ECPoint& generator, const BigInteger& order, int32_t cofactor);
  // From X9.62 ECParameters: the prime is the magnitude of the field's INTEGER, a missing
  // cofactor is 0. Malformed input, a cofactor longer than 4 bytes and numbers that
  // validateEcParameter refuses raise the ASN.1 library's exception.
  explicit ECParameter(const ansi_x9_62::ECParameters& parameters);
  ECParameter(const ECParameter&) = default;
  ECParameter& operator=(const ECParameter&) = default;
  ~ECParameter() override = default;

  // The numbers only: ECFpCurve(getCurve()) gives the arithmetic on them.
  const ECCurve& getCurve() const { return m_curve; }
  const ECPoint& getGenerator() const { return m_generator; }
  const BigInteger& getOrder() const { return m_order; }
  int32_t getCofactor() const { return m_cofactor; }

 private:
  ECCurve m_curve;
  ECPoint m_generator;
  BigInteger m_order;
  int32_t m_cofactor = 0;
};

class NamedCurve : public ECParameter {
 public:
  NamedCurve(std::string name, std::string oid, int32_t keySize, const ECCurve& curve, ECPoint generator,
             BigInteger order, int32_t cofactor);
  NamedCurve(const NamedCurve&) = default;
  NamedCurve& operator=(const NamedCurve&) = default;
  ~NamedCurve() override = default;

  // OpenSSL short name ("prime256v1", "brainpoolP256r1", ...).
  const std::string& getName() const { return m_name; }
  // Dotted object identifier ("1.2.840.10045.3.1.7", ...).
  const std::string& getOid() const { return m_oid; }
  // Field size in bits.
  int32_t getKeySize() const { return m_keySize; }

 private:
  std::string m_name;
  std::string m_oid;
  int32_t m_keySize = 0;
};

class DHParameter : public DomainParameter {
 public:
  DHParameter() = default;
  DHParameter(const BigInteger& p, const BigInteger& g, const BigInteger& q);
  // From PKCS #3 DHParameter: p and g are the magnitudes of the INTEGERs, q is 0; a
  // privateValueLength longer than 4 bytes raises the ASN.1 library's exception.
  explicit DHParameter(const asn1::DHParameter& parameter);
  DHParameter(const DHParameter&) = default;
  DHParameter& operator=(const DHParameter&) = default;
  ~DHParameter() override = default;

  const BigInteger& getP() const { return m_p; }
  const BigInteger& getG() const { return m_g; }
  // Subgroup order; 0 when the source gives none.
  const BigInteger& getQ() const { return m_q; }

  // The same object, or p, g and q all equal.
  bool operator==(const DHParameter& other) const;

 private:
  BigInteger m_p;
  BigInteger m_g;
  BigInteger m_q;
};

// The MODP groups with prime-order subgroups of RFC 5114, sections 2.1, 2.2 and 2.3 (OpenSSL's
// "dh_1024_160", "dh_2048_224", "dh_2048_256"). Built once at first use, never changed.
const DHParameter& dhGroup1024_160();
const DHParameter& dhGroup2048_224();
const DHParameter& dhGroup2048_256();

// The 32-bit value of an INTEGER (signed, no content octets give 0); more than 4 content octets
// raise the ASN.1 library's exception "integer is too big for conversion to type".
int32_t int32FromAsnInt(const SNACC::AsnInt& integer);

// BER ECParameters to explicit, validated parameters; decoding errors and invalid numbers raise
// the ASN.1 library's exception.
ECParameter parseEcParameters(SNACC::AsnBuf& buffer);

// The curve with every number 0 and cofactor 0.
const ECFpCurve& emptyPrimeFieldCurve();

// Built once at first use and read-only afterwards; keys compare byte-wise.
const std::map<std::string, NamedCurve>& namedCurvesByName();
const std::map<std::string, NamedCurve>& namedCurvesByOid();

// A copy of the built-in curve whose dotted OID or name is exactly text; empty otherwise.
std::optional<NamedCurve> namedCurveFromName(std::string text);

// The unnamed standard parameters of a built-in curve, by its name; null for other names.
const ECParameter* standardEcParameter(const std::string& name);

// Checks explicit parameters from outside (a card's EF.CardAccess, an X9.62 structure) before they
// are used: odd prime field p > 3, a and b in [0, p) with a non-zero discriminant, prime order n > 1,
// generator on the curve and not infinity, n * G = infinity, and a cofactor that is absent (0, then
// n > 4 * sqrt(p) so the subgroup is the large one) or with h * n within the Hasse bound of p + 1.
// Parameters that fail would let a peer run an invalid-curve attack on the secret.
bool validateEcParameter(const ECParameter& parameter);

}  // namespace scframework::crypto
