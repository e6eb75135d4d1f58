/*
 * Builds EC keys in the supported ways (generated, from a scalar, from a point, from an SPKI) and
 * checks that names, sizes, points and encodings agree. OpenSSL's encoder and the general decoder
 * serve as the reference for the separately written SPKI code, so many tests do one job by both
 * routes and compare hex. Unusable input to the key factories shows up as a null key, a null
 * pointer or an empty buffer, while the mapping and normalizing functions throw. The last tests
 * cover those point functions and the splitting of ECDSA signatures.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-crypto/eccurve.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/ecpointfunctions.h"
#include "scframework/framework-crypto/src/openssl/ecpublickeyfromspki.h"

namespace {

using scframework::core::IntBuffer;
using namespace scframework::crypto;  // NOLINT: test file

// These overloads bring byte buffers and numbers to one hex form for comparison. A number goes
// through toBytes(), which leaves out leading zero bytes, so its text can be shorter than the
// field.
std::string keyHex(const IntBuffer<unsigned char>& bytes) { return scframework::core::bytesToHex(bytes.toVector()); }
std::string keyHex(const std::vector<uint8_t>& bytes) { return scframework::core::bytesToHex(bytes); }
std::string keyHex(const BigInteger& value) { return keyHex(value.toBytes()); }

// The lookup is by exact name; an unknown name makes at() throw and so fails the test at once.
const NamedCurve& curveCalled(const std::string& name) { return namedCurvesByName().at(name); }

TEST(ECKey, FreshKeyPairsOnNamedCurves) {
  struct Row {
    const char* curve;
    int32_t keySize;
    std::size_t publicBytes;
  };
  // An uncompressed point is 04 | X | Y, so its length is 1 + 2 * keySize: 65 for 32 bytes. P-521
  // needs 66 bytes for 521 bits, which gives 133.
  const Row rows[] = {{"prime256v1", 32, 65}, {"secp384r1", 48, 97}, {"secp521r1", 66, 133}, {"brainpoolP256r1", 32, 65}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.curve);
    const auto key = createEcKey(curveCalled(row.curve));
    ASSERT_FALSE(key->isNull());
    EXPECT_EQ(key->getName(), "EC");
    EXPECT_EQ(key->getKeyType(), 1);
    EXPECT_EQ(key->getKeySize(), row.keySize);
    EXPECT_EQ(key->getCurveName(), row.curve);
    const std::vector<uint8_t> bytes = key->getPublicKeyBytes();
    ASSERT_EQ(bytes.size(), row.publicBytes);
    EXPECT_EQ(bytes[0], 0x04);
    // The curve is built from the table's numbers alone, so this check does not rest on anything
    // the key says about itself.
    const ECFpCurve curve(curveCalled(row.curve).getCurve());
    EXPECT_TRUE(curve.isOnCurve(key->getPublicPoint()));
    EXPECT_FALSE(key->getPrivateKeyInfo().empty());
    EXPECT_FALSE(key->getSubjectPublicKeyInfo().empty());
  }
}

// NIST CAVS ECC CDH Primitive test vectors (KAS_ECC_CDH_PrimitiveTest.txt), P-256 COUNT = 0:
// Q(IUT) = d(IUT) * G.
constexpr const char* kCdhD = "7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534";
constexpr const char* kCdhQx = "ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230";
constexpr const char* kCdhQy = "28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141";

// Only the scalar goes in, so the point that comes out must have been computed as d * G. The
// second half hands over point and scalar together and must end with the same point.
TEST(ECKey, PrivateScalarGivesTheNistPublicPoint) {
  const auto key = createEcPrivateKey(curveCalled("prime256v1"), IntBuffer<unsigned char>(std::string(kCdhD)));
  ASSERT_FALSE(key->isNull());
  EXPECT_EQ(key->getName(), "EC Private Key");
  const ECPoint q = key->getPublicPoint();
  // The expected constant goes through bytes and back so that both sides use the same letter case.
  // None of the three constants begins with a zero byte, so the shortening in toBytes() does not
  // matter here.
  EXPECT_EQ(keyHex(q.getX()), scframework::core::bytesToHex(scframework::core::hexToBytes(kCdhQx)));
  EXPECT_EQ(keyHex(q.getY()), scframework::core::bytesToHex(scframework::core::hexToBytes(kCdhQy)));
  EXPECT_EQ(keyHex(key->getPrivateKey()), scframework::core::bytesToHex(scframework::core::hexToBytes(kCdhD)));
  // The same pair given explicitly.
  const auto pair = createEcKey(curveCalled("prime256v1"), q, IntBuffer<unsigned char>(std::string(kCdhD)));
  ASSERT_FALSE(pair->isNull());
  EXPECT_EQ(pair->getPublicPoint(), q);
}

TEST(ECKey, ScalarWithLeadingZeroIsOneByteShorter) {
  // A P-256 scalar whose first byte is zero.
  const std::string d = "00" + std::string(kCdhD).substr(2);
  const auto key = createEcPrivateKey(curveCalled("prime256v1"), IntBuffer<unsigned char>(d));
  ASSERT_FALSE(key->isNull());
  // The private key comes back as a number without its leading zero byte, while getKeySize() stays
  // at the field's 32 bytes. Code that needs a scalar of fixed width has to pad it.
  EXPECT_EQ(key->getPrivateKey().size(), 31u);
  EXPECT_EQ(key->getKeySize(), 32);
}

TEST(ECKey, PublicKeysAndSpki) {
  const NamedCurve& p256 = curveCalled("prime256v1");
  const auto generated = createEcKey(p256);
  const auto pub = createEcPublicKey(p256, generated->getPublicPoint());
  ASSERT_FALSE(pub->isNull());
  EXPECT_EQ(pub->getName(), "EC Public Key");
  // A key without a private part answers with empty buffers here and does not throw.
  EXPECT_TRUE(pub->getPrivateKeyInfo().empty());
  EXPECT_TRUE(pub->getPrivateKey().empty());
  const IntBuffer<unsigned char> spki = generated->getSubjectPublicKeyInfo();
  // The SPKI of the whole pair carries only the public part, so what is read back is a public key
  // with the same curve and point.
  const auto fromSpki = createEcPublicKeyFromSpki(spki.toVector());
  ASSERT_TRUE(fromSpki);
  EXPECT_EQ(fromSpki->getName(), "EC Public Key");
  EXPECT_EQ(fromSpki->getCurveName(), "prime256v1");
  EXPECT_EQ(fromSpki->getKeySize(), 32);
  EXPECT_EQ(fromSpki->getPublicPoint(), generated->getPublicPoint());
}

// What OpenSSL's own encoder writes for the key (i2d_PUBKEY goes through it).
std::string encoderSpki(const ECKey& key) {
  // The null pointer makes i2d_PUBKEY allocate the buffer, which belongs to this function and is
  // freed after the copy.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key.getEvpPkey(), &der);
  // A failure becomes an empty string. Two empty strings would compare equal, so a caller that
  // compares with this result must also see that its own text is not empty.
  if (length <= 0) return "";
  const std::vector<uint8_t> bytes(der, der + length);
  OPENSSL_free(der);
  return keyHex(bytes);
}

// Keys on a named curve get their SPKI written apart from OpenSSL's encoder: byte for byte what
// the encoder writes, for pairs, public keys and keys on explicit parameters alike.
TEST(ECKey, SpkiIsWhatTheEncoderWrites) {
  // This is a plain ECParameter and not an entry of the named table; a key made on it stands for
  // the explicit-parameter case.
  const ECParameter* unnamed = ecParameterFromNid(NID_X9_62_prime256v1);
  ASSERT_NE(unnamed, nullptr);
  for (const char* name : {"prime256v1", "secp384r1", "secp521r1", "brainpoolP256r1"}) {
    SCOPED_TRACE(name);
    const auto pair = createEcKey(curveCalled(name));
    const auto pub = createEcPublicKey(curveCalled(name), pair->getPublicPoint());
    // An initializer list needs a single element type, so both pointers are cast to const ECKey*.
    for (const ECKey* key : {static_cast<const ECKey*>(pair.get()), static_cast<const ECKey*>(pub.get())}) {
      ASSERT_FALSE(key->isNull());
      const std::string written = keyHex(key->getSubjectPublicKeyInfo());
      EXPECT_EQ(written, encoderSpki(*key));
      EXPECT_FALSE(written.empty());
    }
  }
  const auto explicitKey = createEcKey(*unnamed);
  ASSERT_FALSE(explicitKey->isNull());
  EXPECT_EQ(keyHex(explicitKey->getSubjectPublicKeyInfo()), encoderSpki(*explicitKey));
}

// The key's own point form, as OpenSSL's encoder writes it.
void setPointForm(const ECKey& key, const char* form) {
  // This changes the OpenSSL key inside the ECKey, despite the const reference, and the form stays
  // until it is set again. A failed ASSERT leaves only this helper; the calling test goes on with
  // the old form.
  ASSERT_EQ(EVP_PKEY_set_utf8_string_param(key.getEvpPkey(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, form), 1);
}

// A key in each point form, on each NIST curve and two Brainpool ones (another length of
// identifier, and an SPKI over 128 bytes on P-521 and brainpoolP512r1, with long-form DER lengths):
// its SPKI is the encoder's, byte for byte; an SPKI
// that OpenSSL wrote is read and written back unchanged, with its curve named and its point in
// its form, on both readings; explicit parameters stay explicit.
TEST(ECKey, SpkiOfEachPointFormIsWhatTheEncoderWritesAndReadsBack) {
  struct Form {
    const char* name;
    std::uint8_t firstOctet;  // of the point, y even for compressed and hybrid: 02, 06
  };
  const Form forms[] = {{OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED, 0x02},
                        {OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_HYBRID, 0x06},
                        {OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED, 0x04}};
  for (const char* curve : {"prime256v1", "secp384r1", "secp521r1", "brainpoolP256r1", "brainpoolP512r1"}) {
    const auto pair = createEcKey(curveCalled(curve));
    const auto pub = createEcPublicKey(curveCalled(curve), pair->getPublicPoint());
    for (const Form& form : forms) {
      SCOPED_TRACE(std::string(curve) + ", " + form.name);
      for (const ECKey* key : {static_cast<const ECKey*>(pair.get()), static_cast<const ECKey*>(pub.get())}) {
        // Pair and public key hold separate OpenSSL keys, so the form has to be set on both. From
        // here on encoderSpki(*pub) also yields this form.
        setPointForm(*key, form.name);
        const std::string written = keyHex(key->getSubjectPublicKeyInfo());
        EXPECT_EQ(written, encoderSpki(*key));
      }
      const std::vector<uint8_t> spki = scframework::core::hexToBytes(encoderSpki(*pub));
      const auto read = createEcPublicKeyFromSpki(spki);
      // The second reading goes through the general decoder on purpose: both routes must keep the
      // curve and the point form, or writing the key again would give other bytes.
      const auto general = createEcPublicKeyFromSpkiByDecoder(spki);
      ASSERT_TRUE(read && general);
      EXPECT_EQ(keyHex(read->getSubjectPublicKeyInfo()), keyHex(spki));
      EXPECT_EQ(keyHex(general->getSubjectPublicKeyInfo()), keyHex(spki));
      EXPECT_EQ(read->getCurveName(), curve);
      EXPECT_EQ(read->getPublicPoint(), pair->getPublicPoint());
      // The point's first octet in the SPKI: the form, with the parity of y where it has one.
      const std::size_t fieldBytes = static_cast<std::size_t>(pub->getKeySize());
      // A compressed point holds only X, so on P-256 it has 33 bytes against 65 for the other two
      // forms. The point ends the SPKI, so counting back from the end finds its first octet: 91 -
      // 65 = 26.
      const std::size_t pointLength = form.firstOctet == 0x02 ? 1 + fieldBytes : 1 + 2 * fieldBytes;
      ASSERT_GT(spki.size(), pointLength);
      // The lowest bit carries the parity of y and changes from key to key, so it is masked away:
      // 03 becomes 02 and 07 becomes 06, while 04 stays as it is.
      EXPECT_EQ(spki[spki.size() - pointLength] & 0xFE, form.firstOctet);
    }
    setPointForm(*pub, OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED);
  }
  // The numbers are those of a named curve, yet the SPKI with explicit parameters must come back
  // byte for byte and not be shortened to the curve's OID.
  const auto explicitKey = createEcKey(*ecParameterFromNid(NID_X9_62_prime256v1));
  const std::vector<uint8_t> explicitSpki = explicitKey->getSubjectPublicKeyInfo().toVector();
  const auto read = createEcPublicKeyFromSpki(explicitSpki);
  ASSERT_TRUE(read);
  EXPECT_EQ(keyHex(read->getSubjectPublicKeyInfo()), keyHex(explicitSpki));
}

// The SPKI and the point written without a key: the key's where the point makes one, else empty.
TEST(ECKey, PointSpkiIsThePublicKeysSpki) {
  const NamedCurve& p256 = curveCalled("prime256v1");
  const NamedCurve& p521 = curveCalled("secp521r1");
  const ECPoint g = p256.getGenerator();
  // A point of P-521 whose x has leading zero bytes: the coordinates are padded to the field.
  ECPoint shortX;
  // Tries k * G for growing k until X fits in 65 bytes. The top byte of a P-521 coordinate holds a
  // single bit (521 = 65 * 8 + 1), so about every second point will do and the limit is hardly
  // approached. A default ECPoint is infinity and marks that nothing has been found yet.
  for (int k = 2; k < 4000 && shortX.isInfinity(); ++k) {
    const auto key = createEcPrivateKey(p521, BigInteger(k).toBytes());
    if (key->getPublicPoint().getX().toBytes().size() < 66) shortX = key->getPublicPoint();
  }
  ASSERT_FALSE(shortX.isInfinity());
  const IntBuffer<unsigned char> prime = p256.getCurve().getPrime().toBytes();
  struct Row {
    const char* name;
    const NamedCurve& curve;
    ECPoint point;
    bool key;
  };
  // The refused rows fail for different reasons: y + 1 leaves the curve, a default point is
  // infinity, a coordinate must be smaller than the prime, P-521's prime takes 66 bytes where the
  // field has 32, and a valid point counts only on its own curve.
  const Row rows[] = {
      {"generator", p256, g, true},
      {"P-521 point with a short x", p521, shortX, true},
      {"off the curve", p256, ECPoint(g.getX(), g.getY().add(BigInteger(1))), false},
      {"no point", p256, ECPoint(), false},
      {"x equal to the prime", p256, ECPoint(BigInteger(prime, false), g.getY()), false},
      {"coordinate longer than the field", p256, ECPoint(g.getX(), BigInteger(p521.getCurve().getPrime())), false},
      {"a P-256 point on P-384", curveCalled("secp384r1"), g, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto key = createEcPublicKey(row.curve, row.point);
    ASSERT_EQ(!key->isNull(), row.key);
    const std::string expected = row.key ? keyHex(key->getSubjectPublicKeyInfo()) : "";
    EXPECT_EQ(keyHex(ecSubjectPublicKeyInfo(row.curve, row.point)), expected);
    const IntBuffer<unsigned char> point = ecPublicPointOctets(row.curve, row.point);
    // This holds for refused rows too, because a null key gives no public bytes and
    // ecPublicPointOctets gives none either.
    EXPECT_EQ(point.toVector(), key->getPublicKeyBytes());
  }
}

// Every check of a point answers for its own curve and bytes, whatever was checked before it,
// also on another thread: a point one byte from one just taken is refused, and taken again after.
TEST(ECKey, EachPointCheckIsOfItsOwnCurveAndBytes) {
  const NamedCurve& p256 = curveCalled("prime256v1");
  const NamedCurve& p384 = curveCalled("secp384r1");
  const ECPoint g = p256.getGenerator();
  const ECPoint off(g.getX(), g.getY().add(BigInteger(1)));
  const ECPoint h = p384.getGenerator();
  // The order of the rows is part of the test. Accepted and refused points follow each other
  // closely, and g appears on both curves, so an answer carried over from the row before, or kept
  // for the point without its curve, would show up here.
  const struct {
    const char* row;
    const NamedCurve& curve;
    const ECPoint& point;
    bool on;
  } rows[] = {
      {"P-256 generator", p256, g, true},     {"one more in y", p256, off, false},
      {"the generator again", p256, g, true}, {"and again", p256, g, true},
      {"one more in y again", p256, off, false}, {"P-384 generator", p384, h, true},
      {"P-256 generator on P-384", p384, g, false}, {"P-256 generator back on P-256", p256, g, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(!ecPublicPointOctets(row.curve, row.point).empty(), row.on) << row.row;
    // A new thread starts with none of the calling thread's thread-local state, so the answer must
    // be right without it. The join comes before the next row, which keeps the checks in sequence
    // and the captured references alive. The row's name is streamed into the message because a
    // SCOPED_TRACE would not reach this thread.
    std::thread other([&] { EXPECT_EQ(!ecPublicPointOctets(row.curve, row.point).empty(), row.on) << row.row; });
    other.join();
  }
}

TEST(ECKey, SpkiThatIsNoEcKeyGivesNull) {
  // An RSA key gives a well-formed SPKI of another algorithm, so that row can be refused only for
  // its content, not for broken DER.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EVP_RSA_gen(1024), &EVP_PKEY_free);
  ASSERT_TRUE(rsa);
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(rsa.get(), &der);
  ASSERT_GT(length, 0);
  const std::vector<uint8_t> rsaSpki(der, der + length);
  OPENSSL_free(der);
  struct Row {
    const char* name;
    std::vector<uint8_t> input;
  };
  const Row rows[] = {
      {"empty", {}},
      {"RSA", rsaSpki},
      {"no DER", {0x01, 0x02, 0x03, 0x04}},
      {"cut short", std::vector<uint8_t>(rsaSpki.begin(), rsaSpki.begin() + 20)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(createEcPublicKeyFromSpki(row.input));
    // Zero is the answer for input that gives no key, so a caller must not take it for a size.
    EXPECT_EQ(ecPublicKeyBitsFromSpki(row.input), 0);
  }
}

// The common form of an EC SPKI is read apart from OpenSSL's decoder; each variant around it
// gives what the decoder gives, and the key size read without a key is the key's.
TEST(ECKey, SpkiVariantsReadAsTheGeneralDecoderReadsThem) {
  // The variants below are cut at fixed offsets, which hold only for this layout: 2 bytes of outer
  // header, 21 of algorithm identifier, 3 of BIT STRING header and 65 of point make 91.
  const std::vector<uint8_t> p256 = createEcKey(curveCalled("prime256v1"))->getSubjectPublicKeyInfo().toVector();
  ASSERT_EQ(p256.size(), 91u);
  const std::size_t point = 26;  // 30 59 30 13 06 07 .. 06 08 .. 03 42 00 | 04 X Y
  // Works on a copy, so p256 stays intact as the source for the other variants.
  auto changed = [&](std::size_t at, uint8_t value) {
    std::vector<uint8_t> out = p256;
    out[at] = value;
    return out;
  };
  // The compressed point has 33 bytes, so the BIT STRING holds 0x22 = 34 with its unused-bits
  // byte, and the whole content is 21 + 36 = 57 = 0x39. The first octet takes its parity from the
  // last bit of y.
  std::vector<uint8_t> compressed = {0x30, 0x39};
  compressed.insert(compressed.end(), p256.begin() + 2, p256.begin() + point - 3);
  compressed.insert(compressed.end(), {0x03, 0x22, 0x00, static_cast<uint8_t>(0x02 | (p256.back() & 1))});
  compressed.insert(compressed.end(), p256.begin() + point + 1, p256.begin() + point + 33);
  // 0x59 would fit the short form, so 81 59 is a longer encoding than DER allows. The row asks
  // only that both routes treat it alike.
  std::vector<uint8_t> longForm = {0x30, 0x81, 0x59};
  longForm.insert(longForm.end(), p256.begin() + 2, p256.end());
  std::vector<uint8_t> trailing = p256;
  trailing.push_back(0x00);
  // The last byte of Y is dropped and both lengths are lowered to match (0x59 to 0x58, 0x42 to
  // 0x41). The DER is therefore consistent and only the size of the point is wrong.
  std::vector<uint8_t> shortPoint = {0x30, 0x58};
  shortPoint.insert(shortPoint.end(), p256.begin() + 2, p256.begin() + point - 2);
  shortPoint.insert(shortPoint.end(), {0x41, 0x00});
  shortPoint.insert(shortPoint.end(), p256.begin() + point, p256.end() - 1);
  // X is overwritten with the prime itself, which is one more than the largest valid coordinate.
  std::vector<uint8_t> primeX = p256;
  const IntBuffer<unsigned char> prime = curveCalled("prime256v1").getCurve().getPrime().toBytes();
  std::copy(prime.data(), prime.data() + prime.size(), primeX.begin() + point + 1);
  std::vector<uint8_t> infinity = p256;
  // The leading 04 stays and both coordinates become zero. That is the pair (0, 0), which is not
  // on P-256 as its b is not zero; the standard encoding of infinity would be a single 00 byte.
  std::fill(infinity.begin() + point + 1, infinity.end(), 0x00);
  std::vector<uint8_t> otherCurve = p256;  // secp256k1 (1.3.132.0.10) keeps the OID's length apart
  const uint8_t k1[] = {0x30, 0x58, 0x30, 0x12, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                        0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0A};
  otherCurve.assign(std::begin(k1), std::end(k1));
  otherCurve.insert(otherCurve.end(), p256.begin() + point - 3, p256.end());
  const ECParameter* unnamed = ecParameterFromNid(NID_X9_62_prime256v1);
  ASSERT_NE(unnamed, nullptr);
  struct Row {
    const char* name;
    std::vector<uint8_t> input;
    int accepted;  // 1 yes, 0 no, -1 whatever the decoder says
  };
  // The key is new on each run, so a first octet of 06 matches the parity of y only some of the
  // time; that is why the hybrid row leaves the verdict to the decoder. Offset 12 is the last byte
  // of the algorithm's OID, so changing it names something other than an EC public key.
  const Row rows[] = {
      {"P-256", p256, 1},
      {"P-384", createEcKey(curveCalled("secp384r1"))->getSubjectPublicKeyInfo().toVector(), 1},
      {"P-521", createEcKey(curveCalled("secp521r1"))->getSubjectPublicKeyInfo().toVector(), 1},
      {"brainpoolP256r1", createEcKey(curveCalled("brainpoolP256r1"))->getSubjectPublicKeyInfo().toVector(), 1},
      {"explicit parameters", createEcKey(*unnamed)->getSubjectPublicKeyInfo().toVector(), -1},
      {"compressed point", compressed, 1},
      {"long-form length", longForm, -1},
      {"byte after the key", trailing, -1},
      {"unused bits", changed(point - 1, 0x01), -1},
      {"hybrid point", changed(point, 0x06), -1},
      {"point a byte short", shortPoint, 0},
      {"point off the curve", changed(p256.size() - 1, static_cast<uint8_t>(p256.back() ^ 1)), 0},
      {"x equal to the prime", primeX, 0},
      {"point at infinity", infinity, 0},
      {"curve outside the table", otherCurve, 0},
      {"other algorithm", changed(12, 0x02), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto key = createEcPublicKeyFromSpki(row.input);
    const auto general = createEcPublicKeyFromSpkiByDecoder(row.input);
    // Both routes must accept or both refuse. After this line key alone decides which expectations
    // apply, and general can be used whenever key is set.
    ASSERT_EQ(!key, !general);
    if (row.accepted >= 0) {
      EXPECT_EQ(static_cast<bool>(key), row.accepted == 1);
    }
    // The starting text shows whether the function writes the name: on refused input it must be
    // emptied, not left as it was.
    std::string curveName = "unset";
    EXPECT_EQ(ecPublicKeyBitsFromSpki(row.input, &curveName), key ? key->getOrderBitLength() : 0);
    EXPECT_EQ(curveName, key ? key->getCurveName() : "");
    if (!key) continue;
    EXPECT_EQ(key->getCurveName(), general->getCurveName());
    EXPECT_EQ(key->getPublicPoint(), general->getPublicPoint());
    EXPECT_EQ(keyHex(key->getSubjectPublicKeyInfo()), keyHex(general->getSubjectPublicKeyInfo()));
  }
}

TEST(ECKey, SeparatelyBuiltParametersFindTheirName) {
  const NamedCurve& bp = curveCalled("brainpoolP256r1");
  // The curve is put together from bare numbers, without its name, so the name found below can
  // come only from comparing those numbers with the table.
  const ECCurve curve(bp.getCurve().getPrime(), bp.getCurve().getA(), bp.getCurve().getB(), bp.getOrder(), 1);
  const ECParameter separate(curve, bp.getGenerator(), bp.getOrder(), 1);
  ASSERT_TRUE(findNamedCurve(separate).has_value());
  const auto key = createEcKey(separate);
  ASSERT_FALSE(key->isNull());
  EXPECT_EQ(key->getCurveName(), "brainpoolP256r1");
  EXPECT_EQ(key->getKeySize(), 32);
  EXPECT_EQ(key->getOrderBitLength(), 256);

  // Another generator of the same group (as a PACE mapping gives): no name, still a working pair.
  const ECFpCurve arithmetic(curve);
  // The group order is prime, so 5 * G generates the same group as G. Only the generator differs
  // from the table's entry, and that alone must be enough for the name to stay empty.
  const ECPoint mapped = arithmetic.multiply(BigInteger(5), bp.getGenerator());
  const ECParameter mappedParameter(curve, mapped, bp.getOrder(), 1);
  const auto mappedKey = createEcKey(mappedParameter);
  ASSERT_FALSE(mappedKey->isNull());
  EXPECT_EQ(mappedKey->getCurveName(), "");
  EXPECT_TRUE(arithmetic.isOnCurve(mappedKey->getPublicPoint()));
  const auto peer = createEcPublicKey(mappedParameter, mappedKey->getPublicPoint());
  EXPECT_FALSE(peer->isNull());
}

TEST(ECKey, OffCurvePublicPointGivesNullKey) {
  const NamedCurve& p256 = curveCalled("prime256v1");
  const ECPoint g = p256.getGenerator();
  const ECPoint off(g.getX(), g.getY().add(BigInteger(1)));
  EXPECT_TRUE(createEcPublicKey(p256, off)->isNull());
  EXPECT_TRUE(createEcPublicKey(p256, ECPoint())->isNull());
  // The cast selects the overload for plain parameters, which must refuse the point just as the
  // one for named curves does.
  EXPECT_TRUE(createEcPublicKey(static_cast<const ECParameter&>(p256), off)->isNull());
  EXPECT_TRUE(createEcPublicKey(p256, off)->getPublicKeyBytes().empty());
}

// ---- Point functions --------------------------------------------------------------------------

TEST(EcPointFunctions, MappedGeneratorOfOneAndGIsTwoG) {
  const NamedCurve& p256 = curveCalled("prime256v1");
  const auto key = createEcKey(p256);
  const ECFpCurve arithmetic(p256.getCurve());
  const std::vector<uint8_t> g = p256.getGenerator().toBuffer(32).toVector();
  // The result is s * G + H. With H = G, s = 1 gives 2G and s = 3 gives 4G. The key pair is
  // random, so the result must depend on its curve and not on its scalar.
  EXPECT_EQ(computeMappedGenerator(*key, {0x01}, g), arithmetic.doublePoint(p256.getGenerator()));
  EXPECT_EQ(computeMappedGenerator(*key, {0x03}, g), arithmetic.multiply(BigInteger(4), p256.getGenerator()));
}

TEST(EcPointFunctions, BadMappingPointsAreRejected) {
  const NamedCurve& p256 = curveCalled("prime256v1");
  const auto key = createEcKey(p256);
  const ECPoint g = p256.getGenerator();
  const std::vector<uint8_t> off = ECPoint(g.getX(), g.getY().add(BigInteger(1))).toBuffer(32).toVector();
  const ECFpCurve arithmetic(p256.getCurve());
  // The negative of a point is (x, p - y). It lies on the curve and so passes the point check;
  // only the sum with 1 * G turns out to be infinity.
  const std::vector<uint8_t> minusG = ECPoint(g.getX(), p256.getCurve().getPrime().subtract(g.getY())).toBuffer(32).toVector();
  EXPECT_THROW(computeMappedGenerator(*key, {0x01}, off), std::runtime_error);
  EXPECT_THROW(computeMappedGenerator(*key, {0x01}, {0x00}), std::runtime_error);  // infinity
  EXPECT_THROW(computeMappedGenerator(*key, {0x01}, {}), std::runtime_error);
  EXPECT_THROW(computeMappedGenerator(*key, {0x01}, minusG), std::runtime_error);  // G - G = infinity
  EXPECT_THROW(normalizeEcPoint(*key, ECPoint(g.getX(), g.getY().add(BigInteger(1)))), std::runtime_error);
  EXPECT_THROW(normalizeEcPoint(*key, ECPoint()), std::runtime_error);
  // Zero is outside the valid scalar range of 1 to n - 1, so this constructor call leaves a key
  // without a usable pair.
  const ECKey nullKey(curveCalled("prime256v1"), IntBuffer<unsigned char>(std::string("00")));
  EXPECT_THROW(computeMappedGenerator(nullKey, {0x01}, off), std::runtime_error);
}

TEST(EcPointFunctions, NormalizeAndOctets) {
  const NamedCurve& p256 = curveCalled("prime256v1");
  const auto key = createEcKey(p256);
  // A valid point comes back unchanged, the counterpart to the throwing cases above. Null
  // arguments to ecPointOctets give an empty buffer.
  EXPECT_EQ(normalizeEcPoint(*key, p256.getGenerator()), p256.getGenerator());
  EXPECT_TRUE(ecPointOctets(key->getEvpPkey(), nullptr).empty());
  EXPECT_TRUE(ecPointOctets(nullptr, nullptr).empty());
}

TEST(EcPointFunctions, SplitEcdsaSignature) {
  // SEQUENCE { INTEGER 00 80 01, INTEGER 01 }: r has its top bit set, s is one byte.
  const std::vector<uint8_t> der = {0x30, 0x08, 0x02, 0x03, 0x00, 0x80, 0x01, 0x02, 0x01, 0x01};
  // The outputs start with old content of other lengths, so the function has to replace it and not
  // append to it.
  std::vector<uint8_t> r = {0xAA, 0xBB};
  std::vector<uint8_t> s = {0xCC};
  ASSERT_TRUE(splitEcdsaSignature(der, r, s));
  // The 00 in front of 80 01 is only DER's sign byte and is not part of r. The halves are not
  // padded either: s stays one byte long.
  EXPECT_EQ(keyHex(r), "8001");
  EXPECT_EQ(keyHex(s), "01");
  // A previous signature's halves are not left behind.
  EXPECT_FALSE(splitEcdsaSignature({0x30, 0x03, 0x02}, r, s));
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(s.empty());

  // A real P-256 signature whose r is small.
  const auto key = createEcKey(curveCalled("prime256v1"));
  const EC_KEY* ecKey = EVP_PKEY_get0_EC_KEY(key->getEvpPkey());
  // Both numbers are set by hand and nothing is signed here, so the expected halves are known
  // exactly.
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), &ECDSA_SIG_free);
  BIGNUM* smallR = BN_new();
  BIGNUM* anyS = BN_new();
  BN_set_word(smallR, 0x1234);
  BN_set_word(anyS, 0x56);
  // ECDSA_SIG_set0 takes ownership of both numbers; they are freed with sig, and a BN_free here
  // would free them twice.
  ECDSA_SIG_set0(sig.get(), smallR, anyS);
  unsigned char* out = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &out);
  ASSERT_GT(length, 0);
  ASSERT_NE(ecKey, nullptr);
  ASSERT_TRUE(splitEcdsaSignature(std::vector<uint8_t>(out, out + length), r, s));
  OPENSSL_free(out);
  // Two bytes remain of a value that can have 32 on this curve. A caller that joins r and s into a
  // fixed-width signature must pad each half itself.
  EXPECT_EQ(keyHex(r), "1234");
  EXPECT_EQ(keyHex(s), "56");
}

}  // namespace
