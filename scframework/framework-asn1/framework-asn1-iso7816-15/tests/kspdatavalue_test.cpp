/*
 * Checks the wrapping and unwrapping of stored files with tables of byte strings, then with long
 * contents and full round trips. The decoder has no error result, so a refused input is recognised
 * by coming back unchanged. Each table feeds a parameterised suite whose test names are taken from
 * its rows.
 */
#include "scframework/framework-asn1/framework-asn1-iso7816-15/src/kspdatavalue.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Bytes = std::vector<uint8_t>;
using scframework::iso7816_15::decodeKspDataValue;
using scframework::iso7816_15::encodeKspDataValue;

// For input that must be refused, expected repeats the input, because the decoder hands it back as
// it was.
struct DecodeCase {
    const char* name;
    Bytes input;
    Bytes expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class KspDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(KspDecode, Yields)
{
    EXPECT_EQ(decodeKspDataValue(GetParam().input), GetParam().expected);
}

// Builds a SEQUENCE of indefinite length with the given number of constructed strings inside.
// nested(1) is 30 80 24 80 04 01 41 00 00 00 00.
Bytes nested(size_t depth)
{
    // depth levels of indefinite constructed OCTET STRING around 04 01 41.
    Bytes out = {0x30, 0x80};
    for (size_t i = 0; i < depth; ++i) {
        out.push_back(0x24);
        out.push_back(0x80);
    }
    out.insert(out.end(), {0x04, 0x01, 0x41});
    // The loop runs once more than the one above, because the outer SEQUENCE needs its own end
    // marker besides those of the nested strings.
    for (size_t i = 0; i <= depth; ++i) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

// Segments of a constructed string are joined, so 41 and 42 from separate pieces give one value.
// In declared_longer the SEQUENCE claims five bytes but its string fills only three, and the
// leftover FF FF makes the whole input count as raw. The depth of 100000 checks that recursion is
// cut off by an exception, not by exhausting the stack.
INSTANTIATE_TEST_SUITE_P(
    Cases, KspDecode,
    ::testing::Values(
        DecodeCase{"single_byte", {0x30, 0x03, 0x04, 0x01, 0x41}, {0x41}},
        DecodeCase{"trailing_bytes_ignored", {0x30, 0x03, 0x04, 0x01, 0x41, 0x00, 0x00}, {0x41}},
        DecodeCase{"two_bytes_seq", {0x30, 0x00}, {0x30, 0x00}},
        DecodeCase{"two_bytes_octs", {0x04, 0x00}, {0x04, 0x00}},
        DecodeCase{"one_byte", {0x30}, {0x30}},
        DecodeCase{"empty", {}, {}},
        // An empty wrapped value is an empty file (it used to come back as the wrapping).
        DecodeCase{"empty_value_is_empty", {0x30, 0x02, 0x04, 0x00}, {}},
        DecodeCase{"empty_value_indefinite", {0x30, 0x80, 0x04, 0x00, 0x00, 0x00}, {}},
        DecodeCase{"declared_longer", {0x30, 0x05, 0x04, 0x01, 0x41, 0xFF, 0xFF},
                   {0x30, 0x05, 0x04, 0x01, 0x41, 0xFF, 0xFF}},
        DecodeCase{"raw_content", {0x41, 0x42, 0x43, 0x44}, {0x41, 0x42, 0x43, 0x44}},
        DecodeCase{"constructed_two_segments",
                   {0x30, 0x08, 0x24, 0x06, 0x04, 0x01, 0x41, 0x04, 0x01, 0x42}, {0x41, 0x42}},
        DecodeCase{"constructed_nested_definite",
                   {0x30, 0x0A, 0x24, 0x08, 0x24, 0x03, 0x04, 0x01, 0x41, 0x04, 0x01, 0x42},
                   {0x41, 0x42}},
        DecodeCase{"indefinite_outer", {0x30, 0x80, 0x04, 0x01, 0x41, 0x00, 0x00}, {0x41}},
        DecodeCase{"indefinite_missing_eoc", {0x30, 0x80, 0x04, 0x01, 0x41}, {0x30, 0x80, 0x04, 0x01, 0x41}},
        DecodeCase{"wrong_inner_tag", {0x30, 0x03, 0x02, 0x01, 0x41}, {0x30, 0x03, 0x02, 0x01, 0x41}},
        DecodeCase{"length_past_end", {0x30, 0x03, 0x04, 0x05, 0x41}, {0x30, 0x03, 0x04, 0x05, 0x41}},
        DecodeCase{"nested_within_limit", nested(20), {0x41}},
        DecodeCase{"nested_too_deep_refused", nested(100000), nested(100000)}),
    [](const auto& info) { return std::string(info.param.name); });

// Encoding has no refusal, so expected is the complete wrapping, including the one for empty
// content.
struct EncodeCase {
    const char* name;
    Bytes input;
    Bytes expected;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class KspEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(KspEncode, Yields)
{
    EXPECT_EQ(encodeKspDataValue(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KspEncode,
    ::testing::Values(EncodeCase{"single_byte", {0x41}, {0x30, 0x03, 0x04, 0x01, 0x41}},
                      EncodeCase{"empty", {}, {0x30, 0x02, 0x04, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

// 200 bytes need the header 04 81 C8, which makes the SEQUENCE content 203 bytes (0xCB). Its own
// three header bytes bring the total to 206.
TEST(KspEncode, LongFormLengths)
{
    Bytes input(200, 0x5A);
    Bytes out = encodeKspDataValue(input);
    ASSERT_EQ(out.size(), 206u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{0x30, 0x81, 0xCB, 0x04, 0x81, 0xC8}));

    // 70000 bytes and a five-byte header give 70005, or 0x011175, so the outer length takes three
    // bytes. Only the first two of them are compared, and the round trip covers the rest.
    Bytes big(70000, 0x11);
    Bytes bigOut = encodeKspDataValue(big);
    EXPECT_EQ(Bytes(bigOut.begin(), bigOut.begin() + 4), (Bytes{0x30, 0x83, 0x01, 0x11}));
    EXPECT_EQ(decodeKspDataValue(bigOut), big);
}

TEST(KspRoundTrip, NonEmptyInputsComeBack)
{
    // The lengths sit on both sides of the changes in length encoding, at 127 to 128 and 255 to
    // 256, and include contents of one and two bytes, which are decodable once wrapped.
    for (size_t len : {1u, 2u, 3u, 127u, 128u, 255u, 256u, 1000u}) {
        Bytes x(len);
        for (size_t i = 0; i < len; ++i)
            x[i] = static_cast<uint8_t>(i * 7 + 3);
        EXPECT_EQ(decodeKspDataValue(encodeKspDataValue(x)), x) << "length " << len;
    }
    // An empty file wraps to 30 02 04 00 and reads back empty.
    EXPECT_EQ(decodeKspDataValue(encodeKspDataValue({})), Bytes{});
}

} // namespace
