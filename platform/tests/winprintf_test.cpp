/*
 * Pins down Windows printf rules for wide and narrow formats: which text width a conversion takes,
 * integer sizes, pointer layout and the results of the bounded and counting calls. Most checks go
 * through two small variadic helpers that return the formatted text as a string.
 */
#include "platform/winprintf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

std::u16string wfmt(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string out;
  md_vformat(out, format, args);
  va_end(args);
  return out;
}

std::string nfmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out;
  md_vformat(out, format, args);
  va_end(args);
  return out;
}

TEST(WinPrintf, WideFormatTakesWideTextUnderPercentS) {
  EXPECT_EQ(wfmt(u"[%s]", u"wide"), u"[wide]");
  EXPECT_EQ(wfmt(u"[%ls]", u"wide"), u"[wide]");
  EXPECT_EQ(wfmt(u"[%ws]", u"wide"), u"[wide]");
}

TEST(WinPrintf, WideFormatTakesNarrowTextUnderUpperSAndHs) {
  EXPECT_EQ(wfmt(u"[%S|%hs]", "one", "two"), u"[one|two]");
}

// Bytes map to the code point of the same value, with no UTF-8 decoding: E9 becomes U+00E9.
TEST(WinPrintf, NarrowNonAsciiInWideFormatIsWidenedByteForByte) {
  EXPECT_EQ(wfmt(u"%S", "caf\xE9"), u"caf\u00E9");
  EXPECT_EQ(wfmt(u"%hs", "\xFF\x80"), u"\u00FF\u0080");
}

TEST(WinPrintf, NarrowFormatConventions) {
  EXPECT_EQ(nfmt("%s/%hs/%S/%ls", "a", "b", u"c", u"d"), "a/b/c/d");
  // U+20AC has no single-byte form and becomes a question mark, while U+00E9 fits into the byte
  // E9.
  EXPECT_EQ(nfmt("%S", u"\u20AC\u00E9"), "?\xE9");
  // %c takes a character of the format's own width and %C one of the other width.
  EXPECT_EQ(nfmt("%c%C", 'x', u'y'), "xy");
  EXPECT_EQ(wfmt(u"%c%C", u'x', 'y'), u"xy");
}

TEST(WinPrintf, NullTextPrintsNull) {
  EXPECT_EQ(wfmt(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)");
  EXPECT_EQ(nfmt("%s", static_cast<const char*>(nullptr)), "(null)");
}

TEST(WinPrintf, IntegersWithWindowsSizes) {
  struct Row {
    const char* name;
    std::string got;
    std::string want;
  };
  // The texts are formatted while the table is built. In the hd row the value is cut to 16 bits:
  // 0x12345 leaves 0x2345, which is 9029.
  const Row rows[] = {
      {"d", nfmt("%d", -5), "-5"},
      {"08X", nfmt("%08X", 0xA1B2u), "0000A1B2"},
      {"08x", nfmt("%08x", 0x2a4u), "000002a4"},
      {".8X", nfmt("%.8X", 0x1Fu), "0000001F"},
      {"ld is 32 bit", nfmt("%ld %lu", static_cast<int32_t>(-1), static_cast<uint32_t>(0xFFFFFFFFu)), "-1 4294967295"},
      {"I64x", nfmt("%I64x", static_cast<unsigned long long>(0x1122334455667788ULL)), "1122334455667788"},
      {"lld", nfmt("%lld", -1234567890123LL), "-1234567890123"},
      {"zd", nfmt("%zd|%zu|%Iu", static_cast<size_t>(42), static_cast<size_t>(7), static_cast<size_t>(9)), "42|7|9"},
      {"hd", nfmt("%hd", 0x12345), "9029"},
      {"width and flags", nfmt("[%-5d|%+d|%5s]", 3, 4, "ab"), "[3    |+4|   ab]"},
      {"star width", nfmt("[%*d]", 4, 7), "[   7]"},
      {"precision on text", nfmt("[%.2s]", "abcdef"), "[ab]"},
      {"percent", nfmt("100%%"), "100%"},
      {"float", nfmt("%.2f", 3.14159), "3.14"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.name;
}

TEST(WinPrintf, PointerHasSixteenUpperCaseDigitsWithoutPrefix) {
  void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(0xDEADBEEF));
  EXPECT_EQ(nfmt("%p", p), "00000000DEADBEEF");
  EXPECT_EQ(wfmt(u"%p", p), u"00000000DEADBEEF");
}

TEST(WinPrintf, BoundedFormatReportsMinusOneWhenTextDoesNotFit) {
  char buffer[8];
  // Seven characters and the terminator just fill the eight bytes; one more gives -1, not the
  // needed length that C's snprintf returns.
  EXPECT_EQ(md_snprintf(buffer, sizeof(buffer), "%s", "1234567"), 7);
  EXPECT_STREQ(buffer, "1234567");
  EXPECT_EQ(md_snprintf(buffer, sizeof(buffer), "%s", "12345678"), -1);
  char16_t wide[4];
  EXPECT_EQ(md_snwprintf(wide, 4, u"%s", u"abc"), 3);
  EXPECT_EQ(md_snwprintf(wide, 4, u"%s", u"abcd"), -1);
}

TEST(WinPrintf, CountsCharacters) {
  auto count = [](const char16_t* f, ...) {
    va_list args;
    va_start(args, f);
    int n = md_vscwprintf(f, args);
    va_end(args);
    return n;
  };
  // 3 + 1 + 5 characters, without the terminator.
  EXPECT_EQ(count(u"%s-%d", u"abc", 12345), 9);
}

}  // namespace
