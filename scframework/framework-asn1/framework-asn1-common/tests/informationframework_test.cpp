// Directory names and attributes (X.501 InformationFramework, reduced).
#include "informationframework.h"

#include "scframework/framework-asn1/tests/asn1testbytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace {

namespace a = scframework::asn1;

using asn1test::encode;
using asn1test::hex;
using asn1test::unhex;

// Decodes, re-encodes and checks that a Clone encodes the same.
template <typename T>
constexpr auto decodeAndEncode = asn1test::roundTrip<T, asn1test::Detail::ErrorCodeAndTagText>;

// The error answers in this table also carry the numeric code, as in "error 6005 ...", because the
// round trip is instantiated with ErrorCodeAndTagText.
struct Case {
    const char* name;
    std::function<std::string(const std::string&)> run;
    const char* input;
    std::string expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class InformationFramework : public ::testing::TestWithParam<Case> {};

TEST_P(InformationFramework, DecodeAndEncode)
{
    std::string got = GetParam().run(unhex(GetParam().input));
    // rfind with position 0 can match at the start alone, so this is a prefix test. For a refused
    // tag just the beginning of the answer is compared, since more text may follow it; any other
    // answer must match in full.
    if (GetParam().expected.rfind("invalid tag", 0) == 0)
        EXPECT_EQ(got.rfind(GetParam().expected, 0), 0u) << got;
    else
        EXPECT_EQ(got, GetParam().expected);
}

// The rows for this type show that attribute values are carried as they came. The constructed
// string 33 06 04 01 41 04 01 42 is not joined, and the integer 02 03 00 00 01 keeps its redundant
// zeros. The outer tag must be SEQUENCE, so 31 00 is refused.
const auto name = decodeAndEncode<a::Name>;
// Set elements are sorted on encoding. The two 13-octet elements in rdn_sorted first differ in the
// last octet of the attribute type, 0A against 03, so the one with 03 is written first. An empty
// set is accepted.
const auto rdn = decodeAndEncode<a::RelativeDistinguishedName>;
const auto rdns = decodeAndEncode<a::RDNSequence>;
// A primary flag of TRUE is left out when encoding: dropping 01 01 FF shortens the length from 0E
// (14) to 0B (11), while FALSE is written out. In value_missing_next_element_outside the length 05
// ends right after the object identifier, so the 05 00 that follows must not be taken as the
// value.
const auto atav = decodeAndEncode<a::AttributeTypeAndDistinguishedValue>;
// In attribute_only_oid the length 05 covers just the object identifier. The 05 00 behind it
// belongs to no member, so the answer is that values is missing.
const auto attribute = decodeAndEncode<a::Attribute>;
// The value in front of the context list is optional, so a sequence holding nothing but the set 31
// 02 05 00 must survive the round trip.
const auto contextSeq = decodeAndEncode<a::AttributeTypeAndDistinguishedValueSetOfSeq>;

// Attribute type 2.5.4.3 (commonName, X.520) with values of several string types.
INSTANTIATE_TEST_SUITE_P(
    Cases, InformationFramework,
    ::testing::Values(
        Case{"name_utf8", name, "30 0F 31 0D 30 0B 06 03 55 04 03 0C 04 54 65 73 74",
             "ok 30 0F 31 0D 30 0B 06 03 55 04 03 0C 04 54 65 73 74"},
        Case{"name_printable", name, "30 0F 31 0D 30 0B 06 03 55 04 03 13 04 54 65 73 74",
             "ok 30 0F 31 0D 30 0B 06 03 55 04 03 13 04 54 65 73 74"},
        Case{"name_bmp", name, "30 0F 31 0D 30 0B 06 03 55 04 03 1E 04 00 41 00 42",
             "ok 30 0F 31 0D 30 0B 06 03 55 04 03 1E 04 00 41 00 42"},
        Case{"name_constructed_value_kept", name, "30 11 31 0F 30 0D 06 03 55 04 03 33 06 04 01 41 04 01 42",
             "ok 30 11 31 0F 30 0D 06 03 55 04 03 33 06 04 01 41 04 01 42"},
        Case{"name_integer_value_kept", name, "30 0E 31 0C 30 0A 06 03 55 04 03 02 03 00 00 01",
             "ok 30 0E 31 0C 30 0A 06 03 55 04 03 02 03 00 00 01"},
        Case{"name_set_identifier", name, "31 00", "invalid tag"},
        Case{"primary_false_written", atav, "30 0E 06 03 55 04 03 0C 04 54 65 73 74 01 01 00",
             "ok 30 0E 06 03 55 04 03 0C 04 54 65 73 74 01 01 00"},
        Case{"primary_true_dropped", atav, "30 0E 06 03 55 04 03 0C 04 54 65 73 74 01 01 FF",
             "ok 30 0B 06 03 55 04 03 0C 04 54 65 73 74"},
        Case{"values_with_context", atav, "30 13 06 03 55 04 03 0C 04 54 65 73 74 31 06 30 04 31 02 05 00",
             "ok 30 13 06 03 55 04 03 0C 04 54 65 73 74 31 06 30 04 31 02 05 00"},
        Case{"integer_after_value", atav, "30 0E 06 03 55 04 03 0C 04 54 65 73 74 02 01 05",
             "error 6005 Length discrepancy on sequence"},
        Case{"value_missing_next_element_outside", atav, "30 05 06 03 55 04 03 05 00 05 00",
             "error 6005 length beyond the enclosing element"},
        Case{"rdn_empty", rdn, "31 00", "ok 31 00"},
        Case{"rdn_sorted", rdn, "31 1A 30 0B 06 03 55 04 0A 0C 04 54 65 73 74 30 0B 06 03 55 04 03 0C 04 54 65 73 74",
             "ok 31 1A 30 0B 06 03 55 04 03 0C 04 54 65 73 74 30 0B 06 03 55 04 0A 0C 04 54 65 73 74"},
        Case{"rdnsequence_empty", rdns, "30 00", "ok 30 00"},
        Case{"attribute_only_oid", attribute, "30 05 06 03 55 04 03 05 00",
             "error 6005 SEQUENCE is missing non-optional root elmt (values)"},
        Case{"attribute_values", attribute, "30 0D 06 03 55 04 03 31 06 0C 01 41 13 01 42",
             "ok 30 0D 06 03 55 04 03 31 06 0C 01 41 13 01 42"},
        Case{"context_without_value", contextSeq, "30 04 31 02 05 00", "ok 30 04 31 02 05 00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InformationFramework, ContextSeqWithoutValuePrintsOnlyContextList)
{
    a::AttributeTypeAndDistinguishedValueSetOfSeq value;
    std::string bytes = unhex("30 04 31 02 05 00");
    // BDec is called directly here, without the shared helper, so the buffer and the octet counter
    // it needs are set up by hand.
    SNACC::AsnBuf buffer(bytes.data(), bytes.size());
    SNACC::AsnLen consumed = 0;
    value.BDec(buffer, consumed);
    // An absent optional member is a null pointer, which is what Print has to cope with below.
    EXPECT_EQ(value.distingAttrValue, nullptr);
    std::ostringstream out;
    value.Print(out, 0);
    EXPECT_EQ(out.str().find("distingAttrValue"), std::string::npos) << out.str();
    // The tab directly before the name and the blank after it are part of the check: nothing, such
    // as a separator for the skipped member, may stand between the indentation and contextList.
    EXPECT_NE(out.str().find("\tcontextList "), std::string::npos) << out.str();
}

// The names are compared as text. The generated element types with SetOf and SeqOf suffixes must
// report their own full name, not that of the type they are nested in.
TEST(InformationFramework, TypeNames)
{
    EXPECT_STREQ(a::Name().typeName(), "Name");
    EXPECT_STREQ(a::RDNSequence().typeName(), "RDNSequence");
    EXPECT_STREQ(a::RelativeDistinguishedName().typeName(), "RelativeDistinguishedName");
    EXPECT_STREQ(a::AttributeTypeAndDistinguishedValueSetOfSeqSetOf().typeName(),
                 "AttributeTypeAndDistinguishedValueSetOfSeqSetOf");
    EXPECT_STREQ(a::AttributeSetOf().typeName(), "AttributeSetOf");
}

} // namespace
