/*
 * Multiplies arrays of 64-bit words, both plainly and modulo an odd number in Montgomery form.
 * loadWords packs 32-bit limbs into words and storeWords unpacks them. multiplyWords splits its
 * operands by Karatsuba until schoolbook rows take over, with its temporaries in caller scratch
 * sized by multiplyScratch. A Montgomery object keeps the modulus and one work area that multiply,
 * square and fromForm overwrite, so calls on the same object must not overlap in time. Those three
 * end in finish, which brings the result below the modulus.
 */
#include "scframework/framework-crypto/src/bignum/wide.h"

#include <bit>
#include <cstring>

namespace scframework::crypto::wide {

namespace {

using U128 = unsigned __int128;

// Below this many words the schoolbook product is faster than a Karatsuba split.
constexpr std::size_t kKaratsubaWords = 16;

inline Word low(U128 v) { return static_cast<Word>(v); }
inline Word high(U128 v) { return static_cast<Word>(v >> 64); }

// Runs from the top word down, because the highest differing word decides: {0, 2} is greater than
// {9, 1}.
int compareWords(const Word* a, const Word* b, std::size_t n) {
  while (n-- != 0) {
    if (a[n] != b[n]) return a[n] < b[n] ? -1 : 1;
  }
  return 0;
}

Word addWords(Word* r, const Word* a, const Word* b, std::size_t n) {
  Word carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const U128 s = static_cast<U128>(a[i]) + b[i] + carry;
    r[i] = low(s);
    carry = high(s);
  }
  return carry;
}

// A negative difference wraps in 128 bits and leaves a nonzero high half, which marks the borrow.
// r may be a or b, since both words are read before r[i] is written.
Word subtractWords(Word* r, const Word* a, const Word* b, std::size_t n) {
  Word borrow = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const U128 d = static_cast<U128>(a[i]) - b[i] - borrow;
    r[i] = low(d);
    borrow = high(d) != 0 ? 1 : 0;
  }
  return borrow;
}

bool isZero(const Word* a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != 0) return false;
  }
  return true;
}

// r[0..2N) = a * b, two rows of a at a time.
template <std::size_t N>
void rows(Word* r, const Word* a, const Word* b) {
  if constexpr (N == 1) {
    const U128 p = static_cast<U128>(a[0]) * b[0];
    r[0] = low(p);
    r[1] = high(p);
  } else {
    // Clearing the low half is enough: each pass writes row[N] and row[N + 1] fresh before the
    // next pass adds to them.
    std::memset(r, 0, N * sizeof(Word));
    for (std::size_t i = 0; i < N; i += 2) {
      const Word a0 = a[i];
      const Word a1 = a[i + 1];
      Word c0 = 0;
      Word c1 = 0;
      Word previous = 0;  // b[j - 1]
      Word* row = r + i;
      for (std::size_t j = 0; j < N; ++j) {
        const U128 t = static_cast<U128>(a0) * b[j] + row[j] + c0;
        c0 = high(t);
        // b[j - 1] times a1 has the same weight as b[j] times a0, so both land in row[j]. Neither
        // sum overflows: (2^64 - 1)^2 + 2(2^64 - 1) is exactly 2^128 - 1.
        const U128 u = static_cast<U128>(a1) * previous + low(t) + c1;
        c1 = high(u);
        row[j] = low(u);
        previous = b[j];
      }
      const U128 u = static_cast<U128>(a1) * previous + c0 + c1;
      row[N] = low(u);
      row[N + 1] = high(u);
    }
  }
}

// r[0..2n) = a * b for n a power of two up to the Karatsuba threshold.
void schoolbook(Word* r, const Word* a, const Word* b, std::size_t n) {
  switch (n) {
    case 1: return rows<1>(r, a, b);
    case 2: return rows<2>(r, a, b);
    case 4: return rows<4>(r, a, b);
    case 8: return rows<8>(r, a, b);
    default: return rows<kKaratsubaWords>(r, a, b);
  }
}

// The cross term A0*B1 + A1*B0 equals L + H + (A0 - A1)(B1 - B0), which saves one of four half
// products. With A0 = 3, A1 = 5, B0 = 2, B1 = 7: L = 6, H = 35, M = 2 * 5 = 10, the signs differ,
// and 41 - 10 = 31 = 21 + 10.
void karatsuba(Word* r, const Word* a, const Word* b, std::size_t n, Word* scratch) {
  if (n <= kKaratsubaWords) return schoolbook(r, a, b, n);
  const std::size_t h = n / 2;
  // L and H can both use scratch from its start, because the differences are stored there only
  // after both are done.
  karatsuba(r, a, b, h, scratch);              // L
  karatsuba(r + n, a + h, b + h, h, scratch);  // H
  // scratch: |A0 - A1| (h), |B1 - B0| (h), M (n), L + H +- M (n + 1), then the deeper levels.
  Word* da = scratch;
  Word* db = da + h;
  Word* m = db + h;
  Word* middle = m + n;
  Word* deeper = middle + n + 1;
  const bool aDown = compareWords(a, a + h, h) >= 0;
  const bool bUp = compareWords(b + h, b, h) >= 0;
  subtractWords(da, aDown ? a : a + h, aDown ? a + h : a, h);
  subtractWords(db, bUp ? b + h : b, bUp ? b : b + h, h);
  middle[n] = addWords(middle, r, r + n, n);
  if (!isZero(da, h) && !isZero(db, h)) {
    karatsuba(m, da, db, h, deeper);
    if (aDown == bUp) {
      middle[n] += addWords(middle, middle, m, n);
    } else {
      middle[n] -= subtractWords(middle, middle, m, n);
    }
  }
  // The cross term weighs h words, so it overlaps the top of L and the bottom of H; its carry may
  // run further up through H.
  Word carry = addWords(r + h, r + h, middle, n + 1);
  for (std::size_t i = h + n + 1; i < 2 * n && carry != 0; ++i) {
    r[i] += carry;
    carry = r[i] < carry ? 1 : 0;
  }
}

}  // namespace

// An odd or short limb count is padded: limbs {1, 2, 3} into two words give 1 + 2 * 2^32 and 3.
// Limbs beyond 2 * words are ignored.
void loadWords(Word* w, std::size_t words, const limbs::Limb* l, std::size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    if (count >= 2 * words) {
      std::memcpy(w, l, words * sizeof(Word));
      return;
    }
  }
  for (std::size_t i = 0; i < words; ++i) {
    const Word lo = 2 * i < count ? l[2 * i] : 0;
    const Word hi = 2 * i + 1 < count ? l[2 * i + 1] : 0;
    w[i] = lo | (hi << 32);
  }
}

void storeWords(limbs::Limb* l, const Word* w, std::size_t words) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(l, w, words * sizeof(Word));
    return;
  }
  for (std::size_t i = 0; i < words; ++i) {
    l[2 * i] = static_cast<limbs::Limb>(w[i]);
    l[2 * i + 1] = static_cast<limbs::Limb>(w[i] >> 32);
  }
}

// For n = 64 this is 193 + 97 = 290 words, as the 16-word level needs none.
std::size_t multiplyScratch(std::size_t n) {
  // Each Karatsuba level takes 3n + 1 words above the deeper ones.
  return n <= kKaratsubaWords ? 0 : 3 * n + 1 + multiplyScratch(n / 2);
}

void multiplyWords(Word* r, const Word* a, const Word* b, std::size_t n, Word* scratch) {
  karatsuba(r, a, b, n, scratch);
}

Montgomery::Montgomery(const Word* m, const Word* r2, std::size_t n)
    : m_n(n), m_m(m, n), m_r2(r2, n), m_work(2 * n + 2) {
  // -m^-1 mod 2^64 by Newton's iteration; each step doubles the correct low bits.
  Word x = m[0];  // right in the low 3 bits for an odd m
  // Five steps take the correct bits from 3 to 6, 12, 24, 48 and then past 64; four would stop at
  // 48.
  for (int i = 0; i < 5; ++i) x *= 2 - m[0] * x;
  m_inverse = 0 - x;
}

void Montgomery::finish(Word* r, const Word* value, Word top) {
  // value + top * R is below 2m: one subtraction at most.
  if (top != 0 || compareWords(value, m_m.data(), m_n) >= 0) {
    // When top is 1 the subtraction borrows out of the n words, and that borrow cancels top, so it
    // can be dropped.
    subtractWords(r, value, m_m.data(), m_n);
  } else if (r != value) {
    std::memcpy(r, value, m_n * sizeof(Word));
  }
}

// r is written only in finish, after the last read of a and b, which is what lets it alias them.
void Montgomery::multiply(Word* r, const Word* a, const Word* b) {
  // Coarsely integrated operand scanning over t (n + 2 words).
  const std::size_t n = m_n;
  const Word* m = m_m.data();
  Word* t = m_work.data();
  std::memset(t, 0, (n + 2) * sizeof(Word));
  for (std::size_t i = 0; i < n; ++i) {
    const Word bi = b[i];
    Word carry = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const U128 s = static_cast<U128>(a[j]) * bi + t[j] + carry;
      t[j] = low(s);
      carry = high(s);
    }
    U128 s = static_cast<U128>(t[n]) + carry;
    t[n] = low(s);
    t[n + 1] = high(s);
    // u makes the lowest word of t + u * m zero, so the next loop can store one word lower,
    // dividing by 2^64. In decimal digits with m = 7, m_inverse is 7; t = 4 gives u = 8, and 4 +
    // 56 = 60.
    const Word u = t[0] * m_inverse;
    s = static_cast<U128>(u) * m[0] + t[0];
    carry = high(s);
    for (std::size_t j = 1; j < n; ++j) {
      s = static_cast<U128>(u) * m[j] + t[j] + carry;
      t[j - 1] = low(s);
      carry = high(s);
    }
    s = static_cast<U128>(t[n]) + carry;
    t[n - 1] = low(s);
    t[n] = t[n + 1] + high(s);
  }
  finish(r, t, t[n]);
}

void Montgomery::square(Word* r, const Word* a) {
  const std::size_t n = m_n;
  Word* t = m_work.data();
  std::memset(t, 0, 2 * n * sizeof(Word));
  // Products below the diagonal once, then doubled, then the squares on the diagonal.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const Word ai = a[i];
    Word carry = 0;
    for (std::size_t j = i + 1; j < n; ++j) {
      const U128 s = static_cast<U128>(ai) * a[j] + t[i + j] + carry;
      t[i + j] = low(s);
      carry = high(s);
    }
    // Plain assignment suffices: earlier rows reached no higher than t[i + n - 1].
    t[i + n] = carry;
  }
  Word out = 0;
  for (std::size_t i = 0; i < 2 * n; ++i) {
    const Word next = t[i] >> 63;
    t[i] = (t[i] << 1) | out;
    out = next;
  }
  Word carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const U128 sq = static_cast<U128>(a[i]) * a[i];
    U128 s = static_cast<U128>(t[2 * i]) + low(sq) + carry;
    t[2 * i] = low(s);
    // The square of a[i] covers words 2i and 2i + 1, so the carry moves on two words per step.
    s = static_cast<U128>(t[2 * i + 1]) + high(sq) + high(s);
    t[2 * i + 1] = low(s);
    carry = high(s);
  }
  reduce(r, t);
}

void Montgomery::reduce(Word* r, Word* t) {
  const std::size_t n = m_n;
  const Word* m = m_m.data();
  Word top = 0;  // carry into t[i + n + 1]
  for (std::size_t i = 0; i < n; ++i) {
    const Word u = t[i] * m_inverse;
    Word carry = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const U128 s = static_cast<U128>(u) * m[j] + t[i + j] + carry;
      t[i + j] = low(s);
      carry = high(s);
    }
    // This word is also where the previous round's top belongs, so it is added here and a new one
    // is kept for the next round.
    const U128 s = static_cast<U128>(t[i + n]) + carry + top;
    t[i + n] = low(s);
    top = high(s);
  }
  finish(r, t + n, top);
}

// Reducing a with a zero upper half gives a / R mod m, which undoes the factor R that toForm put
// in.
void Montgomery::fromForm(Word* r, const Word* a) {
  Word* t = m_work.data();
  std::memcpy(t, a, m_n * sizeof(Word));
  std::memset(t + m_n, 0, m_n * sizeof(Word));
  reduce(r, t);
}

}  // namespace scframework::crypto::wide
