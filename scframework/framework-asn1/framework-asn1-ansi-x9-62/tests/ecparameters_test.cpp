// Explicit elliptic-curve domain parameters of ANSI X9.62 / RFC 3279.
#include "ansi-x9-62.h"

#include "scframework/framework-asn1/tests/asn1testbytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using asn1test::hex;
using asn1test::unhex;
namespace x962 = scframework::ansi_x9_62;

// Feeds hand-assembled and OpenSSL-written BER encodings of explicit curve parameters through the
// codec and checks what comes back. The table rows share one body, which decodes the hex, encodes
// the result again and compares a text: "ok" with the new bytes, or the failure message. The
// separate tests below look at what that text cannot show, such as the raw prime element, optional
// members reset by a second decode, and printing.
struct Case {
    // Becomes the last part of the test name through the lambda at the end of the table, so it
    // must be unique and made of letters, digits and underscores.
    const char* name;
    const char* input;
    // Not always the input after "ok": BER forms such as indefinite lengths or constructed strings
    // come back in definite, primitive form.
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of a dump
// of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EcParametersCodec : public ::testing::TestWithParam<Case> {};

TEST_P(EcParametersCodec, DecodeAndEncode)
{
    EXPECT_EQ(asn1test::roundTrip<x962::ECParameters>(unhex(GetParam().input)), GetParam().expected);
}

// A small curve: version 1, prime field p = 23, a = 1, b = 1, G = 04 03 0A, n = 7, h = 4.
#define FIELD "30 0C 06 07 2A 86 48 CE 3D 01 01 02 01 17"
// Coefficients a and b as one-octet OCTET STRINGs, 8 octets in all. A change of size here or in
// the neighbouring macros means recomputing the outer lengths in the rows.
#define CURVE "30 06 04 01 01 04 01 01"
// Uncompressed point (3, 10), which lies on the curve: 10*10 = 100 and 27 + 3 + 1 = 31 both leave
// 8 modulo 23.
#define BASE "04 03 04 03 0A"

// The outer length is the sum of the elements: version 3, FIELD 14, CURVE 8, BASE 5 and order 3
// give 33 = 0x21, and a cofactor adds 3 for 0x24. Error rows keep their lengths consistent, so
// that the intended rule fails and not the length check; field_without_parameters is the
// exception, where the open type runs into the next element. In base_constructed_written_primitive
// the segments 04 03 and 0A join to 04 03 0A, which shrinks 0x25 to 0x21.
INSTANTIATE_TEST_SUITE_P(
    Rules, EcParametersCodec,
    ::testing::Values(
        Case{"with_cofactor", "30 24 02 01 01 " FIELD " " CURVE " " BASE " 02 01 07 02 01 04",
             "ok 30 24 02 01 01 " FIELD " " CURVE " " BASE " 02 01 07 02 01 04"},
        Case{"without_cofactor", "30 21 02 01 01 " FIELD " " CURVE " " BASE " 02 01 07",
             "ok 30 21 02 01 01 " FIELD " " CURVE " " BASE " 02 01 07"},
        Case{"indefinite_without_cofactor", "30 80 02 01 01 " FIELD " " CURVE " " BASE " 02 01 07 00 00",
             "ok 30 21 02 01 01 " FIELD " " CURVE " " BASE " 02 01 07"},
        Case{"element_after_cofactor", "30 27 02 01 01 " FIELD " " CURVE " " BASE " 02 01 07 02 01 04 02 01 00",
             "error Length discrepancy on sequence"},
        Case{"other_tag_after_order", "30 24 02 01 01 " FIELD " " CURVE " " BASE " 02 01 07 04 01 04",
             "error Length discrepancy on sequence"},
        Case{"version_constructed", "30 21 22 01 01 " FIELD " " CURVE " " BASE " 02 01 07",
             "error SEQUENCE is missing non-optional root elmt (version)"},
        Case{"field_implicit_tag", "30 21 02 01 01 A0 0C 06 07 2A 86 48 CE 3D 01 01 02 01 17 " CURVE " " BASE
             " 02 01 07", "error SEQUENCE is missing non-optional root elmt (fieldID)"},
        Case{"curve_implicit_tag", "30 21 02 01 01 " FIELD " A1 06 04 01 01 04 01 01 " BASE " 02 01 07",
             "error SEQUENCE is missing non-optional root elmt (curve)"},
        Case{"base_constructed_written_primitive",
             "30 25 02 01 01 " FIELD " " CURVE " 24 07 04 02 04 03 04 01 0A 02 01 07",
             "ok 30 21 02 01 01 " FIELD " " CURVE " " BASE " 02 01 07"},
        Case{"curve_a_constructed_written_primitive",
             "30 23 02 01 01 " FIELD " 30 08 24 03 04 01 01 04 01 01 " BASE " 02 01 07",
             "ok 30 21 02 01 01 " FIELD " " CURVE " " BASE " 02 01 07"},
        Case{"curve_with_seed", "30 25 02 01 01 " FIELD " 30 0A 04 01 01 04 01 01 03 02 00 5A " BASE " 02 01 07",
             "ok 30 25 02 01 01 " FIELD " 30 0A 04 01 01 04 01 01 03 02 00 5A " BASE " 02 01 07"},
        Case{"element_after_seed",
             "30 28 02 01 01 " FIELD " 30 0D 04 01 01 04 01 01 03 02 00 5A 04 01 00 " BASE " 02 01 07",
             "error Length discrepancy on sequence"},
        Case{"field_parameters_any_element", "30 22 02 01 01 30 0D 06 07 2A 86 48 CE 3D 01 02 30 02 02 00 " CURVE
             " " BASE " 02 01 07",
             "ok 30 22 02 01 01 30 0D 06 07 2A 86 48 CE 3D 01 02 30 02 02 00 " CURVE " " BASE " 02 01 07"},
        // The open type may not take the element after its SEQUENCE.
        Case{"field_without_parameters", "30 1E 02 01 01 30 09 06 07 2A 86 48 CE 3D 01 01 " CURVE " " BASE
             " 02 01 07", "error length beyond the enclosing element"},
        Case{"wrong_outer_tag", "31 21 02 01 01 " FIELD " " CURVE " " BASE " 02 01 07", "invalid tag"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FieldId, PrimeKeptWhole)
{
    x962::FieldID field;
    asn1test::decode(field, unhex(FIELD));
    EXPECT_EQ(field.fieldType, SNACC::AsnOid("1.2.840.10045.1.1"));
    // The prime stays the undecoded element (no type is registered for a field type).
    ASSERT_NE(field.parameters.anyBuf, nullptr);
    // A null value beside a filled anyBuf marks an open type that was kept as raw bytes, and
    // encoding then has to reproduce those bytes.
    EXPECT_EQ(field.parameters.value, nullptr);
    EXPECT_EQ(asn1test::encode(field), unhex(FIELD));
    SNACC::AsnInt prime;
    // The prime is read from a copy, put into reading state by ResetMode before BDec. The element
    // 02 01 17 gives 0x17 = 23.
    SNACC::AsnBuf copy(*field.parameters.anyBuf);
    copy.ResetMode();
    SNACC::AsnLen used = 0;
    prime.BDec(copy, used);
    EXPECT_EQ(prime, 23);
}

// An object identifier alone does not make a field encodable: the open type has neither raw bytes
// nor a value to write. The same holds for default-constructed parameters, which contain such a
// field.
TEST(FieldId, FreshOneIsNotEncoded)
{
    x962::FieldID field;
    field.fieldType = "1.2.840.10045.1.1";
    // A try block instead of EXPECT_THROW, because the message is checked too. FAIL returns from
    // the test if encoding gets through.
    try {
        asn1test::encode(field);
        FAIL() << "encoded a field without parameters";
    } catch (const SNACC::SnaccException& e) {
        EXPECT_STREQ(e.what(), "Unknown any with no value");
    }
    x962::ECParameters params;
    EXPECT_THROW(asn1test::encode(params), SNACC::SnaccException);
}

// The same object is decoded twice, first with a cofactor and a seed, then without either. Both
// pointers must go back to null, or values from the first curve would pass as part of the second.
TEST(EcParameters, DecodingAgainClearsCofactorAndSeed)
{
    x962::ECParameters params;
    asn1test::decode(params, unhex("30 28 02 01 01 " FIELD " 30 0A 04 01 01 04 01 01 03 02 00 5A " BASE
                                   " 02 01 07 02 01 04"));
    ASSERT_NE(params.cofactor, nullptr);
    ASSERT_NE(params.curve.seed, nullptr);
    asn1test::decode(params, unhex("30 21 02 01 01 " FIELD " " CURVE " " BASE " 02 01 07"));
    EXPECT_EQ(params.cofactor, nullptr);
    EXPECT_EQ(params.curve.seed, nullptr);
}

// The cofactor 01 00 00 00 00 is 2^32, one more than 32 bits can hold. Its length of 5 octets is
// checked, so the test needs no conversion to a machine integer.
TEST(EcParameters, LongCofactorDecodes)
{
    x962::ECParameters params;
    asn1test::decode(params, unhex("30 28 02 01 01 " FIELD " " CURVE " " BASE " 02 01 07 02 05 01 00 00 00 00"));
    ASSERT_NE(params.cofactor, nullptr);
    EXPECT_EQ(params.cofactor->length(), 5);
}

TEST(EcParameters, SeedPrinted)
{
    x962::ECParameters params;
    asn1test::decode(params, unhex("30 25 02 01 01 " FIELD " 30 0A 04 01 01 04 01 01 03 02 00 5A " BASE
                                   " 02 01 07"));
    const std::string text = asn1test::print(params.curve);
    EXPECT_NE(text.find("seed "), std::string::npos) << text;
    EXPECT_EQ(std::string(params.typeName()), "ECParameters");
    EXPECT_EQ(std::string(params.fieldID.typeName()), "FieldID");
    EXPECT_EQ(std::string(params.curve.typeName()), "Curve");
}

// The explicit parameters of P-256 (prime256v1) as written by
// `openssl ecparam -name prime256v1 -param_enc explicit -outform DER`; the values
// are those of NIST FIPS 186-4, D.1.2.3 / SEC 2 secp256r1.
const char* const kP256Explicit =
    "3081f7020101302c06072a8648ce3d0101022100ffffffff00000001000000000000000000000000ffffffffffffffffffffffff305b"
    "0420ffffffff00000001000000000000000000000000fffffffffffffffffffffffc04205ac635d8aa3a93e7b3ebbd55769886bc651d"
    "06b0cc53b0f63bce3c3e27d2604b031500c49d360886e704936a6678e1139d26b7819f7e900441046b17d1f2e12c4247f8bce6e563a4"
    "40f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5022100ff"
    "ffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551020101";

// Strips the blanks that hex puts between octets, so that long values can be compared with
// unbroken digit strings.
std::string compact(const std::string& spaced)
{
    std::string out;
    for (char c : spaced)
        if (c != ' ')
            out += c;
    return out;
}

std::string hexOf(const SNACC::AsnOcts& octets)
{
    // The length is passed explicitly, so a zero octet inside the value does not end it early.
    return compact(hex(reinterpret_cast<const unsigned char*>(octets.c_str()), octets.Len()));
}

TEST(EcParameters, OpensslExplicitP256)
{
    const std::string der = unhex(kP256Explicit);
    x962::ECParameters params;
    // The return value of decode is the number of octets consumed, so equality shows that nothing
    // was left over.
    EXPECT_EQ(asn1test::decode(params, der), der.size());
    EXPECT_EQ(params.version, 1);
    EXPECT_EQ(params.fieldID.fieldType, SNACC::AsnOid("1.2.840.10045.1.1"));
    ASSERT_NE(params.fieldID.parameters.anyBuf, nullptr);
    SNACC::AsnBuf primeBuf(*params.fieldID.parameters.anyBuf);
    primeBuf.ResetMode();
    SNACC::AsnInt prime;
    SNACC::AsnLen used = 0;
    prime.BDec(primeBuf, used);
    // The prime's top bit is set, so its INTEGER needs a leading 00 and takes 33 octets. The same
    // applies to the order below, while a and b are OCTET STRINGs of exactly 32.
    EXPECT_EQ(compact(hex(prime.c_str(), static_cast<size_t>(prime.length()))),
              "00FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
    EXPECT_EQ(hexOf(params.curve.a), "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC");
    EXPECT_EQ(hexOf(params.curve.b), "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B");
    ASSERT_NE(params.curve.seed, nullptr);
    // The BIT STRING has 21 content octets: one for the count of unused bits, here 0, and 20 of
    // seed, which make 160 bits.
    EXPECT_EQ(params.curve.seed->BitLen(), 160u);
    EXPECT_EQ(hexOf(params.base).substr(0, 2), "04");
    // One octet 04 for the uncompressed form, then 32 octets for each coordinate.
    EXPECT_EQ(params.base.Len(), 65u);
    EXPECT_EQ(compact(hex(params.order.c_str(), static_cast<size_t>(params.order.length()))),
              "00FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    ASSERT_NE(params.cofactor, nullptr);
    EXPECT_EQ(*params.cofactor, 1);
    EXPECT_EQ(asn1test::encode(params), der);
}

} // namespace
