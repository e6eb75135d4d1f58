/*
 * Tests BigInteger in two stages: hand-written tables fix the edge cases and conventions, then
 * generated operands are compared with the results of OpenSSL's BIGNUM functions. Values cross
 * between the two libraries as magnitude bytes plus a sign, and are mostly compared as hex text.
 * That route cannot show a negative zero, so the tests check for it separately. The generators use
 * fixed seeds, which makes a failing row reproducible by its name. One test installs a global
 * release hook and has to remove it again before it ends.
 */
#include "scframework/framework-crypto/src/bignum/biginteger.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace scframework::crypto {
// Failures print the value, not its bytes.
void PrintTo(const BigInteger& v, std::ostream* out);
}  // namespace scframework::crypto

namespace {

using scframework::core::IntBuffer;
using scframework::crypto::BigInteger;

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
// The unique_ptr carries BN_clear_free as its deleter, so a BIGNUM is released even when a test
// leaves early.
Bn newBn() { return Bn(BN_new(), &BN_clear_free); }

// Scratch space that the BN multiplication, division and modular functions require; freed with the
// fixture that holds it.
struct BnCtx {
  BN_CTX* ctx = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(ctx); }
};

// OpenSSL sees the value only through its magnitude bytes and sign.
Bn toBn(const BigInteger& v) {
  const std::vector<uint8_t> bytes = scframework::crypto::bigIntegerToByteVector(v);
  Bn bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), &BN_clear_free);
  // OpenSSL keeps zero non-negative whatever is asked for here, so a BigInteger holding a negative
  // zero would look correct after conversion. That is why tests query isNegative themselves.
  BN_set_negative(bn.get(), v.isNegative() ? 1 : 0);
  return bn;
}

// Reads the magnitude as unsigned bytes and applies the sign afterwards; zero has no bytes and
// gives an empty vector.
BigInteger fromBn(const BIGNUM* bn) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bytes.data());
  BigInteger v(bytes.data(), bytes.size(), false);
  if (BN_is_negative(bn)) v.negate();
  return v;
}

std::string hexOf(const BIGNUM* bn) {
  // BN_bn2hex allocates the text, so it is copied and then freed with OPENSSL_free. It prints
  // whole bytes, hence the leading zeros in expected values such as \"05\".
  char* text = BN_bn2hex(bn);
  std::string out(text);
  OPENSSL_free(text);
  return out;
}
std::string hexOf(const BigInteger& v) { return hexOf(toBn(v).get()); }

}  // namespace

// Declared in BigInteger's own namespace so that GoogleTest finds it by argument-dependent lookup,
// and defined here because it needs hexOf from above.
void scframework::crypto::PrintTo(const BigInteger& v, std::ostream* out) { *out << hexOf(v); }

namespace {

// Prints two digits per byte and keeps leading zero bytes, so it shows the exact buffer length; an
// empty buffer gives an empty string, not \"0\".
std::string hexOf(const IntBuffer<unsigned char>& bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    static const char digits[] = "0123456789ABCDEF";
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Construction, conversions and queries

TEST(BigIntegerText, RadixRules) {
  // The radix comes from a lower-case 0x prefix first, then from a last letter b, o or h in either
  // case, and is decimal otherwise. Characters that are not digits of that radix are skipped, not
  // rejected.
  struct Row {
    const char* name;
    const char* text;
    const char* expectedHex;  // as OpenSSL prints it
  };
  // Tracing \"1890o\": the suffix selects octal, 8 and 9 are skipped, and the digits 1 and 0 give
  // 8. In \"1-2\" the minus is not in front, so it is skipped and decimal 12 remains.
  const Row rows[] = {
      {"empty", "", "0"},
      {"binary suffix", "101b", "05"},
      {"binary suffix upper", "101B", "05"},
      {"octal suffix", "17o", "0F"},
      {"hex prefix", "0x1F", "1F"},
      {"hex prefix ignores last letter", "0x1b", "1B"},
      {"upper X is no prefix", "0X1F", "01"},  // decimal: X and F skipped
      {"negative decimal", "-42", "-2A"},
      {"negative zero", "-0", "0"},
      {"hex groups with suffix", "1A 2Bh", "1A2B"},
      {"hex suffix upper", "ffH", "FF"},
      // The final B selects binary: only the leading 1 is a binary digit.
      {"groups ending in B read as binary", "1A 2B", "01"},
      {"groups without letter at end read as decimal", "1A 2", "0C"},
      {"decimal drops letters", "1F9", "13"},
      {"digits at or above radix skipped", "1292b", "01"},
      {"octal skips 8 and 9", "1890o", "08"},
      {"minus only counts first", "1-2", "0C"},
      {"long hex", "FFFFFFFF FFFFFFFF FFFFFFFF 00000001h", "FFFFFFFFFFFFFFFFFFFFFFFF00000001"},
      {"long decimal", "340282366920938463463374607431768211456", "0100000000000000000000000000000000"},
  };
  for (const auto& row : rows) {
    const BigInteger v(row.text);
    EXPECT_EQ(hexOf(v), row.expectedHex) << row.name;
    // Needed besides the hex comparison, which would print a negative zero as plain 0.
    EXPECT_FALSE(v.isZero() && v.isNegative()) << row.name;
  }
  EXPECT_TRUE(BigInteger(static_cast<const char*>(nullptr)).isZero());
}

// The same bytes are read as two's complement and as a plain magnitude. FF 00 is FF00 unsigned,
// but signed it is FF00 - 10000 = -100 in hex.
TEST(BigIntegerBytes, SignedAndUnsigned) {
  struct Row {
    const char* name;
    std::vector<unsigned char> bytes;
    const char* signedHex;  // as OpenSSL prints it
    const char* unsignedHex;
  };
  // The 5- and 6-byte rows fill a 4-byte limb just partly, so the sign has to be extended through
  // the rest of that limb.
  const Row rows[] = {
      {"FF", {0xFF}, "-01", "FF"},
      {"80", {0x80}, "-80", "80"},
      {"FF 00", {0xFF, 0x00}, "-0100", "FF00"},
      {"00 80", {0x00, 0x80}, "80", "80"},
      {"empty", {}, "0", "0"},
      {"7F", {0x7F}, "7F", "7F"},
      {"00", {0x00}, "0", "0"},
      {"FF FF FF FF FF", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "-01", "FFFFFFFFFF"},
      {"80 00 00 00 00", {0x80, 0, 0, 0, 0}, "-8000000000", "8000000000"},
      {"FF 00 00 00 00 00", {0xFF, 0, 0, 0, 0, 0}, "-010000000000", "FF0000000000"},
      {"FE 01 00 00 00 01", {0xFE, 0x01, 0, 0, 0, 0x01}, "-01FEFFFFFFFF", "FE0100000001"},
  };
  for (const auto& row : rows) {
    const BigInteger s(row.bytes.data(), row.bytes.size(), true);
    const BigInteger u(IntBuffer<unsigned char>(row.bytes.data(), row.bytes.size()), false);
    EXPECT_EQ(hexOf(s), row.signedHex) << row.name;
    EXPECT_EQ(hexOf(u), row.unsignedHex) << row.name;
    EXPECT_EQ(scframework::crypto::bigIntegerFromSignedBytes(row.bytes.data(),
                                                              static_cast<uint32_t>(row.bytes.size())),
              s)
        << row.name;
  }
  // A null pointer must give zero without being read, even with a length of 4.
  EXPECT_TRUE(scframework::crypto::bigIntegerFromSignedBytes(nullptr, 4).isZero());
}

TEST(BigIntegerBytes, LimbCountFollowsLength) {
  struct Row {
    std::size_t bytes;
    std::size_t limbs;
  };
  // Limbs have 4 bytes, and the count is rounded up to a power of two, with 2 as the minimum: 17
  // bytes need 5 limbs and get 8.
  const Row rows[] = {{0, 2}, {1, 2}, {5, 2}, {8, 2}, {9, 4}, {16, 4}, {17, 8}, {33, 16}, {65, 32}};
  for (const auto& row : rows) {
    std::vector<unsigned char> bytes(row.bytes, 0x5A);
    EXPECT_EQ(BigInteger(bytes.data(), bytes.size(), false).limbCount(), row.limbs) << row.bytes << " bytes";
  }
}

TEST(BigIntegerBytes, Output) {
  // Zero has no magnitude bytes, so the result is empty rather than a single 00.
  EXPECT_TRUE(BigInteger(0).toBytes().empty());
  EXPECT_EQ(hexOf(BigInteger(0x1FF).toBytes()), "01FF");
  // The output is the magnitude, so the sign is lost and a caller must carry it separately.
  EXPECT_EQ(hexOf(BigInteger(-0x1FF).toBytes()), "01FF");
  EXPECT_EQ(scframework::crypto::bigIntegerToByteVector(BigInteger("0102030405h")),
            (std::vector<uint8_t>{1, 2, 3, 4, 5}));

  IntBuffer<unsigned char> out(std::vector<uint8_t>{0xAA, 0xBB, 0xCC});
  BigInteger(0).toBytes(out);
  EXPECT_EQ(hexOf(out), "AABBCC") << "zero leaves the buffer as it was";
  // The buffer shrinks from 3 bytes to 2 here and grows to 5 below: apart from zero, the output
  // sets the exact size.
  BigInteger(0x1234).toBytes(out);
  EXPECT_EQ(hexOf(out), "1234");
  BigInteger("0102030405h").toBytes(out);
  EXPECT_EQ(hexOf(out), "0102030405");
}

TEST(BigIntegerConstruct, IntegersCopiesAndMoves) {
  // The magnitude of INT32_MIN is 2^31, which int32_t cannot hold, so negating it as an int would
  // overflow.
  EXPECT_EQ(hexOf(BigInteger(INT32_MIN)), "-80000000");
  EXPECT_EQ(BigInteger().limbCount(), 2u);
  EXPECT_TRUE(BigInteger().isZero());
  EXPECT_EQ(BigInteger::Zero, BigInteger(0));
  EXPECT_EQ(BigInteger::One, BigInteger(1));
  EXPECT_EQ(BigInteger::Two, BigInteger(2));

  // A product keeps its full size; a copy is trimmed to the size rule.
  const BigInteger big = BigInteger("FFFFFFFFFFFFFFFFh").multiply(BigInteger("1 00000000 00000000h"));
  const BigInteger small = BigInteger(3).multiply(BigInteger("10000000000000000h"));  // 4 limbs
  BigInteger q = small.divide(BigInteger("10000000000000000h"));
  EXPECT_EQ(q, BigInteger(3));
  const BigInteger copy(q);
  // The value 3 needs one limb, and the copy has the minimum of 2 whatever size the division left
  // in q.
  EXPECT_EQ(copy.limbCount(), 2u);
  // This product fills 16 bytes, so trimming the copy must stop at 4 limbs.
  EXPECT_EQ(BigInteger(big).limbCount(), 4u);

  BigInteger self(-77);
  const BigInteger& alias = self;
  // Self-assignment has to keep the value; an operator that released its limbs before copying
  // would lose it.
  self = alias;
  EXPECT_EQ(self, BigInteger(-77));

  BigInteger moved(std::move(self));
  EXPECT_EQ(moved, BigInteger(-77));
  // A moved-from number has no limbs at all, yet the lines below require it to act as zero and to
  // grow again when it is decremented.
  EXPECT_EQ(self.limbCount(), 0u);  // NOLINT: moved from on purpose
  EXPECT_TRUE(self.isZero());
  EXPECT_FALSE(self.isNegative());
  EXPECT_EQ(self.add(BigInteger(5)), BigInteger(5));
  --self;
  EXPECT_EQ(self, BigInteger(-1));
}

// Lengths and bits refer to the magnitude, while compare takes the sign into account and returns
// exactly -1, 0 or 1.
TEST(BigIntegerQueries, CompareLengthsBits) {
  EXPECT_EQ(BigInteger(-5).compare(BigInteger(3)), -1);
  EXPECT_EQ(BigInteger(-5).compare(BigInteger(-3)), -1);
  EXPECT_EQ(BigInteger(-3).compare(BigInteger(-5)), 1);
  EXPECT_EQ(BigInteger(0).compare(BigInteger(0)), 0);
  EXPECT_EQ(BigInteger(7).compare(BigInteger(-7)), 1);
  // Different limb counts, same value.
  EXPECT_EQ(BigInteger(3).multiply(BigInteger("100000000h")).compare(BigInteger("300000000h")), 0);

  BigInteger zero;
  // Negating zero must leave the sign clear, or equal values could differ in sign.
  zero.negate();
  EXPECT_FALSE(zero.isNegative());

  struct Row {
    const char* text;
    int bits;
    int bytes;
  };
  const Row rows[] = {{"0", 0, 0}, {"1", 1, 1}, {"FFh", 8, 1}, {"100h", 9, 2}, {"FFFFFFFFh", 32, 4},
                      {"100000000h", 33, 5}, {"-8000000000000000h", 64, 8}};
  for (const auto& row : rows) {
    EXPECT_EQ(BigInteger(row.text).bitLength(), row.bits) << row.text;
    EXPECT_EQ(BigInteger(row.text).byteLength(), row.bytes) << row.text;
  }
  // Bits 0, 2 and 32 of the magnitude are set. In two's complement bit 1 would be 1 and bit 2
  // would be 0, so these checks tell the two readings apart.
  const BigInteger v("-100000005h");
  EXPECT_EQ(v.getBit(0), 1);
  EXPECT_EQ(v.getBit(1), 0);
  EXPECT_EQ(v.getBit(2), 1);
  EXPECT_EQ(v.getBit(32), 1);
  EXPECT_EQ(v.getBit(64), 0);
  // Positions beyond the stored limbs, and negative ones, read as 0 rather than out of bounds.
  EXPECT_EQ(v.getBit(100000), 0);
  EXPECT_EQ(v.getBit(-1), 0);
  EXPECT_FALSE(v.isEven());
  EXPECT_TRUE(BigInteger(-4).isEven());
  EXPECT_TRUE(BigInteger(0).isEven());
}

TEST(BigIntegerArithmetic, EdgeCases) {
  const BigInteger max64("FFFFFFFFFFFFFFFFh");
  EXPECT_EQ(max64.limbCount(), 2u);
  const BigInteger sum = max64.add(BigInteger::One);
  EXPECT_EQ(hexOf(sum), "010000000000000000");
  // The carry needs a ninth byte, so the 2 full limbs become 4.
  EXPECT_EQ(sum.limbCount(), 4u);
  BigInteger inPlace = max64;
  inPlace += BigInteger::One;
  EXPECT_EQ(inPlace, sum);

  // Equal magnitudes cancel here and in the addition below, and the result must drop the sign of
  // x.
  const BigInteger x("-123456789ABCDEF0123h");
  const BigInteger none = x.subtract(x);
  EXPECT_TRUE(none.isZero());
  EXPECT_FALSE(none.isNegative());
  EXPECT_FALSE(x.add(BigInteger("123456789ABCDEF0123h")).isNegative());
  EXPECT_FALSE(x.multiply(0).isNegative());
  EXPECT_FALSE(BigInteger(0).multiply(-3).isNegative());

  // 7 * 2^31 is 380000000 in hex. The int overload has to take the magnitude of INT32_MIN without
  // overflowing.
  EXPECT_EQ(BigInteger(-7).multiply(INT32_MIN), BigInteger("380000000h"));
  EXPECT_EQ(BigInteger(7).multiply(INT32_MIN), BigInteger("-380000000h"));
  EXPECT_EQ(scframework::crypto::add(BigInteger(2), BigInteger(-5)), BigInteger(-3));
  EXPECT_EQ(scframework::crypto::subtract(BigInteger(-2), BigInteger(-5)), BigInteger(3));
  EXPECT_EQ(scframework::crypto::multiply(BigInteger(-2), BigInteger(-5)), BigInteger(10));
}

// The remainder lies between 0 and |d| - 1 whatever the signs, and the quotient follows as (a - r)
// / d. For -7 / 2 the remainder is 1 and the quotient -8 / 2 = -4, where C++ division would give
// -3.
TEST(BigIntegerArithmetic, DivisionEdgeCases) {
  struct Row {
    const char* name;
    const char* a;
    const char* d;
    const char* q;
    const char* r;
  };
  const Row rows[] = {
      {"-7 / 2", "-7", "2", "-4", "1"},
      {"7 / -2", "7", "-2", "-3", "1"},
      {"-7 / -2", "-7", "-2", "4", "1"},
      {"-3 / 5", "-3", "5", "-1", "2"},
      {"3 / 5", "3", "5", "0", "3"},
      {"-6 / 3", "-6", "3", "-2", "0"},
      {"0 / -9", "0", "-9", "0", "0"},
      {"2^64 / (2^32 + 1)", "10000000000000000h", "100000001h", "FFFFFFFFh", "1"},
      {"divisor of all ones", "FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFFh",
       "FFFFFFFF FFFFFFFF FFFFFFFFh", "1000000000000000000000001h", "0"},
  };
  for (const auto& row : rows) {
    BigInteger r;
    BigInteger q;
    // Argument order is remainder, quotient, dividend, divisor.
    BigInteger::divideWithRemainder(r, q, BigInteger(row.a), BigInteger(row.d));
    EXPECT_EQ(hexOf(q), hexOf(BigInteger(row.q))) << row.name;
    EXPECT_EQ(hexOf(r), hexOf(BigInteger(row.r))) << row.name;
    EXPECT_FALSE(q.isZero() && q.isNegative()) << row.name;
    EXPECT_EQ(BigInteger(row.a).divide(BigInteger(row.d)), q) << row.name;
    EXPECT_EQ(scframework::crypto::divide(BigInteger(row.a), BigInteger(row.d)), q) << row.name;
    EXPECT_EQ(BigInteger(row.a).mod(BigInteger(row.d)), r) << row.name;
  }
  for (int m : {2, 3, 97, 65536}) EXPECT_EQ(BigInteger(-1).mod(BigInteger(m)), BigInteger(m - 1)) << m;

  // Outputs may be the inputs themselves.
  BigInteger a(-7);
  BigInteger d(2);
  // The quotient goes into a and the remainder into d, so both inputs must be used up before
  // either output is written.
  BigInteger::divideWithRemainder(d, a, a, d);
  EXPECT_EQ(a, BigInteger(-4));
  EXPECT_EQ(d, BigInteger(1));
}

TEST(BigIntegerArithmetic, Decrement) {
  struct Row {
    const char* from;
    const char* to;
  };
  // The rows cover a sign change at zero, a borrow into a higher limb, and a magnitude that
  // outgrows its 2 limbs.
  const Row rows[] = {{"1", "0"}, {"0", "-1"}, {"-1", "-2"}, {"100000000h", "FFFFFFFFh"},
                      {"-FFFFFFFFFFFFFFFFh", "-10000000000000000h"}};
  for (const auto& row : rows) {
    BigInteger v(row.from);
    --v;
    EXPECT_EQ(hexOf(v), hexOf(BigInteger(row.to))) << row.from;
    EXPECT_FALSE(v.isZero() && v.isNegative()) << row.from;
  }
}

// The expected values fix the conventions: results are not negative, and the signs of exponent and
// modulus are ignored by modPow.
TEST(BigIntegerModular, EdgeCases) {
  EXPECT_EQ(BigInteger::modPow(BigInteger(3), BigInteger(5), BigInteger(7)), BigInteger(5));
  // The sign of the exponent is dropped, no inverse is taken: 3^5 = 243 = 34 * 7 + 5 gives 5,
  // whereas the inverse power would be 3.
  EXPECT_EQ(BigInteger::modPow(BigInteger(3), BigInteger(-5), BigInteger(7)), BigInteger(5));
  // (-3)^3 is -27, and -27 + 28 = 1.
  EXPECT_EQ(BigInteger::modPow(BigInteger(-3), BigInteger(3), BigInteger(7)), BigInteger(1));
  EXPECT_EQ(BigInteger::modPow(BigInteger(3), BigInteger(5), BigInteger(-7)), BigInteger(5));
  // Exponent 0 gives 1 without any reduction, so even modulus 1 yields 1, while the positive
  // exponent below yields 0.
  for (int m : {1, 2, 7, -7}) {
    EXPECT_EQ(BigInteger::modPow(BigInteger(12345), BigInteger(0), BigInteger(m)), BigInteger(1)) << m;
  }
  EXPECT_TRUE(BigInteger::modPow(BigInteger(5), BigInteger(3), BigInteger(1)).isZero());
  EXPECT_EQ(scframework::crypto::modMultiply(BigInteger(-4), BigInteger(5), BigInteger(7)), BigInteger(1));

  struct Row {
    const char* name;
    int a;
    int m;
    int inverse;
  };
  // An inverse of 0 means that none exists, as for 2 mod 8, where both share the factor 2. For 3
  // mod 7 the answer is 5, since 15 = 2 * 7 + 1.
  const Row rows[] = {
      {"3 mod 7", 3, 7, 5},        {"2 mod 8 (none)", 2, 8, 0},  {"3 mod 8", 3, 8, 3},
      {"-1 mod 7", -1, 7, 6},      {"10 mod 7", 10, 7, 5},       {"0 mod 7", 0, 7, 0},
      {"6 mod 9 (none)", 6, 9, 0}, {"1 mod 8", 1, 8, 1},         {"9 mod 8", 9, 8, 1},
      {"5 mod 1", 5, 1, 0},        {"3 mod 2", 3, 2, 1},         {"7 mod 12", 7, 12, 7},
      {"3 mod 6 (none)", 3, 6, 0}, {"5 mod 6", 5, 6, 5},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(BigInteger(row.a).modInverse(BigInteger(row.m)), BigInteger(row.inverse)) << row.name;
  }
}

// Division by zero and a modulus that is not positive have no defined result: they throw.
TEST(BigIntegerModular, ZeroDivisorAndBadModulusThrow) {
  BigInteger r;
  BigInteger q;
  EXPECT_THROW(BigInteger::divideWithRemainder(r, q, BigInteger(5), BigInteger(0)), std::runtime_error);
  EXPECT_THROW(BigInteger(5).divide(BigInteger::Zero), std::runtime_error);
  EXPECT_THROW(BigInteger(5).mod(BigInteger::Zero), std::runtime_error);
  EXPECT_THROW(scframework::crypto::modMultiply(BigInteger(2), BigInteger(3), BigInteger(0)), std::runtime_error);
  EXPECT_THROW(BigInteger::modPow(BigInteger(2), BigInteger(3), BigInteger(0)), std::runtime_error);
  // With exponent 0 the result would be 1 without touching the modulus, so the zero check has to
  // come before that shortcut.
  EXPECT_THROW(BigInteger::modPow(BigInteger(2), BigInteger(0), BigInteger(0)), std::runtime_error);
  EXPECT_THROW(BigInteger(3).modInverse(BigInteger(0)), std::runtime_error);
  // modInverse refuses a negative modulus, unlike modPow, which uses its magnitude.
  EXPECT_THROW(BigInteger(3).modInverse(BigInteger(-7)), std::runtime_error);
  BigInteger movedFrom(9);
  BigInteger taker(std::move(movedFrom));
  // The moved-from divisor has no limbs and must be recognised as zero.
  EXPECT_THROW(taker.divide(movedFrom), std::runtime_error);  // NOLINT: moved from on purpose
}

// Every buffer that held limbs is zeroed before it is released.
std::size_t g_dirtyReleases = 0;
// Called with a buffer about to be released. It counts a buffer once, at its first non-zero byte,
// and uses a global counter because the hook is a plain function pointer.
void checkReleased(const void* storage, std::size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(storage);
  for (std::size_t i = 0; i < bytes; ++i) {
    if (p[i] != 0) {
      ++g_dirtyReleases;
      return;
    }
  }
}

// The inner block makes the numbers die while the hook is still installed; without it their own
// buffers would escape the check.
TEST(BigIntegerWipe, IntermediatesZeroedOnRelease) {
  g_dirtyReleases = 0;
  scframework::core::setReleaseHook(&checkReleased);
  {
    const BigInteger p("FFFFFFFF 00000001 00000000 00000000 00000000 FFFFFFFF FFFFFFFF FFFFFFFFh");
    const BigInteger x("6B17D1F2 E12C4247 F8BCE6E5 63A440F2 77037D81 2DEB33A0 F4A13945 D898C296h");
    // For a prime p, x^(p - 2) is the inverse of x by Fermat's little theorem, so this power and
    // modInverse must agree.
    const BigInteger y = BigInteger::modPow(x, p.subtract(BigInteger::Two), p);
    const BigInteger z = x.modInverse(p);
    EXPECT_EQ(y, z);
    EXPECT_EQ(modMultiply(x, z, p), BigInteger::One);
    // Chains growing products with an addition and a division, so that temporaries of several
    // sizes are released.
    const BigInteger w = x.multiply(x).multiply(p).add(y).divide(x);
    EXPECT_FALSE(w.isZero());
  }
  // Removed before the last check, because the hook is global and would stay active for later
  // tests.
  scframework::core::setReleaseHook(nullptr);
  EXPECT_EQ(g_dirtyReleases, 0u);
}

// ---------------------------------------------------------------------------------------------
// Differential table against OpenSSL's BN over random signed operands of 1 to 130 limbs.

enum class Shape { Random, AllOnes, TopBitOnly, Sparse };

// Builds a magnitude of exactly the given number of limbs in big-endian order, limb 0 being the
// top one, and applies the sign last.
BigInteger makeOperand(std::mt19937& rng, std::size_t limbs, Shape shape, bool negative) {
  std::vector<unsigned char> bytes(limbs * 4);
  for (std::size_t i = 0; i < limbs; ++i) {
    // Drawn even when the shape replaces it, so the shape does not save a draw here; Sparse takes
    // one more per limb.
    uint32_t w = static_cast<uint32_t>(rng());
    switch (shape) {
      case Shape::Random: break;
      case Shape::AllOnes: w = 0xFFFFFFFFu; break;
      // One set bit at the very top: 2^(32 * limbs - 1).
      case Shape::TopBitOnly: w = i == 0 ? 0x80000000u : 0; break;
      case Shape::Sparse: if (rng() % 3 != 0) w = 0; break;
    }
    // A zero top limb would shorten the operand and could make it zero; 1 to 65535 keeps the size
    // exact and lets the operand serve as a divisor.
    if (i == 0 && w == 0) w = 1 + static_cast<uint32_t>(rng() % 0xFFFF);  // keep the top limb
    // Writes the limb's high byte first: k = 0 shifts by 24, k = 3 by 0.
    for (int k = 0; k < 4; ++k) bytes[4 * i + static_cast<std::size_t>(k)] = static_cast<unsigned char>(w >> (24 - 8 * k));
  }
  BigInteger v(bytes.data(), bytes.size(), false);
  if (negative) v.negate();
  return v;
}

// b also serves as divisor and modulus, and e as the exponent; name labels the failures.
struct DiffRow {
  std::string name;
  BigInteger a;
  BigInteger b;
  BigInteger e;
};

// Gives 130 rows of mixed sizes and 16 of equal sizes. The operands share one generator, so adding
// or reordering a draw changes the rows after it.
std::vector<DiffRow> differentialTable() {
  std::mt19937 rng(0x5EED2026u);  // fixed seed: the table is the same on every run
  std::vector<DiffRow> rows;
  const Shape shapes[] = {Shape::Random, Shape::AllOnes, Shape::TopBitOnly, Shape::Sparse};
  for (std::size_t n = 1; n <= 130; ++n) {
    const std::size_t m = 1 + rng() % 130;
    // A multiple of 5 lets a take one of the special shapes, and a multiple of 3 does so for b;
    // the other operands are random.
    const Shape aShape = n % 5 == 0 ? shapes[rng() % 4] : Shape::Random;
    const Shape bShape = n % 3 == 0 ? shapes[rng() % 4] : Shape::Random;
    DiffRow row;
    row.name = "a " + std::to_string(n) + " limbs, b " + std::to_string(m) + " limbs";
    row.a = makeOperand(rng, n, aShape, rng() % 2 != 0);
    row.b = makeOperand(rng, m, bShape, rng() % 2 != 0);
    // 1 to 6 limbs, which keeps the exponents short next to moduli of up to 130 limbs.
    row.e = makeOperand(rng, 1 + n % 6, Shape::Random, rng() % 2 != 0);
    rows.push_back(std::move(row));
  }
  // Operands of the same size, for the squaring and equal-size paths.
  for (std::size_t n : {1u, 2u, 3u, 4u, 7u, 8u, 9u, 16u, 17u, 31u, 32u, 33u, 64u, 100u, 128u, 130u}) {
    DiffRow row;
    row.name = "equal sizes " + std::to_string(n) + " limbs";
    row.a = makeOperand(rng, n, Shape::Random, rng() % 2 != 0);
    row.b = makeOperand(rng, n, Shape::Random, rng() % 2 != 0);
    row.e = makeOperand(rng, 2, Shape::Random, false);
    rows.push_back(std::move(row));
  }
  return rows;
}

class BigIntegerDifferential : public ::testing::Test {
 protected:
  void expectSame(const BigInteger& got, const BIGNUM* expected, const std::string& what) {
    EXPECT_EQ(hexOf(got), hexOf(expected)) << what;
    // Both hex strings read 0 for a negative zero, so the sign of a zero result is tested on its
    // own.
    if (got.isZero()) {
      EXPECT_FALSE(got.isNegative()) << what << ": negative zero";
    }
  }
  BnCtx m_ctx;
};

TEST_F(BigIntegerDifferential, AddSubtractMultiplySquare) {
  for (const DiffRow& row : differentialTable()) {
    const Bn a = toBn(row.a);
    const Bn b = toBn(row.b);
    Bn expected = newBn();
    BN_add(expected.get(), a.get(), b.get());
    expectSame(row.a.add(row.b), expected.get(), row.name + ": a + b");
    BigInteger sum = row.a;
    sum += row.b;
    expectSame(sum, expected.get(), row.name + ": a += b");
    BN_sub(expected.get(), a.get(), b.get());
    expectSame(row.a.subtract(row.b), expected.get(), row.name + ": a - b");
    BN_sub(expected.get(), b.get(), a.get());
    expectSame(row.b.subtract(row.a), expected.get(), row.name + ": b - a");
    BN_mul(expected.get(), a.get(), b.get(), m_ctx.ctx);
    expectSame(row.a.multiply(row.b), expected.get(), row.name + ": a * b");
    expectSame(row.b.multiply(row.a), expected.get(), row.name + ": b * a");
    BN_sqr(expected.get(), a.get(), m_ctx.ctx);
    // A second object with the same value; passing the very same object twice is covered by the
    // sum and difference below and by modMultiply in ModPow.
    const BigInteger copy(row.a);
    expectSame(row.a.multiply(copy), expected.get(), row.name + ": a * a");
    BN_add(expected.get(), a.get(), a.get());
    expectSame(row.a.add(row.a), expected.get(), row.name + ": a + a");
    BN_zero(expected.get());
    expectSame(row.a.subtract(row.a), expected.get(), row.name + ": a - a");
    // BN_get_word returns all ones when b does not fit into one word, so k is then 7FFFFFFF in hex
    // with the sign of b; smaller values of b give their low 31 bits.
    const int k = static_cast<int>(BN_get_word(b.get()) & 0x7FFFFFFF) * (row.b.isNegative() ? -1 : 1);
    Bn kBn = toBn(BigInteger(k));
    BN_mul(expected.get(), a.get(), kBn.get(), m_ctx.ctx);
    expectSame(row.a.multiply(k), expected.get(), row.name + ": a * k");
  }
}

TEST_F(BigIntegerDifferential, DivideAndMod) {
  for (const DiffRow& row : differentialTable()) {
    const Bn a = toBn(row.a);
    const Bn b = toBn(row.b);
    // Sizes differ in most rows, so swapping also exercises a dividend shorter than its divisor.
    for (int swap = 0; swap < 2; ++swap) {
      const BigInteger& x = swap ? row.b : row.a;
      const BigInteger& d = swap ? row.a : row.b;
      const BIGNUM* xBn = swap ? b.get() : a.get();
      const BIGNUM* dBn = swap ? a.get() : b.get();
      const std::string what = row.name + (swap ? ": b / a" : ": a / b");
      // r in [0, |d|), q = (x - r) / d exactly.
      Bn r = newBn();
      Bn q = newBn();
      Bn diff = newBn();
      BN_nnmod(r.get(), xBn, dBn, m_ctx.ctx);
      // BN_div truncates towards zero, which differs from the expected quotient for negative
      // input. Taking r off first makes the division exact: -7 / 2 becomes -8 / 2 = -4.
      BN_sub(diff.get(), xBn, r.get());
      BN_div(q.get(), nullptr, diff.get(), dBn, m_ctx.ctx);
      BigInteger gotR;
      BigInteger gotQ;
      BigInteger::divideWithRemainder(gotR, gotQ, x, d);
      expectSame(gotQ, q.get(), what + " quotient");
      expectSame(gotR, r.get(), what + " remainder");
      expectSame(x.mod(d), r.get(), what + " mod");
      // Exact multiples and one below them.
      const BigInteger multiple = d.multiply(x);
      BigInteger below = multiple;
      // One below a multiple leaves the largest possible remainder: with d = 5 and x = 3, 14 mod 5
      // = 4. This puts the quotient estimate at its limit.
      --below;
      Bn expected = newBn();
      BN_mul(expected.get(), dBn, xBn, m_ctx.ctx);
      BN_sub_word(expected.get(), 1);
      expectSame(below, expected.get(), what + " decrement");
      BN_nnmod(expected.get(), expected.get(), dBn, m_ctx.ctx);
      expectSame(below.mod(d), expected.get(), what + " (d*x - 1) mod d");
      // No remainder is left, so the quotient must be x itself, sign included.
      expectSame(multiple.divide(d), xBn, what + " (d*x) / d");
    }
  }
}

TEST_F(BigIntegerDifferential, ModPow) {
  for (const DiffRow& row : differentialTable()) {
    const Bn a = toBn(row.a);
    const Bn m = toBn(row.b);
    const Bn e = toBn(row.e);
    // modPow ignores these signs, so the reference has to be computed from the magnitudes.
    BN_set_negative(m.get(), 0);
    BN_set_negative(e.get(), 0);
    Bn base = newBn();
    Bn expected = newBn();
    // A negative base is first brought into the range from 0 to m - 1, so OpenSSL works from the
    // same residue.
    BN_nnmod(base.get(), a.get(), m.get(), m_ctx.ctx);
    BN_mod_exp(expected.get(), base.get(), e.get(), m.get(), m_ctx.ctx);
    expectSame(BigInteger::modPow(row.a, row.e, row.b), expected.get(), row.name + ": a^e mod b");
    BN_mod_mul(expected.get(), base.get(), base.get(), m.get(), m_ctx.ctx);
    expectSame(modMultiply(row.a, row.a, row.b), expected.get(), row.name + ": a*a mod b");
  }
}

// Odd moduli (Montgomery form) and even moduli (full remainders) of 1 to 130 limbs, with bases
// below, near and above the modulus, negative ones included, and exponents from a single bit to
// the modulus's own length.
TEST_F(BigIntegerDifferential, ModPowOddAndEvenModuli) {
  std::mt19937 rng(0x0DD0E7E2u);  // fixed seed
  for (std::size_t n = 1; n <= 130; ++n) {
    for (bool odd : {true, false}) {
      BigInteger m = makeOperand(rng, n, n % 7 == 0 ? Shape::AllOnes : Shape::Random, false);
      // The parity is wrong exactly when isEven equals odd, and adding 1 repairs it. For all ones
      // in 7 limbs the even case becomes 2^224, a power of two with one limb more.
      if (m.isEven() == odd) m = m.add(BigInteger::One);
      // Modulus 1 would make these results 0 and test little, so a small modulus replaces it.
      if (m == BigInteger::One) m = BigInteger(odd ? 3 : 2);
      const Bn mBn = toBn(m);
      // Up to two limbs more than n, so some bases are larger than the modulus and need reducing
      // first.
      const std::size_t baseLimbs = 1 + rng() % (n + 2);
      // Exponents as long as the modulus come with every sixteenth n; the others have 1 to 3
      // limbs, which limits the running time.
      const std::size_t exponentLimbs = n % 16 == 0 ? n : 1 + rng() % 3;
      // m - 1 is congruent to -1, so its powers are 1 for an even exponent and m - 1 for an odd
      // one.
      const BigInteger bases[] = {makeOperand(rng, baseLimbs, Shape::Random, rng() % 3 == 0), m.subtract(BigInteger::One),
                                  BigInteger(2)};
      // The last exponent is 2^31, a single bit followed by zeros, so it is almost entirely
      // squarings.
      const BigInteger exponents[] = {makeOperand(rng, exponentLimbs, Shape::Random, false), BigInteger(1), BigInteger(3),
                                      makeOperand(rng, 1, Shape::TopBitOnly, false)};
      for (const BigInteger& b : bases) {
        for (const BigInteger& e : exponents) {
          const std::string what = std::to_string(n) + " limbs, " + (odd ? "odd" : "even") + " modulus, base " +
                                   hexOf(b).substr(0, 12) + ", exponent " + hexOf(e).substr(0, 12);
          const Bn bBn = toBn(b);
          const Bn eBn = toBn(e);
          Bn reduced = newBn();
          Bn expected = newBn();
          BN_nnmod(reduced.get(), bBn.get(), mBn.get(), m_ctx.ctx);
          BN_mod_exp(expected.get(), reduced.get(), eBn.get(), mBn.get(), m_ctx.ctx);
          const BigInteger got = BigInteger::modPow(b, e, m);
          expectSame(got, expected.get(), what);
          BigInteger negated = m;
          negated.negate();
          expectSame(BigInteger::modPow(b, e, negated), expected.get(), what + ", negative modulus");
        }
      }
    }
  }
}

TEST_F(BigIntegerDifferential, ModInverseOddAndEvenModulus) {
  for (const DiffRow& row : differentialTable()) {
    BigInteger modulus = row.b;
    if (modulus.isNegative()) modulus.negate();
    // One of the two moduli is |b| itself and the other |b| + 1, so every row tests both parities.
    const BigInteger oddModulus = modulus.isEven() ? modulus.add(BigInteger::One) : modulus;
    const BigInteger evenModulus = modulus.isEven() ? modulus : modulus.add(BigInteger::One);
    // An even a has no inverse for an even modulus; the odd variant gives that modulus a chance of
    // one.
    const BigInteger oddA = row.a.isEven() ? row.a.add(BigInteger::One) : row.a;
    for (const BigInteger* m : {&oddModulus, &evenModulus}) {
      for (const BigInteger* a : {&row.a, &oddA}) {
        const std::string what = row.name + (m == &oddModulus ? ", odd modulus" : ", even modulus") +
                                 (a == &oddA ? ", odd a" : "");
        const Bn aBn = toBn(*a);
        const Bn mBn = toBn(*m);
        Bn reduced = newBn();
        BN_nnmod(reduced.get(), aBn.get(), mBn.get(), m_ctx.ctx);
        Bn expected = newBn();
        // OpenSSL reports a missing inverse with a null pointer, while modInverse returns 0, so
        // the expectation is translated.
        if (BN_mod_inverse(expected.get(), reduced.get(), mBn.get(), m_ctx.ctx) == nullptr) BN_zero(expected.get());
        expectSame(a->modInverse(*m), expected.get(), what);
      }
    }
  }
}

TEST_F(BigIntegerDifferential, ByteRoundTrips) {
  for (const DiffRow& row : differentialTable()) {
    for (const BigInteger* v : {&row.a, &row.b}) {
      const Bn bn = toBn(*v);
      // Unsigned magnitude bytes as OpenSSL writes them.
      std::vector<unsigned char> magnitude(static_cast<std::size_t>(BN_num_bytes(bn.get())));
      BN_bn2bin(bn.get(), magnitude.data());
      EXPECT_EQ(v->toBytes().toVector(), std::vector<uint8_t>(magnitude.begin(), magnitude.end())) << row.name;
      // The bytes carry no sign, so it is put back by hand before comparing.
      BigInteger back(v->toBytes(), false);
      if (v->isNegative()) back.negate();
      EXPECT_EQ(back, *v) << row.name;
      // Two's complement: v + 2^(8L) in L bytes for a negative value, a zero byte first otherwise.
      const int length = BN_num_bytes(bn.get()) + 1;
      // The extra byte leaves room for the sign bit: 80 must be written as 00 80 to be read back
      // as positive.
      Bn shifted = newBn();
      if (v->isNegative()) {
        Bn power = newBn();
        // For v = -1 the length is 2, and 2^16 - 1 gives the bytes FF FF.
        BN_set_bit(power.get(), 8 * length);
        BN_add(shifted.get(), bn.get(), power.get());
      } else {
        BN_copy(shifted.get(), bn.get());
      }
      std::vector<unsigned char> twos(static_cast<std::size_t>(length));
      // Pads with zeros at the front to the full length; BN_bn2bin would leave out the leading
      // zero byte of a non-negative value.
      BN_bn2binpad(shifted.get(), twos.data(), length);
      EXPECT_EQ(hexOf(BigInteger(twos.data(), twos.size(), true)), hexOf(bn.get())) << row.name << " signed";
      EXPECT_EQ(hexOf(fromBn(bn.get())), hexOf(bn.get())) << row.name;
    }
  }
}

}  // namespace
