/*
 * Checks the TLV element builders, the small ISO 7816 value types and the algorithm selection
 * table against literal hex inputs. The template tests register rules on a builder, parse a hex
 * string, then compare both the verdict and what is left in the element list, even after a failed
 * parse. Tests that take elements out again depend on the order of their calls, because a
 * successful take removes the entry. The others compare constructed or parsed values with the
 * bytes they should give. The tests share no objects, so they can run in any order.
 */
#include "scframework/iso7816/templatebuilder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/iso7816/constanttags.h"
#include "scframework/iso7816/smallelements.h"

namespace {

using namespace scframework::iso7816;
using scframework::core::ByteBuffer;
using scframework::core::hexToBytes;

// The byte vector ends with this call, while tests read the stored elements later: they count on
// parse keeping its own copy of each value.
bool parseHex(TemplateBuilder& builder, const std::string& text) {
  const std::vector<std::uint8_t> bytes = hexToBytes(text);
  return builder.parse(bytes.data(), bytes.size());
}

// One case of the Rules test. The element count is compared on failing rows too, so it pins down
// what a parse that stops midway has already stored.
struct TemplateRow {
  const char* name;
  std::function<void(TemplateBuilder&)> rules;
  const char* input;
  bool parses;
  std::size_t elements;  // left in the parsed list
};

// Neither call names a maximum. The repeated-tag row, which fails at its second 81, shows that an
// optional rule takes one occurrence per parse.
void optional81And82(TemplateBuilder& b) {
  b.setTemplateTag(kTag7C);
  b.addOptionalElement(kTag81, &makeOctetStringElement);
  b.addOptionalElement(kTag82, &makeOctetStringElement);
}

// The byte factory matters here as well as the rule: a two-byte value fails the parse, while an
// empty one satisfies the rule yet stores nothing.
void mandatoryByte80(TemplateBuilder& b) {
  b.setTemplateTag(kTag7C);
  b.addMandatoryElement(kTag80, &makeByteElement);
}

// In 7C0481008100, 7C opens the template and 04 is its length; the first 81 00 is stored, the
// second exceeds the rule's maximum, so the parse returns false with one element left. In
// 7C028101AA the header announces two bytes but the three that follow are read, so the end of the
// input bounds the walk, not the outer length.
TEST(TemplateBuilder, Rules) {
  const std::vector<TemplateRow> rows = {
      {"optional tag present", optional81And82, "7C028100", true, 1},
      {"optional tag repeated over its maximum", optional81And82, "7C0481008100", false, 1},
      {"tag without a rule", optional81And82, "7C028300", false, 0},
      {"wrong template tag", optional81And82, "7D00", false, 0},
      {"empty template", optional81And82, "7C00", true, 0},
      {"mandatory tag missing", mandatoryByte80, "7C00", false, 0},
      {"mandatory tag given", mandatoryByte80, "7C03800105", true, 1},
      {"mandatory tag given empty counts as seen", mandatoryByte80, "7C028000", true, 0},
      {"byte element of two bytes", mandatoryByte80, "7C0480020506", false, 0},
      {"outer length shorter than the content is ignored", optional81And82, "7C028101AA", true, 1},
      {"inner value past the end of the input", optional81And82, "7C038105AA", false, 0},
      {"malformed inner length", optional81And82, "7C02818F", false, 0},
      {"truncated outer header", optional81And82, "7C", false, 0},
      {"empty input", optional81And82, "", false, 0},
      {"any outer tag when none is set",
       [](TemplateBuilder& b) { b.addOptionalElement(kTag81, &makeOctetStringElement); }, "6103810100", true, 1},
      {"two rules for one tag serve successive occurrences",
       [](TemplateBuilder& b) {
         // Rules for the same tag are used up in the order they were added. The first 81 holds the
         // single byte 01 and goes to the byte rule; the second holds 01 02, which a byte element
         // would refuse, and must reach the octet string rule.
         b.addOptionalElement(kTag81, &makeByteElement);
         b.addOptionalElement(kTag81, &makeOctetStringElement);
       },
       "7C00810101810201 02", true, 2},
      {"a rule with maximum 0 never matches",
       [](TemplateBuilder& b) { b.addElement(kTag81, 0, 0, &makeOctetStringElement); }, "7C028100", false, 0},
      {"a range of occurrences",
       [](TemplateBuilder& b) { b.addElement(kTag81, 2, 3, &makeOctetStringElement); }, "7C0681008100 8100", true, 3},
      {"below a range's minimum",
       [](TemplateBuilder& b) { b.addElement(kTag81, 2, 3, &makeOctetStringElement); }, "7C028100", false, 1},
  };
  for (const TemplateRow& row : rows) {
    // A fresh builder per row is needed because parsing appends: a shared one would carry rules
    // and elements into the next row's count.
    TemplateBuilder builder;
    row.rules(builder);
    std::string input = row.input;
    // Some inputs contain a blank for readability; it is removed before the hex conversion.
    std::erase(input, ' ');
    EXPECT_EQ(parseHex(builder, input), row.parses) << row.name;
    EXPECT_EQ(builder.getElements().size(), row.elements) << row.name;
  }
}

// The input splits into 81 01 AA, 80 01 05, 81 02 BBCC and 83 02 1234, which is 3 + 3 + 4 + 4 = 14
// bytes, the 0E of the header. The calls below empty the list step by step, so moving one changes
// what the later ones find.
TEST(TemplateBuilder, ElementsByTag) {
  TemplateBuilder builder;
  builder.setTemplateTag(kTag7C);
  builder.addElement(kTag81, 0, 2, &makeOctetStringElement);
  builder.addOptionalElement(kTag80, &makeByteElement);
  builder.addOptionalElement(BerTag(0x83), &makeShortElement);
  ASSERT_TRUE(parseHex(builder, "7C0E8101AA8001058102BBCC83021234"));

  // The default 0xEE differs from the stored 05, so the result tells a found element from a
  // missing one.
  EXPECT_EQ(builder.getByte(kTag80, 0xEE), 0x05);
  EXPECT_EQ(builder.getByte(kTag80, 0xEE), 0xEE) << "handed out once";
  // The two value bytes are read with the high byte first.
  EXPECT_EQ(builder.getShort(BerTag(0x83), 0), 0x1234);
  // A take that asks for the wrong type must leave the element in place: the next call still gets
  // AA from the same tag.
  EXPECT_FALSE(builder.takeByteElement(kTag81)) << "an OctetString is no ByteElement";
  const auto first = builder.takeOctetString(kTag81);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->toVector(), hexToBytes("AA")) << "first occurrence first";
  EXPECT_EQ(builder.getBytes(kTag81, ByteBuffer(std::string("FF"))).toVector(), hexToBytes("BBCC"));
  EXPECT_EQ(builder.getBytes(kTag81, ByteBuffer(std::string("FF"))).toVector(), hexToBytes("FF")) << "default";
  EXPECT_FALSE(builder.take(kTag81));
  EXPECT_TRUE(builder.getElements().empty());
}

// The plain builder has no rules and expects no template header, so the input starts directly with
// the elements and a repeated tag is accepted.
TEST(TemplateBuilder, TakeInParseOrder) {
  DataElementBuilder builder;
  const auto bytes = hexToBytes("8101AA8101BB");
  ASSERT_TRUE(builder.parse(bytes.data(), bytes.size()));
  const auto first = builder.take(kTag81);
  const auto second = builder.take(kTag81);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(dataElementToBytes(*first).toVector(), hexToBytes("AA"));
  EXPECT_EQ(dataElementToBytes(*second).toVector(), hexToBytes("BB"));
  EXPECT_FALSE(builder.take(kTag81));
}

// The first two bytes, 00 00, form an element with the invalid tag and no value, which is stored.
// Then 01 02 announces two value bytes where none are left, so the parse fails but keeps the first
// element.
TEST(TemplateBuilder, PlainBuilderStoresInvalidTagThenFailsOnOverrun) {
  DataElementBuilder builder;
  const auto bytes = hexToBytes("00000102");
  EXPECT_FALSE(builder.parse(bytes.data(), bytes.size()));
  ASSERT_EQ(builder.getElements().size(), 1u);
  EXPECT_EQ(builder.getElements()[0].first.getValue(), BerTag::kInvalid);
  EXPECT_EQ(builder.getElements()[0].second->size(), 0u);
  EXPECT_TRUE(builder.parse(nullptr, 0)) << "empty input parses to nothing";
}

// If the counts carried over, the second 81 would exceed the maximum of one and fail. The elements
// do carry over, hence two in the list.
TEST(TemplateBuilder, ParsingTwiceAppends) {
  TemplateBuilder builder;
  optional81And82(builder);
  ASSERT_TRUE(parseHex(builder, "7C028100"));
  ASSERT_TRUE(parseHex(builder, "7C028100")) << "running counts restart with each parse";
  EXPECT_EQ(builder.getElements().size(), 2u);
}

// Out-of-range short file identifiers become 0 instead of being cut to their low bits. The
// qualifier loses the bits 0x60, so 0xFF becomes 0x9F while 0x81 is unchanged. An Aid and a long
// reference encode as bare values, whereas TagList and DiscretionaryDo put their tag and length in
// front.
TEST(SmallElements, Values) {
  EXPECT_EQ(Sfi(30).getValue(), 30);
  EXPECT_EQ(Sfi(31).getValue(), 0);
  EXPECT_EQ(Sfi(-1).getValue(), 0);
  EXPECT_EQ(ReferenceDataQualifier(0xFF).getValue(), 0x9F);
  EXPECT_EQ(ReferenceDataQualifier(0x81).getValue(), 0x81);
  EXPECT_EQ(dataElementToBytes(Aid("A000000308")).toVector(), hexToBytes("A000000308"));
  EXPECT_EQ(dataElementToBytes(TagList(ByteBuffer(std::string("5FC102")))).toVector(), hexToBytes("5C035FC102"));
  EXPECT_EQ(dataElementToBytes(DiscretionaryDo(OctetString())).toVector(), hexToBytes("5300"));
  EXPECT_EQ(dataElementToBytes(AlgorithmLongReference(0xFF200800u)).toVector(), hexToBytes("FF200800"));
}

// Refused inputs are a wrong tag, no bytes at all and a tag without a length. A zero length is
// accepted, so an empty value must stay distinct from no value.
TEST(SmallElements, ParseDiscretionaryDo) {
  const auto value = parseDiscretionaryDo(ByteBuffer(std::string("5302AABBCC")));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->getValue().toVector(), hexToBytes("AABBCC")) << "trailing bytes join the value";
  EXPECT_FALSE(parseDiscretionaryDo(ByteBuffer(std::string("540100"))));
  EXPECT_FALSE(parseDiscretionaryDo(ByteBuffer()));
  EXPECT_FALSE(parseDiscretionaryDo(ByteBuffer(std::string("53"))));
  const auto empty = parseDiscretionaryDo(ByteBuffer(std::string("5300")));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->valueSize(), 0u);
}

// Only the first four bytes must be decimal, so the 9A in fifth place passes. In 9123456789 the
// leading nibble 9 drops 91 23, leaving 45 67 89, fewer than the four bytes required of the input.
TEST(SmallElements, BcdCardNumber) {
  struct Row {
    const char* name;
    const char* input;
    bool valid;
    const char* digits;
  };
  const Row rows[] = {
      {"all digits", "123456789A", true, "123456789A"},
      {"leading 9 drops two bytes", "9123456789", true, "456789"},
      {"hex nibble in the first four", "1A234567", false, ""},
      {"three bytes", "123456", false, ""},
      {"exactly four", "12345678", true, "12345678"},
  };
  for (const Row& row : rows) {
    BcdCardNumber number;
    EXPECT_EQ(number.assign(hexToBytes(row.input)), row.valid) << row.name;
    EXPECT_EQ(number.getDigits(), hexToBytes(row.digits)) << row.name;
  }
  // A failed assignment does not leave the earlier number valid over the new bytes.
  BcdCardNumber number;
  ASSERT_TRUE(number.assign(hexToBytes("12345678")));
  EXPECT_FALSE(number.assign(hexToBytes("1A234567")));
  EXPECT_TRUE(number.getDigits().empty());
  // A valid number is assigned again so that the length failure below also starts from a filled
  // object.
  ASSERT_TRUE(number.assign(hexToBytes("12345678")));
  EXPECT_FALSE(number.assign(hexToBytes("1234")));
  EXPECT_TRUE(number.getDigits().empty());
}

// The generic card's algorithm selection, row by row.
TEST(ConstantTags, AlgorithmSelection) {
  using S = AlgorithmSelection;
  struct Row {
    S selection;
    int id;
    bool accepted;
    std::uint8_t reference;
    std::uint32_t longReference;
  };
  // The ids sit at the edges of the accepted ranges: selection C takes 33 and 42 but refuses 32
  // and 43.
  const Row rows[] = {
      {S::A, 1, true, 0x02, 0},           {S::A, 6, true, 0x02, 0},           {S::A, 7, false, 0, 0},
      {S::A, 13, false, 0, 0},            {S::A, 14, true, 0x02, 0},          {S::A, 17, true, 0x02, 0},
      {S::A, 18, false, 0, 0},            {S::B, 4, true, 0x12, 0},           {S::B, 15, true, 0x42, 0},
      {S::B, 5, false, 0, 0},             {S::C, 33, true, 0, 0xFF200800u},   {S::C, 42, true, 0, 0xFF200800u},
      {S::C, 43, false, 0, 0},            {S::C, 32, false, 0, 0},            {S::D, 33, true, 0, 0xFF110800u},
      {S::D, 34, true, 0, 0xFF110800u},   {S::D, 35, true, 0, 0xFF130800u},   {S::D, 36, true, 0, 0xFF140800u},
      {S::D, 37, true, 0, 0xFF150800u},   {S::D, 38, true, 0, 0xFF160800u},   {S::D, 39, false, 0, 0},
      {S::E, 1, true, 0x1A, 0},           {S::E, 2, false, 0, 0},             {S::F, 32, true, 0, 0xFF300400u},
      {S::F, 33, false, 0, 0},
  };
  for (const Row& row : rows) {
    // The 0x77 filling shows which fields are written: a refused id leaves both alone, an accepted
    // one sets its own reference and clears the other to 0.
    AlgorithmReferences refs{0x77, 0x77777777u};
    const bool accepted = selectAlgorithmReferences(row.selection, row.id, refs);
    const std::string name = "selection " + std::to_string(static_cast<int>(row.selection)) + " id " +
                             std::to_string(row.id);
    EXPECT_EQ(accepted, row.accepted) << name;
    EXPECT_EQ(refs.reference, row.accepted ? row.reference : 0x77) << name;
    EXPECT_EQ(refs.longReference, row.accepted ? row.longReference : 0x77777777u) << name;
  }
  std::size_t count = 0;
  // In a valid row exactly one of the two pointers is null, so the two null tests must differ.
  const AlgorithmSelectionRow* table = algorithmSelectionTable(count);
  for (std::size_t i = 0; i < count; ++i)
    EXPECT_NE(table[i].reference == nullptr, table[i].longReference == nullptr) << "row " << i << " sets one reference";
}

// A two-byte tag is held as one number with its first byte high, so 7F 4C reads 0x7F4C.
TEST(ConstantTags, Values) {
  EXPECT_EQ(kTag7F4C.getValue(), 0x7F4Cu);
  EXPECT_EQ(kTag7F2E.getValue(), 0x7F2Eu);
  EXPECT_EQ(kTag7F61.getValue(), 0x7F61u);
  EXPECT_EQ(kTag53.getValue(), 0x53u);
}

}  // namespace
