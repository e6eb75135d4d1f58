/*
 * Tests the builder and the parser of the 7C template that holds the data of GENERAL AUTHENTICATE.
 * The builder gathers objects in whatever order its setters are called; build() writes them in a
 * fixed tag order and leaves the builder empty. Setting a tag twice, or setting one after build(),
 * is not reported at once but makes the next build() give null. The parser takes a fixed set of
 * tags, each at most once, and refuses values that run past the end.
 */
#include "scframework/iso7816/dynamicauthenticationtemplate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/iso7816/constanttags.h"

namespace {

using namespace scframework::iso7816;
using scframework::core::ByteBuffer;
using scframework::core::bytesToHex;
using scframework::core::hexToBytes;

ByteBuffer hexBuffer(const char* text) {
  std::string digits = text;
  // ByteBuffer gets bare digits, so the rows may group them with spaces.
  std::erase(digits, ' ');
  return ByteBuffer(digits);
}

struct BuildRow {
  const char* name;
  std::function<void(DynamicAuthenticationTemplateBuilder&)> calls;
  const char* expected;  // nullptr: build gives nothing
};

TEST(DynamicAuthenticationTemplate, Build) {
  const std::vector<BuildRow> rows = {
      {"challenge, then empty response",
       [](auto& b) { b.set81(hexBuffer("0102030405060708")).setEmpty82(); }, "7C0C81080102030405060708 8200"},
      {"empty response, then challenge",
       [](auto& b) { b.setEmpty82().set81(hexBuffer("0102030405060708")); }, "7C0C81080102030405060708 8200"},
      {"85 set before 81 still encodes 81 first", [](auto& b) { b.set85(hexBuffer("04AA")).setEmpty81(); },
       "7C06 8100 850204AA"},
      {"all PACE objects in table order",
       [](auto& b) {
         const auto key = hexBuffer("0411");
         // The setters run from 84 down to 80, yet 80 comes first in the result. The length 0D is
         // 13: three objects of three bytes and one of four.
         b.set84(key.data(), key.size()).set83(hexBuffer("01")).set82(hexBuffer("02")).set80(hexBuffer("03"));
       },
       "7C0D 800103 820102 830101 84020411"},
      {"83 from bytes", [](auto& b) { b.set83(hexBuffer("AB").data(), 1); }, "7C03 8301AB"},
      {"nothing set", [](auto&) {}, "7C00"},
      {"81 set twice", [](auto& b) { b.setEmpty81().set81(hexBuffer("01")); }, nullptr},
      {"82 set twice", [](auto& b) { b.set82(hexBuffer("01")).setEmpty82(); }, nullptr},
      {"set after build",
       [](auto& b) {
         b.setEmpty81();
         // The result is dropped on purpose: the setter that follows spoils the builder, so the
         // build() in the loop below gives null. Without that setter, a second build() would give
         // an empty template, as SecondBuildIsEmpty shows.
         b.build();
         b.setEmpty82();
       },
       nullptr},
  };
  for (const BuildRow& row : rows) {
    DynamicAuthenticationTemplateBuilder builder;
    row.calls(builder);
    const auto built = builder.build();
    if (row.expected == nullptr) {
      EXPECT_FALSE(built) << row.name;
      continue;
    }
    ASSERT_TRUE(built) << row.name;
    std::string expected = row.expected;
    std::erase(expected, ' ');
    EXPECT_EQ(bytesToHex(dataElementToBytes(*built).toVector()), expected) << row.name;
  }
}

TEST(DynamicAuthenticationTemplate, SecondBuildIsEmpty) {
  DynamicAuthenticationTemplateBuilder builder;
  EXPECT_FALSE(builder.hasData());
  builder.setEmpty81();
  EXPECT_TRUE(builder.hasData());
  ASSERT_TRUE(builder.build());
  // build() takes the objects out of the builder, so hasData() falls back to false and the next
  // template is an empty 7C00.
  EXPECT_FALSE(builder.hasData());
  const auto second = builder.build();
  ASSERT_TRUE(second);
  EXPECT_EQ(bytesToHex(dataElementToBytes(*second).toVector()), "7C00");
}

TEST(DynamicAuthenticationTemplate, LongObjectTakesALongLength) {
  DynamicAuthenticationTemplateBuilder builder;
  builder.set82(ByteBuffer(std::vector<std::uint8_t>(256, 0x11)));
  const auto built = builder.build();
  ASSERT_TRUE(built);
  const auto bytes = dataElementToBytes(*built).toVector();
  // The lengths nest: 256 bytes need the header 82 82 0100, which makes 260, or 0104 in hex, so
  // the outer header is 7C 82 0104 and the total 264.
  ASSERT_EQ(bytes.size(), 4u + 4 + 256);
  EXPECT_EQ(bytesToHex(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8)), "7C82010482820100");
}

struct ParseRow {
  const char* name;
  const char* response;
  bool parses;
  // True only for an 82 object with bytes in it: 7C028200 parses, but its empty object counts as
  // absent here.
  bool has82;
};

TEST(DynamicAuthenticationTemplate, Parse) {
  const ParseRow rows[] = {
      {"response of 8 bytes", "7C0A82080102030405060708", true, true},
      {"empty response object", "7C028200", true, false},
      {"no objects", "7C00", true, false},
      {"every object once", "7C17800081008200830084008500860067009100 7F4C00 6500", true, false},
      {"repeated 82", "7C0482008200", false, false},
      {"tag outside the eleven", "7C028700", false, false},
      {"other template", "7D00", false, false},
      {"value past the end", "7C038205AA", false, false},
      {"empty input", "", false, false},
  };
  for (const ParseRow& row : rows) {
    std::string text = row.response;
    std::erase(text, ' ');
    // Failure is a null result, also for empty input, so callers must test the pointer before they
    // use an accessor.
    const auto parsed = makeDynamicAuthenticationTemplate(ByteBuffer(text));
    EXPECT_EQ(static_cast<bool>(parsed), row.parses) << row.name;
    if (parsed) {
      EXPECT_EQ(parsed->has82(), row.has82) << row.name;
    }
  }
}

TEST(DynamicAuthenticationTemplate, Accessors) {
  const auto parsed = makeDynamicAuthenticationTemplate(hexBuffer("7C0E 82080102030405060708 800111 8600"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->getBytes82().toVector(), hexToBytes("0102030405060708"));
  EXPECT_FALSE(parsed->getObject81());
  const auto object80 = parsed->getObject80();
  ASSERT_TRUE(object80);
  EXPECT_EQ(object80->toVector(), hexToBytes("11"));
  // 84 is absent and 86 present but empty, and both give an empty buffer, so the getBytes
  // accessors can't tell the two apart.
  EXPECT_TRUE(parsed->getBytes84().empty());
  EXPECT_TRUE(parsed->getBytes86().empty());
  ASSERT_TRUE(parsed->getObject82());
  EXPECT_EQ(parsed->getObject82()->toVector(), hexToBytes("0102030405060708")) << "copies: the template keeps its own";
}

TEST(DynamicAuthenticationTemplate, ForeignElementRefused) {
  DynamicAuthenticationTemplateBuilder builder;
  EXPECT_FALSE(builder.putElement(BerTag(0x87), std::make_unique<OctetString>()));
  // The tag is accepted but the element type is not: an OctetString under the same tag is taken on
  // the next line. That also shows that a refused element does not occupy its place.
  EXPECT_FALSE(builder.putElement(kTag82, std::make_unique<ByteElement>(1)));
  EXPECT_TRUE(builder.putElement(kTag82, std::make_unique<OctetString>(hexToBytes("AA"))));
}

}  // namespace
