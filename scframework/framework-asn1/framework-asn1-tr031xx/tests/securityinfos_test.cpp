// Security information types of EF.CardAccess.
#include "tr03111.h"

#include "scframework/framework-asn1/tests/asn1testbytes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using asn1test::hex;
using asn1test::unhex;
namespace tr = scframework::tr031xx;

struct Case {
    const char* name;
    // Holds the round trip for one ASN.1 type, which lets a single table mix rows for different
    // types.
    std::function<std::string(const std::string&)> run;
    const char* input;
    std::string expected;
};

// Keeps failure output to the row's name; the std::function member has no readable form.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SecurityInfoCodec : public ::testing::TestWithParam<Case> {};

TEST_P(SecurityInfoCodec, DecodeAndEncode)
{
    EXPECT_EQ(GetParam().run(unhex(GetParam().input)), GetParam().expected);
}

// These names stand for the round trip of one type each, so a row picks its type through its
// second field.
const auto paceInfo = asn1test::roundTrip<tr::PACEInfo>;
const auto securityInfo = asn1test::roundTrip<tr::SecurityInfo>;
const auto cardInfo = asn1test::roundTrip<tr::CardInfo>;
const auto extCardInfo = asn1test::roundTrip<tr::ExtCardInfoData>;
const auto pwdData = asn1test::roundTrip<tr::OptionalPwdData>;
const auto passwordInfo = asn1test::roundTrip<tr::PasswordInfo>;
const auto choice = asn1test::roundTrip<tr::OptionalCardInfoData>;
const auto caPublicKey = asn1test::roundTrip<tr::ChipAuthenticationPublicKeyInfo>;
const auto privileged = asn1test::roundTrip<tr::PrivilegedTerminalInfo>;
const auto paceDomain = asn1test::roundTrip<tr::PACEDomainParameterInfo>;

// The length 0x12 is 18: 12 bytes for the object identifier and 3 for each INTEGER. Being a macro,
// it joins with neighbouring literals, as in "ok " PACE_ECDH_GM.
#define PACE_ECDH_GM "30 12 06 0A 04 00 7F 00 07 02 02 04 02 02 02 01 02 02 01 0D"
// The same value without its last INTEGER, hence the length 0x0F = 15.
#define PACE_NO_PARAM "30 0F 06 0A 04 00 7F 00 07 02 02 04 02 02 02 01 02"

// Rows starting with "ok" show what the encoder makes of the input. In card_info_constructed_url
// the segments 68 74 and 74 70 are joined into one primitive string, and the outer length falls
// from 0F to 0B. In pwd_data_indefinite the 80 becomes 0A, for 4 + 3 + 3 bytes. In
// card_info_other_third the INTEGER fits no alternative of the optional choice, so it is left over
// and reported as a length discrepancy.
INSTANTIATE_TEST_SUITE_P(
    Rules, SecurityInfoCodec,
    ::testing::Values(
        Case{"pace_info", paceInfo, PACE_ECDH_GM, "ok " PACE_ECDH_GM},
        Case{"pace_info_as_security_info", securityInfo, PACE_ECDH_GM, "ok " PACE_ECDH_GM},
        Case{"pace_info_without_parameter", paceInfo, PACE_NO_PARAM, "ok " PACE_NO_PARAM},
        Case{"security_info_without_optional", securityInfo, PACE_NO_PARAM, "ok " PACE_NO_PARAM},
        Case{"security_info_fourth_element", securityInfo,
             "30 15 06 0A 04 00 7F 00 07 02 02 04 02 02 02 01 02 02 01 0D 02 01 01",
             "error Length discrepancy on sequence"},
        Case{"security_info_any_element", securityInfo, "30 0A 06 03 2A 03 04 30 03 01 01 FF",
             "ok 30 0A 06 03 2A 03 04 30 03 01 01 FF"},
        Case{"pace_info_missing_version", paceInfo, "30 0F 06 0A 04 00 7F 00 07 02 02 04 02 02 04 01 02",
             "error SEQUENCE is missing non-optional root elmt (version)"},
        Case{"card_info_url_only", cardInfo, "30 0B 06 03 2A 03 04 16 04 68 74 74 70",
             "ok 30 0B 06 03 2A 03 04 16 04 68 74 74 70"},
        Case{"card_info_ef_card_info", cardInfo, "30 10 06 03 2A 03 04 16 04 68 74 74 70 30 03 04 01 1C",
             "ok 30 10 06 03 2A 03 04 16 04 68 74 74 70 30 03 04 01 1C"},
        Case{"card_info_ext_card_info", cardInfo, "30 12 06 03 2A 03 04 16 04 68 74 74 70 A0 05 A0 03 04 01 1C",
             "ok 30 12 06 03 2A 03 04 16 04 68 74 74 70 A0 05 A0 03 04 01 1C"},
        Case{"card_info_other_third", cardInfo, "30 0E 06 03 2A 03 04 16 04 68 74 74 70 02 01 01",
             "error Length discrepancy on sequence"},
        Case{"card_info_constructed_url", cardInfo, "30 0F 06 03 2A 03 04 36 08 04 02 68 74 04 02 74 70",
             "ok 30 0B 06 03 2A 03 04 16 04 68 74 74 70"},
        Case{"choice_other_tag", choice, "31 03 04 01 1C", "invalid tag"},
        Case{"ext_card_info_empty", extCardInfo, "30 00", "ok 30 00"},
        Case{"ext_card_info_all", extCardInfo,
             "30 1A A0 03 04 01 1C 81 03 31 2E 30 A2 08 30 06 06 02 2A 03 31 00 83 01 02 84 01 FF",
             "ok 30 1A A0 03 04 01 1C 81 03 31 2E 30 A2 08 30 06 06 02 2A 03 31 00 83 01 02 84 01 FF"},
        Case{"pwd_data_extension_after_max_length", pwdData, "30 0A 03 02 06 40 86 01 08 89 01 00",
             "ok 30 0A 03 02 06 40 86 01 08 89 01 00"},
        Case{"pwd_data_extension_after_flags", pwdData, "30 07 03 02 06 40 89 01 00",
             "ok 30 07 03 02 06 40 89 01 00"},
        Case{"pwd_data_extension_after_pad_char", pwdData, "30 0C 03 02 06 40 87 01 FF 89 01 00 8A 00",
             "ok 30 0C 03 02 06 40 87 01 FF 89 01 00 8A 00"},
        Case{"pwd_data_indefinite", pwdData, "30 80 03 02 06 40 83 01 01 89 01 00 00 00",
             "ok 30 0A 03 02 06 40 83 01 01 89 01 00"},
        Case{"pwd_data_all_known", pwdData,
             "30 22 03 02 06 40 A0 03 02 01 01 A1 03 02 01 02 A2 03 02 01 03 83 01 02 84 01 04 85 01 08 86 01 0C "
             "87 01 FF",
             "ok 30 22 03 02 06 40 A0 03 02 01 01 A1 03 02 01 02 A2 03 02 01 03 83 01 02 84 01 04 85 01 08 86 01 0C "
             "87 01 FF"},
        Case{"pwd_data_missing_flags", pwdData, "30 03 86 01 08",
             "error SEQUENCE is missing non-optional root elmt (pwdFlags)"},
        Case{"password_info", passwordInfo, "30 13 06 03 2A 03 04 30 03 02 01 03 30 07 03 02 06 40 86 01 08",
             "ok 30 13 06 03 2A 03 04 30 03 02 01 03 30 07 03 02 06 40 86 01 08"},
        Case{"ca_public_key_info", caPublicKey,
             "30 1A 06 03 2A 03 04 30 10 30 09 06 07 2A 86 48 CE 3D 02 01 03 03 00 04 01 02 01 01",
             "ok 30 1A 06 03 2A 03 04 30 10 30 09 06 07 2A 86 48 CE 3D 02 01 03 03 00 04 01 02 01 01"},
        // dhKeyAgreement (1.2.840.113549.1.3.1) with p = 23, g = 5, parameterId 0.
        Case{"pace_domain_parameter_info", paceDomain,
             "30 24 06 0A 04 00 7F 00 07 02 02 04 01 02 30 13 06 09 2A 86 48 86 F7 0D 01 03 01 30 06 02 01 17 02 01 05 "
             "02 01 00",
             "ok 30 24 06 0A 04 00 7F 00 07 02 02 04 01 02 30 13 06 09 2A 86 48 86 F7 0D 01 03 01 30 06 02 01 17 02 01 05 "
             "02 01 00"},
        Case{"privileged_terminal_info", privileged, "30 1B 06 03 2A 03 04 31 14 " PACE_ECDH_GM,
             "ok 30 1B 06 03 2A 03 04 31 14 " PACE_ECDH_GM},
        Case{"privileged_terminal_info_wrong_tag", privileged, "31 1B 06 03 2A 03 04 31 14 " PACE_ECDH_GM,
             "invalid tag"}),
    [](const auto& info) { return std::string(info.param.name); });

// Encodes the open value again, so the result has identifier, length and content, not the content
// alone.
std::string anyBytes(const SNACC::AsnAny& any)
{
    return hex(asn1test::encode(any));
}

TEST(SecurityInfo, OpenTypesHoldTheRawElements)
{
    tr::SecurityInfo info;
    asn1test::decode(info, unhex(PACE_ECDH_GM));
    // The first content octet 04 stands for the first two arcs, 0 and 4 (40 * 0 + 4); the other
    // octets are one arc each.
    EXPECT_EQ(info.protocol, SNACC::AsnOid("0.4.0.127.0.7.2.2.4.2.2"));
    EXPECT_EQ(anyBytes(info.requiredData), "02 01 02");
    ASSERT_NE(info.optionalData, nullptr);
    EXPECT_EQ(anyBytes(*info.optionalData), "02 01 0D");

    // Decoding into the same object again must also remove the optional member left by the first
    // decode.
    asn1test::decode(info, unhex(PACE_NO_PARAM));
    EXPECT_EQ(info.optionalData, nullptr);
}

TEST(SecurityInfo, ProtocolAloneFails)
{
    tr::SecurityInfo info;
    // The length 0x0C covers just the 12 bytes of the object identifier, so the required second
    // element is absent.
    EXPECT_THROW(asn1test::decode(info, unhex("30 0C 06 0A 04 00 7F 00 07 02 02 04 02 02")), SNACC::SnaccException);
}

TEST(PaceInfo, Members)
{
    tr::PACEInfo info;
    asn1test::decode(info, unhex(PACE_ECDH_GM));
    // Unlike SecurityInfo, which keeps open elements, PACEInfo gives the two INTEGERs as numbers:
    // 02 01 02 is 2 and 02 01 0D is 13.
    EXPECT_EQ(info.version, 2);
    ASSERT_NE(info.parameterId, nullptr);
    EXPECT_EQ(*info.parameterId, 13);
    // The object is reused on purpose: parameterId was set by the first decode and has to be null
    // after this one.
    asn1test::decode(info, unhex(PACE_NO_PARAM));
    EXPECT_EQ(info.parameterId, nullptr);
}

TEST(CardInfo, Alternatives)
{
    tr::CardInfo info;
    asn1test::decode(info, unhex("30 10 06 03 2A 03 04 16 04 68 74 74 70 30 03 04 01 1C"));
    // The ASSERT forms end the test here, before a null pointer or a member of the wrong
    // alternative is read below.
    ASSERT_NE(info.optionalCardInfoData, nullptr);
    // The identifier 30 of the third element selects this alternative. choiceId has to be checked
    // before efCardInfo is used.
    ASSERT_EQ(info.optionalCardInfoData->choiceId, tr::OptionalCardInfoData::efCardInfoCid);
    EXPECT_EQ(hex(std::string(info.optionalCardInfoData->efCardInfo->fid.c_str(),
                              info.optionalCardInfoData->efCardInfo->fid.Len())), "1C");

    // The two A0 octets mean different things: the outer one selects the extCardInfoData
    // alternative, the inner one marks the efCardInfo component inside it.
    asn1test::decode(info, unhex("30 12 06 03 2A 03 04 16 04 68 74 74 70 A0 05 A0 03 04 01 1C"));
    ASSERT_NE(info.optionalCardInfoData, nullptr);
    ASSERT_EQ(info.optionalCardInfoData->choiceId, tr::OptionalCardInfoData::extCardInfoDataCid);
    const tr::ExtCardInfoData& ext = *info.optionalCardInfoData->extCardInfoData;
    ASSERT_NE(ext.efCardInfo, nullptr);
    EXPECT_EQ(hex(std::string(ext.efCardInfo->fid.c_str(), ext.efCardInfo->fid.Len())), "1C");
    // Components that are not in the input stay null.
    EXPECT_EQ(ext.supportedTRVersion, nullptr);
    EXPECT_EQ(ext.envInfo, nullptr);
}

TEST(OptionalCardInfoData, EmptyChoiceIsNotEncoded)
{
    // No alternative has been chosen in a choice that was only constructed, so the encoder has
    // nothing to write and must throw.
    tr::OptionalCardInfoData never;
    try {
        asn1test::encode(never);
        FAIL() << "encoded an empty choice";
    } catch (const SNACC::SnaccException& e) {
        EXPECT_STREQ(e.what(), "Choice is empty");
        EXPECT_EQ(e.m_errorCode, 6012);
    }
}

TEST(OptionalPwdData, ExtensionKeptInOrder)
{
    tr::OptionalPwdData data;
    asn1test::decode(data, unhex("30 0A 03 02 06 40 86 01 08 89 01 00"));
    // In 03 02 06 40 the octet 06 counts the unused bits, which leaves the bits 01 from 40. Bit 0
    // is the most significant one, so bit 0 is clear and bit 1 is set.
    EXPECT_TRUE(data.pwdFlags.GetBit(1));
    EXPECT_FALSE(data.pwdFlags.GetBit(0));
    ASSERT_NE(data.maxLength, nullptr);
    EXPECT_EQ(*data.maxLength, 8);
    ASSERT_EQ(data.extension.extList.size(), 1u);
    // The addition is kept with its identifier and length, so that it can be encoded again
    // unchanged.
    EXPECT_EQ(anyBytes(data.extension.extList.front()), "89 01 00");

    // A second decode starts from an empty extension list.
    asn1test::decode(data, unhex("30 0C 03 02 06 40 87 01 FF 89 01 00 8A 00"));
    // maxLength comes from the first input only, so it has to be gone after the second. The
    // element 87 01 FF is the known padChar and does not count among the two additions.
    EXPECT_EQ(data.maxLength, nullptr);
    ASSERT_EQ(data.extension.extList.size(), 2u);
    EXPECT_EQ(anyBytes(data.extension.extList.front()), "89 01 00");
    EXPECT_EQ(anyBytes(data.extension.extList.back()), "8A 00");
}

TEST(OptionalPwdData, PrintShowsExtensionAdditions)
{
    tr::OptionalPwdData data;
    asn1test::decode(data, unhex("30 0A 03 02 06 40 86 01 08 89 01 00"));
    const std::string text = asn1test::print(data);
    // Checks the start of the text only; what follows the label depends on how the bits are
    // printed.
    EXPECT_EQ(text.rfind("{ -- SEQUENCE --\n\tpwdFlags ", 0), 0u) << text;
    EXPECT_NE(text.find("\n,\n\tmaxLength "), std::string::npos) << text;
    EXPECT_NE(text.find("\tUNKNOWN ANY hex dump: "), std::string::npos) << text;
    // With the single addition printed last, the text must still close with the brace on a line of
    // its own.
    EXPECT_EQ(text.substr(text.size() - 3), "\n}\n") << text;
}

TEST(PwdFlags, NamedBitsDropTrailingZeros)
{
    tr::PwdFlags flags;
    // Twelve bits are held but only bit 1 is set. The encoder drops the zeros behind it, which
    // leaves the two bits 01: six unused bits and the octet 40.
    flags.SetSize(12);
    flags.SetBit(1);
    EXPECT_EQ(hex(asn1test::encode(flags)), "03 02 06 40");
    tr::PwdFlags none;
    none.SetSize(12);
    // With no bit set nothing remains but the octet for the unused bits, which is zero.
    EXPECT_EQ(hex(asn1test::encode(none)), "03 01 00");
}

TEST(PasswordType, PerCarriesTheIndex)
{
    // The five values 0 to 4 need three bits, as two bits end at 3. That is why both directions
    // count 3.
    for (int v = 0; v <= 4; ++v) {
        SCOPED_TRACE(v);
        tr::PasswordType type(v);
        SNACC::AsnBufBits bits;
        EXPECT_EQ(type.PEnc(bits), 3u);
        tr::PasswordType back;
        SNACC::AsnLen used = 0;
        back.PDec(bits, used);
        // The count is in bits here, not in bytes as with the BER decoders.
        EXPECT_EQ(used, 3u);
        EXPECT_EQ(static_cast<long>(back), v);
    }
}

// The index is written in three bits, most significant first: value 4 is 100.
TEST(PasswordType, PerIndexOnTheWire)
{
    for (int v = 0; v <= 4; ++v) {
        SCOPED_TRACE(v);
        tr::PasswordType type(v);
        SNACC::AsnBufBits bits;
        type.PEnc(bits);
        // GetBits hands over a new buffer.
        std::unique_ptr<unsigned char[]> read(bits.GetBits(3));
        // The three bits sit at the top of the octet, so 4 gives 4 << 5 = 0x80 and 1 gives 0x20.
        EXPECT_EQ(read[0], static_cast<unsigned char>(v << 5));
    }
    // The index is in the top three bits of byte: 0x60 is 011, so 3. The indexes 5 (0xA0) and 7
    // (0xE0) fit into three bits but lie past the last value, so decoding them must fail.
    struct Wire {
        unsigned char byte;
        const char* expected;
    };
    for (const Wire& wire : {Wire{0x80, "4"}, Wire{0x00, "0"}, Wire{0x20, "1"}, Wire{0x60, "3"},
                             Wire{0xA0, "error enumerated index out of range"},
                             Wire{0xE0, "error enumerated index out of range"}}) {
        SCOPED_TRACE(wire.byte);
        SNACC::AsnBufBits bits;
        // Puts just the first three bits of the octet into the buffer.
        bits.PutBits(&wire.byte, 3);
        tr::PasswordType type;
        SNACC::AsnLen used = 0;
        std::string got;
        try {
            type.PDec(bits, used);
            got = std::to_string(static_cast<long>(type));
        } catch (const SNACC::SnaccException& e) {
            // Turning the exception into text lets good and bad indexes share one comparison.
            got = std::string("error ") + e.what();
        }
        EXPECT_EQ(got, wire.expected);
    }
    // The constructor accepts 9, so it is the encoder that has to refuse a value without an index.
    tr::PasswordType unknown(9);
    SNACC::AsnBufBits bits;
    EXPECT_THROW(unknown.PEnc(bits), SNACC::SnaccException);
}

// EF.CardAccess of the worked example for PACE with the ECDH generic mapping,
// ICAO Doc 9303 part 11, appendix G.1: one PACEInfo, id-PACE-ECDH-GM-AES-CBC-CMAC-128,
// version 2, standardised parameters 13 (brainpoolP256r1).
const char* const kIcaoCardAccess = "31 14 30 12 06 0A 04 00 7F 00 07 02 02 04 02 02 02 01 02 02 01 0D";

TEST(SecurityInfos, IcaoCardAccess)
{
    const std::string file = unhex(kIcaoCardAccess);
    tr::SecurityInfos infos;
    // The SET length 0x14 is 20, the 2 + 18 bytes of the one PACEInfo; a count equal to the file
    // size shows that nothing is left behind it.
    EXPECT_EQ(asn1test::decode(infos, file), file.size());
    ASSERT_EQ(infos.size(), 1u);
    // As the card-access parser does: each element encoded again and decoded as its type.
    const std::string element = asn1test::encode(infos.front());
    tr::PACEInfo pace;
    asn1test::decode(pace, element);
    EXPECT_EQ(pace.protocol, SNACC::AsnOid("0.4.0.127.0.7.2.2.4.2.2"));
    EXPECT_EQ(pace.version, 2);
    ASSERT_NE(pace.parameterId, nullptr);
    EXPECT_EQ(*pace.parameterId, 13);
    // With a single element there is nothing to sort, so the file comes back byte for byte.
    EXPECT_EQ(asn1test::encode(infos), file);
}

TEST(SecurityInfos, EncodedSortedByEncoding)
{
    // A chip-authentication info (0.4.0.127.0.7.2.2.3.2.1) after the PACE info.
    const std::string ca = "30 12 06 0A 04 00 7F 00 07 02 02 03 02 01 02 01 01 02 01 01";
    tr::SecurityInfos infos;
    // Each element takes 20 bytes, which gives the SET length 0x28 = 40. The PACE info is put
    // first, against the order the encoder must produce.
    asn1test::decode(infos, unhex(std::string("31 28 ") + PACE_ECDH_GM + " " + ca));
    ASSERT_EQ(infos.size(), 2u);
    // DER orders the elements of a SET OF by their encoded bytes. The two agree up to 07 02 02;
    // then 03 is less than 04, so the chip-authentication info goes first.
    EXPECT_EQ(hex(asn1test::encode(infos)), std::string("31 28 ") + ca + " " + PACE_ECDH_GM);
    tr::ChipAuthenticationInfo info;
    // back() still gives the chip-authentication info, so encoding sorts its output and leaves the
    // container in decoding order. Had the container been sorted, the last INTEGER here would be
    // 13 and not 1.
    asn1test::decode(info, asn1test::encode(infos.back()));
    ASSERT_NE(info.keyId, nullptr);
    EXPECT_EQ(*info.keyId, 1);
}

TEST(TypeNames, AsGiven)
{
    EXPECT_STREQ(tr::SecurityInfos().typeName(), "SecurityInfos");
    EXPECT_STREQ(tr::OptionalPwdDataSetOf2().typeName(), "OptionalPwdDataSetOf2");
    EXPECT_STREQ(tr::ExtCardInfoDataSetOf().typeName(), "ExtCardInfoDataSetOf");
    EXPECT_STREQ(tr::SupportedTerminalTypesSetOf().typeName(), "SupportedTerminalTypesSetOf");
    // These two report the name of the run-time type below them, unlike the set types above, which
    // give their own.
    EXPECT_STREQ(tr::PwdFlags().typeName(), "AsnBits");
    EXPECT_STREQ(tr::PasswordType().typeName(), "AsnEnum");
}

} // namespace
