/*
 * Feeds card objects written as hex to the PIV decoders and checks which inputs are accepted,
 * which values come out and, for some, which bytes they encode back to. A parser returns null for
 * input it rejects, so a rejection row simply negates the pointer. In the table, each row's
 * closure returns false when the accept-or-reject outcome is wrong, while wrong field values are
 * reported by the expectations inside it. Some elements give up their contents when a record is
 * taken, so encoding must come before taking. Key history is also tested in the other direction,
 * from values to bytes and back.
 */
#include "scframework/piv/pivdataelements.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/iso7816/smallelements.h"

namespace {

using scframework::core::bytesToHex;
using scframework::core::hexToBytes;
using namespace scframework::piv;  // NOLINT: test file

// Blanks are removed so that the inputs can be grouped by field. The string is taken by value
// because the erase changes it.
std::vector<std::uint8_t> bytesOf(std::string hex) {
  std::erase(hex, ' ');
  return hexToBytes(hex);
}

// Returns upper-case hex, so expected strings compared with it must be upper case too.
std::string encode(const scframework::iso7816::DataElement& element) {
  return bytesToHex(scframework::iso7816::dataElementToBytes(element).toVector());
}

// A plain function pointer type, which lets parseHex deduce the element type from the parser it is
// given.
template <typename Element>
using Parser = std::unique_ptr<Element> (*)(const std::uint8_t*, std::size_t);

// The byte buffer lives only until this returns, so an element examined afterwards must not depend
// on it. For an empty string the parser gets size 0 and a pointer that may be null.
template <typename Element>
std::unique_ptr<Element> parseHex(Parser<Element> parser, const std::string& hex) {
  const std::vector<std::uint8_t> bytes = bytesOf(hex);
  return parser(bytes.data(), bytes.size());
}

// One decoder edge case: the input, whether it decodes, and what the element must then hold.
struct DecoderRow {
  const char* name;
  // Returning early on a null element also keeps the closure from dereferencing it.
  std::function<bool()> check;  // false: a failed expectation
};

TEST(PivDataElements, DecoderEdgeCases) {
  // Twelve bytes, one full key record: reference 9A, algorithm 11, role 05, the words 0100 and
  // 0200, the byte F1 that carries origin and presence, then four rule bytes. Rows append to it to
  // get wrong lengths or several records.
  const std::string record12 = "9A 11 05 0100 0200 F1 00 01 02 03";
  const DecoderRow rows[] = {
      {"21-byte CHV mapping",
       []() {
         // The input bytes equal their own positions, 00 to 14, so the expected string shows where
         // each one ends up.
         auto element = parseHex(&parseChvManagementInfo, "000102030405060708090A0B0C0D0E0F1011121314");
         if (!element) return false;
         auto record = element->takeRecord();
         // The short form is spread over 25 policy bytes: positions 6, 13 and 14 are filled with
         // zero, input bytes 12 and 13 appear at positions 15 and 16, and 0C to 13 follow from
         // position 17. The letters are lower case here because of the false argument.
         EXPECT_EQ(bytesToHex(record->policyBytes.data(), record->policyBytes.size(), false),
                   "00010203040500060708090a0b000012130c0d0e0f10111213");
         // The last input byte, 14, is the status: low nibble 4, bit 4 set, bits 6 and 7 clear.
         EXPECT_EQ(record->statusNibble, 4);
         EXPECT_TRUE(record->statusBit4);
         EXPECT_FALSE(record->statusBit6);
         EXPECT_FALSE(record->statusBit7);
         EXPECT_EQ(element->takeRecord(), nullptr);  // taken once
         // Once the record is gone the element has nothing left to encode, so its size drops to 0.
         EXPECT_EQ(element->size(), 0u);
         return true;
       }},
      {"status byte A5 re-encodes as 85",
       []() {
         // The long form has 26 bytes: 25 policy bytes and the status.
         auto element = parseHex(&parseChvManagementInfo, std::string(50, '1') + "A5");
         if (!element) return false;
         // A5 has bits 7 and 5 set above the nibble 5. Bit 5 has no field in the record, so it is
         // lost, and 80 plus 05 gives 85.
         EXPECT_EQ(encode(*element), std::string(50, '1') + "85");
         // Taken after the encoding above, since taking the record empties the element.
         auto record = element->takeRecord();
         EXPECT_EQ(record->statusNibble, 5);
         EXPECT_FALSE(record->statusBit4);
         EXPECT_FALSE(record->statusBit6);
         EXPECT_TRUE(record->statusBit7);
         return true;
       }},
      {"27-byte CHV management rejected",
       []() { return !parseHex(&parseChvManagementInfo, std::string(54, '0')); }},
      {"container information of 18 bytes",
       []() {
         // Each record has 9 bytes: a three-byte tag, a two-byte size and four rule bytes. The 18
         // bytes therefore give two records, while a length that is not a multiple of 9, such as
         // 10, is rejected.
         auto element = parseHex(&parseContainerInfo, "5FC105 0800 00 FF 01 02  5FC10C 0010 00 00 00 00");
         if (!element) return false;
         const auto& records = element->getRecords();
         EXPECT_EQ(records.size(), 2u);
         EXPECT_EQ(records[0].tag, 0x5FC105u);
         EXPECT_EQ(records[0].size, 0x800u);
         // Of the rule bytes 00 FF 01 02, the second is the contact update rule and the fourth the
         // contactless one.
         EXPECT_EQ(records[0].contactUpdateRule.rule, 0xFF);
         EXPECT_EQ(records[0].contactlessUpdateRule.rule, 0x02);
         EXPECT_EQ(records[1].tag, 0x5FC10Cu);
         EXPECT_EQ(encode(*element), "5FC105080000FF01025FC10C001000000000");
         return true;
       }},
      {"container information of 10 bytes rejected",
       []() { return !parseHex(&parseContainerInfo, "5FC105 0800 00 FF 01 02 00"); }},
      {"empty container information",
       []() {
         // No bytes means no records, which is valid: the element must exist and be empty, not
         // null.
         auto element = parseHex(&parseContainerInfo, "");
         return element && element->getRecords().empty();
       }},
      {"key record byte 7 F1: present",
       [&record12]() {
         auto element = parseHex(&parseKeyContainerInfo, record12);
         if (!element || element->getRecords().size() != 1) return false;
         const KeyContainerRecord& r = element->getRecords()[0];
         EXPECT_EQ(r.keyReference, 0x9A);
         EXPECT_TRUE(r.present);
         EXPECT_EQ(r.algorithm, 0x11u);
         // Byte 7 is split: F1 gives origin F0 and marks the key as present.
         EXPECT_EQ(r.origin, 0xF0u);
         EXPECT_EQ(r.role, 5u);
         EXPECT_EQ(r.word1, 0x100u);
         EXPECT_EQ(r.word2, 0x200u);
         // As with containers, the second and fourth of the four rule bytes are the ones checked:
         // 01 for contact and 03 for contactless.
         EXPECT_EQ(r.contactAdminRule.rule, 0x01);
         EXPECT_EQ(r.contactlessAdminRule.rule, 0x03);
         EXPECT_EQ(encode(*element), "9A110501000200F100010203");
         return true;
       }},
      {"key record byte 7 F0: absent, algorithm 255",
       []() {
         auto element = parseHex(&parseKeyContainerInfo, "9A 11 05 0100 0200 F0 00 01 02 03");
         if (!element || element->getRecords().size() != 1) return false;
         EXPECT_FALSE(element->getRecords()[0].present);
         // The algorithm byte is still 11 in the input, but for an absent key it is replaced by
         // 255, so the stored algorithm must not be read as the card's own value.
         EXPECT_EQ(element->getRecords()[0].algorithm, 255u);
         EXPECT_EQ(element->getRecords()[0].origin, 0xF0u);
         return true;
       }},
      {"role 34 dropped, role 18 kept",
       [&record12]() {
         // Three records with roles 22, 05 and 12 in hex. The first, role 34, is left out without
         // rejecting the rest, so record positions may differ from those on the card.
         auto element = parseHex(&parseKeyContainerInfo,
                                 "9C 11 22 0000 0000 F1 00 00 00 00" + record12 + "9D 11 12 0000 0000 01 00 00 00 00");
         if (!element) return false;
         const auto records = element->copyRecords();
         EXPECT_EQ(records->size(), 2u);
         EXPECT_EQ((*records)[0].keyReference, 0x9A);
         EXPECT_EQ((*records)[1].keyReference, 0x9D);
         EXPECT_EQ((*records)[1].role, 18u);
         return true;
       }},
      {"key information of 13 bytes rejected",
       [&record12]() { return !parseHex(&parseKeyContainerInfo, record12 + "00"); }},
      {"discovery object",
       []() {
         // The template length 12 hex is 18 bytes: 13 for the 4F field with its 11-byte identifier
         // and 5 for the 5F2F field with its two-byte policy.
         auto element = parseHex(&parseDiscoveryObject, "7E 12 4F 0B A0000003080000100001 00 5F2F 02 4010");
         if (!element) return false;
         auto holder = element->makeIntBufferHolder();
         EXPECT_EQ(bytesToHex(holder->aid.toVector()), "A000000308000010000100");
         EXPECT_EQ(holder->pinUsagePolicy, 0x4010);
         // Checked after the holder is made: the element then reports nothing to encode.
         EXPECT_EQ(element->size(), 0u);
         return true;
       }},
      {"discovery with a 3-byte 5F2F rejected",
       []() { return !parseHex(&parseDiscoveryObject, "7E 0A 4F 02 A000 5F2F 03 401000"); }},
      {"discovery with an extra child rejected",
       []() { return !parseHex(&parseDiscoveryObject, "7E 0B 4F 02 A000 5F2F 02 4010 53 00"); }},
      {"discovery without 5F2F rejected",
       []() { return !parseHex(&parseDiscoveryObject, "7E 04 4F 02 A000"); }},
      {"key history without C2",
       []() {
         auto element = parseHex(&parseKeyHistory, "53 08 C1 01 02 F3 00 FE 00");
         if (!element) return false;
         auto summary = element->makeSummary();
         EXPECT_EQ(summary->keysWithOnCardCerts, 2);
         // A missing C2 counts as zero keys with certificates off the card, which is why no URL is
         // required.
         EXPECT_EQ(summary->keysWithOffCardCerts, 0);
         EXPECT_EQ(summary->offCardCertURL, "");
         return true;
       }},
      {"key history without F3 rejected when keys are off the card",
       []() { return !parseHex(&parseKeyHistory, "53 08 C1 01 02 C2 01 01 FE 00"); }},
      // A card that keeps no certificate elsewhere has no URL to give.
      {"key history without F3 and nothing off the card",
       []() {
         // Differs from the rejected input before it just in the value of C2, 0 instead of 1. The
         // URL field may be left out only when that count is zero; with a count of 1 it must be
         // there but may be empty, as the next row shows.
         auto element = parseHex(&parseKeyHistory, "53 08 C1 01 02 C2 01 00 FE 00");
         if (!element) return false;
         auto summary = element->makeSummary();
         EXPECT_EQ(summary->keysWithOnCardCerts, 2);
         EXPECT_EQ(summary->offCardCertURL, "");
         return true;
       }},
      {"key history with an empty F3 and keys off the card",
       []() { return parseHex(&parseKeyHistory, "53 0A C1 01 02 C2 01 01 F3 00 FE 00") != nullptr; }},
      {"key history without C1 rejected", []() { return !parseHex(&parseKeyHistory, "53 05 C2 01 00 FE 00"); }},
      {"empty key history rejected", []() { return !parseHex(&parseKeyHistory, ""); }},
      {"key history in another template rejected",
       []() { return !parseHex(&parseKeyHistory, "54 05 C1 01 02 F3 00"); }},
      {"PIN status 7F73",
       []() {
         auto element = parseHex(&parseCredentialPinStatus, "7F73 0C 5F01 01 0A 9F17 01 03 93 01 05");
         if (!element) return false;
         // Both tag bytes are kept. The second may vary, as 7F71 below decodes too, but the first
         // has to be 7F.
         EXPECT_EQ(element->getStatusTag(), 0x7F73);
         EXPECT_EQ(element->getValue5F01(), 0x0A);
         EXPECT_EQ(element->getTryCounter(), 3);
         EXPECT_EQ(element->getValue93(), 5);
         // Field 94 is optional in a PIN status and reads as 0 when absent, so 0 does not prove
         // that the card sent it.
         EXPECT_EQ(element->getValue94(), 0);
         // The size is 0 although the values can be read, so it says nothing about whether
         // decoding found something.
         EXPECT_EQ(element->size(), 0u);
         return true;
       }},
      {"PIN status with 94",
       []() {
         auto element = parseHex(&parseCredentialPinStatus, "7F71 0F 5F01 01 0A 9F17 01 03 93 01 05 94 01 08");
         return element && element->getValue94() == 8;
       }},
      {"PIN status without 93 rejected",
       []() { return !parseHex(&parseCredentialPinStatus, "7F73 09 5F01 01 0A 9F17 01 03"); }},
      {"PIN status under another first byte rejected",
       []() { return !parseHex(&parseCredentialPinStatus, "5F73 0C 5F01 01 0A 9F17 01 03 93 01 05"); }},
      {"PIN status of one byte rejected",
       []() { return !parseHex(&parseCredentialPinStatus, "7F"); }},
      {"biometric status with a 10-byte 42",
       []() {
         // A biometric status adds the fields 41 and 42 to the three common ones.
         auto element = parseHex(&parseCredentialBioStatus,
                                 "7F77 1B 5F01 01 0A 9F17 01 02 93 01 05 41 01 07 42 0A 00112233445566778899");
         if (!element) return false;
         EXPECT_EQ(element->getStatusTag(), 0x7F77);
         EXPECT_EQ(element->getTryCounter(), 2);
         EXPECT_EQ(element->getValue41(), 7);
         return true;
       }},
      {"biometric status with a 94 rejected",
       []() { return !parseHex(&parseCredentialBioStatus, "7F70 0F 5F01 01 0A 9F17 01 03 93 01 05 94 01 08"); }},
  };
  // Expectations are not fatal, so one bad row does not hide the rows after it, and the row name
  // is printed when a closure returns false.
  for (const DecoderRow& row : rows) EXPECT_TRUE(row.check()) << row.name;
}

TEST(KeyHistoryElement, EncodingExample) {
  const KeyHistoryElement element(2, 1, std::string(20, 'u'));
  // Three bytes for C1, three for C2, 22 for F3 with its 20 characters and two for the empty FE
  // make 30. The enclosing 53 is not counted.
  EXPECT_EQ(element.size(), 30u);
  EXPECT_EQ(encode(element), "C10102C20101F314" + bytesToHex(std::vector<std::uint8_t>(20, 'u')) + "FE00");
}

// The lengths lie around the points where a BER length field grows: up to 127 takes one byte, up
// to 255 two, and 256 needs three. The enclosing object crosses them earlier: a URL of 127
// characters makes 137 bytes of content.
TEST(KeyHistoryElement, RoundTripOverUrlLengths) {
  for (std::size_t length : {0u, 20u, 127u, 128u, 130u, 255u, 256u, 300u}) {
    SCOPED_TRACE(length);
    std::string url;
    // A running alphabet instead of one repeated letter, so shifted or dropped characters show up
    // in the comparison.
    for (std::size_t i = 0; i < length; ++i) url.push_back(static_cast<char>('a' + i % 26));
    const KeyHistoryElement element(3, 4, url);
    const auto content = scframework::iso7816::dataElementToBytes(element);
    // The announced size must equal the bytes really written, since an enclosing object relies on
    // it for its own length.
    ASSERT_EQ(content.size(), element.size());
    // The element encodes just the inner fields, while parseKeyHistory expects them inside a 53
    // template, so they are wrapped before decoding.
    const scframework::iso7816::DiscretionaryDo object(content.data(), content.size());
    const auto bytes = scframework::iso7816::dataElementToBytes(object);
    const auto decoded = parseKeyHistory(bytes.data(), bytes.size());
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->getKeysWithOnCardCerts(), 3);
    EXPECT_EQ(decoded->getKeysWithOffCardCerts(), 4);
    EXPECT_EQ(decoded->getOffCardCertURL(), url);
  }
  // One character over the limit is refused by the constructor, so an element with too long a URL
  // never reaches encoding.
  EXPECT_THROW(KeyHistoryElement(0, 0, std::string(KeyHistoryElement::kMaxUrlLength + 1, 'a')), std::length_error);
}

}  // namespace
