// ECDSA-Sig-Value of RFC 3279: decoding, encoding and the setter for unsigned r and s.
#include "rfc3279.h"

#include "scframework/framework-asn1/tests/asn1testbytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using asn1test::hex;
using asn1test::unhex;
using scframework::rfc3279::ECDSA_Sig_Value;

// A row of the table. The text in expected is the whole result of roundTrip: "ok" and the bytes
// encoded again, "error" and the exception's message, or "invalid tag".
struct Case {
    const char* name;
    const char* input;
    std::string expected;
};

// googletest finds this overload by argument-dependent lookup and then shows the row's name in a
// failure instead of a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SigValueCodec : public ::testing::TestWithParam<Case> {};

TEST_P(SigValueCodec, DecodeAndEncode)
{
    EXPECT_EQ(asn1test::roundTrip<ECDSA_Sig_Value>(unhex(GetParam().input)), GetParam().expected);
}

// In non_minimal_r_normalised the content 00 05 of r shrinks to 05, so the outer length falls from
// 07 to 06. In third_integer the two known elements take 6 of the 9 declared bytes, and the rest
// is a length discrepancy. The lambda turns each name into a test name, so names must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, SigValueCodec,
    ::testing::Values(
        Case{"der", "30 06 02 01 01 02 01 02", "ok 30 06 02 01 01 02 01 02"},
        Case{"non_minimal_r_normalised", "30 07 02 02 00 05 02 01 02", "ok 30 06 02 01 05 02 01 02"},
        Case{"indefinite_length", "30 80 02 01 01 02 01 02 00 00", "ok 30 06 02 01 01 02 01 02"},
        Case{"s_not_an_integer", "30 06 02 01 01 04 01 02",
             "error SEQUENCE is missing non-optional root elmt (s)"},
        Case{"r_missing", "30 03 04 01 02", "error SEQUENCE is missing non-optional root elmt (r)"},
        Case{"third_integer", "30 09 02 01 01 02 01 02 02 01 03", "error Length discrepancy on sequence"},
        Case{"wrong_outer_tag", "31 06 02 01 01 02 01 02", "invalid tag"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SigValue, ErrorNamesTheDecoder)
{
    ECDSA_Sig_Value value;
    try {
        // r decodes normally; the identifier 04 where the INTEGER s belongs is what stops the
        // decoder.
        asn1test::decode(value, unhex("30 06 02 01 01 04 01 02"));
        FAIL() << "decoded a signature without s";
    } catch (const SNACC::SnaccException& e) {
        EXPECT_EQ(e.m_errorCode, 6005);
        // The blank at the start belongs to the function name the decoder registers, so the text
        // must match with it.
        EXPECT_STREQ(e.getCallStack()[0].function, " ECDSA_Sig_Value::BDecContent");
    }
}

TEST(SigValue, TopBitKeepsItsZeroOctet)
{
    const std::string r32(32, '\x9A');
    ECDSA_Sig_Value value;
    // The outer length 0x27 is 39: 2 + 33 bytes for r and 2 + 2 for s.
    asn1test::decode(value, unhex("30 27 02 21 00") + r32 + unhex("02 02 00 01"));
    // The zero octet in front of 9A stays, since without it the top bit would make r negative. The
    // one in s goes, because 01 is positive on its own.
    ASSERT_EQ(value.r.length(), 33);
    EXPECT_EQ(value.r.c_str()[0], 0x00);
    EXPECT_EQ(value.r.c_str()[1], 0x9A);
    EXPECT_EQ(hex(value.s.c_str(), value.s.length()), "01");
}

// Signatures made with `openssl dgst -sha256 -sign` over P-256; r and s as
// `openssl asn1parse` prints them.
struct OpensslSig {
    const char* name;
    const char* der;
    // Both integers are given as magnitudes without a sign octet, so decoded values go through
    // unsignedHex before they are compared.
    const char* r;
    const char* s;
};

// The rows cover where a sign octet appears: with one, the outer length is 0x45 = 69 (2 + 33 + 2 +
// 32); with none, it is 0x44 = 68.
const OpensslSig kOpensslSigs[] = {
    {"r_with_top_bit",
     "3045022100865d3d39c700f1f972428420944bef86a3539ed3b1de72d36b5742da097edc9302205503db54db94d7744654214cd11a1697"
     "9f2c42972b60a125a9ceebf768bf131c",
     "865D3D39C700F1F972428420944BEF86A3539ED3B1DE72D36B5742DA097EDC93",
     "5503DB54DB94D7744654214CD11A16979F2C42972B60A125A9CEEBF768BF131C"},
    {"s_with_top_bit",
     "304502206fbc73d716d9080a753863025be405ea6ecbb30fab9c90dc71af952556ac0097022100e71136b13524e67b9b1d7030c9aeeaef"
     "bb83b1a127dd519b8b60b841269e96cc",
     "6FBC73D716D9080A753863025BE405EA6ECBB30FAB9C90DC71AF952556AC0097",
     "E71136B13524E67B9B1D7030C9AEEAEFBB83B1A127DD519B8B60B841269E96CC"},
    {"both_below_top_bit",
     "304402205a510484bbd4d1853c340505619862f52c30cdac000af6de754a648ed8c67e4a022073f68e754d27e6c58530681197ffc81ad8"
     "6c359ec5a971630b37f71f53c8af87",
     "5A510484BBD4D1853C340505619862F52C30CDAC000AF6DE754A648ED8C67E4A",
     "73F68E754D27E6C58530681197FFC81AD86C359EC5A971630B37F71F53C8AF87"},
};

std::string unsignedHex(const SNACC::AsnInt& value)
{
    const unsigned char* p = value.c_str();
    long n = value.length();
    // Stops at one octet, so that a value of zero gives "00" and not an empty string.
    while (n > 1 && p[0] == 0) {
        ++p;
        --n;
    }
    std::string out;
    // hex puts blanks between octets, which the openssl output does not have.
    for (char c : hex(p, static_cast<size_t>(n)))
        if (c != ' ')
            out += c;
    return out;
}

TEST(SigValue, OpensslSignaturesDecode)
{
    for (const auto& sig : kOpensslSigs) {
        SCOPED_TRACE(sig.name);
        const std::string der = unhex(sig.der);
        ECDSA_Sig_Value value;
        EXPECT_EQ(asn1test::decode(value, der), der.size());
        EXPECT_EQ(unsignedHex(value.r), sig.r);
        EXPECT_EQ(unsignedHex(value.s), sig.s);
        // The signatures are DER already, so encoding must give the same bytes, sign octets
        // included.
        EXPECT_EQ(asn1test::encode(value), der);
    }
}

struct UnsignedCase {
    const char* name;
    std::string input;
    // Content octets that the integer should hold after Set, written as hex prints them.
    std::string held;
};

// Each octet brings its own leading blank, so the result can follow other hex text: zeroOctets(2)
// is " 00 00".
std::string zeroOctets(int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += " 00";
    return out;
}

TEST(SigValue, SetFromUnsignedOctets)
{
    const UnsignedCase cases[] = {
        {"top_bit_gets_zero_octet", unhex("80") + std::string(31, '\0'), "00 80" + zeroOctets(31)},
        {"leading_zeros_dropped", unhex("00 00 01"), "01"},
        {"all_zero", unhex("00 00"), "00"},
        {"plain", unhex("7F FF"), "7F FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SNACC::AsnInt value;
        // The last argument marks the octets as an unsigned number: 80 is then held as 00 80
        // instead of being read as negative.
        value.Set(reinterpret_cast<const unsigned char*>(c.input.data()), c.input.size(), true);
        EXPECT_EQ(hex(value.c_str(), static_cast<size_t>(value.length())), c.held);
    }
}

TEST(SigValue, EncodesFromUnsignedRandS)
{
    ECDSA_Sig_Value value;
    const std::string r = unhex("80") + std::string(31, '\x11');
    value.r.Set(reinterpret_cast<const unsigned char*>(r.data()), r.size(), true);
    // The length is passed by hand because the literal begins with zero octets, at which a C
    // string would end.
    value.s.Set(reinterpret_cast<const unsigned char*>("\x00\x00\x01"), 3, true);
    const std::string der = asn1test::encode(value);
    // 0x26 is 38: 2 + 33 for r with its added zero octet, and 2 + 1 for s cut down to 01.
    EXPECT_EQ(der, unhex("30 26 02 21 00") + r + unhex("02 01 01"));
    ECDSA_Sig_Value back;
    asn1test::decode(back, der);
    EXPECT_EQ(back.r, value.r);
    EXPECT_EQ(back.s, value.s);
}

TEST(SigValue, PrintLabels)
{
    ECDSA_Sig_Value value;
    asn1test::decode(value, unhex("30 06 02 01 01 02 01 02"));
    const std::string text = asn1test::print(value);
    // A search with rfind from position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(text.rfind("{ -- SEQUENCE --\n\tr ", 0), 0u) << text;
    EXPECT_NE(text.find(",\n\ts "), std::string::npos) << text;
    EXPECT_EQ(std::string(value.typeName()), "ECDSA_Sig_Value");
}

} // namespace
