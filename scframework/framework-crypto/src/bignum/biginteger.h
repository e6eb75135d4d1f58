// Signed integers of unbounded size on 32-bit limbs, for curve and Diffie-Hellman arithmetic.
// Plain value arithmetic: nothing here is constant-time or blinded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scframework/core/intbuffer.h"

namespace scframework::crypto {

class BigInteger {
 public:
  // Read-only after the library has loaded.
  static const BigInteger Zero;
  static const BigInteger One;
  static const BigInteger Two;

  BigInteger();
  BigInteger(int32_t value);  // NOLINT: implicit, like the integer it holds
  // Radix from the last character (b, h, o, else decimal; "0x..." is hexadecimal); unknown
  // characters are skipped; a leading "-" negates. A null text is zero.
  explicit BigInteger(const char* text);
  BigInteger(const core::IntBuffer<unsigned char>& bytes, bool isSigned);
  BigInteger(const unsigned char* p, std::size_t n, bool isSigned);
  BigInteger(const BigInteger& other);
  BigInteger(BigInteger&& other) noexcept;
  ~BigInteger() = default;

  BigInteger& operator=(const BigInteger& other);
  BigInteger& operator=(BigInteger&& other) noexcept;

  BigInteger add(const BigInteger& b) const;
  BigInteger& operator+=(const BigInteger& b);
  BigInteger subtract(const BigInteger& b) const;
  BigInteger multiply(const BigInteger& b) const;
  BigInteger multiply(int32_t k) const;
  void negate();

  // q = sign(d) * floor(a / |d|), r = a - q*d, 0 <= r < |d|. A zero divisor throws std::runtime_error.
  static void divideWithRemainder(BigInteger& r, BigInteger& q, const BigInteger& a, const BigInteger& d);
  BigInteger divide(const BigInteger& d) const;
  // Always in [0, |m|).
  BigInteger mod(const BigInteger& m) const;
  // b^|e| mod m; exactly 1 when e is zero. A zero modulus throws std::runtime_error.
  static BigInteger modPow(const BigInteger& b, const BigInteger& e, const BigInteger& m);
  // Inverse in [0, m), or 0 when there is none. A modulus that is not positive throws
  // std::runtime_error.
  BigInteger modInverse(const BigInteger& m) const;
  BigInteger& operator--();

  int compare(const BigInteger& b) const;
  bool operator==(const BigInteger& b) const { return compare(b) == 0; }
  int bitLength() const;
  int byteLength() const;
  int getBit(int i) const;
  bool isEven() const;
  bool isZero() const;
  bool isNegative() const { return m_sign != 0; }
  // Storage size in limbs (always a power of two, at least 2, unless moved from).
  std::size_t limbCount() const { return m_magnitude.size(); }

  // |a| big-endian without leading zero bytes; empty for zero.
  core::IntBuffer<unsigned char> toBytes() const;
  // The same into out; out is left as it was for zero.
  void toBytes(core::IntBuffer<unsigned char>& out) const;

 private:
  BigInteger(int32_t sign, core::IntBuffer<unsigned int>&& magnitude);
  void normaliseSign();

  int32_t m_sign = 0;  // 0 non-negative, 1 negative
  core::IntBuffer<unsigned int> m_magnitude;
};

BigInteger add(const BigInteger& a, const BigInteger& b);
BigInteger subtract(const BigInteger& a, const BigInteger& b);
BigInteger multiply(const BigInteger& a, const BigInteger& b);
BigInteger divide(const BigInteger& a, const BigInteger& d);
BigInteger modMultiply(const BigInteger& a, const BigInteger& b, const BigInteger& m);

// Contents of an ASN.1 INTEGER (two's complement, big-endian). A null pointer reads as empty.
BigInteger bigIntegerFromSignedBytes(const unsigned char* p, uint32_t n);
std::vector<uint8_t> bigIntegerToByteVector(const BigInteger& a);

}  // namespace scframework::crypto
