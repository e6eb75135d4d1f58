// X.411 O/R address types and the extension attributes they carry.
#include "oraddress.h"

#include "scframework/framework-asn1/tests/asn1testbytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace {

namespace a = scframework::asn1;
using asn1test::encode;
using asn1test::hex;
using asn1test::print;
using asn1test::roundTrip;
using asn1test::unhex;

// Joins the copies with single blanks and none at the ends, so repeated("31", 3) gives "31 31 31"
// and can be appended to a hex prefix that ends in a blank. A count of zero gives an empty string.
std::string repeated(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += (out.empty() ? "" : " ") + piece;
    return out;
}

// Decodes, then answers the constraint failure lines joined by "|" ("none" when clean).
template <typename T>
std::string constraints(const std::string& input)
{
    // Decoding and constraint checking are separate steps. Input that breaks a size bound still
    // decodes, and the bound shows up in checkConstraints.
    T value;
    try {
        asn1test::decode(value, input);
    } catch (const SNACC::SnaccException& e) {
        // A decoding failure is returned as text with the prefix "error", so a caller can tell it
        // from a constraint line and from "none".
        return std::string("error ") + e.what();
    }
    SNACC::ConstraintFailList fails;
    // The list, not the return value, is used here, because it says which constraints failed and
    // how many.
    value.checkConstraints(&fails);
    if (fails.empty())
        return "none";
    std::string out;
    for (const auto& line : fails)
        out += (out.empty() ? "" : "|") + line;
    return out;
}

// The function in run decides what a row tests: the round trip answers "ok" with octets or a
// failure text, while constraints answers "none" or the constraint lines.
struct OrAddressCase {
    const char* name;
    std::function<std::string(const std::string&)> run;
    std::string input;
    std::string expected;
};

void PrintTo(const OrAddressCase& c, std::ostream* os) { *os << c.name; }

// Instantiated twice, as Cases with round trips and as Constraints with constraint checks. Both go
// through the same body, since both kinds of function map octets to a text.
class ORAddressTypes : public ::testing::TestWithParam<OrAddressCase> {};

TEST_P(ORAddressTypes, DecodeAndEncode)
{
    EXPECT_EQ(GetParam().run(unhex(GetParam().input)), GetParam().expected);
}

// These constants give the round trip of each type the signature that run expects, which keeps the
// rows below short.
const auto orAddress = roundTrip<a::ORAddress>;
const auto standard = roundTrip<a::StandardAttributes>;
const auto personal = roundTrip<a::PersonalName>;
const auto teletexPersonal = roundTrip<a::TeletexPersonalName>;
const auto extension = roundTrip<a::ExtensionAttribute>;
const auto extensions = roundTrip<a::ExtensionAttributes>;
const auto network = roundTrip<a::ExtendedNetworkAddress>;
const auto country = roundTrip<a::CountryName>;
const auto unformattedPostal = roundTrip<a::UnformattedPostalAddress>;
const auto pds = roundTrip<a::PDSParameter>;

// Country "FR" under [APPLICATION 1] and organization "Org" under [3].
#define SA_FR "30 0B 61 04 13 02 46 52 83 03 4F 72 67"
// Like SA_FR but with a third country letter, so the three lengths around it grow by one: 30 0C,
// 61 05 and 13 03. It decodes without error yet breaks the fixed size of two letters, which the
// constraint tests rely on.
#define SA_FRA "30 0C 61 05 13 03 46 52 41 83 03 4F 72 67"

// Sixteen digits, one more than the bound of X121Address. The inner length 10 hex is 16 and the
// outer 12 hex is 18, for the two octets of tag and length. The count passed to repeated must
// agree with both written lengths.
const std::string digits16 = "30 12 80 10 " + repeated("31", 16);
// The longest network address within the bound: 0F hex is 15, and 11 hex is 17 with the inner
// header.
const std::string digits15 = "30 11 80 0F " + repeated("31", 15);
// One character above the organization bound of 64: 41 hex is 65 as a length and also the letter A
// as content, and 43 hex is 67.
const std::string org65 = "30 43 83 41 " + repeated("41", 65);
// Seventeen characters where 16 are allowed, inside one more wrapper: 11 hex (17) for the string,
// 13 hex (19) for the tag 62 around it, 15 hex (21) for the sequence.
const std::string admd17 = "30 15 62 13 13 11 " + repeated("41", 17);

// Oversized values such as digits16 and org65 are expected to round-trip, because decoding applies
// no size bound. Personal name members may arrive in any order and leave in tag order: 83, 80, 82,
// 81 becomes 80, 81, 82, 83. PersonalName requires initials, while the teletex variant accepts a
// surname alone. An extension type without a registered value type, such as 63 hex, keeps its
// value octets unchanged. In postal_sorted a plain comparison of the tag octets would leave 14
// before 30; the order goes by tag number instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, ORAddressTypes,
    ::testing::Values(
        OrAddressCase{"or_country_fr", orAddress, "30 0D " SA_FR, "ok 30 0D " SA_FR},
        OrAddressCase{"or_country_fra", orAddress, "30 0E " SA_FRA, "ok 30 0E " SA_FRA},
        OrAddressCase{"or_without_standard", orAddress, "30 00", "error Read past end of data"},
        OrAddressCase{"sa_empty", standard, "30 00", "ok 30 00"},
        OrAddressCase{"sa_indefinite_empty", standard, "30 80 00 00", "ok 30 00"},
        OrAddressCase{"sa_country_without_application_tag", standard, "30 04 13 02 46 52",
             "error Length discrepancy on sequence"},
        OrAddressCase{"sa_country_numeric", standard, "30 07 61 05 12 03 32 35 30", "ok 30 07 61 05 12 03 32 35 30"},
        OrAddressCase{"sa_private_domain", standard, "30 06 A2 04 13 02 50 44", "ok 30 06 A2 04 13 02 50 44"},
        OrAddressCase{"sa_network_16_digits", standard, digits16, "ok " + digits16},
        OrAddressCase{"sa_organization_65", standard, org65, "ok " + org65},
        OrAddressCase{"sa_ou_names", standard, "30 07 A6 05 13 03 4F 55 31", "ok 30 07 A6 05 13 03 4F 55 31"},
        OrAddressCase{"sa_personal_name", standard, "30 0B A5 09 80 01 53 81 01 47 82 01 49",
             "ok 30 0B A5 09 80 01 53 81 01 47 82 01 49"},
        OrAddressCase{"country_bare_printable", country, "13 02 46 52", "invalid tag"},
        OrAddressCase{"country_ia5_inside", country, "61 04 16 02 46 52", "invalid tag"},
        OrAddressCase{"personal_without_initials", personal, "31 06 80 01 53 81 01 47",
             "error non-optional SET element missing"},
        OrAddressCase{"personal_surname_twice", personal, "31 09 80 01 53 80 01 53 81 01 47",
             "error non-optional SET element missing"},
        OrAddressCase{"personal_any_order", personal, "31 0C 83 01 4A 80 01 53 82 01 49 81 01 47",
             "ok 31 0C 80 01 53 81 01 47 82 01 49 83 01 4A"},
        OrAddressCase{"personal_unknown_tag", personal, "31 0C 84 01 4A 80 01 53 82 01 49 81 01 47", "invalid tag"},
        OrAddressCase{"teletex_personal_surname_only", teletexPersonal, "31 03 80 01 53", "ok 31 03 80 01 53"},
        OrAddressCase{"ext_common_name", extension, "30 0A 80 01 01 A1 05 13 03 43 4E 31", "ok 30 0A 80 01 01 A1 05 13 03 43 4E 31"},
        OrAddressCase{"ext_psap_address", extension, "30 0B 80 01 16 A1 06 A0 04 A3 02 31 00",
             "ok 30 0B 80 01 16 A1 06 A0 04 A3 02 31 00"},
        OrAddressCase{"ext_terminal_type", extension, "30 08 80 01 17 A1 03 02 01 03", "ok 30 08 80 01 17 A1 03 02 01 03"},
        OrAddressCase{"ext_unknown_kept_raw", extension, "30 08 80 01 63 A1 03 02 01 05", "ok 30 08 80 01 63 A1 03 02 01 05"},
        OrAddressCase{"ext_constructed_type", extension, "30 0A A0 03 02 01 01 A1 03 02 01 05",
             "error SEQUENCE is missing non-optional root elmt (extensionAttributeType)"},
        OrAddressCase{"ext_value_untagged", extension, "30 80 80 01 01 13 01 41 00 00",
             "error SEQUENCE is missing non-optional root elmt (extensionAttributeValue)"},
        OrAddressCase{"ext_list", extensions, "31 0A 30 08 80 01 63 A1 03 02 01 05", "ok 31 0A 30 08 80 01 63 A1 03 02 01 05"},
        OrAddressCase{"network_e163", network, "30 05 80 03 31 32 33", "ok 30 05 80 03 31 32 33"},
        OrAddressCase{"network_psap", network, "A0 04 A3 02 31 00", "ok A0 04 A3 02 31 00"},
        OrAddressCase{"network_octets_refused", network, "04 01 00", "invalid tag"},
        // X.690 canonical order by tag number: SEQUENCE (16) before TeletexString (20).
        OrAddressCase{"postal_sorted", unformattedPostal, "31 08 14 01 42 30 03 13 01 41", "ok 31 08 30 03 13 01 41 14 01 42"},
        OrAddressCase{"pds_sorted", pds, "31 06 14 01 42 13 01 41", "ok 31 06 13 01 41 14 01 42"}),
    [](const auto& info) { return std::string(info.param.name); });

// Constraint lines of the decoded values (BER decoding itself checks no bound).
INSTANTIATE_TEST_SUITE_P(
    Constraints, ORAddressTypes,
    ::testing::Values(
        OrAddressCase{"country_fr", constraints<a::ORAddress>, "30 0D " SA_FR, "none"},
        OrAddressCase{"network_15_digits", constraints<a::StandardAttributes>, digits15, "none"},
        OrAddressCase{"private_domain_empty", constraints<a::StandardAttributes>, "30 04 A2 02 13 00", "none"},
        OrAddressCase{"domain_defined_type_empty", constraints<a::DomainDefinedAttribute>, "30 04 13 00 13 00", "none"},
        OrAddressCase{"delivery_country_de", constraints<a::PhysicalDeliveryCountryName>, "13 02 44 45", "none"}),
    [](const auto& info) { return std::string(info.param.name); });

// Lengths just outside and at the size bounds of each string class: "<length>:ok" or
// "<length>:bad" when the constraint check reports a line.
template <typename T>
std::string bounds(size_t low, size_t high, char fill)
{
    std::string out;
    std::set<size_t> seen;
    // Tries the length below, at both ends of, and above the range. A lower bound of 0 has no
    // length below it, and 0 - 1 in size_t would wrap to a huge value, so 0 is used again.
    for (size_t n : {low == 0 ? 0 : low - 1, low, high, high + 1}) {
        // Drops lengths that coincide, so each appears once in the answer. Bounds 3 and 3 give 2,
        // 3, 3, 4 and leave 2, 3, 4; bounds 0 and 16 give 0, 0, 16, 17 and leave 0, 16, 17.
        if (!seen.insert(n).second)
            continue;
        T value;
        value = std::string(n, fill);
        // A new list for each length, since a line left from a shorter string would mark the
        // following ones as bad.
        SNACC::ConstraintFailList fails;
        value.checkConstraints(&fails);
        // For the range 1 to 15 the finished text is "0:bad 1:ok 15:ok 16:bad".
        out += (out.empty() ? "" : " ") + std::to_string(n) + (fails.empty() ? ":ok" : ":bad");
    }
    return out;
}

// Unlike the tables above, run takes no input: type, bounds and fill character are already fixed
// inside the lambda that BOUND creates.
struct Bound {
    const char* name;
    std::function<std::string()> run;
    const char* expected;
};

void PrintTo(const Bound& b, std::ostream* os) { *os << b.name; }

class ORAddressBounds : public ::testing::TestWithParam<Bound> {};

TEST_P(ORAddressBounds, SizeConstraint)
{
    EXPECT_EQ(GetParam().run(), GetParam().expected);
}

// Supplies the first two members of a Bound at once: the type name as text and a lambda that calls
// bounds for it. The name is written without the a:: prefix, which is added in the lambda alone,
// so it stays out of the test names.
#define BOUND(T, low, high, fill) #T, [] { return bounds<a::T>(low, high, fill); }

// The numbers given to BOUND merely choose the lengths to try; the limits themselves come from the
// types. If a type's limit changed, its row would fail with ":ok" and ":bad" swapped at one of the
// lengths. The fill character suits the string type, digits for numeric ones, so that length is
// the one thing that varies.
INSTANTIATE_TEST_SUITE_P(
    Strings, ORAddressBounds,
    ::testing::Values(
        Bound{BOUND(X121Address, 1, 15, '1'), "0:bad 1:ok 15:ok 16:bad"},
        Bound{BOUND(TerminalIdentifier, 1, 24, 'A'), "0:bad 1:ok 24:ok 25:bad"},
        Bound{BOUND(OrganizationName, 1, 64, 'A'), "0:bad 1:ok 64:ok 65:bad"},
        Bound{BOUND(NumericUserIdentifier, 1, 32, '1'), "0:bad 1:ok 32:ok 33:bad"},
        Bound{BOUND(OrganizationalUnitName, 1, 32, 'A'), "0:bad 1:ok 32:ok 33:bad"},
        Bound{BOUND(CommonName, 1, 64, 'A'), "0:bad 1:ok 64:ok 65:bad"},
        Bound{BOUND(PDSName, 1, 16, 'A'), "0:bad 1:ok 16:ok 17:bad"},
        Bound{BOUND(PERGen_PrintableString0, 1, 30, 'A'), "0:bad 1:ok 30:ok 31:bad"},
        Bound{BOUND(CountryName::X121DccCode, 3, 3, '1'), "2:bad 3:ok 4:bad"},
        Bound{BOUND(CountryName::Iso3166Alpha2Code, 2, 2, 'A'), "1:bad 2:ok 3:bad"},
        Bound{BOUND(AdministrationDomainName::NumericString_, 0, 16, '1'), "0:ok 16:ok 17:bad"},
        Bound{BOUND(AdministrationDomainName::PrintableString_, 0, 16, 'A'), "0:ok 16:ok 17:bad"},
        Bound{BOUND(PrivateDomainName::NumericString_, 0, 16, '1'), "0:ok 16:ok 17:bad"},
        Bound{BOUND(PrivateDomainName::PrintableString_, 0, 16, 'A'), "0:ok 16:ok 17:bad"},
        Bound{BOUND(PersonalName::Surname, 1, 40, 'A'), "0:bad 1:ok 40:ok 41:bad"},
        Bound{BOUND(PersonalName::Given_name, 1, 16, 'A'), "0:bad 1:ok 16:ok 17:bad"},
        Bound{BOUND(PersonalName::Initials, 1, 5, 'A'), "0:bad 1:ok 5:ok 6:bad"},
        Bound{BOUND(PersonalName::Generation_qualifier, 1, 3, 'A'), "0:bad 1:ok 3:ok 4:bad"},
        Bound{BOUND(DomainDefinedAttribute::Type, 0, 8, 'A'), "0:ok 8:ok 9:bad"},
        Bound{BOUND(DomainDefinedAttribute::Value, 0, 128, 'A'), "0:ok 128:ok 129:bad"},
        Bound{BOUND(PhysicalDeliveryCountryName::X121_dcc_code, 3, 3, '1'), "2:bad 3:ok 4:bad"},
        Bound{BOUND(PhysicalDeliveryCountryName::Iso_3166_alpha2_code, 2, 2, 'A'), "1:bad 2:ok 3:bad"},
        Bound{BOUND(PostalCode::NumericCode, 1, 16, '1'), "0:bad 1:ok 16:ok 17:bad"},
        Bound{BOUND(PostalCode::PrintableCode, 1, 16, 'A'), "0:bad 1:ok 16:ok 17:bad"},
        Bound{BOUND(PDSParameter::PrintableString_, 1, 30, 'A'), "0:bad 1:ok 30:ok 31:bad"},
        Bound{BOUND(ExtendedNetworkAddressSeq::Number, 1, 15, '1'), "0:bad 1:ok 15:ok 16:bad"},
        Bound{BOUND(ExtendedNetworkAddressSeq::SubAddress, 1, 40, '1'), "0:bad 1:ok 40:ok 41:bad"}),
    [](const auto& info) {
        // googletest accepts just letters, digits and underscores in a test name, while nested
        // types bring colons. A copy is edited, so CountryName::X121DccCode becomes
        // CountryName__X121DccCode.
        std::string n = info.param.name;
        for (auto& c : n)
            if (c == ':')
                c = '_';
        return n;
    });

#undef BOUND

// The two wordings differ by kind of bound. The country code has one permitted size, 2, and gets 3
// letters; the network address has a range, 1 to 15, and gets 16 digits. Each line carries its own
// trailing newline.
TEST(ORAddressConstraints, ConstraintListLines)
{
    EXPECT_EQ(constraints<a::ORAddress>(unhex("30 0E " SA_FRA)),
              "STRING SIZE CONSTRAINT ERROR :: String size is not equal to single value size constraint!!\n");
    EXPECT_EQ(constraints<a::StandardAttributes>(unhex(digits16)),
              "STRING SIZE CONSTRAINT ERROR :: String size is not within Upper and Lower constrained Bounds!!\n");
}

TEST(ORAddressConstraints, OutOfBoundStringsReported)
{
    // One line each; the exact wording is the run time's.
    for (const std::string& input : {std::string("30 0E " SA_FRA), digits16, org65, admd17}) {
        // The first two octets select the type to decode. Just the SA_FRA input starts with 30 0E;
        // the other three start with 30 12, 30 43 and 30 15 and are bare StandardAttributes. A new
        // input starting with 30 0E would be decoded as an ORAddress.
        std::string lines = input.rfind("30 0E", 0) == 0 ? constraints<a::ORAddress>(unhex(input))
                                                         : constraints<a::StandardAttributes>(unhex(input));
        EXPECT_NE(lines, "none") << input;
        // constraints joins lines with "|", so finding none means that exactly one constraint was
        // reported.
        EXPECT_EQ(lines.find('|'), std::string::npos) << lines;
        // Without this check a decoding failure would pass as a constraint line, as it is neither
        // "none" nor does it need to contain a "|".
        EXPECT_EQ(lines.rfind("error", 0), std::string::npos) << lines;
    }
}

TEST(ORAddressEncode, MemberChecksAlphabetOnly)
{
    a::StandardAttributes letter;
    // Optional members are pointers, so the address has to be allocated before it can be assigned.
    // The text "12A" is well within 15 characters, which leaves the letter as the sole reason for
    // refusal.
    letter.networkAddress = new a::X121Address;
    *letter.networkAddress = "12A";
    try {
        encode(letter);
        // Reached when encode does not throw. Without it the test would pass silently in that
        // case, because the one comparison sits in the catch block.
        ADD_FAILURE() << "encoded";
    } catch (const SNACC::SnaccException& e) {
        EXPECT_STREQ(e.what(), "Invalid character present");
    }
}

TEST(ORAddressEncode, ListElementChecksBounds)
{
    a::StandardAttributes ou;
    ou.organizationalUnitNames = new a::OrganizationalUnitNames;
    ou.organizationalUnitNames->emplace_back();
    // One character above the limit of 32. Here encoding itself refuses the size, whereas decoding
    // lets oversized strings through.
    ou.organizationalUnitNames->back() = std::string(33, 'A');
    try {
        encode(ou);
        ADD_FAILURE() << "encoded";
    } catch (const SNACC::SnaccException& e) {
        EXPECT_STREQ(e.what(), "String not within constraints");
    }
    ou.organizationalUnitNames->back() = std::string(32, 'A');
    // The first 11 characters are four octets in hex with three blanks between them. The string
    // takes 2 + 32 = 34 octets, which is 22 hex, and the A6 header adds two more for 24 hex.
    EXPECT_EQ(hex(encode(ou)).substr(0, 11), "30 24 A6 22");
}

TEST(ORAddressExtension, RegisteredValuesDecodeToTheirTypes)
{
    a::ExtensionAttribute cn;
    asn1test::decode(cn, unhex("30 0A 80 01 01 A1 05 13 03 43 4E 31"));
    // Stops the test here, because the next line dereferences the pointer.
    ASSERT_NE(cn.extensionAttributeValue.value, nullptr);
    EXPECT_STREQ(cn.extensionAttributeValue.value->typeName(), "PrintableString");
    EXPECT_NE(print(cn).find("CN1"), std::string::npos) << print(cn);

    a::ExtensionAttribute psap;
    asn1test::decode(psap, unhex("30 0B 80 01 16 A1 06 A0 04 A3 02 31 00"));
    // The value is held through a base pointer, so the cast shows which type the decoder created
    // for extension type 16 hex; it gives null for any other class.
    auto* address = dynamic_cast<a::ExtendedNetworkAddress*>(psap.extensionAttributeValue.value);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->choiceId, a::ExtendedNetworkAddress::psapAddressCid);

    a::ExtensionAttribute raw;
    asn1test::decode(raw, unhex("30 08 80 01 63 A1 03 02 01 05"));
    // Type 63 hex (99) has no registered value type, so no typed object is created. The octets are
    // kept all the same, as the ext_unknown_kept_raw row shows by writing them back.
    EXPECT_EQ(raw.extensionAttributeValue.value, nullptr);
}

TEST(ORAddressExtension, NeitherTypedNorRawValueFailsToEncode)
{
    a::ExtensionAttribute empty;
    // The type number is set but no value, neither a typed object nor raw octets from a decode, so
    // the encoder has nothing to write for the mandatory value and must throw.
    empty.extensionAttributeType = 99;
    try {
        encode(empty);
        ADD_FAILURE() << "encoded";
    } catch (const SNACC::SnaccException& e) {
        EXPECT_STREQ(e.what(), "Unknown any with no value");
    }
}

// Structured types report their own name, whereas plain strings and integers report the basic type
// they are built on: X121Address answers "NumericString" and TerminalType "AsnInt". Code that
// looks at typeName cannot tell two such restricted strings apart.
TEST(ORAddressTypeNames, Names)
{
    EXPECT_STREQ(a::ORAddress().typeName(), "ORAddress");
    EXPECT_STREQ(a::StandardAttributes().typeName(), "StandardAttributes");
    EXPECT_STREQ(a::CountryName().typeName(), "CountryName");
    EXPECT_STREQ(a::TeletexOrganizationUnitNames().typeName(), "TeletexOrganizationUnitNames");
    EXPECT_STREQ(a::UnformattedPostalAddressSeqOf().typeName(), "UnformattedPostalAddressSeqOf");
    EXPECT_STREQ(a::X121Address().typeName(), "NumericString");
    EXPECT_STREQ(a::CountryName::Iso3166Alpha2Code().typeName(), "PrintableString");
    EXPECT_STREQ(a::PERGen_PrintableString0().typeName(), "PrintableString");
    EXPECT_STREQ(a::TerminalType().typeName(), "AsnInt");
}

} // namespace
