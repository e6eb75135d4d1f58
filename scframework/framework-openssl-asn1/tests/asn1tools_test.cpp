/*
 * Checks that object identifiers convert between dotted text and DER in both directions, and that
 * bad input is turned away on each side. Encoding and decoding are first compared with one fixed
 * byte sequence, then chained so that text must survive the round trip. The two tables of bad
 * input show how failure differs: encoding throws SNACC::ParameterException, while decoding
 * returns an empty string.
 */
#include "scframework/framework-openssl-asn1/asn1tools.h"

#include "asn-incl.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// id-ecPublicKey, RFC 5480 section 2.1.1.
const Bytes kEcPublicKey = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};

TEST(Oid, EncodesDer)
{
    // The first two arcs share one byte, 1 * 40 + 2 = 0x2A. Larger arcs take seven bits per byte:
    // 840 = 6 * 128 + 72 gives 86 48.
    EXPECT_EQ(scframework::encodeOid("1.2.840.10045.2.1"), kEcPublicKey);
    auto owned = scframework::makeEncodedOid("1.2.840.10045.2.1");
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned, kEcPublicKey);
}

TEST(Oid, DecodesDer)
{
    EXPECT_EQ(scframework::decodeOid(kEcPublicKey), "1.2.840.10045.2.1");
}

TEST(Oid, RoundTrips)
{
    // RFC 5480 / RFC 5758 / RFC 3279 identifiers.
    for (const char* dotted : {"1.2.840.10045.3.1.7", "1.3.132.0.34", "2.16.840.1.101.3.4.2.1",
                               "1.2.840.113549.1.1.11", "2.5.4.3", "0.9.2342.19200300.100.1.25"})
        EXPECT_EQ(scframework::decodeOid(scframework::encodeOid(dotted)), dotted) << dotted;
}

// The run time's text parser overruns its buffer on arcs beyond 32 bits (fuzz finding of
// oid): such text and text that is no OID are refused before it.
TEST(Oid, EncodeRefusesTextOutsideItsArcs)
{
    // The limit also covers the combined first arcs: 2 * 40 + 4294967215 is exactly 4294967295, so
    // one more is refused although that arc alone fits in 32 bits.
    struct Case {
        const char* name;
        const char* dotted;
        bool encodes;
    } cases[] = {
        {"largest_arc", "1.2.4294967295", true},
        {"largest_combined_first_arcs", "2.4294967215", true},
        {"decoded_by_the_fuzzer", "2.31206044662103896.9223372036854775807", false},
        {"arc_beyond_32_bits", "1.2.4294967296", false},
        {"combined_first_arcs_beyond_32_bits", "2.4294967216", false},
        {"arc_beyond_64_bits", "1.2.99999999999999999999999", false},
        {"first_arc_3", "3.1", false},
        {"second_arc_40_under_1", "1.40", false},
        {"one_arc", "1", false},
        {"empty", "", false},
        {"empty_arc", "1..2", false},
        {"trailing_dot", "1.2.", false},
        {"leading_dot", ".1.2", false},
        {"sign", "1.2.-3", false},
        {"letters", "1.2.a", false},
    };
    for (const auto& c : cases) {
        if (c.encodes)
            EXPECT_EQ(scframework::decodeOid(scframework::encodeOid(c.dotted)), c.dotted) << c.name;
        else
            EXPECT_THROW(scframework::encodeOid(c.dotted), SNACC::ParameterException) << c.name;
    }
}

TEST(Oid, MalformedGivesEmpty)
{
    // The octet string is well formed except for its tag, and too_short announces five content
    // bytes but brings two.
    struct Case {
        const char* name;
        Bytes input;
    } cases[] = {
        {"empty", {}},
        {"octet_string", {0x04, 0x01, 0x00}},
        {"too_short", {0x06, 0x05, 0x2A, 0x86}},
        {"length_only", {0x06}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scframework::decodeOid(c.input), "") << c.name;
}

} // namespace
