/*
 * Decodes domain parameters from DER and checks the numbers that come out, or the exception that
 * stops them. The EC tests put their input together from hex macros for one tiny curve and swap
 * single pieces to make variants, so each piece and the outer SEQUENCE length must fit together.
 * Explicit parameters written by OpenSSL are then compared with the built-in curves, and a last
 * test does the same kind of check for Diffie-Hellman parameters.
 */
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <memory>
#include <string>
#include <vector>

#include "asn-incl.h"
#include "ansi-x9-62.h"
#include "authenticationframework.h"
#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/domainparameter.h"

namespace {

using namespace scframework::crypto;  // NOLINT: test file

// Drops the spaces that group the hex digits in the tables before converting them.
std::vector<uint8_t> bytes(const std::string& hex) {
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  return scframework::core::hexToBytes(digits);
}

// An exception from the conversion passes through to the caller; the tests for bad input depend on
// that.
ECParameter parse(const std::vector<uint8_t>& der) {
  SNACC::AsnBuf buffer(reinterpret_cast<const char*>(der.data()), der.size());
  return parseEcParameters(buffer);
}

// Works in two steps: BDec fills the ASN.1 value, then the DHParameter constructor converts it.
// The try block in the test covers both, so it does not tell which of them threw.
DHParameter parseDh(const std::vector<uint8_t>& der) {
  SNACC::AsnBuf buffer(reinterpret_cast<const char*>(der.data()), der.size());
  scframework::asn1::DHParameter value;
  SNACC::AsnLen used = 0;
  value.BDec(buffer, used);
  return DHParameter(value);
}

// A small curve of prime order: p = 23, a = 1, b = 4, G = (0, 2), n = 29.
#define VERSION "02 01 01 "
// Twelve bytes (0C): nine for the prime-field OID and three for the INTEGER 0x17 = 23.
#define FIELD "30 0C 06 07 2A 86 48 CE 3D 01 01 02 01 17 "
// The same prime written with a leading zero byte, which adds one to this length (0D) and to that
// of the outer SEQUENCE.
#define FIELD_ZERO_PREFIXED "30 0D 06 07 2A 86 48 CE 3D 01 01 02 02 00 17 "
#define CURVE "30 06 04 01 01 04 01 04 "
// An OCTET STRING with the uncompressed point 04 | 00 | 02. It is on the curve: 2^2 = 4 = 0^3 + 0
// + 4.
#define BASE "04 03 04 00 02 "
#define ORDER "02 01 1D"

TEST(EcParametersConversion, SmallCurveForms) {
  struct Row {
    const char* name;
    std::string der;
    int32_t cofactor;
  };
  // The outer length is the sum of the pieces: 3 + 14 + 8 + 5 + 3 = 33 = 0x21, and the cofactor
  // INTEGER adds 3 for 0x24. A cofactor left out of the input reads as 0.
  const Row rows[] = {
      {"with_cofactor", "30 24 " VERSION FIELD CURVE BASE ORDER " 02 01 01", 1},
      {"without_cofactor", "30 21 " VERSION FIELD CURVE BASE ORDER, 0},
      {"prime_with_leading_zero", "30 22 " VERSION FIELD_ZERO_PREFIXED CURVE BASE ORDER, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ECParameter parameter = parse(bytes(row.der));
    EXPECT_EQ(parameter.getCofactor(), row.cofactor);
    EXPECT_EQ(parameter.getCurve().getCofactor(), row.cofactor);
    EXPECT_TRUE(parameter.getCurve().getPrime() == BigInteger(23));
    EXPECT_EQ(parameter.getCurve().getFieldByteLength(), 1u);
    EXPECT_TRUE(parameter.getCurve().getA() == BigInteger(1));
    EXPECT_TRUE(parameter.getCurve().getB() == BigInteger(4));
    EXPECT_TRUE(parameter.getOrder() == BigInteger(29));
    EXPECT_TRUE(parameter.getCurve().getOrder() == BigInteger(29));
    EXPECT_TRUE(parameter.getGenerator().getX() == BigInteger(0));
    EXPECT_TRUE(parameter.getGenerator().getY() == BigInteger(2));
  }
}

// Explicit numbers that form no usable curve give no parameter, so no key is made on them.
TEST(EcParametersConversion, InvalidCurvesGiveNoParameter) {
  struct Row {
    const char* name;
    std::string der;
  };
  // Each row breaks one rule and keeps the DER lengths right. (0, 3) fails since 9 is not 4; (1,
  // 1) does lie on y^2 = x^3, so only the singularity speaks against that row; 0x1C = 28 and 0x19
  // = 25 are composite. For p = 23 the group order lies between 15 and 33, which admits 31 but not
  // 4 * 29 = 116.
  const Row rows[] = {
      {"generator_off_the_curve", "30 21 " VERSION FIELD CURVE "04 03 04 00 03 " ORDER},
      // y^2 = x^3: 4a^3 + 27b^2 = 0.
      {"singular_curve", "30 21 " VERSION FIELD "30 06 04 01 00 04 01 00 " "04 03 04 01 01 " ORDER},
      {"composite_order", "30 21 " VERSION FIELD CURVE BASE "02 01 1C"},
      // 31 is prime and within the Hasse bound, but 31 * G is not infinity.
      {"order_not_of_the_generator", "30 21 " VERSION FIELD CURVE BASE "02 01 1F"},
      {"composite_field", "30 21 " VERSION "30 0C 06 07 2A 86 48 CE 3D 01 01 02 01 19 " CURVE BASE ORDER},
      {"cofactor_outside_hasse_bound", "30 24 " VERSION FIELD CURVE BASE ORDER " 02 01 04"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      parse(bytes(row.der));
      ADD_FAILURE() << "converted";
    } catch (const SNACC::SnaccException& e) {
      EXPECT_STREQ(e.what(), "invalid elliptic-curve domain parameters");
    }
  }
}

TEST(EcParametersConversion, Failures) {
  struct Row {
    const char* name;
    std::string der;
    const char* text;  // null: any ASN.1 exception
  };
  // The cofactor 01 00 00 00 00 is 2^32, one bit too long for 32 bits. The truncated row announces
  // 0x24 = 36 bytes of content but only 25 follow.
  const Row rows[] = {
      {"five_byte_cofactor", "30 28 " VERSION FIELD CURVE BASE ORDER " 02 05 01 00 00 00 00",
       "integer is too big for conversion to type"},
      // A characteristic-two field carries no INTEGER in its parameters.
      {"field_parameters_not_integer", "30 22 " VERSION "30 0D 06 07 2A 86 48 CE 3D 01 02 30 02 02 00 " CURVE BASE ORDER,
       nullptr},
      {"truncated", "30 24 " VERSION FIELD CURVE, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      parse(bytes(row.der));
      ADD_FAILURE() << "converted";
    } catch (const SNACC::SnaccException& e) {
      if (row.text != nullptr) {
        EXPECT_STREQ(e.what(), row.text);
      }
    }
  }
}

// Explicit P-256 parameters as OpenSSL encodes them give the built-in curve's numbers.
TEST(EcParametersConversion, OpensslExplicitCurves) {
  for (const char* name : {"prime256v1", "secp384r1", "brainpoolP256r1"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(OBJ_sn2nid(name)),
                                                              &EC_GROUP_free);
    ASSERT_TRUE(group);
    // Without this flag a group made by name would be encoded as its OID alone, and there would be
    // no numbers to parse.
    EC_GROUP_set_asn1_flag(group.get(), OPENSSL_EC_EXPLICIT_CURVE);
    // With a null pointer OpenSSL allocates the output itself, hence the copy and the OPENSSL_free
    // below.
    unsigned char* der = nullptr;
    const int length = i2d_ECPKParameters(group.get(), &der);
    ASSERT_GT(length, 0);
    const std::vector<uint8_t> encoded(der, der + length);
    OPENSSL_free(der);
    const ECParameter parameter = parse(encoded);
    const ECParameter* standard = standardEcParameter(name);
    ASSERT_NE(standard, nullptr);
    EXPECT_TRUE(parameter.getCurve().getPrime() == standard->getCurve().getPrime());
    EXPECT_TRUE(parameter.getCurve().getA() == standard->getCurve().getA());
    EXPECT_TRUE(parameter.getCurve().getB() == standard->getCurve().getB());
    EXPECT_TRUE(parameter.getOrder() == standard->getOrder());
    EXPECT_TRUE(parameter.getGenerator().getX() == standard->getGenerator().getX());
    EXPECT_TRUE(parameter.getGenerator().getY() == standard->getGenerator().getY());
    EXPECT_EQ(parameter.getCofactor(), 1);
    EXPECT_EQ(parameter.getCurve().getFieldByteLength(), standard->getCurve().getFieldByteLength());
    EXPECT_TRUE(validateEcParameter(parameter));
  }
}

TEST(DhParameterConversion, Forms) {
  struct Row {
    const char* name;
    std::string der;
  };
  // 0xC351 has its top bit set, so the INTEGER needs a 00 in front to stay positive. This form has
  // no field for q, which therefore reads as zero.
  const Row rows[] = {{"without_private_value_length", "30 08 02 03 00 C3 51 02 01 02"},
                      {"with_private_value_length", "30 0B 02 03 00 C3 51 02 01 02 02 01 40"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const DHParameter parameter = parseDh(bytes(row.der));
    EXPECT_TRUE(parameter.getP() == BigInteger(0xC351));
    EXPECT_TRUE(parameter.getG() == BigInteger(2));
    EXPECT_TRUE(parameter.getQ().isZero());
  }
  try {
    parseDh(bytes("30 0F 02 03 00 C3 51 02 01 02 02 05 01 00 00 00 00"));
    ADD_FAILURE() << "converted a 5-byte privateValueLength";
  } catch (const SNACC::SnaccException& e) {
    EXPECT_STREQ(e.what(), "integer is too big for conversion to type");
  }
}

}  // namespace
