#include "scframework/framework-openssl-asn1/asn1tools.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// id-ecPublicKey, RFC 5480 section 2.1.1.
const Bytes kEcPublicKey = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};

TEST(Oid, EncodesDer)
{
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

TEST(Oid, MalformedGivesEmpty)
{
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
