// Short Weierstrass curves y^2 = x^3 + a*x + b over a prime field, with plain affine arithmetic.
// Not constant-time: the running time depends on the scalar and the coordinates, so private-key
// operations go through OpenSSL in the key classes instead.
#pragma once

#include <cstdint>

#include "scframework/framework-crypto/ecpoint.h"
#include "scframework/framework-crypto/src/bignum/biginteger.h"

namespace scframework::crypto {

// The numbers of a curve. As a value of this type (a copy sliced from a derived curve, as the
// domain parameters hold it) it knows no arithmetic: no point is on it and every product is
// (0, 0).
class ECCurve {
 public:
  ECCurve() = default;  // every number 0
  ECCurve(const BigInteger& prime, const BigInteger& a, const BigInteger& b, const BigInteger& order,
          int32_t cofactor);
  ECCurve(const ECCurve&) = default;
  ECCurve& operator=(const ECCurve&) = default;
  virtual ~ECCurve() = default;

  virtual bool isOnCurve(const ECPoint& point) const;
  virtual ECPoint multiply(const BigInteger& k, const ECPoint& point) const;

  uint64_t getFieldByteLength() const { return m_fieldByteLength; }
  const BigInteger& getA() const { return m_a; }
  const BigInteger& getB() const { return m_b; }
  const BigInteger& getOrder() const { return m_order; }
  int32_t getCofactor() const { return m_cofactor; }
  const BigInteger& getPrime() const { return m_prime; }

 protected:
  uint64_t m_fieldByteLength = 0;
  BigInteger m_a;
  BigInteger m_b;
  BigInteger m_order;
  int32_t m_cofactor = 0;
  BigInteger m_prime;
};

// Affine arithmetic over GF(p). Inputs are expected on the curve with coordinates in [0, p);
// other inputs give whatever the formulas give (a missing inverse counts as 0).
class ECFpCurve : public ECCurve {
 public:
  ECFpCurve() = default;
  ECFpCurve(const BigInteger& prime, const BigInteger& a, const BigInteger& b, const BigInteger& order,
            int32_t cofactor);
  // The arithmetic over the numbers of any curve.
  explicit ECFpCurve(const ECCurve& numbers) : ECCurve(numbers) {}

  bool isOnCurve(const ECPoint& point) const override;
  // Left-to-right double-and-add over |k|; k = 0 gives (0, 0).
  ECPoint multiply(const BigInteger& k, const ECPoint& point) const override;
  virtual ECPoint add(const ECPoint& p, const ECPoint& q) const;
  virtual ECPoint doublePoint(const ECPoint& p) const;
};

// The NIST prime curves: a = p - 3, cofactor 1; same arithmetic as ECFpCurve.
class NistECCurve : public ECFpCurve {
 public:
  NistECCurve(const BigInteger& prime, const BigInteger& order, const BigInteger& b);
};

}  // namespace scframework::crypto
