// Rules of the generated types, checked on a test-only module (conventionstest.asn1).
#include "conventionstest.h"

#include "scframework/framework-asn1/tests/asn1testbytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace t = scframework::asn1test;

using asn1test::encode;
using asn1test::hex;
using asn1test::unhex;

// Decodes, re-encodes and checks that a Clone encodes the same.
template <typename T>
constexpr auto decodeAndEncode = asn1test::roundTrip<T, asn1test::Detail::ErrorCode>;

// One row of the table: input is hex for unhex, and expected is the whole text roundTrip returns,
// so error rows carry the numeric code as well. The suite uses name as the test name suffix, so it
// must be unique and hold just letters, digits and underscores.
struct Case {
    const char* name;
    // Type-erased, so one table can mix round trips for different generated types.
    std::function<std::string(const std::string&)> run;
    const char* input;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would show the raw bytes of the row.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Builds depth indefinite-length SEQUENCEs inside one another, then one two-byte end-of-contents
// mark per level. nested(2) gives 30 80 30 80 00 00 00 00.
std::string nested(size_t depth)
{
    std::string out;
    for (size_t i = 0; i < depth; ++i)
        out += "\x30\x80";
    // The count and fill character are passed separately because the zero bytes could not come
    // from a C string, which ends at the first one.
    out.append(depth * 2, '\0');
    return out;
}

class Conventions : public ::testing::TestWithParam<Case> {};

// Exceptions from the run time are turned into text by roundTrip, so accepted and refused inputs
// share this one comparison.
TEST_P(Conventions, DecodeAndEncode)
{
    EXPECT_EQ(GetParam().run(unhex(GetParam().input)), GetParam().expected);
}

// Minimal integers lose leading octets that merely repeat the sign: 00 00 05 becomes 05, and FF FF
// 80 becomes 80, which still has its top bit set and stays -128.
const auto item = decodeAndEncode<t::Item>;
// Output follows the tag order 80, 81, 82 whatever the input order. A second a must not make up
// for a missing b, hence the error row with 80 twice.
const auto pair = decodeAndEncode<t::Pair>;
const auto pick = decodeAndEncode<t::Pick>;
const auto typed = decodeAndEncode<t::Typed>;
// Segments are joined under the unused-bits count of the last one: 00 41 and 04 F0 become 04 41
// F0. The INTEGER that follows shows that the byte count after the constructed form is right,
// since a wrong count would misplace it.
const auto bits = decodeAndEncode<t::Bits>;
// A0 is 1010 0000, so with no unused bits declared the five trailing zeros are dropped and the
// count becomes 05.
const auto flags = decodeAndEncode<t::Flags>;
// Element 81 is not in the root, yet it must survive decoding and be written back after the known
// elements.
const auto ext = decodeAndEncode<t::Ext>;
// Segments 04 01 41 and 04 01 42 join to the two characters 41 42 and are written as a primitive
// string. As with bits, the id behind it checks the byte count.
const auto sized = decodeAndEncode<t::Sized>;

// Item ::= SEQUENCE { id INTEGER, name OCTET STRING, flag BOOLEAN DEFAULT FALSE,
//                     count [0] INTEGER DEFAULT 0, note [1] EXPLICIT OCTET STRING OPTIONAL }
INSTANTIATE_TEST_SUITE_P(
    Rules, Conventions,
    ::testing::Values(
        Case{"seq_definite_ends_after_mandatory", item, "30 06 02 01 05 04 01 41", "ok 30 06 02 01 05 04 01 41"},
        Case{"seq_indefinite_ends_after_mandatory", item, "30 80 02 01 05 04 01 41 00 00",
             "ok 30 06 02 01 05 04 01 41"},
        Case{"seq_constructed_octets", item, "30 0A 02 01 05 24 05 04 01 41 04 00", "ok 30 06 02 01 05 04 01 41"},
        Case{"seq_unknown_element", item, "30 09 02 01 05 04 01 41 82 01 00",
             "error 6005 Length discrepancy on sequence"},
        Case{"seq_missing_first_mandatory", item, "30 03 04 01 41 00 00",
             "error 6005 SEQUENCE is missing non-optional root elmt (id)"},
        Case{"seq_missing_second_mandatory", item, "30 06 02 01 05 01 01 FF",
             "error 6005 SEQUENCE is missing non-optional root elmt (name)"},
        Case{"seq_wrong_outer_tag", item, "31 06 02 01 05 04 01 41", "invalid tag"},
        Case{"default_true_written", item, "30 09 02 01 05 04 01 41 01 01 FF", "ok 30 09 02 01 05 04 01 41 01 01 FF"},
        Case{"default_false_dropped", item, "30 09 02 01 05 04 01 41 01 01 00", "ok 30 06 02 01 05 04 01 41"},
        Case{"default_zero_dropped", item, "30 09 02 01 05 04 01 41 80 01 00", "ok 30 06 02 01 05 04 01 41"},
        Case{"default_nonzero_written", item, "30 09 02 01 05 04 01 41 80 01 02",
             "ok 30 09 02 01 05 04 01 41 80 01 02"},
        Case{"explicit_optional", item, "30 0B 02 01 05 04 01 41 A1 03 04 01 42",
             "ok 30 0B 02 01 05 04 01 41 A1 03 04 01 42"},
        Case{"explicit_wrong_inner_tag", item, "30 0B 02 01 05 04 01 41 A1 03 02 01 42", "invalid tag"},
        Case{"integer_made_minimal", item, "30 08 02 03 00 00 05 04 01 41", "ok 30 06 02 01 05 04 01 41"},
        Case{"negative_integer_made_minimal", item, "30 08 02 03 FF FF 80 04 01 41", "ok 30 06 02 01 80 04 01 41"},
        // Pair ::= SET { a [0] INTEGER, b [1] OCTET STRING, c [2] BOOLEAN OPTIONAL }
        Case{"set_any_order", pair, "31 09 82 01 FF 81 01 41 80 01 05", "ok 31 09 80 01 05 81 01 41 82 01 FF"},
        Case{"set_missing_mandatory", pair, "31 03 80 01 05", "error 6005 non-optional SET element missing"},
        Case{"set_repeated_mandatory_not_counted_twice", pair, "31 06 80 01 05 80 01 06",
             "error 6005 non-optional SET element missing"},
        Case{"set_repeated_optional_replaces", pair, "31 0C 80 01 05 82 01 FF 81 01 41 82 01 00",
             "ok 31 09 80 01 05 81 01 41 82 01 00"},
        Case{"set_unknown_component", pair, "31 03 83 01 00", "invalid tag"},
        // Pick ::= CHOICE { num INTEGER, text OCTET STRING, tagged [3] EXPLICIT INTEGER }
        Case{"choice_first", pick, "02 01 07", "ok 02 01 07"},
        Case{"choice_explicit", pick, "A3 03 02 01 07", "ok A3 03 02 01 07"},
        Case{"choice_explicit_indefinite", pick, "A3 80 02 01 07 00 00", "ok A3 03 02 01 07"},
        Case{"choice_no_alternative", pick, "05 00", "invalid tag"},
        // Typed ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY DEFINED BY type OPTIONAL }
        Case{"any_unbound_kept", typed, "30 08 06 02 2A 03 30 02 05 00", "ok 30 08 06 02 2A 03 30 02 05 00"},
        Case{"any_bound", typed, "30 08 06 03 2A 03 04 02 01 09", "ok 30 08 06 03 2A 03 04 02 01 09"},
        Case{"any_bound_wrong_type", typed, "30 08 06 03 2A 03 04 04 01 09", "invalid tag"},
        // Bits ::= SEQUENCE { bits BIT STRING, num INTEGER }
        Case{"bits_primitive", bits, "30 07 03 02 00 41 02 01 05", "ok 30 07 03 02 00 41 02 01 05"},
        Case{"bits_constructed", bits, "30 0C 23 07 03 02 00 41 03 01 00 02 01 05", "ok 30 07 03 02 00 41 02 01 05"},
        Case{"bits_constructed_indefinite", bits, "30 0E 23 80 03 02 00 41 03 01 00 00 00 02 01 05",
             "ok 30 07 03 02 00 41 02 01 05"},
        Case{"bits_constructed_unused_bits", bits, "30 0D 23 08 03 02 00 41 03 02 04 F0 02 01 05",
             "ok 30 08 03 03 04 41 F0 02 01 05"},
        Case{"bits_unused_bits_before_last_segment", bits, "30 0D 23 08 03 02 04 40 03 02 00 F0 02 01 05",
             "error 6005 unused bits in a segment that is not the last"},
        // Flags ::= BIT STRING { a(0), b(1), c(2) }: a named bit list drops trailing zero bits
        Case{"named_bits", flags, "03 02 05 A0", "ok 03 02 05 A0"},
        Case{"named_bits_trailing_zeros_dropped", flags, "03 02 00 A0", "ok 03 02 05 A0"},
        Case{"named_bits_empty", flags, "03 01 00", "ok 03 01 00"},
        Case{"named_bits_empty_constructed", flags, "23 03 03 01 00", "ok 03 01 00"},
        // Ext ::= SEQUENCE { a INTEGER, b [0] INTEGER OPTIONAL, ... }
        Case{"ext_addition_after_mandatory", ext, "30 06 02 01 01 81 01 03", "ok 30 06 02 01 01 81 01 03"},
        Case{"ext_addition_after_optional", ext, "30 09 02 01 01 80 01 02 81 01 03",
             "ok 30 09 02 01 01 80 01 02 81 01 03"},
        Case{"ext_indefinite", ext, "30 80 02 01 01 81 01 03 00 00", "ok 30 06 02 01 01 81 01 03"},
        Case{"ext_none", ext, "30 03 02 01 01", "ok 30 03 02 01 01"},
        // Sized ::= SEQUENCE { label ShortName, id INTEGER (0..9) }, ShortName a PrintableString
        Case{"string_primitive", sized, "30 07 13 02 41 42 02 01 05", "ok 30 07 13 02 41 42 02 01 05"},
        Case{"string_constructed", sized, "30 0B 33 06 04 01 41 04 01 42 02 01 05", "ok 30 07 13 02 41 42 02 01 05"},
        Case{"string_constructed_indefinite", sized, "30 0D 33 80 04 01 41 04 01 42 00 00 02 01 05",
             "ok 30 07 13 02 41 42 02 01 05"}),
    [](const auto& info) { return std::string(info.param.name); });

// Registers 1.2.3.4 as an INTEGER for the open-type cases above; the first
// registration of a key wins.
const bool g_registered = [] {
    // The lambda runs while the globals are initialized, so the binding exists before the tests
    // decode.
    SNACC::AsnOid oid("1.2.3.4");
    SNACC::AsnAny::InstallAnyByOid(oid, 9001, new scframework::AsnInt);
    // Must have no effect: any_bound_wrong_type passes an OCTET STRING under this identifier and
    // expects an invalid tag.
    SNACC::AsnAny::InstallAnyByOid(oid, 9002, new SNACC::AsnOcts);
    return true;
}();

TEST(Conventions, DeepNestingRefused)
{
    // Compares just the "ok" prefix because the re-encoding uses definite lengths and differs from
    // the input. Twenty levels stay well below kAsn1MaxNesting, which is 64.
    EXPECT_EQ(decodeAndEncode<t::Nest>(nested(20)).substr(0, 2), "ok");
    EXPECT_EQ(decodeAndEncode<t::Nest>(nested(100000)), "error 6005 nesting of constructed values too deep");
    // The nesting count is back to zero after a refusal.
    EXPECT_EQ(decodeAndEncode<t::Nest>(nested(20)).substr(0, 2), "ok");
}

TEST(Conventions, EmptyChoiceIsNotEncoded)
{
    // No alternative has been chosen yet, so the encoder has nothing to write and must throw.
    t::Pick never;
    try {
        encode(never);
        FAIL() << "encoded an empty choice";
    } catch (const SNACC::SnaccException& e) {
        EXPECT_STREQ(e.what(), "Choice is empty");
        EXPECT_EQ(e.m_errorCode, 6012);
    }
    // A choice assigned from an empty one is empty as well.
    t::Pick held;
    // A plain INTEGER 7, which selects the num alternative of held.
    SNACC::AsnBuf buffer("\x02\x01\x07", 3);
    SNACC::AsnLen consumed = 0;
    held.BDec(buffer, consumed);
    // The assignment has to discard the decoded alternative; if it survived, held would still
    // encode as 02 01 07 and the next check would fail.
    held = never;
    EXPECT_THROW(encode(held), SNACC::SnaccException);
}

TEST(Conventions, ChoiceChecksOnlyTheChosenAlternative)
{
    t::Labelled number;
    number.choiceId = t::Labelled::numCid;
    // The label alternative is left unset, so its constraint must neither be reported nor need a
    // value.
    number.num = new scframework::AsnInt(12345);
    SNACC::ConstraintFailList fails;
    number.checkConstraints(&fails);
    EXPECT_TRUE(fails.empty());

    t::Labelled label;
    label.choiceId = t::Labelled::labelCid;
    label.label = new t::ShortName;
    *label.label = "TOOLONG";
    // The same list is passed again. It was empty after the first check, so the single failure
    // expected below belongs to the label.
    label.checkConstraints(&fails);
    EXPECT_EQ(fails.size(), 1u);
}

TEST(Conventions, AnyWithoutValueIsNotEncoded)
{
    t::Typed value;
    // This identifier is not registered here, so no type is bound to the open value.
    value.type = "1.9.9.9";
    // The optional field must be present for the encoder to reach the open type at all. The new
    // object holds neither a bound value nor a raw element, unlike the one decoded in
    // any_unbound_kept.
    value.value = new scframework::AsnAny;
    try {
        encode(value);
        FAIL() << "encoded an any without value";
    } catch (const SNACC::SnaccException& e) {
        EXPECT_STREQ(e.what(), "Unknown any with no value");
    }
}

TEST(Conventions, SetOfIsSortedByEncoding)
{
    t::Bag bag;
    // Inserted in the reverse of the expected order, so an encoder that kept insertion order would
    // fail.
    for (const char* text : {"BC", "B", "A"})
        bag.push_back(SNACC::AsnOcts(text));
    // Sorting compares whole encodings, length octet included: 04 01 41, 04 01 42, then 04 02 42
    // 43. Their 3 + 3 + 4 bytes give the outer length 0A.
    EXPECT_EQ(hex(encode(bag)), "31 0A 04 01 41 04 01 42 04 02 42 43");
}

TEST(Conventions, SequencePrintLayout)
{
    t::Item value;
    value.id = 5;
    value.name = "A";
    // Setting the optional note puts an element after the first, which the separator check below
    // needs.
    value.note = new scframework::AsnOcts("B");
    std::ostringstream out;
    value.Print(out, 0);
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    EXPECT_EQ(out.str().rfind("{ -- SEQUENCE --\n\tid ", 0), 0u) << out.str();
    // The separating comma stands on a line of its own, before the tab-indented element name.
    EXPECT_NE(out.str().find("\n,\n\tnote "), std::string::npos) << out.str();
    EXPECT_EQ(out.str().substr(out.str().size() - 3), "\n}\n");
}

} // namespace
