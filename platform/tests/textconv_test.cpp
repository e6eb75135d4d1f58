// UTF-8 to UTF-16 decoding of outside text.
#include "platform/textconv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Well-formed forms follow RFC 3629 section 4; ill-formed ones are replaced the way the Unicode
// Standard (chapter 3, "U+FFFD Substitution of Maximal Subparts") recommends.
TEST(Utf8ToUtf16, StrictDecoding) {
  struct Row {
    const char* name;
    std::string bytes;
    std::u16string expected;
  };
  const Row rows[] = {
      {"ascii", "A\\B", u"A\\B"},
      {"two_bytes", "\xC3\xA9", u"\u00E9"},
      {"three_bytes", "\xE2\x82\xAC", u"\u20AC"},
      {"four_bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"highest_code_point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"overlong_backslash", "A\xC1\x9C" "B", u"A\uFFFD\uFFFDB"},
      {"overlong_three_bytes", "\xE0\x81\x9C", u"\uFFFD\uFFFD\uFFFD"},
      {"overlong_four_bytes", "\xF0\x80\x81\x9C", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded_high_surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded_low_surrogate", "\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD"},
      {"above_10ffff", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"five_byte_lead", "\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lone_continuation", "\x80" "A", u"\uFFFDA"},
      {"truncated_then_ascii", "\xE2\x82" "A", u"\uFFFDA"},
      {"truncated_at_end", "A\xF0\x9F\x98", u"A\uFFFD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::utf8ToUtf16(row.bytes), row.expected);
  }
}

}  // namespace
