// Affine points of prime-field curves and their uncompressed octet form (04 || X || Y).
#pragma once

#include <cstddef>

#include "scframework/core/intbuffer.h"
#include "scframework/framework-crypto/src/bignum/biginteger.h"

namespace scframework::crypto {

// The point at infinity is (0, 0). Coordinates are kept as given: nothing reduces them or
// tests them against a curve.
class ECPoint {
 public:
  ECPoint() = default;
  ECPoint(const BigInteger& x, const BigInteger& y);
  // Coordinates as unsigned big-endian bytes.
  ECPoint(const core::IntBuffer<unsigned char>& x, const core::IntBuffer<unsigned char>& y);
  // Uncompressed encoding 04 || X || Y split in two halves after the first byte, which is not
  // examined; fewer than 3 bytes give (0, 0). Compressed forms are not supported.
  explicit ECPoint(const core::IntBuffer<unsigned char>& octets);
  virtual ~ECPoint() = default;

  ECPoint(const ECPoint&) = default;
  ECPoint(ECPoint&&) noexcept = default;
  ECPoint& operator=(const ECPoint&) = default;
  ECPoint& operator=(ECPoint&&) noexcept = default;

  const BigInteger& getX() const { return m_x; }
  const BigInteger& getY() const { return m_y; }
  bool isInfinity() const { return m_x.isZero() && m_y.isZero(); }
  bool operator==(const ECPoint& other) const { return m_x == other.m_x && m_y == other.m_y; }

  // 04 || X || Y with each coordinate right-aligned in coordinateLength bytes; 0 takes the
  // longer coordinate's length. A coordinate longer than coordinateLength throws
  // std::invalid_argument.
  core::IntBuffer<unsigned char> toBuffer(std::size_t coordinateLength) const;

 private:
  BigInteger m_x;
  BigInteger m_y;
};

// With xOnly false: the uncompressed form of ECPoint::toBuffer. With xOnly true: x's minimal
// big-endian bytes alone.
void ecPointToBytes(const ECPoint& point, bool xOnly, std::size_t coordinateLength,
                    core::IntBuffer<unsigned char>& out);
// The uncompressed form 04 || X || Y, as ECPoint::toBuffer.
core::IntBuffer<unsigned char> ecPointToBytes(const ECPoint& point, std::size_t coordinateLength);

}  // namespace scframework::crypto
