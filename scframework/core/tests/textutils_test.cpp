/*
 * Checks the conversions between hex, Base64, UTF-8, UTF-16 and single-byte text, and the
 * printf-like formatString for narrow and wide formats. Much of it fixes the treatment of odd
 * input, which differs by function: fromUtf8 throws, base64Decode stops and keeps what it has, and
 * hexToBytes still returns bytes.
 */
#include "scframework/core/textutils.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace scframework::core;

TEST(HexToBytes, Vectors) {
  struct Row {
    const char* text;
    std::vector<uint8_t> bytes;
  };
  // A last digit without a partner becomes a byte of its own, so "ABC" gives AB 0C. The letter G
  // is not refused but counts as F, so "G1" gives F1.
  const Row rows[] = {
      {"", {}},           {"0a0B", {0x0A, 0x0B}}, {"F", {0x0F}},
      {"ABC", {0xAB, 0x0C}}, {"G1", {0xF1}},        {"3f00a1", {0x3F, 0x00, 0xA1}},
  };
  for (const auto& row : rows) EXPECT_EQ(hexToBytes(row.text), row.bytes) << row.text;
}

TEST(BytesToHex, Forms) {
  const std::vector<uint8_t> bytes = {0x3F, 0x00, 0xA1};
  EXPECT_EQ(bytesToHex(bytes, ' '), "3F 00 A1");
  EXPECT_EQ(bytesToHex(bytes), "3F00A1");
  EXPECT_EQ(bytesToHex(std::vector<uint8_t>{}, ' '), "");
  EXPECT_EQ(bytesToHex(bytes.data(), bytes.size(), ':'), "3F:00:A1");
  const uint8_t ab[] = {0x0A, 0x1B};
  // The type of the third argument selects the meaning: a char is the separator, a bool chooses
  // upper case.
  EXPECT_EQ(bytesToHex(ab, 2, false), "0a1b");
  EXPECT_EQ(bytesToHex(ab, 2, true), "0A1B");
}

TEST(ParseHexNumber, Values) {
  EXPECT_EQ(parseHexNumber("1F"), 0x1F);
  // Eight digits fill all 32 bits, so the signed result is -1.
  EXPECT_EQ(parseHexNumber("ffffffff"), -1);
  EXPECT_EQ(parseHexNumber(""), 0);
}

TEST(CaseAndBytes, AsciiOnly) {
  EXPECT_EQ(toUpper("abc\xE9z"), "ABC\xE9Z");
  EXPECT_EQ(toLower("ABC\xC9Z"), "abc\xC9z");
  // The literal ends at its first NUL when it becomes a std::string; the explicit length in the
  // next line keeps all three bytes.
  EXPECT_EQ(stringToBytes("A\0B"), (std::vector<uint8_t>{'A'}));
  EXPECT_EQ(stringToBytes(std::string("A\0B", 3)), (std::vector<uint8_t>{'A', 0, 'B'}));
}

TEST(NarrowAndWide, OneUnitPerByte) {
  EXPECT_EQ(toNarrow(u"\u00E9"), "\xE9");
  // Units above 0xFF have no single-byte form and become '?'.
  EXPECT_EQ(toNarrow(u"a\u0100b\u20AC"), "a?b?");
  EXPECT_EQ(toWide("\xE9"), u"\u00E9");
  EXPECT_EQ(toWide("\x80\xFF"), u"\u0080\u00FF");
  EXPECT_EQ(narrowToWide("x\xE9"), u"x\u00E9");
}

TEST(Utf8, Conversions) {
  std::u16string threeByte(1000, u'\u4E2D');
  // U+FFFF and U+0800 are the two ends of the three-byte range. With them, 1002 units become 3006
  // bytes, so an output sized at two bytes per unit would be too small.
  threeByte += u"\uFFFF\u0800";
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += "\xE4\xB8\xAD";
  expected += "\xEF\xBF\xBF\xE0\xA0\x80";
  EXPECT_EQ(wideToUtf8(threeByte), expected);
  EXPECT_EQ(wideToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");

  EXPECT_EQ(fromUtf8("caf\xC3\xA9"), u"caf\u00E9");
  EXPECT_EQ(fromUtf8("\xF0\x9F\x98\x80"), u"\U0001F600");  // a surrogate pair

  // A pair is not combined by toUtf8: it falls back to narrowing.
  EXPECT_EQ(toUtf8(u"\u00E9"), "\xC3\xA9");
  // Each half of the surrogate pair is narrowed separately, hence two question marks.
  EXPECT_EQ(toUtf8(u"a\U0001F600"), "a??");
}

TEST(Utf8, BadInputThrowsBadConversion) {
  // In order: a wrong continuation byte, two sequences cut short, an overlong form, an encoded
  // surrogate, a value above U+10FFFF and a byte that UTF-8 never uses.
  const char* bad[] = {"\xC3\x28", "\xC3", "\xE2\x82", "\xC0\x80", "\xED\xA0\x80", "\xF5\x80\x80\x80", "\xFF"};
  for (const char* text : bad) {
    try {
      fromUtf8(text);
      ADD_FAILURE() << "accepted " << bytesToHex(stringToBytes(text), ' ');
    } catch (const std::range_error& e) {
      EXPECT_STREQ(e.what(), "bad conversion");
    }
  }
}

TEST(Base64, Vectors) {
  struct Row {
    const char* text;
    std::string decoded;
  };
  // RFC 4648 section 10, then the decoder's own stopping rules.
  const Row rows[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QU", "A"},
      {"Q", ""},
      {"QU JD", "A"},
      {"QUJD=QUJD", "ABC"},
  };
  // Decoding ends at '=' or at the first character outside the alphabet and keeps the whole bytes
  // so far. "QU" carries 12 bits and gives "A", "Q" carries only 6 and gives nothing, and "QU JD"
  // stops at the blank.
  for (const auto& row : rows) EXPECT_EQ(base64Decode(row.text), row.decoded) << row.text;
  EXPECT_EQ(g_base64Alphabet.size(), 64u);
  const std::vector<uint8_t> text = {'/', '/', '8', '='};
  // '/' stands for 63 and '8' for 60, so the first 16 bits are ones.
  EXPECT_EQ(base64DecodeBytes(text), (std::vector<uint8_t>{0xFF, 0xFF}));
}

TEST(FormatString, NarrowBufferGrowsPastItsStart) {
  std::string exact(2048, 'x');
  EXPECT_EQ(formatString(std::string("%s"), exact.c_str()), exact);
  std::string longer(5000, 'y');
  EXPECT_EQ(formatString(std::string("%s!"), longer.c_str()), longer + "!");
  EXPECT_EQ(formatString(std::string("%d-%S"), 5, u"w"), "5-w");
}

TEST(FormatString, WideBufferGrowsPastItsStart) {
  for (std::size_t size : {std::size_t(2017), std::size_t(2018), std::size_t(5000)}) {
    std::u16string text(size, u'z');
    EXPECT_EQ(formatString(u"%s", text.c_str()), text) << size;
  }
  // The cast selects the wide overload; a null format gives empty text.
  EXPECT_EQ(formatString(static_cast<const char16_t*>(nullptr)), u"");
}

TEST(FormatString, WideFormatWithWindowsConventions) {
  // In a wide format %s takes wide text and %S narrow text, the reverse of the narrow format
  // above. The arguments are variadic, so a mismatch is not converted.
  EXPECT_EQ(formatString(u"%s|%S|%hs|%ls", u"wide", "narrow", "hs", u"ls"), u"wide|narrow|hs|ls");
  // A narrow non-ASCII argument makes a glibc wide formatter fail; here it is widened and the
  // formatting ends.
  EXPECT_EQ(formatString(u"[%S]", "\xE9t\xE9"), u"[\u00E9t\u00E9]");
  std::string longNonAscii(3000, '\xE9');
  EXPECT_EQ(formatString(u"%S", longNonAscii.c_str()).size(), 3000u);
}

}  // namespace
