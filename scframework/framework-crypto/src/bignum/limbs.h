// Limb-array helpers shared by the BigInteger sources. Internal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scframework/core/intbuffer.h"

namespace scframework::crypto::limbs {

using Limb = uint32_t;
using Wide = uint64_t;
using Limbs = core::IntBuffer<unsigned int>;

// Limb count without leading zero limbs.
inline std::size_t significant(const Limb* p, std::size_t n) {
  while (n != 0 && p[n - 1] == 0) --n;
  return n;
}
inline std::size_t significant(const Limbs& v) { return significant(v.data(), v.size()); }

// Smallest power of two, at least 2, not below n.
inline std::size_t sizeFor(std::size_t n) {
  std::size_t size = 2;
  while (size < n) size <<= 1;
  return size;
}

// Bits of a limb (0 for zero), by halving the search range.
inline int bitLength(Limb w) {
  int bits = 0;
  for (int half = 16; half != 0; half >>= 1) {
    if ((w >> half) != 0) {
      w >>= half;
      bits += half;
    }
  }
  return bits + static_cast<int>(w != 0);
}

inline int compare(const Limb* a, std::size_t an, const Limb* b, std::size_t bn) {
  an = significant(a, an);
  bn = significant(b, bn);
  if (an != bn) return an < bn ? -1 : 1;
  while (an-- != 0) {
    if (a[an] != b[an]) return a[an] < b[an] ? -1 : 1;
  }
  return 0;
}

// r[0..n) += b[0..n); returns the carry out.
inline Limb addInto(Limb* r, const Limb* b, std::size_t n) {
  Wide carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    carry += static_cast<Wide>(r[i]) + b[i];
    r[i] = static_cast<Limb>(carry);
    carry >>= 32;
  }
  return static_cast<Limb>(carry);
}

// r[0..n) -= b[0..n); returns the borrow out.
inline Limb subtractFrom(Limb* r, const Limb* b, std::size_t n) {
  Limb borrow = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Wide diff = static_cast<Wide>(r[i]) - b[i] - borrow;
    r[i] = static_cast<Limb>(diff);
    borrow = static_cast<Limb>((diff >> 32) & 1);
  }
  return borrow;
}

// Adds carry at r[0] and runs it up through n limbs; returns what leaves the top.
inline Limb carryInto(Limb* r, std::size_t n, Limb carry) {
  for (std::size_t i = 0; i < n && carry != 0; ++i) {
    r[i] += carry;
    carry = r[i] < carry ? 1 : 0;
  }
  return carry;
}

inline Limb borrowFrom(Limb* r, std::size_t n, Limb borrow) {
  for (std::size_t i = 0; i < n && borrow != 0; ++i) {
    const Limb before = r[i];
    r[i] = before - borrow;
    borrow = before < borrow ? 1 : 0;
  }
  return borrow;
}

// In place over n limbs; bits below 32. Returns the bits shifted out.
inline Limb shiftLeftBits(Limb* r, std::size_t n, unsigned bits) {
  if (bits == 0) return 0;
  Limb out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Limb next = r[i] >> (32 - bits);
    r[i] = (r[i] << bits) | out;
    out = next;
  }
  return out;
}

inline void shiftRightBits(Limb* r, std::size_t n, unsigned bits) {
  if (bits == 0 || n == 0) return;
  for (std::size_t i = 0; i + 1 < n; ++i) r[i] = (r[i] >> bits) | (r[i + 1] << (32 - bits));
  r[n - 1] >>= bits;
}

// Moves the limbs up by one; the top limb is dropped.
inline void shiftLeftLimb(Limb* r, std::size_t n) {
  if (n == 0) return;
  for (std::size_t i = n - 1; i != 0; --i) r[i] = r[i - 1];
  r[0] = 0;
}

inline void shiftRightLimb(Limb* r, std::size_t n) {
  if (n == 0) return;
  for (std::size_t i = 0; i + 1 < n; ++i) r[i] = r[i + 1];
  r[n - 1] = 0;
}

// A copy in a buffer of exactly size limbs (size not below the significant limbs).
inline Limbs copyOf(const Limb* p, std::size_t n, std::size_t size) {
  Limbs out(size);
  const std::size_t used = significant(p, n);
  for (std::size_t i = 0; i < used; ++i) out[i] = p[i];
  return out;
}

}  // namespace scframework::crypto::limbs
