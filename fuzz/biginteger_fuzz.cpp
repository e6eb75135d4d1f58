// Multi-precision integers from text and from bytes, checked by arithmetic identities.
//
// Input: the text up to the first zero byte, then the bytes after it.
#include "scframework/framework-crypto/src/bignum/biginteger.h"

#include <cstring>

#include "fuzz/fuzzsupport.h"

using scframework::crypto::BigInteger;
using scframework::core::ByteBuffer;

namespace {

BigInteger absolute(const BigInteger& a) {
  BigInteger out(a);
  if (out.isNegative()) out.negate();
  return out;
}

// Leading zero bytes are not written back: 00 00 12 34 must give 12 34 and a byteLength of 2.
// Input that is empty or all zeros must give no bytes at all.
void bytesRoundTrip(const uint8_t* p, size_t n) {
  const BigInteger value(p, n, false);
  fuzz::check(!value.isNegative(), "an unsigned value is negative");
  size_t skip = 0;
  while (skip < n && p[skip] == 0) ++skip;
  const ByteBuffer written = value.toBytes();
  fuzz::check(written.size() == n - skip && (written.empty() || std::memcmp(written.data(), p + skip, written.size()) == 0),
              "the bytes do not write back");
  fuzz::check(value.byteLength() == static_cast<int>(written.size()), "byteLength and the bytes differ");

  static const char digits[] = "0123456789abcdef";
  // Every byte gives two digits, leading zeros included. With no bytes the text is a bare "0x",
  // which must equal the value read from zero bytes.
  std::string hex = "0x";
  for (size_t i = 0; i < n; ++i) {
    hex += digits[p[i] >> 4];
    hex += digits[p[i] & 15];
  }
  fuzz::check(BigInteger(hex.c_str()) == value, "hexadecimal text and bytes differ");

  // Two's complement: a negative value plus 2^(8n) is the unsigned reading.
  const BigInteger signedValue = scframework::crypto::bigIntegerFromSignedBytes(p, static_cast<uint32_t>(n));
  fuzz::check(signedValue.isNegative() == (n != 0 && (p[0] & 0x80) != 0), "the sign is not the top bit");
  if (signedValue.isNegative()) {
    // A one followed by n zero bytes is 2^(8n). For the single byte FF the signed value is -1, and
    // -1 + 256 = 255 is the unsigned one.
    std::vector<uint8_t> power(n + 1, 0);
    power[0] = 1;
    fuzz::check(signedValue.add(BigInteger(power.data(), power.size(), false)) == value,
                "a negative value is not the two's complement");
  } else {
    fuzz::check(signedValue == value, "a non-negative value reads differently signed");
  }
}

void arithmetic(const BigInteger& a, const BigInteger& d) {
  fuzz::check(a.add(d).subtract(d) == a, "(a + d) - d differs from a");
  fuzz::check(a.multiply(d) == d.multiply(a), "multiplication does not commute");
  // The sum and product identities hold for a zero d too; everything below divides by it.
  if (d.isZero()) return;
  BigInteger r, q;
  BigInteger::divideWithRemainder(r, q, a, d);
  fuzz::check(q.multiply(d).add(r) == a, "q * d + r differs from a");
  // The remainder is never negative, whatever the signs: -7 by 3 must give q = -3 and r = 2, and
  // -7 by -3 must give q = 3 and r = 2.
  fuzz::check(!r.isNegative() && r.compare(absolute(d)) < 0, "the remainder is out of range");
  fuzz::check(a.mod(d) == r, "mod and the remainder differ");
  fuzz::check(a.divide(d) == q, "divide and the quotient differ");
  // Modulo 1 every residue is 0, so no product could equal One. Above 1 a true inverse is never
  // zero, which lets zero mean that none exists; for 3 modulo 7 it is 5, as 15 mod 7 = 1.
  if (d.isNegative() || d == BigInteger::One) return;
  const BigInteger inverse = a.modInverse(d);
  if (!inverse.isZero()) fuzz::check(a.multiply(inverse).mod(d) == BigInteger::One, "the inverse is none");
  fuzz::check(BigInteger::modPow(a, BigInteger(3), d) == a.multiply(a).multiply(a).mod(d), "a^3 mod d differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;  // the identities are quadratic
  const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t textLength = zero ? static_cast<size_t>(zero - data) : size;
  const std::string text(reinterpret_cast<const char*>(data), textLength);
  // The zero byte belongs to neither part. Without one, the whole input is text and rest points at
  // its end with length 0.
  const uint8_t* rest = zero ? zero + 1 : data + size;
  const size_t restLength = static_cast<size_t>(data + size - rest);

  const BigInteger fromText(text.c_str());
  bytesRoundTrip(rest, restLength);
  // The text gives the dividend and the bytes the divisor, read as signed so that negative
  // divisors occur as well.
  arithmetic(fromText, scframework::crypto::bigIntegerFromSignedBytes(rest, static_cast<uint32_t>(restLength)));
  return 0;
}
