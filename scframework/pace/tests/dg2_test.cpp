/*
 * Feeds hand-built DG2 files to parseDG2 and checks which are accepted and what they yield. The
 * nesting is built from the inside: a facial record goes into a biometric template, templates into
 * a group 7F61, and the group into the outer tag 75. One test varies the outer layers and the
 * template count, the other reads the fields of a single face back.
 */
#include <gtest/gtest.h>

#include <string>

#include "scframework/core/textutils.h"
#include "scframework/pace/dg2.h"

namespace {

using scframework::core::bytesToHex;
using scframework::core::IntBuffer;
namespace icao = scframework::icao;
namespace iso7816 = scframework::iso7816;

// A TLV with a short, 81 or 82 length, in hex.
std::string dg2Tlv(const std::string& tag, const std::string& value) {
  // Two hex digits make a byte, so the value must have an even number of digits.
  const std::size_t n = value.size() / 2;
  char length[24];
  if (n < 0x80) std::snprintf(length, sizeof length, "%02zX", n);
  else if (n < 0x100) std::snprintf(length, sizeof length, "81%02zX", n);
  else std::snprintf(length, sizeof length, "82%04zX", n);
  return tag + length + value;
}

// An ISO/IEC 19794-5 facial record: record header ("FAC\0", "010\0", record length, one image),
// the facial information block (20 bytes), the image information (12 bytes) and a JPEG stub.
const std::string kFacialRecord =
    "46414300" "30313000" "00000032" "0001"
    "00000024" "0000" "00" "00" "00" "000000" "0000" "000000" "000000"
    "01" "00" "0010" "0010" "01" "02" "0000" "0000"
    "FFD8FFD9";

// Biometric header template: type 02 (face), no subtype, format owner 0101, format type 0008.
const std::string kFaceHeader = dg2Tlv("A1", "810102" "820100" "87020101" "88020008");
// The header takes 16 bytes and the 50-byte record 53 with its tag and length, so the content is
// 69 bytes and the whole template 72.
const std::string kFaceTemplate = dg2Tlv("7F60", kFaceHeader + dg2Tlv("5F2E", kFacialRecord));

struct Dg2Case {
  const char* name;
  std::string bytes;
  bool parses;
  bool hasGroup;
  std::size_t templates;
};

TEST(IcaoDG2, OneWholeTemplateTagged75) {
  // The count and two templates make 3 + 144 = 147 bytes, which needs the 81 length form:
  // 7F618193.
  const std::string group = dg2Tlv("7F61", "020102" + kFaceTemplate + kFaceTemplate);
  const Dg2Case cases[] = {
      {"empty DG2: the group parser gets an empty value", "7500", true, false, 0},
      {"two faces", dg2Tlv("75", group), true, true, 2},
      {"count 1 of two templates", dg2Tlv("75", dg2Tlv("7F61", "020101" + kFaceTemplate + kFaceTemplate)), true, true, 1},
      {"DG1", dg2Tlv("61", dg2Tlv("5F1F", "50")), false, false, 0},
      {"trailing byte", dg2Tlv("75", group) + "00", false, false, 0},
      {"cut short", dg2Tlv("75", group).substr(0, 40), false, false, 0},
      {"nothing", "", false, false, 0},
  };
  for (const Dg2Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<icao::DG2> dg2 = icao::parseDG2(IntBuffer<unsigned char>(c.bytes));
    // Must precede the skip below, or a file wrongly refused would pass unnoticed.
    ASSERT_EQ(dg2 != nullptr, c.parses);
    if (!dg2) continue;
    // The size stays 0 even with two faces; templates are reached through the group.
    EXPECT_EQ(dg2->size(), 0u);
    ASSERT_EQ(dg2->getGroup() != nullptr, c.hasGroup);
    if (dg2->getGroup()) {
      EXPECT_EQ(dg2->getGroup()->getTemplates().size(), c.templates);
    }
  }
  // Explains the "7500" row: an empty value gives no group, yet the DG2 itself parses.
  EXPECT_EQ(iso7816::parseBiometricInfoTemplateGroupOctets(iso7816::OctetString()), nullptr);
}

TEST(IcaoDG2, FaceTemplateFields) {
  const auto dg2 = icao::parseDG2(IntBuffer<unsigned char>(dg2Tlv("75", dg2Tlv("7F61", "020101" + kFaceTemplate))));
  ASSERT_TRUE(dg2 && dg2->getGroup());
  ASSERT_EQ(dg2->getGroup()->getTemplates().size(), 1u);
  // A reference into dg2, which has to stay alive while it is used.
  const iso7816::BiometricDataTemplate& face = *dg2->getGroup()->getTemplates()[0];
  EXPECT_EQ(face.getType(), 2);
  EXPECT_EQ(face.getFormatOwner(), 0x0101);
  EXPECT_EQ(face.getFormatType(), 0x0008);
  const auto& record = face.getReferenceData();
  EXPECT_EQ(bytesToHex(record.data(), record.size(), true), kFacialRecord);
}

}  // namespace
