/*
 * Evaluates the curve equation and the group law on affine points, with every intermediate result
 * reduced modulo the prime. Scalar multiplication is built from doublePoint and add, which are
 * virtual, so an override of either also changes multiply. The point (0, 0) stands for infinity
 * throughout and is handled before any slope is computed. The objects hold only the curve's
 * numbers, and no operation changes them.
 */
#include "scframework/framework-crypto/eccurve.h"

namespace scframework::crypto {

ECCurve::ECCurve(const BigInteger& prime, const BigInteger& a, const BigInteger& b, const BigInteger& order,
                 int32_t cofactor)
    : m_fieldByteLength(static_cast<uint64_t>(prime.byteLength())),
      m_a(a),
      m_b(b),
      m_order(order),
      m_cofactor(cofactor),
      m_prime(prime) {}

bool ECCurve::isOnCurve(const ECPoint&) const { return false; }

ECPoint ECCurve::multiply(const BigInteger&, const ECPoint&) const { return ECPoint(); }

ECFpCurve::ECFpCurve(const BigInteger& prime, const BigInteger& a, const BigInteger& b,
                     const BigInteger& order, int32_t cofactor)
    : ECCurve(prime, a, b, order, cofactor) {}

// The right side is evaluated as (x^2 + a) * x + b. With p = 97, a = 2, b = 3 and the point (3,
// 6), both sides are 36. Infinity gets no special case: (0, 0) passes only where b is 0 modulo p.
bool ECFpCurve::isOnCurve(const ECPoint& point) const {
  const BigInteger& x = point.getX();
  const BigInteger& y = point.getY();
  const BigInteger left = y.multiply(y).mod(m_prime);
  const BigInteger right = x.multiply(x).mod(m_prime).add(m_a).multiply(x).add(m_b).mod(m_prime);
  return left == right;
}

ECPoint ECFpCurve::add(const ECPoint& p, const ECPoint& q) const {
  if (p.isInfinity()) return q;
  if (q.isInfinity()) return p;
  if (!(p.getX() == q.getX())) {
    // The differences can be negative, so the formulas count on mod returning a value in [0, p).
    // The equality tests on later points need that range too.
    const BigInteger dy = q.getY().subtract(p.getY()).mod(m_prime);
    const BigInteger dx = q.getX().subtract(p.getX()).mod(m_prime);
    const BigInteger lambda = dy.multiply(dx.modInverse(m_prime)).mod(m_prime);
    const BigInteger x3 = lambda.multiply(lambda).subtract(p.getX()).subtract(q.getX()).mod(m_prime);
    const BigInteger y3 = lambda.multiply(p.getX().subtract(x3)).subtract(p.getY()).mod(m_prime);
    return ECPoint(x3, y3);
  }
  // Equal x with different y means that the points are each other's negatives, so the sum is
  // infinity. Equal points would give the slope 0/0 and need the tangent instead.
  if (!(p.getY() == q.getY())) return ECPoint();
  return doublePoint(p);
}

ECPoint ECFpCurve::doublePoint(const ECPoint& p) const {
  const BigInteger& x = p.getX();
  const BigInteger& y = p.getY();
  // A tangent at y = 0 is vertical, so the double is infinity. The same test catches infinity
  // itself, which lets multiply double its starting value.
  if (y.isZero()) return ECPoint();
  const BigInteger inverse = y.multiply(2).mod(m_prime).modInverse(m_prime);
  const BigInteger lambda = x.multiply(x).multiply(3).add(m_a).multiply(inverse).mod(m_prime);
  const BigInteger x3 = lambda.multiply(lambda).subtract(x.multiply(2)).mod(m_prime);
  const BigInteger y3 = lambda.multiply(x.subtract(x3)).subtract(y).mod(m_prime);
  return ECPoint(x3, y3);
}

// For k = 5, binary 101, r goes from infinity to P, then 2P, then 4P and 5P.
ECPoint ECFpCurve::multiply(const BigInteger& k, const ECPoint& point) const {
  ECPoint r;
  for (int i = k.bitLength() - 1; i >= 0; --i) {
    r = doublePoint(r);
    if (k.getBit(i) != 0) r = add(r, point);
  }
  return r;
}

// The order comes before b here, but after it in the base constructor.
NistECCurve::NistECCurve(const BigInteger& prime, const BigInteger& order, const BigInteger& b)
    : ECFpCurve(prime, prime.subtract(BigInteger(3)), b, order, 1) {}

}  // namespace scframework::crypto
