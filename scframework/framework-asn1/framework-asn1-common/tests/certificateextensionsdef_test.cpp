// General names (X.509, RFC 5280).
#include "certificateextensionsdef.h"

#include "scframework/framework-asn1/tests/asn1testbytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

namespace a = scframework::asn1;
using asn1test::print;
using asn1test::roundTrip;
using asn1test::unhex;

// A row's input is hex text that becomes raw octets before run sees it. The answer from run is one
// string: "ok" with the re-encoded octets, "error" with a message, or "invalid tag". Keeping run
// in a std::function lets rows for different ASN.1 types share one test body.
struct ExtensionDefCase {
    const char* name;
    std::function<std::string(const std::string&)> run;
    std::string input;
    std::string expected;
};

// googletest finds this through argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing parameter would be shown as a dump of its bytes.
void PrintTo(const ExtensionDefCase& c, std::ostream* os) { *os << c.name; }

class GeneralNameTypes : public ::testing::TestWithParam<ExtensionDefCase> {};

TEST_P(GeneralNameTypes, DecodeAndEncode)
{
    // The whole answer is compared, so a row pins the exact output octets or the exact error text,
    // not merely success or failure.
    EXPECT_EQ(GetParam().run(unhex(GetParam().input)), GetParam().expected);
}

const auto generalName = roundTrip<a::GeneralName>;
const auto generalNames = roundTrip<a::GeneralNames>;
const auto otherName = roundTrip<a::Other_Name>;
const auto ediParty = roundTrip<a::EDIPartyName>;

// Bit 20 hex of a tag marks the constructed form. A1 08 holds the segments 61 40 and 62 63, which
// come back joined as the primitive 81 04 61 40 62 63. The object identifier in 88 has no such
// form, so A8 is refused. A4 stays constructed because it wraps a complete Name, and its
// indefinite form (80 ... 00 00) is rewritten with length 02. An EDI party holding just the
// assigner fails in two ways: with a definite length the data runs out, while with an indefinite
// one the end marker is met where partyName should be.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeneralNameTypes,
    ::testing::Values(
        ExtensionDefCase{"rfc822_primitive", generalName, "81 03 61 40 62", "ok 81 03 61 40 62"},
        ExtensionDefCase{"rfc822_constructed_joined", generalName, "A1 08 04 02 61 40 04 02 62 63",
             "ok 81 04 61 40 62 63"},
        ExtensionDefCase{"dns_name", generalName, "82 03 61 2E 62", "ok 82 03 61 2E 62"},
        ExtensionDefCase{"uri_constructed", generalName, "A6 07 04 01 68 04 02 3A 2F", "ok 86 03 68 3A 2F"},
        ExtensionDefCase{"ip_address", generalName, "87 04 7F 00 00 01", "ok 87 04 7F 00 00 01"},
        ExtensionDefCase{"ip_address_constructed", generalName, "A7 08 04 02 7F 00 04 02 00 01", "ok 87 04 7F 00 00 01"},
        ExtensionDefCase{"registered_id", generalName, "88 03 2A 03 04", "ok 88 03 2A 03 04"},
        ExtensionDefCase{"registered_id_constructed", generalName, "A8 05 06 03 2A 03 04", "invalid tag"},
        ExtensionDefCase{"directory_name_empty", generalName, "A4 02 30 00", "ok A4 02 30 00"},
        ExtensionDefCase{"directory_name_indefinite", generalName, "A4 80 30 00 00 00", "ok A4 02 30 00"},
        ExtensionDefCase{"directory_name_set", generalName, "A4 02 31 00", "invalid tag"},
        ExtensionDefCase{"directory_name_cn", generalName, "A4 0F 30 0D 31 0B 30 09 06 03 55 04 03 13 02 43 4E",
             "ok A4 0F 30 0D 31 0B 30 09 06 03 55 04 03 13 02 43 4E"},
        // Unregistered OID with the RFC 5280 [0] wrapper around a UTF8String.
        ExtensionDefCase{"other_name_unregistered", generalName, "A0 0B 06 03 2A 03 04 A0 04 0C 02 68 69",
             "ok A0 0B 06 03 2A 03 04 A0 04 0C 02 68 69"},
        ExtensionDefCase{"x400_address", generalName, "A3 0D 30 0B 61 04 13 02 46 52 83 03 4F 72 67",
             "ok A3 0D 30 0B 61 04 13 02 46 52 83 03 4F 72 67"},
        ExtensionDefCase{"edi_party_in_name", generalName, "A5 06 A1 04 13 02 50 4E", "ok A5 06 A1 04 13 02 50 4E"},
        ExtensionDefCase{"unknown_tag", generalName, "89 01 00", "invalid tag"},
        ExtensionDefCase{"names_two", generalNames, "30 0A 82 01 61 A4 02 30 00 88 01 2A",
             "ok 30 0A 82 01 61 A4 02 30 00 88 01 2A"},
        ExtensionDefCase{"other_name_only_id", otherName, "30 05 06 03 2A 03 04", "error Read past end of data"},
        ExtensionDefCase{"other_name_bare", otherName, "30 09 06 03 2A 03 04 0C 02 68 69", "ok 30 09 06 03 2A 03 04 0C 02 68 69"},
        ExtensionDefCase{"edi_party_only_party", ediParty, "30 06 A1 04 13 02 50 4E", "ok 30 06 A1 04 13 02 50 4E"},
        ExtensionDefCase{"edi_party_both", ediParty, "30 0C A0 04 13 02 41 53 A1 04 0C 02 50 4E",
             "ok 30 0C A0 04 13 02 41 53 A1 04 0C 02 50 4E"},
        ExtensionDefCase{"edi_party_only_assigner_definite", ediParty, "30 06 A0 04 13 02 41 53", "error Read past end of data"},
        ExtensionDefCase{"edi_party_only_assigner", ediParty, "30 80 A0 04 13 02 41 53 00 00",
             "error SEQUENCE is missing non-optional root elmt (partyName)"}));

TEST(GeneralName, EdiPartyWithoutAssignerPrintsPartyNameFirst)
{
    a::EDIPartyName party;
    asn1test::decode(party, unhex("30 06 A1 04 13 02 50 4E"));
    const std::string text = print(party);
    const auto firstLine = text.find('\n');
    // This has to stop the test: npos + 1 wraps to 0, and the search below would then start at the
    // beginning of the text.
    ASSERT_NE(firstLine, std::string::npos);
    // The first non-blank character after the opening line must be the start of "partyName ", so
    // no separator left over from the absent nameAssigner may precede it.
    EXPECT_EQ(text.find_first_not_of(" \t", firstLine + 1), text.find("partyName ")) << text;
    EXPECT_EQ(text.find("nameAssigner"), std::string::npos) << text;
}

// A name with zero bytes inside ("a\0.evil" style) keeps every byte when it is copied or cloned.
TEST(GeneralName, CopiesKeepZeroBytes)
{
    // Seven content octets with zeros in second, fourth and fifth place. A copy that treated them
    // as a C string would stop after 61.
    const std::string input = unhex("86 07 61 00 62 00 00 63 64");
    a::GeneralName value;
    asn1test::decode(value, input);
    // Clone hands back a raw pointer that the caller must delete, which the unique_ptr does. The
    // clone and the copy-constructed value are then encoded separately and both compared with the
    // input octets.
    std::unique_ptr<SNACC::AsnType> clone(value.Clone());
    const a::GeneralName copy(value);
    EXPECT_EQ(asn1test::hex(asn1test::encode(*clone)), asn1test::hex(input));
    EXPECT_EQ(asn1test::hex(asn1test::encode(copy)), asn1test::hex(input));
    scframework::IA5String text;
    // The explicit length 3 is needed, since building the string from the literal alone would stop
    // at the zero and give size 1.
    text.assign(std::string("x\0y", 3));
    EXPECT_EQ(scframework::IA5String(text).size(), 3u);
}

} // namespace
