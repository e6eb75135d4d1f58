// DigitalSignature: an algorithm identifier with a bit-string signature.
#include "digitalsignature.h"

#include "scframework/framework-asn1/tests/asn1testbytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using asn1test::hex;
using asn1test::unhex;
using scframework::asn1::DigitalSignature;

// Both strings are written with the ALG macro where the algorithm is valid. It is a macro because
// adjacent string literals are joined at compile time, which a variable would not allow.
struct Case {
    const char* name;
    const char* input;
    std::string expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DigitalSignatureCodec : public ::testing::TestWithParam<Case> {};

TEST_P(DigitalSignatureCodec, DecodeAndEncode)
{
    EXPECT_EQ(asn1test::roundTrip<DigitalSignature>(unhex(GetParam().input)), GetParam().expected);
}

// ecdsa-with-SHA256 (1.2.840.10045.4.3.2) and a three-octet signature.
#define ALG "30 0A 06 08 2A 86 48 CE 3D 04 03 02"

// ALG takes 12 octets and the primitive signature 6, hence the outer length 12 hex (18). In the
// constructed form each segment starts with its own count of unused bits; the segments 00 01 02
// and 00 03 become 00 01 02 03, with a single count. In signature_missing the length 0C ends the
// sequence right after the algorithm, so the 02 00 behind it lies outside and signatureValue is
// reported as missing.
INSTANTIATE_TEST_SUITE_P(
    Rules, DigitalSignatureCodec,
    ::testing::Values(
        Case{"primitive", "30 12 " ALG " 03 04 00 01 02 03", "ok 30 12 " ALG " 03 04 00 01 02 03"},
        Case{"constructed_signature", "30 17 " ALG " 23 09 03 03 00 01 02 03 02 00 03",
             "ok 30 12 " ALG " 03 04 00 01 02 03"},
        Case{"algorithm_as_octet_string", "30 0A 04 02 01 02 03 04 00 01 02 03",
             "error SEQUENCE is missing non-optional root elmt (signatureAlgorithm)"},
        Case{"signature_missing", "30 0C " ALG " 02 00",
             "error SEQUENCE is missing non-optional root elmt (signatureValue)"},
        Case{"element_after_signature", "30 15 " ALG " 03 04 00 01 02 03 05 01 00",
             "error Length discrepancy on sequence"},
        Case{"wrong_outer_tag", "31 12 " ALG " 03 04 00 01 02 03", "invalid tag"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DigitalSignature, SignatureOctets)
{
    DigitalSignature value;
    asn1test::decode(value, unhex("30 12 " ALG " 03 04 00 01 02 03"));
    EXPECT_EQ(value.signatureAlgorithm.algorithm, SNACC::AsnOid("1.2.840.10045.4.3.2"));
    // BitLen counts bits, so it is rounded up to whole octets: (24 + 7) / 8 = 3. The leading 00 of
    // the encoded content is the count of unused bits and is not part of data().
    const size_t octets = (value.signatureValue.BitLen() + 7) / 8;
    EXPECT_EQ(hex(value.signatureValue.data(), octets), "01 02 03");
    EXPECT_STREQ(value.typeName(), "DigitalSignature");
}

} // namespace
