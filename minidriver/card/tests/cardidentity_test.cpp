// The cardid bytes of a card identifier and the serial number in each format.
#include "minidriver/card/cardidentity.h"

#include <gtest/gtest.h>

#include "minidriver/entry/context/minidrivercontext.h"
#include "scframework/core/textutils.h"

namespace kelvane::minidriver {
namespace {

using scframework::core::hexToBytes;

// Checks conversions that need no card: an identifier to the 16 cardid bytes, a serial number to
// its output format, and bytes or hex text to a GUID. The first two run over tables of hex
// strings, so a new case is one more row. The GUID tests compare fixed texts first and then hold
// cardGuidText against the longer way through parseGuidText and guidToString, which must agree for
// every length tried.
TEST(CardIdentity, CardIdIsRightAligned) {
  // A short identifier is filled with zeros in front: the 8 bytes 01 to 08 come out as eight zero
  // bytes and then 01 to 08. Past 16 bytes the end is cut instead, so a 20-byte one loses its last
  // four.
  const struct {
    const char* name;
    const char* identifier;
    const char* cardId;
  } rows[] = {
      {"8 bytes", "0102030405060708", "00000000000000000102030405060708"},
      {"16 bytes", "00112233445566778899AABBCCDDEEFF", "00112233445566778899AABBCCDDEEFF"},
      {"20 bytes: the first 16", "00112233445566778899AABBCCDDEEFF01020304", "00112233445566778899AABBCCDDEEFF"},
      {"empty", "", "00000000000000000000000000000000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cardIdFromIdentifier(hexToBytes(row.identifier)), hexToBytes(row.cardId));
  }
}

TEST(CardIdentity, SerialNumberFormats) {
  // A PAN counts as BCD only from 4 bytes up and without hex letters. Ten BCD bytes lose the first
  // two, 12 34, and keep 56 78 to 78 90. A leading digit 9 drops two bytes even from a short
  // number, so 91 23 45 67 leaves 45 67. A number that is not BCD is only cut to its first 16
  // bytes, whereas Binary keeps the last 16.
  const struct {
    const char* name;
    std::int32_t format;
    const char* number;
    bool written;
    const char* out;
  } rows[] = {
      {"PAN of ten BCD bytes: the last 8", kSerialFormatPan, "12345678901234567890", true, "5678901234567890"},
      {"PAN starting with 9: two bytes dropped", kSerialFormatPan, "95001234567890123456", true, "1234567890123456"},
      {"PAN that is not BCD: the first 16", kSerialFormatPan, "12343A78901234567890", true, "12343A78901234567890"},
      {"PAN not BCD, 20 bytes", kSerialFormatPan, "1234567A90123456789012345678901234567890", true,
       "1234567A901234567890123456789012"},
      {"PAN of 3 bytes is not BCD", kSerialFormatPan, "123456", true, "123456"},
      {"PAN of 4 BCD bytes", kSerialFormatPan, "12345678", true, "12345678"},
      {"PAN of 4 bytes with 9: two left", kSerialFormatPan, "91234567", true, "4567"},
      {"Binary of 20 bytes: the last 16", kSerialFormatBinary, "0102030405060708090A0B0C0D0E0F1011121314", true,
       "05060708090A0B0C0D0E0F1011121314"},
      {"CPLC of 10 bytes: all", kSerialFormatCplc, "0102030405060708090A", true, "0102030405060708090A"},
      {"unknown format leaves the output", kSerialFormatUnknown, "0102", false, "EEEE"},
      {"format 4 leaves the output", 4, "0102", false, "EEEE"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The output starts as EE EE so that a format that leaves it alone can be told from one that
    // empties it.
    std::vector<std::uint8_t> out = hexToBytes("EEEE");
    EXPECT_EQ(formatSerialNumber(hexToBytes(row.number), row.format, out), row.written);
    EXPECT_EQ(scframework::core::bytesToHex(out), row.out);
  }
}

TEST(CardIdentity, CardGuidText) {
  // The text follows the order of the bytes, 00 11 22 33 giving 00112233. Copying the bytes
  // straight into a GUID on a little-endian machine would reverse each of the first three fields.
  EXPECT_EQ(cardGuidText(hexToBytes("00112233445566778899AABBCCDDEEFF")), "{00112233-4455-6677-8899-aabbccddeeff}");
  EXPECT_EQ(cardGuidText(hexToBytes("0000000000000000F0E1D2C3B4A59687")), "{00000000-0000-0000-f0e1-d2c3b4a59687}");
  EXPECT_EQ(cardGuidText(hexToBytes("00112233445566778899AABBCCDDEE")), "") << "15 bytes leave the last field unread";
  EXPECT_EQ(cardGuidText({}), "");
  EXPECT_EQ(cardGuidText(hexToBytes("00112233445566778899AABBCCDDEEFF0102030405")),
            "{00112233-4455-6677-8899-aabbccddeeff}")
      << "a digest longer than 16 bytes: its first 16";
  // Each length and byte value reads as the GUID that the text of its bytes gives.
  for (std::size_t length = 0; length <= 24; ++length) {
    std::vector<uint8_t> bytes(length);
    // The cast keeps the low byte, and the length term gives each length its own pattern: the
    // first byte is AC for length 1 and BB for length 2.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(0x9D * (i + 1) + 0x0F * length);
    // Below 16 bytes the two ways must also agree on what a failed parse looks like.
    EXPECT_EQ(cardGuidText(bytes), guidToString(parseGuidText(scframework::core::bytesToHex(bytes)))) << length;
  }
}

TEST(CardIdentity, ParseGuidTextFields) {
  // Each field is read as a number from its digits, most significant first, while Data4 takes its
  // bytes in order, 30 to 37.
  const std::optional<GUID> guid = parseGuidText("0A0B0C0D1A1B2A2B3031323334353637");
  ASSERT_TRUE(guid.has_value());
  EXPECT_EQ(guid->Data1, 0x0A0B0C0Du);
  EXPECT_EQ(guid->Data2, 0x1A1B);
  EXPECT_EQ(guid->Data3, 0x2A2B);
  EXPECT_EQ(guid->Data4[0], 0x30);
  EXPECT_EQ(guid->Data4[7], 0x37);
  // With 31 digits the last field holds only the digit 3, which gives 0x03 and not 0x30. Two
  // digits fewer leave it nothing to read, which is why 15 bytes give no GUID.
  const std::optional<GUID> short31 = parseGuidText("0A0B0C0D1A1B2A2B303132333435363");
  ASSERT_TRUE(short31.has_value()) << "the last field takes one digit";
  EXPECT_EQ(short31->Data4[7], 0x03);
  // A last field that does not start with a hex digit fails the whole parse, although the fields
  // before it were good.
  EXPECT_FALSE(parseGuidText("0A0B0C0D1A1B2A2B30313233343536ZZ").has_value());
  EXPECT_FALSE(parseGuidText("").has_value());
}

}  // namespace
}  // namespace kelvane::minidriver
