/*
 * Checks how biometric templates are built from raw bytes, parsed from nested tag-length-value
 * data and encoded again. Verification data is made into a 7F2E template whose content depends on
 * the biometric type, while information templates (7F60) are parsed singly or inside a group
 * (7F61) that starts with a count. Test data is hexadecimal text with spaces between the objects,
 * and the information template constants are reused to build the groups. The lengths in that text
 * are written by hand, so a change to an object must also be carried into every length around it.
 */
#include "scframework/iso7816/biometrictemplates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scframework/core/textutils.h"

namespace {

using namespace scframework::iso7816;
using scframework::core::ByteBuffer;
using scframework::core::bytesToHex;
using scframework::core::hexToBytes;

// Takes its argument by value because the spaces are removed in place before the text is read as
// hexadecimal.
ByteBuffer templateHex(std::string text) {
  std::erase(text, ' ');
  return ByteBuffer(text);
}

std::string encoded(const DataElement& element) { return bytesToHex(dataElementToBytes(element).toVector()); }

// 83 01 qualifier, A1 with type 8, subtype 1, owner 0101, format 0005.
const std::string kInfoContent = "830101 A10E 810108 820101 87020101 88020005";
// 13 is 19 bytes: 3 for the qualifier and 16 for A1 with its 14 bytes of content. This string is
// built from kInfoContent and has to stay below it, since globals of one file are initialized in
// order of definition.
const std::string kInfo = "7F6013 " + kInfoContent;

TEST(BiometricTemplates, MakeVerificationData) {
  struct Row {
    const char* name;
    const char* bytes;
    int type;
    const char* encoding;  // nullptr: no template
  };
  // Type 8 data is cut into minutiae of three bytes, so six bytes give two and four bytes are
  // refused, while no bytes at all still give an empty 81 object. For types 2 and 16 a complete
  // 7F2E wrapper is taken off first, so it is not wrapped twice. Plain bytes get a new wrapper:
  // 010203 becomes 5F2E03 010203, six bytes inside 7F2E.
  const Row rows[] = {
      {"fingerprint, two minutiae", "010203040506", 8, "7F2E08 8106 010203040506"},
      {"fingerprint, no minutiae", "", 8, "7F2E02 8100"},
      {"fingerprint with a partial record refused", "01020304", 8, nullptr},
      {"type 2 unwrapped", "7F2E04 5F2E01AA", 2, "7F2E04 5F2E01AA"},
      {"type 16 unwrapped", "7F2E04 5F2E01AA", 16, "7F2E04 5F2E01AA"},
      {"type 2 without 5F2E", "7F2E00", 2, nullptr},
      {"type 2 with a foreign object", "7F2E02 8100", 2, nullptr},
      {"type 2 plain bytes kept", "010203", 2, "7F2E06 5F2E03 010203"},
      {"unsupported type", "010203", 4, nullptr},
  };
  for (const Row& row : rows) {
    const auto made = makeBiometricDataTemplate(templateHex(row.bytes), row.type);
    // A null encoding marks input that must be refused; the loop moves on because there is nothing
    // to encode.
    if (row.encoding == nullptr) {
      EXPECT_FALSE(made) << row.name;
      continue;
    }
    ASSERT_TRUE(made) << row.name;
    std::string expected = row.encoding;
    std::erase(expected, ' ');
    EXPECT_EQ(encoded(*made), expected) << row.name;
  }
  const auto fingerprint = makeBiometricDataTemplate(templateHex("010203040506"), 8);
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(fingerprint->getMinutiae().size(), 2u);
  EXPECT_TRUE(fingerprint->getData().empty()) << "the data is gone once cut into minutiae";
  const auto unwrapped = makeBiometricDataTemplate(templateHex("7F2E045F2E01AA"), 2);
  ASSERT_TRUE(unwrapped);
  // Only the innermost value is kept; both headers, 7F2E and 5F2E, are gone and are written anew
  // on encoding.
  EXPECT_EQ(unwrapped->getData().toVector(), hexToBytes("AA"));
}

TEST(BiometricTemplates, PartialRecordNotRead) {
  // The constructor reads whole records only.
  const BiometricDataTemplate direct(templateHex("0102030405"), 0, 8);
  // Five bytes hold one record of three, and the two left over are dropped.
  // makeBiometricDataTemplate refuses such a length, so callers who need the error must go through
  // it and not the constructor.
  ASSERT_EQ(direct.getMinutiae().size(), 1u);
  EXPECT_EQ(encoded(direct), "7F2E058103010203");
}

TEST(BiometricTemplates, InformationTemplate) {
  // The second argument tells whether the bytes are only the content: false expects the outer 7F60
  // and its length, true starts directly at the objects inside.
  const auto parsed = parseBiometricInformationTemplate(templateHex(kInfo), false);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->getReferenceDataQualifier(), 1);
  EXPECT_EQ(parsed->getType(), 8);
  EXPECT_EQ(parsed->getSubtype(), 1);
  EXPECT_EQ(parsed->getFormatOwner(), 0x0101);
  EXPECT_EQ(parsed->getFormatType(), 5);
  EXPECT_TRUE(parsed->getMinutiae().empty());
  EXPECT_TRUE(parseBiometricInformationTemplate(templateHex(kInfoContent), true)) << "content only";

  struct Row {
    const char* name;
    std::string bytes;
    bool parses;
  };
  // All these rows must be refused. In the last one A1 claims 64 bytes although the input ends
  // right after its length.
  const Row rows[] = {
      {"without A1", "7F6003 830101", false},
      {"format owner as one byte", "7F6013 830101 A10D 810108 820101 870101 88020005", false},
      {"wrong outer tag", "7F6113 " + kInfoContent, false},
      {"A1 value past the end", "7F6005 830101 A140", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(static_cast<bool>(parseBiometricInformationTemplate(templateHex(row.bytes), false)), row.parses) << row.name;

  // Algorithm parameters from B1 and reference data from 7F2E (preferred) or 5F2E.
  const auto withParams = parseBiometricInformationTemplate(
      templateHex("7F601F A117 810108 820101 87020101 88020005 B107 81021234 820100 7F2E01AA 5F2E01BB"), false);
  ASSERT_TRUE(withParams);
  // The two bytes under tag 81 inside B1 are split into one parameter each, 12 and 34.
  EXPECT_EQ(withParams->getAlgorithmParameter1(), 0x12);
  EXPECT_EQ(withParams->getAlgorithmParameter2(), 0x34);
  // This template has no 83 object, and the qualifier then reads 0 instead of making the parse
  // fail.
  EXPECT_EQ(withParams->getReferenceDataQualifier(), 0);
  EXPECT_EQ(withParams->getReferenceData().toVector(), hexToBytes("AA"));
  const auto badParams =
      parseBiometricInformationTemplate(templateHex("7F6019 A113 810108 820101 87020101 88020005 B103 810112 5F2E01BB"), false);
  // Here 81 holds one byte where two are needed. Both parameters stay 0, but the rest of the
  // template is still used, including the reference data from 5F2E.
  ASSERT_TRUE(badParams) << "unreadable parameters leave them 0";
  EXPECT_EQ(badParams->getAlgorithmParameter1(), 0);
  EXPECT_EQ(badParams->getReferenceData().toVector(), hexToBytes("BB"));
}

// The announced count and the number of templates are separate arguments so that a row can make
// them disagree.
std::string group(int count, int templates) {
  std::string content = "0201" + bytesToHex(std::vector<std::uint8_t>{static_cast<std::uint8_t>(count)});
  for (int i = 0; i < templates; ++i) content += kInfo;
  // The spaces must go before the length is taken, because two characters are counted as one byte.
  // With one template that is 3 bytes for the count object plus 22, so 25 or 19 in hexadecimal.
  std::erase(content, ' ');
  const std::size_t length = content.size() / 2;
  const std::string lengthField = length < 0x80 ? bytesToHex(std::vector<std::uint8_t>{static_cast<std::uint8_t>(length)})
                                  : "81" + bytesToHex(std::vector<std::uint8_t>{static_cast<std::uint8_t>(length)});
  return "7F61" + lengthField + content;
}

TEST(BiometricTemplates, Group) {
  struct Row {
    const char* name;
    int count;
    int templates;
    bool parses;
    // Compared only when the group parses; in a refused row the value has no effect.
    std::size_t held;
  };
  // The smaller number wins: a count of 2 with three templates keeps two, and a count of 3 with
  // one template keeps one without an error.
  const Row rows[] = {
      {"count below the templates present", 2, 3, true, 2},
      {"count above the templates present", 3, 1, true, 1},
      {"thirteen templates", 13, 13, true, 13},
      {"fourteen templates", 14, 14, false, 0},
      {"no templates", 0, 0, true, 0},
  };
  for (const Row& row : rows) {
    const auto parsed = parseBiometricInfoTemplateGroupOctets(OctetString(templateHex(group(row.count, row.templates))));
    EXPECT_EQ(static_cast<bool>(parsed), row.parses) << row.name;
    if (parsed) {
      EXPECT_EQ(parsed->getTemplates().size(), row.held) << row.name;
    }
  }
  EXPECT_FALSE(parseBiometricInfoTemplateGroupOctets(OctetString(templateHex("7F6100")))) << "count is mandatory";
  const auto skipped = parseBiometricInfoTemplateGroupOctets(OctetString(templateHex("7F610A 020102 7F6003830101 " + kInfo)));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->getTemplates().size(), 1u) << "a template that does not parse is skipped";
}

// A parsed group must encode back to the same bytes. size() covers the whole encoding, here 28
// bytes: two for the tag, one for the length and 25 of content.
TEST(BiometricTemplates, GroupEncoding) {
  const auto parsed = parseBiometricInfoTemplateGroupOctets(OctetString(templateHex(group(1, 1))));
  ASSERT_TRUE(parsed);
  std::string expected = "7F6119 020101 " + kInfo;
  std::erase(expected, ' ');
  EXPECT_EQ(encoded(*parsed), expected);
  EXPECT_EQ(parsed->size(), expected.size() / 2);
}

}  // namespace
