// Products and Montgomery arithmetic on 64-bit words, for the BigInteger sources. Internal.
// A value's 32-bit limbs, two to a word, least significant first. Portable C++ with 128-bit
// intermediate products; buffers are wiping buffers allocated once per operation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scframework/core/intbuffer.h"
#include "scframework/framework-crypto/src/bignum/limbs.h"

namespace scframework::crypto::wide {

using Word = uint64_t;
using Words = core::IntBuffer<uint64_t>;

// w[0..words) from the limbs l[0..count); missing limbs read as zero.
void loadWords(Word* w, std::size_t words, const limbs::Limb* l, std::size_t count);
// l[0..2 * words) from w[0..words).
void storeWords(limbs::Limb* l, const Word* w, std::size_t words);

// Scratch words that multiplyWords needs for n words.
std::size_t multiplyScratch(std::size_t n);
// r[0..2n) = a[0..n) * b[0..n), n a power of two; r does not overlap a, b or scratch.
void multiplyWords(Word* r, const Word* a, const Word* b, std::size_t n, Word* scratch);

// Montgomery arithmetic modulo an odd m of n words, R = 2^(64 n). Values are below m.
class Montgomery {
 public:
  // r2 is R^2 mod m.
  Montgomery(const Word* m, const Word* r2, std::size_t n);

  std::size_t words() const { return m_n; }
  // r = a * b / R mod m; r may be a or b.
  void multiply(Word* r, const Word* a, const Word* b);
  // r = a^2 / R mod m; r may be a.
  void square(Word* r, const Word* a);
  void toForm(Word* r, const Word* a) { multiply(r, a, m_r2.data()); }
  void fromForm(Word* r, const Word* a);

 private:
  // r = t / R mod m for t of 2n words (destroyed).
  void reduce(Word* r, Word* t);
  // r[0..n) = value - m when value (n words and a top carry) is not below m, else value.
  void finish(Word* r, const Word* value, Word top);

  std::size_t m_n;
  Word m_inverse;  // -m^-1 mod 2^64
  Words m_m;
  Words m_r2;
  Words m_work;  // 2n + 2 words
};

}  // namespace scframework::crypto::wide
