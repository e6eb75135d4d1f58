// DHParameter of PKCS #3: prime and base kept as their content octets.
#include "authenticationframework.h"

#include "scframework/framework-asn1/tests/asn1testbytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using asn1test::hex;
using asn1test::unhex;
using scframework::asn1::DHParameter;

// Here the type is the same for all rows, so a row needs no function of its own: the test body
// decodes input as a DHParameter, encodes it again and compares the resulting text with expected.
struct DhParameterCase {
    const char* name;
    const char* input;
    std::string expected;
};

void PrintTo(const DhParameterCase& c, std::ostream* os) { *os << c.name; }

class DhParameterCodec : public ::testing::TestWithParam<DhParameterCase> {};

TEST_P(DhParameterCodec, DecodeAndEncode)
{
    EXPECT_EQ(asn1test::roundTrip<DHParameter>(unhex(GetParam().input)), GetParam().expected);
}

// The prime is not normalised: 00 00 00 17 comes back with its three zeros, where a minimal
// integer would be 02 01 17. A constructed prime (22) is joined from its segments 00 and C3 51, so
// the outer length drops from 0C to 08. An element with the wrong tag is reported as the missing
// member, while one left over after the last member gives a length discrepancy.
INSTANTIATE_TEST_SUITE_P(
    Rules, DhParameterCodec,
    ::testing::Values(
        DhParameterCase{"leading_zero_kept", "30 08 02 03 00 C3 51 02 01 02", "ok 30 08 02 03 00 C3 51 02 01 02"},
        DhParameterCase{"redundant_zeros_kept", "30 09 02 04 00 00 00 17 02 01 05", "ok 30 09 02 04 00 00 00 17 02 01 05"},
        DhParameterCase{"private_value_length", "30 0B 02 03 00 C3 51 02 01 02 02 01 40",
             "ok 30 0B 02 03 00 C3 51 02 01 02 02 01 40"},
        DhParameterCase{"constructed_prime_joined", "30 0C 22 07 04 01 00 04 02 C3 51 02 01 02",
             "ok 30 08 02 03 00 C3 51 02 01 02"},
        DhParameterCase{"base_not_an_integer", "30 08 02 03 00 C3 51 04 01 02", "error SEQUENCE is missing non-optional root elmt (base)"},
        DhParameterCase{"prime_as_octet_string", "30 08 04 03 00 C3 51 02 01 02",
             "error SEQUENCE is missing non-optional root elmt (prime)"},
        DhParameterCase{"element_after_private_value_length", "30 0E 02 03 00 C3 51 02 01 02 02 01 40 02 01 00",
             "error Length discrepancy on sequence"},
        DhParameterCase{"wrong_outer_tag", "31 08 02 03 00 C3 51 02 01 02", "invalid tag"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DhParameter, PrimeOctetsAsOnTheWire)
{
    DHParameter value;
    asn1test::decode(value, unhex("30 0B 02 03 00 C3 51 02 01 02 02 01 40"));
    // The octets are read by pointer and length because the prime starts with 00, which would end
    // a C string at once. That leading zero counts towards Len(), giving 3.
    EXPECT_EQ(hex(reinterpret_cast<const unsigned char*>(value.prime.c_str()), value.prime.Len()), "00 C3 51");
    EXPECT_EQ(hex(reinterpret_cast<const unsigned char*>(value.base.c_str()), value.base.Len()), "02");
    ASSERT_NE(value.privateValueLength, nullptr);
    // Decoding again without the optional member releases it.
    asn1test::decode(value, unhex("30 08 02 03 00 C3 51 02 01 02"));
    // The same object is used for both decodes, so a pointer still set here would be the 02 01 40
    // of the first input showing through as if it belonged to the second.
    EXPECT_EQ(value.privateValueLength, nullptr);
    EXPECT_STREQ(value.typeName(), "DHParameter");
}

} // namespace
