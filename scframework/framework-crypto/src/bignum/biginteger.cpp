/*
 * Holds a number as a sign beside a magnitude of 32-bit limbs, least significant first, and treats
 * the two separately. Add and subtract look at the signs, then either add the magnitudes or take
 * the smaller from the larger, so the unsigned subtraction cannot go below zero. Multiply moves to
 * 64-bit words unless an operand is zero or a single limb beside a longer one. Results pass
 * through the private constructor, which clears the sign of a zero. Storage can exceed the limbs
 * in use, so true lengths come from significant.
 */
#include "scframework/framework-crypto/src/bignum/biginteger.h"

#include <cstring>
#include <utility>

#include "scframework/framework-crypto/src/bignum/limbs.h"
#include "scframework/framework-crypto/src/bignum/wide.h"

namespace scframework::crypto {

using namespace limbs;

// Built before any other static object of the library, which may compute with them.
__attribute__((init_priority(101))) const BigInteger BigInteger::Zero(0);
__attribute__((init_priority(101))) const BigInteger BigInteger::One(1);
__attribute__((init_priority(101))) const BigInteger BigInteger::Two(2);

namespace {

using U128 = unsigned __int128;

// |a| + |b|: as many limbs as the larger operand, doubled on a carry out of the top.
Limbs addMagnitudes(const Limbs& a, const Limbs& b) {
  const Limbs& longer = a.size() >= b.size() ? a : b;
  const Limbs& shorter = a.size() >= b.size() ? b : a;
  const std::size_t size = sizeFor(longer.size());
  Limbs r = copyOf(longer.data(), longer.size(), size);
  Limb carry = addInto(r.data(), shorter.data(), shorter.size());
  carry = carryInto(r.data() + shorter.size(), size - shorter.size(), carry);
  // A carry out of the top limb belongs at index size. With two limbs, 2^64 - 1 plus 1 leaves both
  // limbs 0 and a carry, so the storage grows to four limbs and r[2] becomes 1.
  if (carry != 0) {
    r.resize(size * 2, true);
    r[size] = 1;
  }
  return r;
}

// |a| - |b| with |a| >= |b|, trimmed to the size rule.
Limbs subtractMagnitudes(const Limbs& a, const Limbs& b) {
  Limbs r = copyOf(a.data(), a.size(), sizeFor(a.size()));
  // Only the limbs of b in use are taken off: its storage may be longer than r even though its
  // value is not larger.
  const std::size_t used = significant(b);
  const Limb borrow = subtractFrom(r.data(), b.data(), used);
  borrowFrom(r.data() + used, r.size() - used, borrow);
  const std::size_t size = sizeFor(significant(r));
  if (size != r.size()) r.resize(size, true);
  return r;
}

}  // namespace

BigInteger::BigInteger() : m_magnitude(2) {}

BigInteger::BigInteger(int32_t value) : m_magnitude(2) {
  if (value < 0) {
    m_sign = 1;
    // Negated as unsigned, so INT32_MIN gives 0x80000000 without signed overflow.
    m_magnitude[0] = 0u - static_cast<uint32_t>(value);
  } else {
    m_magnitude[0] = static_cast<uint32_t>(value);
  }
}

BigInteger::BigInteger(const char* text) : m_magnitude(2) {
  if (text == nullptr || *text == '\0') return;
  const std::size_t length = std::strlen(text);
  Limb radix = 10;
  switch (text[length - 1]) {
    case 'b': case 'B': radix = 2; break;
    case 'h': case 'H': radix = 16; break;
    case 'o': case 'O': radix = 8; break;
    default: break;
  }
  // Tested after the suffix so that it wins: "0x1b" ends in b but is read as hexadecimal 27.
  if (length >= 2 && text[0] == '0' && text[1] == 'x') radix = 16;
  std::size_t used = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = text[i];
    // Starting at radix marks the character as no digit. The suffix, the sign and the x of the
    // prefix drop out this way, and so does a digit too large for the radix.
    Limb digit = radix;
    if (c >= '0' && c <= '9') digit = static_cast<Limb>(c - '0');
    else if (c >= 'A' && c <= 'F') digit = static_cast<Limb>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') digit = static_cast<Limb>(c - 'a' + 10);
    if (digit >= radix) continue;
    // Value * radix + digit, in place: for "25" the 2 makes limb 0 equal 2, then 5 + 2 * 10 gives
    // 25. Leading zeros leave used at 0.
    Wide carry = digit;
    for (std::size_t k = 0; k < used; ++k) {
      carry += static_cast<Wide>(m_magnitude[k]) * radix;
      m_magnitude[k] = static_cast<Limb>(carry);
      carry >>= 32;
    }
    if (carry != 0) {
      if (used == m_magnitude.size()) m_magnitude.resize(used * 2, true);
      m_magnitude[used++] = static_cast<Limb>(carry);
    }
  }
  if (text[0] == '-') m_sign = 1;
  normaliseSign();
}

BigInteger::BigInteger(const core::IntBuffer<unsigned char>& bytes, bool isSigned)
    : BigInteger(bytes.data(), bytes.size(), isSigned) {}

BigInteger::BigInteger(const unsigned char* p, std::size_t n, bool isSigned) {
  if (p == nullptr) n = 0;
  const std::size_t groups = (n + 3) / 4;
  m_magnitude.resize(sizeFor(groups), false);
  for (std::size_t i = 0; i < n; ++i) m_magnitude[i / 4] |= static_cast<Limb>(p[n - 1 - i]) << (8 * (i % 4));
  if (isSigned && n != 0 && (p[0] & 0x80) != 0) {
    // Two's complement over exactly the n input bytes.
    for (std::size_t i = 0; i < groups; ++i) m_magnitude[i] = ~m_magnitude[i];
    // Clears the ones that inverting put above the input bytes. For FF 38 the inverted limb is
    // FFFF00C7, the mask leaves C7 and adding 1 gives C8, so the value is -200. With n a multiple
    // of 4 the mask would be 0 and wipe out the top limb.
    if (n % 4 != 0) m_magnitude[groups - 1] &= (Limb(1) << (8 * (n % 4))) - 1;
    carryInto(m_magnitude.data(), groups, 1);
    m_sign = 1;
  }
}

BigInteger::BigInteger(const BigInteger& other)
    : m_sign(other.m_sign),
      m_magnitude(copyOf(other.m_magnitude.data(), other.m_magnitude.size(),
                         sizeFor(significant(other.m_magnitude)))) {
  normaliseSign();
}

BigInteger::BigInteger(BigInteger&& other) noexcept
    : m_sign(other.m_sign), m_magnitude(std::move(other.m_magnitude)) {
  other.m_sign = 0;
}

BigInteger::BigInteger(int32_t sign, core::IntBuffer<unsigned int>&& magnitude)
    : m_sign(sign), m_magnitude(std::move(magnitude)) {
  normaliseSign();
}

BigInteger& BigInteger::operator=(const BigInteger& other) {
  if (this == &other) return *this;
  m_magnitude = copyOf(other.m_magnitude.data(), other.m_magnitude.size(),
                       sizeFor(significant(other.m_magnitude)));
  m_sign = other.m_sign;
  normaliseSign();
  return *this;
}

BigInteger& BigInteger::operator=(BigInteger&& other) noexcept {
  if (this == &other) return *this;
  m_magnitude.moveAssign(std::move(other.m_magnitude));
  m_sign = other.m_sign;
  other.m_sign = 0;
  return *this;
}

// Zero has one form, sign 0. compare looks at signs first, so a zero with sign 1 would rank below
// a plain zero and not equal it.
void BigInteger::normaliseSign() {
  if (isZero()) m_sign = 0;
}

BigInteger BigInteger::add(const BigInteger& b) const {
  if (m_sign == b.m_sign) return BigInteger(m_sign, addMagnitudes(m_magnitude, b.m_magnitude));
  // Signs differ, so the larger magnitude gives the sign: -7 + 5 finds 5 below 7 and returns 7 - 5
  // with sign 1, which is -2.
  const BigInteger& positive = m_sign != 0 ? b : *this;
  const BigInteger& negative = m_sign != 0 ? *this : b;
  if (limbs::compare(positive.m_magnitude.data(), positive.m_magnitude.size(), negative.m_magnitude.data(),
              negative.m_magnitude.size()) < 0) {
    return BigInteger(1, subtractMagnitudes(negative.m_magnitude, positive.m_magnitude));
  }
  return BigInteger(0, subtractMagnitudes(positive.m_magnitude, negative.m_magnitude));
}

BigInteger& BigInteger::operator+=(const BigInteger& b) {
  *this = add(b);
  return *this;
}

BigInteger BigInteger::subtract(const BigInteger& b) const {
  if (m_sign != b.m_sign) return BigInteger(m_sign, addMagnitudes(m_magnitude, b.m_magnitude));
  // Same signs: |a| - |b| for non-negative ones, |b| - |a| for negative ones.
  const BigInteger& x = m_sign != 0 ? b : *this;
  const BigInteger& y = m_sign != 0 ? *this : b;
  // For -3 - (-8), x has magnitude 8 and y has 3, so the result is 5 with sign 0.
  if (limbs::compare(x.m_magnitude.data(), x.m_magnitude.size(), y.m_magnitude.data(), y.m_magnitude.size()) < 0) {
    return BigInteger(1, subtractMagnitudes(y.m_magnitude, x.m_magnitude));
  }
  return BigInteger(0, subtractMagnitudes(x.m_magnitude, y.m_magnitude));
}

BigInteger BigInteger::multiply(const BigInteger& b) const {
  const std::size_t aUsed = significant(m_magnitude);
  const std::size_t bUsed = significant(b.m_magnitude);
  const std::size_t aSize = sizeFor(aUsed);
  const std::size_t bSize = sizeFor(bUsed);
  Limbs r(sizeFor(aSize + bSize));
  if (aUsed != 0 && bUsed != 0) {
    const bool aLonger = aSize > bSize;
    const Limbs& longer = aLonger ? m_magnitude : b.m_magnitude;
    const Limbs& shorter = aLonger ? b.m_magnitude : m_magnitude;
    const std::size_t longSize = aLonger ? aSize : bSize;
    const std::size_t shortSize = aLonger ? bSize : aSize;
    if (aSize != bSize && significant(shorter) == 1) {
      const Wide w = shorter[0];
      Wide carry = 0;
      for (std::size_t i = 0; i < longSize; ++i) {
        // Cannot overflow: (2^32 - 1)^2 plus a carry of at most 2^32 - 1 stays below 2^64.
        carry += longer[i] * w;
        r[i] = static_cast<Limb>(carry);
        carry >>= 32;
      }
      r[longSize] = static_cast<Limb>(carry);
    } else {
      // On 64-bit words: the shorter operand times each block of its size of the longer one
      // (a single block when the sizes are equal), the partial products added at their offsets.
      // One working buffer for the whole product.
      const std::size_t longWords = longSize / 2;
      // Sizes are powers of two from 2 up, so halving is exact and block divides longWords. For 16
      // by 4 limbs, longWords is 8 and block is 2.
      const std::size_t block = shortSize / 2;
      const std::size_t partialWords = longWords == block ? 0 : 2 * block;
      wide::Words work(longWords + block + longWords + block + partialWords + wide::multiplyScratch(block));
      wide::Word* x = work.data();
      wide::Word* y = x + longWords;
      wide::Word* product = y + block;
      wide::Word* partial = product + longWords + block;
      wide::Word* scratch = partial + partialWords;
      wide::loadWords(x, longWords, longer.data(), longSize);
      wide::loadWords(y, block, shorter.data(), shortSize);
      if (longWords == block) {
        wide::multiplyWords(product, x, y, block, scratch);
      } else {
        // A partial product has 2 * block words but the offset moves by block, so neighbours
        // overlap by half and must be added. With 8 words by 2, four products of 4 words land at
        // 0, 2, 4 and 6.
        for (std::size_t offset = 0; offset < longWords; offset += block) {
          wide::multiplyWords(partial, x + offset, y, block, scratch);
          U128 carry = 0;
          for (std::size_t i = 0; i < 2 * block; ++i) {
            carry += static_cast<U128>(product[offset + i]) + partial[i];
            product[offset + i] = static_cast<wide::Word>(carry);
            carry >>= 64;
          }
          for (std::size_t i = offset + 2 * block; i < longWords + block && carry != 0; ++i) {
            carry += product[i];
            product[i] = static_cast<wide::Word>(carry);
            carry >>= 64;
          }
        }
      }
      wide::storeWords(r.data(), product, longWords + block);
    }
  }
  // Zero times a negative number asks for sign 1 here; the constructor resets it.
  return BigInteger(m_sign != b.m_sign ? 1 : 0, std::move(r));
}

BigInteger BigInteger::multiply(int32_t k) const { return multiply(BigInteger(k)); }

void BigInteger::negate() {
  if (!isZero()) m_sign ^= 1;
}

int BigInteger::compare(const BigInteger& b) const {
  if (m_sign != b.m_sign) return m_sign != 0 ? -1 : 1;
  const int order =
      limbs::compare(m_magnitude.data(), m_magnitude.size(), b.m_magnitude.data(), b.m_magnitude.size());
  // Among negatives the larger magnitude is the smaller number: -5 against -3 has a positive order
  // and returns a negative one.
  return m_sign != 0 ? -order : order;
}

int BigInteger::bitLength() const {
  const std::size_t used = significant(m_magnitude);
  if (used == 0) return 0;
  return static_cast<int>(32 * (used - 1)) + limbs::bitLength(m_magnitude[used - 1]);
}

int BigInteger::byteLength() const {
  const std::size_t used = significant(m_magnitude);
  if (used == 0) return 0;
  // The top limb's bits are rounded up to whole bytes: 2^32 has limbs 0 and 1, giving 4 + (1 + 7)
  // / 8 = 5.
  return static_cast<int>(4 * (used - 1)) + (limbs::bitLength(m_magnitude[used - 1]) + 7) / 8;
}

// Reads the magnitude, so the sign has no effect; positions beyond the storage read as 0, like
// leading zeros.
int BigInteger::getBit(int i) const {
  if (i < 0 || static_cast<std::size_t>(i / 32) >= m_magnitude.size()) return 0;
  return static_cast<int>((m_magnitude[i / 32] >> (i % 32)) & 1);
}

bool BigInteger::isEven() const { return m_magnitude.empty() || (m_magnitude[0] & 1) == 0; }

bool BigInteger::isZero() const { return significant(m_magnitude) == 0; }

core::IntBuffer<unsigned char> BigInteger::toBytes() const {
  core::IntBuffer<unsigned char> out;
  toBytes(out);
  return out;
}

void BigInteger::toBytes(core::IntBuffer<unsigned char>& out) const {
  const int length = byteLength();
  if (length == 0) return;
  out.resize(static_cast<std::size_t>(length), false);
  for (int i = 0; i < length; ++i) {
    // i counts bytes from the least significant end while out fills from its back: 0x1234 puts 34
    // in out[1], then 12 in out[0].
    out[static_cast<std::size_t>(length - 1 - i)] = static_cast<unsigned char>(m_magnitude[i / 4] >> (8 * (i % 4)));
  }
}

BigInteger add(const BigInteger& a, const BigInteger& b) { return a.add(b); }
BigInteger subtract(const BigInteger& a, const BigInteger& b) { return a.subtract(b); }
BigInteger multiply(const BigInteger& a, const BigInteger& b) { return a.multiply(b); }

// The flag makes a set top bit negative: FF reads as -1, 00 FF as 255.
BigInteger bigIntegerFromSignedBytes(const unsigned char* p, uint32_t n) { return BigInteger(p, n, true); }

// Gives the magnitude alone: -5 and 5 both become the single byte 05, so the sign cannot be read
// back.
std::vector<uint8_t> bigIntegerToByteVector(const BigInteger& a) { return a.toBytes().toVector(); }

}  // namespace scframework::crypto
