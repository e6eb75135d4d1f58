// Division, remainder and the modular operations of BigInteger.
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "scframework/framework-crypto/src/bignum/biginteger.h"
#include "scframework/framework-crypto/src/bignum/limbs.h"
#include "scframework/framework-crypto/src/bignum/wide.h"

namespace scframework::crypto {

using namespace limbs;

namespace {

using U128 = unsigned __int128;

// floor((r2, r1, r0) / v) for (r2, r1) < v and v >= 2^63: a trial limb from the top two limbs over
// (upper limb of v) + 1, raised while the rest is not below v. rest receives the remainder.
Limb divide3By2(Limb r2, Limb r1, Limb r0, Wide v, Wide& rest) {
  const Limb v1 = static_cast<Limb>(v >> 32);
  Wide trial = v1 == 0xFFFFFFFFu ? r2 : ((static_cast<Wide>(r2) << 32) | r1) / (static_cast<Wide>(v1) + 1);
  U128 remainder = (static_cast<U128>(r2) << 64) | (static_cast<U128>(r1) << 32) | r0;
  remainder -= static_cast<U128>(trial) * v;
  while (remainder >= v) {
    remainder -= v;
    ++trial;
  }
  rest = static_cast<Wide>(remainder);
  return static_cast<Limb>(trial);
}

// Two-limb quotient digit from the top four limbs of the running remainder: top / (t + 1),
// never above the true digit.
Wide estimateDigit(const Limb* top, Wide t) {
  if (t == ~Wide(0)) return (static_cast<Wide>(top[3]) << 32) | top[2];
  Wide rest = 0;
  const Limb upper = divide3By2(top[3], top[2], top[1], t + 1, rest);
  const Limb lower = divide3By2(static_cast<Limb>(rest >> 32), static_cast<Limb>(rest), top[0], t + 1, rest);
  return (static_cast<Wide>(upper) << 32) | lower;
}

// |a| / |d| for d not zero.
void divideMagnitudes(const Limbs& a, const Limbs& d, Limbs& quotient, Limbs& remainder) {
  const std::size_t aUsed = significant(a);
  const std::size_t dUsed = significant(d);
  if (compare(a.data(), a.size(), d.data(), d.size()) < 0) {
    quotient = Limbs(2);
    remainder = copyOf(a.data(), a.size(), sizeFor(aUsed));
    return;
  }
  const std::size_t na = (aUsed + 1) & ~std::size_t(1);
  const std::size_t nd = (dUsed + 1) & ~std::size_t(1);
  quotient = Limbs(sizeFor(na - nd + 2));
  remainder = Limbs(sizeFor(nd));

  // Normalise: the divisor's top bit set, the dividend shifted alike with two limbs to spare.
  Limbs divisor = copyOf(d.data(), d.size(), nd);
  Limbs work = copyOf(a.data(), a.size(), na + 2);
  const bool wholeLimb = divisor[nd - 1] == 0;
  if (wholeLimb) {
    shiftLeftLimb(divisor.data(), nd);
    shiftLeftLimb(work.data(), na + 2);
  }
  const unsigned bits = 32 - static_cast<unsigned>(limbs::bitLength(divisor[nd - 1]));
  shiftLeftBits(divisor.data(), nd, bits);
  shiftLeftBits(work.data(), na + 2, bits);

  const Wide t = (static_cast<Wide>(divisor[nd - 1]) << 32) | divisor[nd - 2];
  Limbs product(nd + 2);
  for (std::size_t j = na - nd + 2; j != 0;) {
    j -= 2;
    Limb* window = work.data() + j;  // nd + 2 limbs, below divisor * 2^64
    Wide digit = estimateDigit(window + nd - 2, t);
    // window -= digit * divisor
    const Wide low = static_cast<Limb>(digit);
    const Wide high = digit >> 32;
    Wide carry = 0;
    for (std::size_t i = 0; i < nd; ++i) {
      carry += divisor[i] * low;
      product[i] = static_cast<Limb>(carry);
      carry >>= 32;
    }
    product[nd] = static_cast<Limb>(carry);
    product[nd + 1] = 0;
    carry = 0;
    for (std::size_t i = 0; i < nd; ++i) {
      carry += divisor[i] * high + product[i + 1];
      product[i + 1] = static_cast<Limb>(carry);
      carry >>= 32;
    }
    product[nd + 1] = static_cast<Limb>(carry);
    subtractFrom(window, product.data(), nd + 2);
    while (compare(window, nd + 2, divisor.data(), nd) >= 0) {
      const Limb borrow = subtractFrom(window, divisor.data(), nd);
      borrowFrom(window + nd, 2, borrow);
      ++digit;
    }
    quotient[j] = static_cast<Limb>(digit);
    quotient[j + 1] = static_cast<Limb>(digit >> 32);
  }

  shiftRightBits(work.data(), nd, bits);
  if (wholeLimb) shiftRightLimb(work.data(), nd);
  std::memcpy(remainder.data(), work.data(), nd * sizeof(Limb));
}

[[noreturn]] void throwDivisionByZero() { throw std::runtime_error("BigInteger division by zero"); }

}  // namespace

void BigInteger::divideWithRemainder(BigInteger& r, BigInteger& q, const BigInteger& a, const BigInteger& d) {
  if (d.isZero()) throwDivisionByZero();
  Limbs quotientLimbs;
  Limbs remainderLimbs;
  divideMagnitudes(a.m_magnitude, d.m_magnitude, quotientLimbs, remainderLimbs);
  BigInteger quotient(0, std::move(quotientLimbs));
  BigInteger remainder(0, std::move(remainderLimbs));
  if (a.m_sign != 0) {
    quotient.negate();
    if (!remainder.isZero()) {
      --quotient;
      BigInteger size(d);
      size.m_sign = 0;
      remainder = size.subtract(remainder);
    }
  }
  if (d.m_sign != 0) quotient.negate();
  r = std::move(remainder);
  q = std::move(quotient);
}

BigInteger BigInteger::divide(const BigInteger& d) const {
  BigInteger r;
  BigInteger q;
  divideWithRemainder(r, q, *this, d);
  return q;
}

BigInteger BigInteger::mod(const BigInteger& m) const {
  BigInteger r;
  BigInteger q;
  divideWithRemainder(r, q, *this, m);
  return r;
}

BigInteger divide(const BigInteger& a, const BigInteger& d) { return a.divide(d); }

BigInteger modMultiply(const BigInteger& a, const BigInteger& b, const BigInteger& m) {
  return a.multiply(b).mod(m);
}

BigInteger& BigInteger::operator--() {
  if (m_magnitude.size() < 2) m_magnitude.resize(2, true);  // moved from
  if (m_sign != 0) {
    if (carryInto(m_magnitude.data(), m_magnitude.size(), 1) != 0) {
      const std::size_t top = m_magnitude.size();
      m_magnitude.resize(top * 2, true);
      m_magnitude[top] = 1;
    }
  } else if (isZero()) {
    m_magnitude[0] = 1;
    m_sign = 1;
  } else {
    borrowFrom(m_magnitude.data(), m_magnitude.size(), 1);
  }
  return *this;
}

BigInteger BigInteger::modPow(const BigInteger& b, const BigInteger& e, const BigInteger& m) {
  if (m.isZero()) throwDivisionByZero();
  const std::size_t used = significant(e.m_magnitude);
  if (used == 0) return One;
  // The steps of the 2-bit window: two squarings per exponent bit pair, then a product with
  // b, b^2 or b^3 for a pair other than 00; the leading 00 pairs are skipped.
  struct Step {
    bool square;
    Limb pair;
  };
  const auto forEachStep = [&](auto&& step) {
    for (std::size_t limb = used; limb-- != 0;) {
      const Limb word = e.m_magnitude[limb];
      int group = 15;
      if (limb == used - 1) {
        while (((word >> (2 * group)) & 3) == 0) --group;
      }
      for (; group >= 0; --group) {
        step(Step{true, 0});
        step(Step{true, 0});
        const Limb pair = (word >> (2 * group)) & 3;
        if (pair != 0) step(Step{false, pair});
      }
    }
  };
  std::size_t steps = 0;
  forEachStep([&](const Step&) { ++steps; });

  BigInteger modulus(m);
  modulus.m_sign = 0;
  const std::size_t mUsed = significant(modulus.m_magnitude);
  if (modulus.isEven() || (mUsed == 1 && modulus.m_magnitude[0] == 1)) {
    // Remainders of full products.
    const BigInteger square = modMultiply(b, b, m);
    const BigInteger cube = modMultiply(square, b, m);
    const BigInteger* powers[4] = {nullptr, &b, &square, &cube};
    BigInteger result = One;
    forEachStep([&](const Step& step) {
      result = step.square ? modMultiply(result, result, m) : modMultiply(result, *powers[step.pair], m);
    });
    return result;
  }

  // Odd modulus: every step but the last in Montgomery form on 64-bit words; the last step is
  // the remainder of the full product, as above, so the result is the same value in the same
  // limbs. Working buffers are allocated once.
  const std::size_t n = (mUsed + 1) / 2;
  std::vector<unsigned char> r2Bytes(16 * n + 1, 0);
  r2Bytes[0] = 1;  // R^2 = 2^(128 n)
  const BigInteger r2 = BigInteger(r2Bytes.data(), r2Bytes.size(), false).mod(modulus);
  const BigInteger base = b.mod(modulus);
  wide::Words work(6 * n);
  wide::Word* mw = work.data();
  wide::Word* x = mw + n;
  wide::Word* p1 = x + n;
  wide::Word* p2 = p1 + n;
  wide::Word* p3 = p2 + n;
  wide::Word* r2w = p3 + n;
  wide::loadWords(mw, n, modulus.m_magnitude.data(), modulus.m_magnitude.size());
  wide::loadWords(r2w, n, r2.m_magnitude.data(), r2.m_magnitude.size());
  wide::Montgomery mont(mw, r2w, n);
  wide::loadWords(p1, n, base.m_magnitude.data(), base.m_magnitude.size());
  mont.toForm(p1, p1);
  mont.square(p2, p1);
  mont.multiply(p3, p2, p1);
  const wide::Word* powers[4] = {nullptr, p1, p2, p3};
  bool one = true;  // x is still 1: squaring keeps it, a product replaces it
  Step last{true, 0};
  std::size_t done = 0;
  forEachStep([&](const Step& step) {
    if (++done == steps) {
      last = step;
      return;
    }
    if (step.square) {
      if (!one) mont.square(x, x);
    } else if (one) {
      std::memcpy(x, powers[step.pair], n * sizeof(wide::Word));
      one = false;
    } else {
      mont.multiply(x, x, powers[step.pair]);
    }
  });
  BigInteger result = One;
  if (!one) {
    mont.fromForm(x, x);
    Limbs limbsOut(sizeFor(2 * n));
    wide::storeWords(limbsOut.data(), x, n);
    result = BigInteger(0, std::move(limbsOut));
  } else {
    result = One.mod(modulus);
  }
  if (last.square) return modMultiply(result, result, m);
  if (last.pair == 1) return modMultiply(result, b, m);
  const BigInteger square = modMultiply(b, b, m);
  if (last.pair == 2) return modMultiply(result, square, m);
  return modMultiply(result, modMultiply(square, b, m), m);
}

BigInteger BigInteger::modInverse(const BigInteger& m) const {
  if (m.m_sign != 0 || m.isZero()) throw std::runtime_error("BigInteger modulus not positive");
  if (m_sign != 0 || compare(m) >= 0) return mod(m).modInverse(m);

  if (m.isEven()) {
    if (isEven()) return Zero;
    if (*this == One) return One;
    const BigInteger u = m.mod(*this).modInverse(*this);
    if (u.isZero()) return Zero;
    return m.multiply(subtract(u)).add(One).divide(*this);
  }

  // Almost-inverse: keeps f*c + g*b = m, so b and c never exceed m.
  const std::size_t n = significant(m.m_magnitude) + 1;
  Limbs f = copyOf(m_magnitude.data(), m_magnitude.size(), n);
  Limbs g = copyOf(m.m_magnitude.data(), m.m_magnitude.size(), n);
  Limbs b(n);
  Limbs c(n);
  b[0] = 1;
  std::size_t k = 0;
  bool odd = false;
  for (;;) {
    while (f[0] == 0) {
      if (significant(f) == 0) return Zero;
      shiftRightLimb(f.data(), n);
      shiftLeftLimb(c.data(), n);
      k += 32;
    }
    const unsigned t = static_cast<unsigned>(__builtin_ctz(f[0]));
    k += t;
    if (f[0] == (Limb(1) << t) && significant(f) == 1) break;
    shiftRightBits(f.data(), n, t);
    shiftLeftBits(c.data(), n, t);
    if (limbs::compare(f.data(), n, g.data(), n) < 0) {
      std::swap(f, g);
      std::swap(b, c);
      odd = !odd;
    }
    subtractFrom(f.data(), g.data(), n);
    addInto(b.data(), c.data(), n);
  }
  const Limbs modulus = copyOf(m.m_magnitude.data(), m.m_magnitude.size(), n);
  Limbs r = copyOf(modulus.data(), n, n);
  if (odd) {
    subtractFrom(r.data(), b.data(), n);
  } else {
    std::memcpy(r.data(), b.data(), n * sizeof(Limb));
  }
  // r * 2^-k by k halvings; an odd value gets m added first. r stays within [0, m], so the
  // spare top limb takes the carry of that addition.
  for (; k != 0; --k) {
    if ((r[0] & 1) != 0) addInto(r.data(), modulus.data(), n);
    shiftRightBits(r.data(), n, 1);
  }
  BigInteger inverse(0, copyOf(r.data(), n, sizeFor(significant(r))));
  if (inverse.compare(m) >= 0) return Zero;
  return inverse;
}

}  // namespace scframework::crypto
