// Value types of the X.520 directory attributes (SelectedAttributeTypes, reduced).
#include "selectedattributetypes.h"

#include "scframework/framework-asn1/tests/asn1testbytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

namespace {

namespace a = scframework::asn1;
using asn1test::encode;
using asn1test::hex;
using asn1test::print;
using asn1test::roundTrip;
using asn1test::unhex;

// One round trip. The input is hex text, and run receives the bytes made from it. The expected
// text is "ok" with the re-encoded hex, "invalid tag", or "error" with the exception's message.
// The texts are std::string because some of them are assembled at run time.
struct AttributeTypeCase {
    const char* name;
    std::function<std::string(const std::string&)> run;
    std::string input;
    std::string expected;
};

// Names the row in failure output, since std::function has no readable form.
void PrintTo(const AttributeTypeCase& c, std::ostream* os) { *os << c.name; }

// The instantiated suite is registered as Cases/SelectedAttributeTypes, so it stays separate from
// the plain tests further down that use the same suite name without a prefix.
class SelectedAttributeTypes : public ::testing::TestWithParam<AttributeTypeCase> {};

TEST_P(SelectedAttributeTypes, DecodeAndEncode)
{
    EXPECT_EQ(GetParam().run(unhex(GetParam().input)), GetParam().expected);
}

// The tag alone selects the alternative, and 16 (IA5String) belongs to none. Constructed input is
// joined and written back in primitive form: 33 06 04 01 41 04 01 42 becomes 13 02 41 42.
const auto directoryString = roundTrip<a::DirectoryString>;
// Criteria contains itself through and, or and not, so decoding recurses. The row with 100 levels
// of A3 80 checks that deep nesting ends in an exception.
const auto criteria = roundTrip<a::Criteria>;
// A subset equal to its default of 1 is left out when encoding. The five bytes A2 03 02 01 01
// disappear and the length falls from 0x17 (23) to 0x12 (18), while a subset of 2 is kept.
const auto enhancedGuide = roundTrip<a::EnhancedGuide>;
// This one is a SET, so its members are accepted in either order and written back with A0 before
// A1. The criteria are mandatory, and an object class alone is an error.
const auto guide = roundTrip<a::Guide>;
// The number of lines is not limited by decoding: seven lines (7 * 3 = 21 = 0x15 bytes) and none
// at all both pass.
const auto postal = roundTrip<a::PostalAddress>;
// The three strings are mandatory and limited to PrintableString characters, which is why 2A, an
// asterisk, is refused.
const auto telex = roundTrip<a::TelexNumber>;
const auto teletexTerminal = roundTrip<a::TeletexTerminalIdentifier>;
// Each member is optional, so 31 00 is valid. Members given from A4 down to A0 come back in
// ascending tag order, and a constructed string with an empty second segment shrinks to 14 01 41.
const auto teletexParams = roundTrip<a::TeletexNonBasicParameters>;
// Only nAddresses is mandatory, and it may be an empty set, as in 30 04 A3 02 31 00.
const auto presentation = roundTrip<a::PresentationAddress>;
const auto protocol = roundTrip<a::ProtocolInformation>;
// The bit string keeps its exact length: 03 02 07 80 is one bit and 03 02 00 80 is eight, although
// both have only the first bit set. The facsimile parameters tested below drop such zero bits
// instead.
const auto nameUid = roundTrip<a::NameAndOptionalUID>;
const auto delivery = roundTrip<a::PreferredDeliveryMethodAttribute>;

// objectClass 2.5.6.6 (person) and equality on 2.5.4.3 (commonName), both X.520/X.521.
#define OBJECT_CLASS "A0 05 06 03 55 06 06"
// These two are macros so that they join with neighbouring string literals. OBJECT_CLASS is 7
// bytes and this one is 11, which together make the 0x12 seen in the guide rows. A1 is the
// member's tag, the first A0 the criteria alternative, and the second A0 the equality item.
#define CRITERIA_CN "A1 09 A0 07 A0 05 06 03 55 04 03"

// Joins the pieces with single spaces and none at the ends, so repeat("31", 3) gives "31 31 31". A
// count of zero gives an empty string.
std::string repeat(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += (out.empty() ? "" : " ") + piece;
    return out;
}

// The first string has 30 characters (0x1E). Its 32 bytes and two strings of 3 bytes make the
// outer length 38, or 0x26. Changing the count means changing both length bytes.
const std::string telex30 = "30 26 13 1E " + repeat("31", 30) + " 13 01 32 13 01 33";

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectedAttributeTypes,
    ::testing::Values(
        AttributeTypeCase{"ds_teletex", directoryString, "14 02 41 42", "ok 14 02 41 42"},
        AttributeTypeCase{"ds_printable", directoryString, "13 02 41 42", "ok 13 02 41 42"},
        AttributeTypeCase{"ds_printable_constructed", directoryString, "33 06 04 01 41 04 01 42", "ok 13 02 41 42"},
        AttributeTypeCase{"ds_universal", directoryString, "1C 04 00 00 00 41", "ok 1C 04 00 00 00 41"},
        AttributeTypeCase{"ds_bmp", directoryString, "1E 02 00 41", "ok 1E 02 00 41"},
        AttributeTypeCase{"ds_utf8", directoryString, "0C 04 54 65 73 74", "ok 0C 04 54 65 73 74"},
        AttributeTypeCase{"ds_ia5_refused", directoryString, "16 04 54 65 73 74", "invalid tag"},
        AttributeTypeCase{"criteria_type", criteria, "A0 07 A0 05 06 03 55 04 03", "ok A0 07 A0 05 06 03 55 04 03"},
        AttributeTypeCase{"criteria_approximate", criteria, "A0 07 A4 05 06 03 55 04 03", "ok A0 07 A4 05 06 03 55 04 03"},
        AttributeTypeCase{"criteria_and_empty", criteria, "A1 02 31 00", "ok A1 02 31 00"},
        AttributeTypeCase{"criteria_or_one", criteria, "A2 0B 31 09 A0 07 A0 05 06 03 55 04 03",
             "ok A2 0B 31 09 A0 07 A0 05 06 03 55 04 03"},
        AttributeTypeCase{"criteria_not", criteria, "A3 09 A0 07 A0 05 06 03 55 04 03", "ok A3 09 A0 07 A0 05 06 03 55 04 03"},
        AttributeTypeCase{"criteria_and_sequence_refused", criteria, "A1 02 30 00", "invalid tag"},
        AttributeTypeCase{"criteria_item_tag_refused", criteria, "A0 07 A5 05 06 03 55 04 03", "invalid tag"},
        AttributeTypeCase{"criteria_nested_too_deep", criteria, repeat("A3 80", 100) + " A1 02 31 00 " + repeat("00 00", 100),
             "error nesting of constructed values too deep"},
        AttributeTypeCase{"guide_subset_one_dropped", enhancedGuide, "30 17 " OBJECT_CLASS " " CRITERIA_CN " A2 03 02 01 01",
             "ok 30 12 " OBJECT_CLASS " " CRITERIA_CN},
        AttributeTypeCase{"guide_subset_two_kept", enhancedGuide, "30 17 " OBJECT_CLASS " " CRITERIA_CN " A2 03 02 01 02",
             "ok 30 17 " OBJECT_CLASS " " CRITERIA_CN " A2 03 02 01 02"},
        AttributeTypeCase{"guide_subset_absent", enhancedGuide, "30 12 " OBJECT_CLASS " " CRITERIA_CN,
             "ok 30 12 " OBJECT_CLASS " " CRITERIA_CN},
        AttributeTypeCase{"guide_subset_octets_refused", enhancedGuide, "30 17 " OBJECT_CLASS " " CRITERIA_CN " A2 03 04 01 01",
             "invalid tag"},
        AttributeTypeCase{"guide_set_sorted", guide, "31 12 " CRITERIA_CN " " OBJECT_CLASS, "ok 31 12 " OBJECT_CLASS " " CRITERIA_CN},
        AttributeTypeCase{"guide_criteria_only", guide, "31 0B " CRITERIA_CN, "ok 31 0B " CRITERIA_CN},
        AttributeTypeCase{"guide_object_class_only", guide, "31 07 " OBJECT_CLASS, "error non-optional SET element missing"},
        AttributeTypeCase{"postal_seven_lines", postal, "30 15 " + repeat("0C 01 41", 7), "ok 30 15 " + repeat("0C 01 41", 7)},
        AttributeTypeCase{"postal_empty", postal, "30 00", "ok 30 00"},
        AttributeTypeCase{"telex", telex, "30 09 13 01 31 13 01 32 13 01 33", "ok 30 09 13 01 31 13 01 32 13 01 33"},
        AttributeTypeCase{"telex_30_characters", telex, telex30, "ok " + telex30},
        AttributeTypeCase{"telex_without_answerback", telex, "30 80 13 01 31 13 01 32 00 00",
             "error SEQUENCE is missing non-optional root elmt (answerback)"},
        // The decoder reads the next identifier before it knows the SEQUENCE has ended.
        AttributeTypeCase{"telex_without_answerback_at_end", telex, "30 06 13 01 31 13 01 32", "error Read past end of data"},
        AttributeTypeCase{"telex_bad_character", telex, "30 09 13 01 2A 13 01 32 13 01 33", "error Invalid character present"},
        AttributeTypeCase{"teletex_terminal", teletexTerminal, "30 0A 13 01 41 31 05 A0 03 14 01 41",
             "ok 30 0A 13 01 41 31 05 A0 03 14 01 41"},
        AttributeTypeCase{"teletex_params_all", teletexParams,
             "31 19 A4 03 04 01 05 A3 03 14 01 44 A2 03 04 01 03 A1 03 14 01 42 A0 03 14 01 41",
             "ok 31 19 A0 03 14 01 41 A1 03 14 01 42 A2 03 04 01 03 A3 03 14 01 44 A4 03 04 01 05"},
        AttributeTypeCase{"teletex_params_constructed", teletexParams, "31 09 A0 07 34 05 04 01 41 04 00",
             "ok 31 05 A0 03 14 01 41"},
        AttributeTypeCase{"teletex_params_octets_refused", teletexParams, "31 05 A0 03 04 01 41", "invalid tag"},
        AttributeTypeCase{"teletex_params_empty", teletexParams, "31 00", "ok 31 00"},
        AttributeTypeCase{"presentation", presentation, "30 16 A0 03 04 01 01 A1 03 04 01 02 A2 03 04 01 03 A3 05 31 03 04 01 04",
             "ok 30 16 A0 03 04 01 01 A1 03 04 01 02 A2 03 04 01 03 A3 05 31 03 04 01 04"},
        AttributeTypeCase{"presentation_addresses_only", presentation, "30 04 A3 02 31 00", "ok 30 04 A3 02 31 00"},
        AttributeTypeCase{"presentation_without_addresses", presentation, "30 80 A0 03 04 01 01 00 00",
             "error SEQUENCE is missing non-optional root elmt (nAddresses)"},
        AttributeTypeCase{"protocol", protocol, "30 09 04 01 01 31 04 06 02 55 04", "ok 30 09 04 01 01 31 04 06 02 55 04"},
        AttributeTypeCase{"name_uid", nameUid, "30 06 30 00 03 02 07 80", "ok 30 06 30 00 03 02 07 80"},
        AttributeTypeCase{"name_uid_trailing_zero_bits_kept", nameUid, "30 06 30 00 03 02 00 80", "ok 30 06 30 00 03 02 00 80"},
        AttributeTypeCase{"name_without_uid", nameUid, "30 02 30 00", "ok 30 02 30 00"},
        AttributeTypeCase{"delivery", delivery, "30 06 02 01 00 02 01 03", "ok 30 06 02 01 00 02 01 03"}),
    [](const auto& info) { return std::string(info.param.name); });

// An exception from decode passes through and fails the calling test, so this is meant for input
// that has to be accepted.
template <typename T>
void decodeAll(T& value, const char* text)
{
    asn1test::decode(value, unhex(text));
}

TEST(SelectedAttributeTypes, DirectoryStringUtf8PrintsAlternative)
{
    a::DirectoryString value;
    decodeAll(value, "0C 04 54 65 73 74");
    EXPECT_EQ(value.choiceId, a::DirectoryString::uTF8StringCid);
    // The plain number is checked as well as the enumerator, so reordering the alternatives would
    // be noticed here.
    EXPECT_EQ(value.choiceId, 4);
    std::string text = print(value);
    EXPECT_NE(text.find("uTF8String "), std::string::npos) << text;
    EXPECT_NE(text.find("Test"), std::string::npos) << text;
}

// An object without a chosen alternative passes the constraint check with an empty failure list.
// The omission comes to light only when it is encoded, which throws.
TEST(SelectedAttributeTypes, NewDirectoryStringHasNoAlternative)
{
    a::DirectoryString value;
    EXPECT_EQ(value.choiceId, a::DirectoryString::noChoiceCid_);
    SNACC::ConstraintFailList fails;
    value.checkConstraints(&fails);
    EXPECT_TRUE(fails.empty());
    EXPECT_THROW(encode(value), SNACC::SnaccException);
}

TEST(SelectedAttributeTypes, EnhancedGuideSubset)
{
    // A newly built guide holds the default subset of 1, yet decoding input without one leaves the
    // pointer null, as shown further down. Code that reads a decoded guide has to treat null as
    // the default.
    EXPECT_NE(a::EnhancedGuide().subset, nullptr);
    EXPECT_EQ(*a::EnhancedGuide().subset, 1);

    // A subset of 1 that is spelled out in the input is kept as an object after decoding, even
    // though encoding would leave it out.
    a::EnhancedGuide one;
    decodeAll(one, "30 17 " OBJECT_CLASS " " CRITERIA_CN " A2 03 02 01 01");
    ASSERT_NE(one.subset, nullptr);
    EXPECT_EQ(*one.subset, 1);

    a::EnhancedGuide absent;
    decodeAll(absent, "30 12 " OBJECT_CLASS " " CRITERIA_CN);
    EXPECT_EQ(absent.subset, nullptr);

    a::EnhancedGuide copy(one);
    ASSERT_NE(copy.subset, nullptr);
    EXPECT_STREQ(copy.subset->typeName(), "AsnInt");
}

// Bit 3 of the 16 counts from the most significant end, giving 0x10. Dropping the zero bits after
// it leaves four bits in one byte with four unused, hence 03 02 04 10. With the three bytes of the
// number that makes the outer length 7. The copy must encode identically.
TEST(SelectedAttributeTypes, FacsimileParametersDropTrailingZeroBits)
{
    a::FacsimileTelephoneNumber value;
    value.telephoneNumber = "1";
    value.parameters = new a::G3FacsimileNonBasicParameters(16);
    value.parameters->SetBit(3);
    EXPECT_EQ(hex(encode(value)), "30 07 13 01 31 03 02 04 10");

    a::FacsimileTelephoneNumber copy(value);
    EXPECT_EQ(hex(encode(copy)), "30 07 13 01 31 03 02 04 10");
}

TEST(SelectedAttributeTypes, TeletexNonBasicParametersPrintWithoutComma)
{
    a::TeletexNonBasicParameters value;
    decodeAll(value, "31 05 A2 03 04 01 AA");
    // The whole text is compared, including tabs and line ends. The byte AA appears as lower-case
    // hex and as a dot in the character column, and no comma follows the single member present.
    EXPECT_EQ(print(value), "{ -- SET --\n\tpage-formats 'aa'H  -- \".\" --\n}\n");
}

TEST(SelectedAttributeTypes, PresentationAddressPrintWithoutComma)
{
    a::PresentationAddress value;
    decodeAll(value, "30 16 A0 03 04 01 01 A1 03 04 01 02 A2 03 04 01 03 A3 05 31 03 04 01 04");
    std::string text = print(value);
    for (const char* label : {"\tpSelector ", "\tsSelector ", "\ttSelector ", "\tnAddresses "})
        EXPECT_NE(text.find(label), std::string::npos) << label << "\n" << text;
    // With four members printed, a separator would show up somewhere in the text, so the search
    // covers all of it.
    EXPECT_EQ(text.find(','), std::string::npos) << text;
}

// Types derived from a basic type report the name of that basic type, while list, set and choice
// types report their own. The registration tests compare such names, so a changed name would break
// them too.
TEST(SelectedAttributeTypes, TypeNames)
{
    EXPECT_STREQ(a::DirectoryString().typeName(), "DirectoryString");
    EXPECT_STREQ(a::DirectoryString::PrintableString_().typeName(), "PrintableString");
    EXPECT_STREQ(a::TelexNumber::Answerback().typeName(), "PrintableString");
    EXPECT_STREQ(a::EnhancedGuideInt().typeName(), "AsnInt");
    EXPECT_STREQ(a::PreferredDeliveryMethodAttributeInt().typeName(), "AsnInt");
    EXPECT_STREQ(a::G3FacsimileNonBasicParameters().typeName(), "AsnBits");
    EXPECT_STREQ(a::CriteriaSetOf1().typeName(), "CriteriaSetOf1");
    EXPECT_STREQ(a::PresentationAddressSetOf().typeName(), "PresentationAddressSetOf");
    EXPECT_STREQ(a::TeletexNonBasicParameters().typeName(), "TeletexNonBasicParameters");

    // Cloning a CountryCode gives a plain PrintableString, not another CountryCode. typeid on the
    // dereferenced pointer compares the exact dynamic type, which a dynamic_cast would not.
    a::TelexNumber::CountryCode code;
    code = "DE";
    std::unique_ptr<SNACC::AsnType> clone(code.Clone());
    EXPECT_EQ(typeid(*clone), typeid(scframework::PrintableString));
}

} // namespace
