/*
 * Converts points between a pair of big integers and the octet form 04 || X || Y. Reading cuts the
 * octets after the first byte into two equal halves; writing pads both coordinates to one common
 * length, so that a reader can find the middle again. The other writers end in the four-argument
 * ecPointToBytes.
 */
#include "scframework/framework-crypto/ecpoint.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace scframework::crypto {

ECPoint::ECPoint(const BigInteger& x, const BigInteger& y) : m_x(x), m_y(y) {}

ECPoint::ECPoint(const core::IntBuffer<unsigned char>& x, const core::IntBuffer<unsigned char>& y)
    : m_x(x, false), m_y(y, false) {}

ECPoint::ECPoint(const core::IntBuffer<unsigned char>& octets) {
  if (octets.size() < 3) return;
  // For 65 octets each half is 32. With an even count the last octet is left unread: 4 octets give
  // two halves of 1.
  const std::size_t half = (octets.size() - 1) / 2;
  m_x = BigInteger(octets.data() + 1, half, false);
  m_y = BigInteger(octets.data() + 1 + half, half, false);
}

core::IntBuffer<unsigned char> ECPoint::toBuffer(std::size_t coordinateLength) const {
  return ecPointToBytes(*this, coordinateLength);
}

core::IntBuffer<unsigned char> ecPointToBytes(const ECPoint& point, std::size_t coordinateLength) {
  core::IntBuffer<unsigned char> out;
  ecPointToBytes(point, false, coordinateLength, out);
  return out;
}

void ecPointToBytes(const ECPoint& point, bool xOnly, std::size_t coordinateLength,
                    core::IntBuffer<unsigned char>& out) {
  const core::IntBuffer<unsigned char> x = point.getX().toBytes();
  if (xOnly) {
    // coordinateLength is not applied here, so an x with leading zero bytes comes out shorter than
    // the field.
    out = x;
    return;
  }
  const core::IntBuffer<unsigned char> y = point.getY().toBytes();
  std::size_t length = coordinateLength;
  if (length == 0) length = std::max(x.size(), y.size());
  // A coordinate that does not fit would be written before its field.
  if (x.size() > length || y.size() > length)
    throw std::invalid_argument("point coordinate longer than the coordinate length");
  core::IntBuffer<unsigned char> encoded(2 * length + 1);
  encoded[0] = 0x04;
  // Right-aligns x in its field: with length 32 and a 31-byte x the copy starts at index 2. Index
  // 1 is not written and has to be zero from the buffer's construction.
  if (!x.empty()) std::memcpy(encoded.data() + 1 + length - x.size(), x.data(), x.size());
  if (!y.empty()) std::memcpy(encoded.data() + 1 + 2 * length - y.size(), y.data(), y.size());
  // Assigned last, so a coordinate that is too long throws with out still unchanged.
  out = std::move(encoded);
}

}  // namespace scframework::crypto
