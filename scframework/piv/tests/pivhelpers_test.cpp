/*
 * Checks the PIV helpers that turn text or card bytes into typed values: object identifiers, short
 * integers, the 7F49 public key template and the issuer data in historical bytes. No card takes
 * part; inputs come from hex text or are nested with tlv and concat around EC points of keys
 * created at run time. The larger tests walk a table whose rows hold an input and its expected
 * result, with a null result being a valid expectation. A row that expects null ends there, since
 * the later checks dereference the result.
 */
#include "scframework/piv/pivhelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/iso7816/dataelement.h"

namespace {

using scframework::core::bytesToHex;
using scframework::core::hexToBytes;
using scframework::core::IntBuffer;
using namespace scframework::piv;  // NOLINT: test file

IntBuffer<unsigned char> bufferOf(const std::string& hex) { return IntBuffer<unsigned char>(hexToBytes(hex)); }

// tag || BER length || value
std::vector<std::uint8_t> tlv(std::uint32_t tag, const std::vector<std::uint8_t>& value) {
  // Calls nest to build a template, as in tlv(0x7F49, tlv(0x86, point)). The length field grows
  // with the value: the 128-byte modulus no longer fits the one-byte form and takes 81 80.
  scframework::iso7816::ImplicitOctetString element(scframework::iso7816::BerTag(tag), value.data(), value.size());
  return scframework::iso7816::dataElementToBytes(element).toVector();
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The name must be one that namedCurveFromName knows, since its result is dereferenced unchecked.
// The point is uncompressed, 04 || X || Y, so its size is 1 plus twice the coordinate size.
std::vector<std::uint8_t> publicPointOn(const char* curve) {
  const auto key = scframework::crypto::createEcKey(*scframework::crypto::namedCurveFromName(curve));
  return key->getPublicKeyBytes();
}

// The first two arcs share a byte, 2 * 40 + 16 = 96 = 60, and larger arcs are split into 7-bit
// groups: 32473 becomes 81 FD 59. A curve name is accepted in place of dotted text, and an empty
// result is the sign of failure.
TEST(OidToDer, EncodesDottedText) {
  EXPECT_EQ(bytesToHex(oidToDer("2.16.840.1.101.3.7.2.1.1")), "060A60864801650307020101");
  EXPECT_EQ(bytesToHex(oidToDer("1.3.6.1.4.1.32473.7.2.16.1")), "060C2B0601040181FD5907021001");
  EXPECT_EQ(bytesToHex(oidToDer("prime256v1")), "06082A8648CE3D030107");
  EXPECT_TRUE(oidToDer("not an identifier").empty());
  EXPECT_TRUE(oidToDer("").empty());
}

// Big-endian, in one to three bytes; force pads to three. Bits above the 24th are dropped, so
// 0x12345678 gives 345678, and a negative value keeps its low byte alone: -2 is FFFFFFFE and gives
// FE.
TEST(EncodeMinimalInteger, Lengths) {
  struct Row {
    const char* name;
    std::int32_t value;
    bool force;
    const char* hex;
  };
  const Row rows[] = {
      {"one byte", 0xFF, false, "FF"},         {"two bytes", 0x100, false, "0100"},
      {"largest two", 0xFFFF, false, "FFFF"},  {"three bytes", 0x10000, false, "010000"},
      {"forced three", 5, true, "000005"},     {"low 24 bits", 0x12345678, false, "345678"},
      {"zero", 0, false, "00"},                {"negative: low byte", -2, false, "FE"},
  };
  for (const Row& row : rows) EXPECT_EQ(bytesToHex(encodeMinimalInteger(row.value, row.force).toVector()), row.hex) << row.name;
}

TEST(PublicKeyElement, RsaAndEcCombinations) {
  const std::vector<std::uint8_t> modulus(128, 0xC3);
  const std::vector<std::uint8_t> exponent = {0x01, 0x00, 0x01};
  const auto point224 = publicPointOn("secp224r1");
  const auto point256 = publicPointOn("prime256v1");
  const auto point384 = publicPointOn("secp384r1");
  const auto point521 = publicPointOn("secp521r1");
  // One byte longer than a P-256 point, 66, which is the uncompressed size of none of the four
  // curves here (57, 65, 97, 133). The template still parses but yields no EC key.
  std::vector<std::uint8_t> point66 = point256;
  point66.push_back(0x00);
  ASSERT_EQ(point224.size(), 57u);
  ASSERT_EQ(point521.size(), 133u);

  struct Row {
    const char* name;
    std::vector<std::uint8_t> content;
    bool parses;
    int rsaBits;            // 0: no RSA key
    const char* curve;      // null: no EC key
  };
  const Row rows[] = {
      {"RSA", concat({tlv(0x81, modulus), tlv(0x82, exponent)}), true, 1024, nullptr},
      {"P-224", tlv(0x86, point224), true, 0, "secp224r1"},
      {"P-256", tlv(0x86, point256), true, 0, "prime256v1"},
      {"P-384", tlv(0x86, point384), true, 0, "secp384r1"},
      {"P-521", tlv(0x86, point521), true, 0, "secp521r1"},
      {"66-byte point", tlv(0x86, point66), true, 0, nullptr},
      {"exponent alone", tlv(0x82, exponent), false, 0, nullptr},
      {"RSA and EC together", concat({tlv(0x81, modulus), tlv(0x82, exponent), tlv(0x86, point256)}), false, 0, nullptr},
      {"empty template", {}, false, 0, nullptr},
      {"unknown child", tlv(0x87, exponent), false, 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::uint8_t> bytes = tlv(0x7F49, row.content);
    const auto element = parsePublicKeyElement(bytes.data(), bytes.size());
    ASSERT_EQ(element != nullptr, row.parses);
    if (!element) continue;
    // Stays 0 for an element that did parse, so size() does not tell whether a key was found.
    EXPECT_EQ(element->size(), 0u);
    const auto rsa = element->getRsaPublicKey();
    EXPECT_EQ(rsa ? rsa->getBits() : 0, row.rsaBits);
    const auto ec = element->getEcPublicKey();
    ASSERT_EQ(ec != nullptr, row.curve != nullptr);
    // Without a usable key the public point is empty too, so the 66-byte content is not handed out
    // as a point.
    EXPECT_EQ(element->getEcPublicPoint().toVector(), ec ? ec->getPublicKeyBytes() : std::vector<std::uint8_t>{});
    if (ec) {
      EXPECT_EQ(copyStringMember(*ec), row.curve);
      EXPECT_EQ(ec->getPublicKeyBytes(), element->getEcPoint()->toVector());
    }
  }
  // The content is valid here, so the outer tag alone causes the null result.
  const std::vector<std::uint8_t> otherTag = tlv(0x7F48, tlv(0x86, point256));
  EXPECT_EQ(parsePublicKeyElement(otherTag.data(), otherTag.size()), nullptr);
  EXPECT_EQ(parsePublicKeyElement(nullptr, 0), nullptr);
}

TEST(PublicKeyElement, MalformedPointsGiveNoKey) {
  const std::vector<std::uint8_t> point = publicPointOn("prime256v1");
  std::vector<std::uint8_t> offCurve = point;
  // Byte 64 is the last one of Y. The length still fits P-256, so the template parses and the
  // failure shows first when the key is asked for.
  offCurve[64] ^= 0x01;
  std::vector<std::uint8_t> notUncompressed = point;
  notUncompressed[0] = 0x47;
  for (const auto& bad : {offCurve, notUncompressed}) {
    const std::vector<std::uint8_t> bytes = tlv(0x7F49, tlv(0x86, bad));
    const auto element = parsePublicKeyElement(bytes.data(), bytes.size());
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->getEcPublicKey(), nullptr) << bytesToHex(bad);
    EXPECT_TRUE(element->getEcPublicPoint().empty()) << bytesToHex(bad);
  }
}

// Traced for the first row: 80 is the category, 31 C0 gives the service data, and 65 announces
// five bytes, so AABBCCDDEE is taken and FF left. A length beyond the end is cut to what is there.
// Only empty input gives no record.
TEST(IssuerData, Fields) {
  struct Row {
    const char* name;
    const char* historical;
    bool parses;
    std::uint8_t category;
    std::uint8_t serviceData;
    const char* issuerData;
  };
  const Row rows[] = {
      {"five bytes after 65", "8031C065AABBCCDDEEFF", true, 0x80, 0xC0, "AABBCCDDEE"},
      {"65 cut short by the end", "8031C065AABB", true, 0x80, 0xC0, "AABB"},
      {"5x header needs a fifth byte", "8031C055", true, 0x80, 0xC0, ""},
      {"5x header", "8031C053AABBCC", true, 0x80, 0xC0, "AABBCC"},
      {"6x header alone", "8031C063", true, 0x80, 0xC0, ""},
      {"other header", "8031C073AABBCC", true, 0x80, 0xC0, ""},
      {"no compact card service data", "8032C063AABBCC", true, 0x80, 0x00, "AABBCC"},
      {"three bytes", "8031C0", true, 0x80, 0xC0, ""},
      {"one byte", "00", true, 0x00, 0x00, ""},
      {"empty", "", false, 0, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto record = parseIssuerData(bufferOf(row.historical));
    ASSERT_EQ(record != nullptr, row.parses);
    if (!record) continue;
    EXPECT_EQ(record->categoryIndicator, row.category);
    EXPECT_EQ(record->cardServiceData, row.serviceData);
    EXPECT_EQ(bytesToHex(record->issuerData), row.issuerData);
  }
}

// The second and third issuer bytes decide in these rows. 14 gives 1, but 14 40 with nothing after
// it gives 3. With high nibble 2 the third byte chooses, and if it is missing the kind is -1. Data
// too short for a second byte gives 2.
TEST(IssuerData, CardKind) {
  // The issuer data of the virtual card's kind presets, inside historical bytes 80 31 C0 6n.
  struct Row {
    const char* name;
    const char* historical;
    int kind;
  };
  const Row rows[] = {
      {"kind 0 (10)", "8031C063AA1000", 0},
      {"kind 0 (2F 02)", "8031C063AA2F02", 0},
      {"kind 1", "8031C063AA1400", 1},
      {"kind 2", "8031C063AA1800", 2},
      {"kind 3", "8031C063AA1440", 3},
      {"kind 4", "8031C063AA2000", 4},
      {"kind -1", "8031C063AA2005", -1},
      {"two bytes, high nibble 2: nothing read past the end", "8031C062AA20", -1},
      {"two bytes, high nibble 1", "8031C062AA14", 1},
      {"14 40 with a fourth byte", "8031C064AA144000", 1},
      {"1C counts as 10", "8031C063AA1C00", 0},
      {"20 01", "8031C063AA2001", 2},
      {"20 0F", "8031C063AA200F", 0},
      {"20 03", "8031C063AA2003", 1},
      {"20 0E", "8031C063AA200E", -1},
      {"other high nibble", "8031C063AA3000", 2},
      {"one byte of issuer data", "8031C061AA", 2},
      {"no issuer data", "8031C0", 2},
  };
  for (const Row& row : rows) {
    const auto record = parseIssuerData(bufferOf(row.historical));
    ASSERT_NE(record, nullptr) << row.name;
    EXPECT_EQ(record->cardKind(), row.kind) << row.name;
  }
}

}  // namespace
