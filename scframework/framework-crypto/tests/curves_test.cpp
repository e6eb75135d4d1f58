/*
 * Tests the elliptic-curve layer from the bottom up: point octets, curve arithmetic, the built-in
 * curve tables and the validation of explicit parameters. Arithmetic is first checked on a
 * 28-point curve small enough to follow by hand, and then on the built-in curves, whose constants
 * are compared with OpenSSL's own groups. Table entries carry plain curve numbers in an ECCurve,
 * so tests that calculate first build an ECFpCurve from them. Validation tests start from a set
 * that is accepted and alter it, so a refusal can be traced to the change made.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-crypto/eccurve.h"
#include "scframework/framework-crypto/ecpoint.h"

namespace {

using scframework::core::IntBuffer;
using scframework::crypto::BigInteger;
using scframework::crypto::ECCurve;
using scframework::crypto::ECFpCurve;
using scframework::crypto::ECParameter;
using scframework::crypto::ECPoint;
using scframework::crypto::NamedCurve;

// Hex digits come out in upper case, so expected strings must be written that way: the input
// "00ff" further down is expected back as FF.
std::string curveHex(const IntBuffer<unsigned char>& bytes) {
  return scframework::core::bytesToHex(bytes.toVector());
}

// Both sides of a comparison pass through BigInteger and toBytes, so leading zero bytes in the
// source data do not matter, and a failed check prints readable digits.
std::string curveHex(const BigInteger& value) { return curveHex(value.toBytes()); }

// Returns a reference into the table instead of a copy. Lookup goes through at(), so a mistyped
// name fails at once and does not yield an empty curve.
const NamedCurve& curveNamed(const std::string& name) { return scframework::crypto::namedCurvesByName().at(name); }

// ---- Points and their octet form -------------------------------------------------------------

TEST(ECPointOctets, Decoding) {
  const NamedCurve& p256 = curveNamed("prime256v1");
  const IntBuffer<unsigned char> g = p256.getGenerator().toBuffer(32);
  // One prefix byte plus two 32-byte coordinates gives 65. This is asserted because the rows below
  // are built by extending and overwriting this buffer.
  ASSERT_EQ(g.size(), 65u);

  struct Row {
    const char* name;
    IntBuffer<unsigned char> octets;
    ECPoint expected;
  };
  // With 66 bytes, 65 follow the prefix; halving gives 32 per coordinate and one byte left over,
  // which the decoder must ignore. The row relies on resize keeping the first 65 bytes.
  IntBuffer<unsigned char> longer(g);
  longer.resize(66, true);
  longer[65] = 0x5A;
  // 0x03 stands where the encoder writes 04. The row pins down that decoding still splits the rest
  // into x and y and does not react to the prefix.
  IntBuffer<unsigned char> otherFirst(g);
  otherFirst[0] = 0x03;
  const Row rows[] = {
      {"p256 generator", g, p256.getGenerator()},
      {"two bytes", IntBuffer<unsigned char>(std::string("0401")), ECPoint()},
      {"empty", IntBuffer<unsigned char>(), ECPoint()},
      {"66 bytes drop the last", longer, p256.getGenerator()},
      {"first byte not examined", otherFirst, p256.getGenerator()},
      {"three bytes", IntBuffer<unsigned char>(std::string("040102")), ECPoint(BigInteger(1), BigInteger(2))},
      {"leading zeros", IntBuffer<unsigned char>(std::string("0400010002")), ECPoint(BigInteger(1), BigInteger(2))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ECPoint point(row.octets);
    // Coordinates are compared one by one, so a failure shows which half of the buffer was read
    // wrongly.
    EXPECT_EQ(curveHex(point.getX()), curveHex(row.expected.getX()));
    EXPECT_EQ(curveHex(point.getY()), curveHex(row.expected.getY()));
  }
}

TEST(ECPointOctets, Encoding) {
  const ECPoint small(BigInteger(1), BigInteger(2));
  // Length 0 means no fixed width: the coordinates take their natural size, here one byte each.
  EXPECT_EQ(curveHex(small.toBuffer(0)), "040102");
  const IntBuffer<unsigned char> wide = small.toBuffer(32);
  ASSERT_EQ(wide.size(), 65u);
  // Each coordinate is left-padded to 32 bytes, or 64 hex digits: 62 zeros and then the two digits
  // of the value.
  EXPECT_EQ(curveHex(wide), "04" + std::string(62, '0') + "01" + std::string(62, '0') + "02");
  // Coordinates of different lengths share the longer length.
  EXPECT_EQ(curveHex(ECPoint(BigInteger(0x0102), BigInteger(3)).toBuffer(0)), "0401020003");
  // The default point has no special one-byte form when a width is given: it is written as 04 and
  // two zero coordinates of that width. With width 0 only the prefix remains.
  EXPECT_EQ(curveHex(ECPoint().toBuffer(2)), "0400000000");
  EXPECT_EQ(curveHex(ECPoint().toBuffer(0)), "04");
  // Round trip through the coordinate-bytes constructor.
  const ECPoint fromBytes(IntBuffer<unsigned char>(std::string("00ff")), IntBuffer<unsigned char>(std::string("01")));
  EXPECT_EQ(curveHex(fromBytes.toBuffer(0)), "04FF01");
}

// The x value 0x010203 needs three bytes and the caller allows two. Encoding must throw, since
// dropping a byte would silently produce a different point.
TEST(ECPointOctets, CoordinateLongerThanLengthIsRefused) {
  const ECPoint point(BigInteger(0x010203), BigInteger(1));
  EXPECT_THROW(point.toBuffer(2), std::invalid_argument);
}

TEST(ECPointOctets, XOnly) {
  // The buffer starts with old content to show that the call replaces it and does not append.
  IntBuffer<unsigned char> out(std::string("ffff"));
  // In x-only mode the requested length of 32 has no effect: the two bytes of x come out without
  // prefix or padding. In the full form below, length 2 does pad y from 07 to 0007.
  scframework::crypto::ecPointToBytes(ECPoint(BigInteger(0x0A0B), BigInteger(7)), true, 32, out);
  EXPECT_EQ(curveHex(out), "0A0B");
  scframework::crypto::ecPointToBytes(ECPoint(BigInteger(0x0A0B), BigInteger(7)), false, 2, out);
  EXPECT_EQ(curveHex(out), "040A0B0007");
}

// ---- Arithmetic --------------------------------------------------------------------------------

TEST(ECCurveBase, KnowsNoArithmetic) {
  const NamedCurve& p256 = curveNamed("prime256v1");
  const ECCurve& numbers = p256.getCurve();
  // The base class answers false even for a genuine generator and returns infinity for a
  // multiplication. Code holding only an ECCurve must therefore build an ECFpCurve before it
  // trusts either answer.
  EXPECT_FALSE(numbers.isOnCurve(p256.getGenerator()));
  EXPECT_TRUE(numbers.multiply(BigInteger(2), p256.getGenerator()).isInfinity());
  const ECCurve plain(BigInteger(23), BigInteger(1), BigInteger(1), BigInteger(7), 4);
  // (3, 10) does satisfy the equation: 10^2 = 100 and 27 + 3 + 1 = 31 are both 8 modulo 23. The
  // false comes from the class, not from the point.
  EXPECT_FALSE(plain.isOnCurve(ECPoint(BigInteger(3), BigInteger(10))));
  EXPECT_EQ(plain.getFieldByteLength(), 1u);
  EXPECT_EQ(scframework::crypto::emptyPrimeFieldCurve().getFieldByteLength(), 0u);
  EXPECT_EQ(scframework::crypto::emptyPrimeFieldCurve().getCofactor(), 0);
  EXPECT_TRUE(scframework::crypto::emptyPrimeFieldCurve().getPrime().isZero());
}

// y^2 = x^3 + x + 1 over GF(23): a textbook group of 28 points, (3, 10) of order 28.
class SmallCurve : public ::testing::Test {
 protected:
  const ECFpCurve curve{BigInteger(23), BigInteger(1), BigInteger(1), BigInteger(28), 1};
  const ECPoint p{BigInteger(3), BigInteger(10)};
};

// Doubling P uses the slope (3*9 + 1) / 20 = 6 modulo 23, so x = 36 - 6 = 7 and y = 6 * (3 - 7) -
// 10 = 12. The test also covers the inputs where the plain slope formula would divide by zero or
// has no coordinates to use: equal points, opposite points and infinity.
TEST_F(SmallCurve, AddAndDouble) {
  // Hand-computed: 2P = (7, 12), P + 2P = (19, 5).
  const ECPoint twoP = curve.doublePoint(p);
  EXPECT_EQ(twoP, ECPoint(BigInteger(7), BigInteger(12)));
  EXPECT_EQ(curve.add(p, twoP), ECPoint(BigInteger(19), BigInteger(5)));
  EXPECT_EQ(curve.add(p, p), twoP);
  // The negative of (x, y) is (x, p - y), here 23 - 10 = 13.
  const ECPoint minusP(BigInteger(3), BigInteger(13));
  EXPECT_TRUE(curve.add(p, minusP).isInfinity());
  EXPECT_EQ(curve.add(ECPoint(), p), p);
  EXPECT_EQ(curve.add(p, ECPoint()), p);
  EXPECT_TRUE(curve.doublePoint(ECPoint()).isInfinity());
  EXPECT_TRUE(curve.isOnCurve(twoP));
  EXPECT_FALSE(curve.isOnCurve(ECPoint(BigInteger(3), BigInteger(11))));
  // Infinity counts as not on the curve, so a caller that accepts it has to test for it
  // separately.
  EXPECT_FALSE(curve.isOnCurve(ECPoint()));
}

// Compares multiply with repeated addition, starting from infinity for k = 0. The loop runs past
// the order of 28, so k = 29 and k = 30 must come back to P and 2P. The running sum also takes add
// through its special cases: infinity first, doubling at the second step and opposite points when
// 27P meets P.
TEST_F(SmallCurve, MultiplyWalksTheGroup) {
  ECPoint sum;
  for (int k = 0; k <= 30; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(curve.multiply(BigInteger(k), p), sum);
    sum = curve.add(sum, p);
  }
  EXPECT_TRUE(curve.multiply(BigInteger(28), p).isInfinity());
  EXPECT_EQ(curve.multiply(BigInteger(-3), p), curve.multiply(BigInteger(3), p));  // sign ignored
}

// ---- Built-in curves against OpenSSL ----------------------------------------------------------

BigInteger integerOfBn(const BIGNUM* bn) {
  // BN_bn2bin writes the magnitude big-endian without leading zeros, so BN_num_bytes gives the
  // exact size. For zero that size is 0 and the vector stays empty.
  std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bytes.data());
  return BigInteger(bytes.data(), bytes.size(), false);
}

class BuiltInCurve : public ::testing::TestWithParam<std::string> {};

TEST_P(BuiltInCurve, MatchesOpenSslGroup) {
  const NamedCurve& named = curveNamed(GetParam());
  // The table's names have to be OpenSSL short names, because the reference group is found through
  // them. An unknown one stops the test here, before a group is requested.
  const int nid = OBJ_sn2nid(named.getName().c_str());
  ASSERT_NE(nid, NID_undef);
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid), &EC_GROUP_free);
  ASSERT_TRUE(group);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  // These numbers belong to the context and are released with it, so they must not be freed
  // individually.
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* a = BN_CTX_get(ctx.get());
  BIGNUM* b = BN_CTX_get(ctx.get());
  BIGNUM* gx = BN_CTX_get(ctx.get());
  BIGNUM* gy = BN_CTX_get(ctx.get());
  ASSERT_EQ(EC_GROUP_get_curve(group.get(), p, a, b, ctx.get()), 1);
  ASSERT_EQ(EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx, gy, ctx.get()), 1);

  const ECCurve& curve = named.getCurve();
  EXPECT_EQ(curveHex(curve.getPrime()), curveHex(integerOfBn(p)));
  EXPECT_EQ(curveHex(curve.getA()), curveHex(integerOfBn(a)));
  EXPECT_EQ(curveHex(curve.getB()), curveHex(integerOfBn(b)));
  EXPECT_EQ(curveHex(named.getGenerator().getX()), curveHex(integerOfBn(gx)));
  EXPECT_EQ(curveHex(named.getGenerator().getY()), curveHex(integerOfBn(gy)));
  EXPECT_EQ(curveHex(named.getOrder()), curveHex(integerOfBn(EC_GROUP_get0_order(group.get()))));
  EXPECT_EQ(named.getCofactor(), 1);

  char oid[80] = {};
  // The last argument of 1 asks for the dotted numeric form even when OpenSSL knows a name for the
  // object, which is the form getOid is compared with.
  OBJ_obj2txt(oid, sizeof oid, OBJ_nid2obj(nid), 1);
  EXPECT_EQ(named.getOid(), oid);
  // Key size counts bits of the prime and field length counts whole bytes: for secp521r1 that is
  // 521 bits and 66 bytes.
  EXPECT_EQ(named.getKeySize(), curve.getPrime().bitLength());
  EXPECT_EQ(curve.getFieldByteLength(), static_cast<uint64_t>(BN_num_bytes(p)));
}

TEST_P(BuiltInCurve, GeneratorHasTheOrder) {
  const NamedCurve& named = curveNamed(GetParam());
  // The named curve supplies only numbers, so the arithmetic object is built from them here.
  const ECFpCurve curve(named.getCurve());
  const ECPoint& g = named.getGenerator();
  EXPECT_TRUE(curve.isOnCurve(g));
  EXPECT_FALSE(curve.isOnCurve(ECPoint()));
  // Multiplying by the order gives infinity while multiplying by 1 does not. For a prime order
  // this proves that the generator's order is exactly that value.
  EXPECT_TRUE(curve.multiply(named.getOrder(), g).isInfinity());
  EXPECT_TRUE(curve.multiply(BigInteger(0), g).isInfinity());
  EXPECT_EQ(curve.multiply(BigInteger(1), g), g);
  EXPECT_EQ(curve.multiply(BigInteger(2), g), curve.doublePoint(g));
  const ECPoint minusG(g.getX(), curve.getPrime().subtract(g.getY()));
  EXPECT_TRUE(curve.add(g, minusG).isInfinity());
  // (n - 1) G = -G
  BigInteger nMinusOne = named.getOrder();
  --nMinusOne;
  EXPECT_EQ(curve.multiply(nMinusOne, g), minusG);
}

TEST_P(BuiltInCurve, ParametersAreConsistent) {
  const NamedCurve& named = curveNamed(GetParam());
  EXPECT_EQ(named.getCurve().getOrder(), named.getOrder());
  EXPECT_EQ(named.getCurve().getCofactor(), named.getCofactor());
  const BigInteger pMinusThree = named.getCurve().getPrime().subtract(BigInteger(3));
  const std::string& name = named.getName();
  const bool brainpool = name.rfind("brainpool", 0) == 0;
  const bool twisted = brainpool && name.substr(name.size() - 2) == "t1";
  // The brainpool r1 curves are left out because their a is not p - 3. A new table entry outside
  // the brainpool family with another a would fail here.
  if (!brainpool || twisted) {
    EXPECT_EQ(named.getCurve().getA(), pMinusThree);
  }
  if (twisted) {
    std::string sister = name;
    // Turns brainpoolP256t1 into brainpoolP256r1, for example. The twisted curve is isomorphic to
    // its sister, so prime and order must agree although the coefficients differ.
    sister[sister.size() - 2] = 'r';
    const NamedCurve& r1 = curveNamed(sister);
    EXPECT_EQ(named.getCurve().getPrime(), r1.getCurve().getPrime());
    EXPECT_EQ(named.getOrder(), r1.getOrder());
  }
  const ECParameter* standard = scframework::crypto::standardEcParameter(name);
  // A null pointer means the name is unknown, so the test has to stop before the pointer is
  // dereferenced.
  ASSERT_NE(standard, nullptr);
  EXPECT_EQ(standard->getGenerator(), named.getGenerator());
  EXPECT_EQ(standard->getOrder(), named.getOrder());
  EXPECT_EQ(standard->getCurve().getB(), named.getCurve().getB());
  EXPECT_TRUE(scframework::crypto::validateEcParameter(named));
}

// Names are read from the table itself, so a new curve gets the parameterized tests without an
// edit here. Only the fixed count of 19 below has to be raised.
std::vector<std::string> builtInNames() {
  std::vector<std::string> names;
  for (const auto& [name, curve] : scframework::crypto::namedCurvesByName()) names.push_back(name);
  return names;
}

// Curve names become test name suffixes, for which GoogleTest accepts only letters, digits and
// underscores. A table name with a dash would be refused.
INSTANTIATE_TEST_SUITE_P(All, BuiltInCurve, ::testing::ValuesIn(builtInNames()),
                         [](const auto& info) { return info.param; });

TEST(NamedCurves, RegistriesHoldNineteenCurves) {
  EXPECT_EQ(scframework::crypto::namedCurvesByName().size(), 19u);
  EXPECT_EQ(scframework::crypto::namedCurvesByOid().size(), 19u);
  EXPECT_EQ(scframework::crypto::standardEcParameter("secp256r1"), nullptr);
}

// Lookup takes either a dotted OID or a table name, and the match is exact: other letter case, a
// leading space, a zero-padded last number or a well-known alias such as secp256r1 finds nothing.
TEST(NamedCurves, LookUp) {
  struct Row {
    const char* text;
    const char* expected;  // null: not found
  };
  const Row rows[] = {
      {"1.2.840.10045.3.1.7", "prime256v1"},
      {"prime256v1", "prime256v1"},
      {"1.3.36.3.3.2.8.1.1.7", "brainpoolP256r1"},
      {"1.3.36.3.3.2.8.1.1.14", "brainpoolP512t1"},
      {"secp521r1", "secp521r1"},
      {"1.3.132.0.34", "secp384r1"},
      {"secp256r1", nullptr},
      {"PRIME256V1", nullptr},
      {"P-256", nullptr},
      {" prime256v1", nullptr},
      {"1.2.840.10045.3.1.07", nullptr},
      {"", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto found = scframework::crypto::namedCurveFromName(row.text);
    if (row.expected == nullptr) {
      EXPECT_FALSE(found.has_value());
      // The optional is empty for these rows, so the name check below must be skipped.
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->getName(), row.expected);
  }
  EXPECT_EQ(scframework::crypto::namedCurveFromName("prime256v1")->getKeySize(), 256);
  EXPECT_EQ(scframework::crypto::namedCurveFromName("secp521r1")->getKeySize(), 521);
}

TEST(DomainParameters, ValuesAndCopies) {
  const ECParameter empty;
  EXPECT_TRUE(empty.getOrder().isZero());
  EXPECT_TRUE(empty.getGenerator().isInfinity());
  EXPECT_EQ(empty.getCofactor(), 0);
  EXPECT_EQ(empty.getCurve().getFieldByteLength(), 0u);

  ECParameter copy = curveNamed("secp384r1");
  // Assigning through a reference to the same object checks self-assignment: order and curve must
  // survive it, with 384 / 8 = 48 bytes of field length.
  const ECParameter& self = copy;
  copy = self;
  EXPECT_EQ(copy.getOrder(), curveNamed("secp384r1").getOrder());
  EXPECT_EQ(copy.getCurve().getFieldByteLength(), 48u);

  const scframework::crypto::DHParameter dh(BigInteger(23), BigInteger(5), BigInteger(0));
  const scframework::crypto::DHParameter dhCopy(dh);
  EXPECT_EQ(dhCopy.getP(), BigInteger(23));
  EXPECT_EQ(dhCopy.getG(), BigInteger(5));
  EXPECT_TRUE(dhCopy.getQ().isZero());
  EXPECT_TRUE(scframework::crypto::DHParameter().getP().isZero());
}

// ---- Validation of explicit parameters --------------------------------------------------------

ECParameter withChange(const ECParameter& base, const BigInteger* p, const BigInteger* a, const BigInteger* b,
                       const ECPoint* g, const BigInteger* n, const int32_t* h) {
  // A null argument keeps the base value. Order and cofactor are written into both the curve and
  // the parameter, so the two copies agree and a refusal cannot come from a mismatch between them.
  const ECCurve& c = base.getCurve();
  const BigInteger& order = n ? *n : base.getOrder();
  const int32_t cofactor = h ? *h : base.getCofactor();
  const ECCurve curve(p ? *p : c.getPrime(), a ? *a : c.getA(), b ? *b : c.getB(), order, cofactor);
  return ECParameter(curve, g ? *g : base.getGenerator(), order, cofactor);
}

TEST(ValidateEcParameter, RejectsInvalidCurves) {
  const NamedCurve& base = curveNamed("brainpoolP256r1");
  const BigInteger& p = base.getCurve().getPrime();
  const ECFpCurve arithmetic(base.getCurve());
  const BigInteger pPlusTwo = p.add(BigInteger(2));   // even
  const BigInteger pTimes3 = p.multiply(3);            // odd composite
  const BigInteger nPlusTwo = base.getOrder().add(BigInteger(2));
  const BigInteger otherB = base.getCurve().getB().add(BigInteger(1));
  const BigInteger zero(0);
  // Coefficients have to lie below p, and a = p is the first value outside that range.
  const BigInteger aAtP = p;
  // Keeps x and moves y by one, which leaves a well-formed pair of coordinates that no longer
  // satisfies the equation.
  const ECPoint offCurve(base.getGenerator().getX(), base.getGenerator().getY().add(BigInteger(1)));
  const ECPoint infinity;
  // In a group of prime order any point except infinity generates the whole group, so 2G is as
  // valid a generator as G.
  const ECPoint twoG = arithmetic.doublePoint(base.getGenerator());
  const int32_t two = 2;
  const int32_t minusOne = -1;
  // Zero stands for a cofactor that was not given. It is accepted with otherwise good values,
  // unlike a negative one.
  const int32_t none = 0;
  const BigInteger small(3);  // a prime order far too small for the field
  // y^2 = x^3 over p is singular.
  struct Row {
    const char* name;
    ECParameter parameter;
    bool valid;
  };
  const Row rows[] = {
      {"brainpoolP256r1 as given", base, true},
      {"other generator of the group", withChange(base, nullptr, nullptr, nullptr, &twoG, nullptr, nullptr), true},
      {"absent cofactor", withChange(base, nullptr, nullptr, nullptr, nullptr, nullptr, &none), true},
      {"even prime", withChange(base, &pPlusTwo, nullptr, nullptr, nullptr, nullptr, nullptr), false},
      {"composite prime", withChange(base, &pTimes3, nullptr, nullptr, nullptr, nullptr, nullptr), false},
      {"a not reduced", withChange(base, nullptr, &aAtP, nullptr, nullptr, nullptr, nullptr), false},
      {"singular curve", withChange(base, nullptr, &zero, &zero, nullptr, nullptr, nullptr), false},
      {"other b: generator off the curve", withChange(base, nullptr, nullptr, &otherB, nullptr, nullptr, nullptr), false},
      {"generator off the curve", withChange(base, nullptr, nullptr, nullptr, &offCurve, nullptr, nullptr), false},
      {"generator at infinity", withChange(base, nullptr, nullptr, nullptr, &infinity, nullptr, nullptr), false},
      {"order not prime", withChange(base, nullptr, nullptr, nullptr, nullptr, &nPlusTwo, nullptr), false},
      {"small prime order", withChange(base, nullptr, nullptr, nullptr, nullptr, &small, &none), false},
      {"cofactor outside the Hasse bound", withChange(base, nullptr, nullptr, nullptr, nullptr, nullptr, &two), false},
      {"negative cofactor", withChange(base, nullptr, nullptr, nullptr, nullptr, nullptr, &minusOne), false},
      {"empty parameter", ECParameter(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(scframework::crypto::validateEcParameter(row.parameter), row.valid);
  }
}

TEST(ValidateEcParameter, OrderThatDoesNotAnnihilateTheGenerator) {
  // Small curve y^2 = x^3 + x + 1 over GF(23): 28 points, no large prime subgroup; order 7
  // divides 28 but the point (3, 10) has order 28, so 7 * G is not infinity.
  const ECCurve curve(BigInteger(23), BigInteger(1), BigInteger(1), BigInteger(7), 4);
  const ECParameter parameter(curve, ECPoint(BigInteger(3), BigInteger(10)), BigInteger(7), 4);
  EXPECT_FALSE(scframework::crypto::validateEcParameter(parameter));
  // 4 * (3, 10) has order 7: accepted with cofactor 4 (7 * 4 = 28, within the Hasse bound of 24).
  const ECFpCurve arithmetic(curve);
  // Doubling (3, 10) twice gives (7, 12) and then (17, 3). Its order is 28 / 4 = 7, which matches
  // the claimed order, and 28 points differ from 23 + 1 by 4, below the allowed 2 * sqrt(23),
  // about 9.6.
  const ECPoint g = arithmetic.multiply(BigInteger(4), ECPoint(BigInteger(3), BigInteger(10)));
  EXPECT_TRUE(scframework::crypto::validateEcParameter(ECParameter(curve, g, BigInteger(7), 4)));
  // The same point claimed with order 7 but the curve member saying otherwise.
  const ECCurve mismatched(BigInteger(23), BigInteger(1), BigInteger(1), BigInteger(28), 4);
  // Generator, order and cofactor are those just accepted. Only the order stored in the curve
  // differs, 28 against 7, so the refusal shows that validation compares the two copies.
  EXPECT_FALSE(scframework::crypto::validateEcParameter(ECParameter(mismatched, g, BigInteger(7), 4)));
}

}  // namespace
