/*
 * Checks the byte helpers: the printable text test, the decoding of BER lengths and TLV headers,
 * the searches for TLV elements, random bytes, padding and joining. The decoding tests run tables
 * of named rows, many of them malformed or cut short. They fix what a refusal looks like: zeroed
 * results from the decoders and -1 from the searches.
 */
#include "scframework/core/byteutils.h"

#include <gtest/gtest.h>

namespace {

using namespace scframework::core;
using Bytes = std::vector<uint8_t>;

TEST(ByteUtils, PrintableAscii) {
  // The accepted range is 0x20 to 0x7E; 0x1F and 0x7F lie just outside it. Empty input passes,
  // even with a null pointer.
  const Bytes good = {0x20, 'a', 0x7E};
  const Bytes del = {'a', 0x7F};
  const Bytes unit = {0x1F};
  EXPECT_TRUE(isPrintableAscii(good.data(), good.size()));
  EXPECT_FALSE(isPrintableAscii(del.data(), del.size()));
  EXPECT_FALSE(isPrintableAscii(unit.data(), unit.size()));
  EXPECT_TRUE(isPrintableAscii(nullptr, 0));
}

TEST(ByteUtils, BerLength) {
  struct Row {
    const char* name;
    Bytes data;
    std::size_t length;
    std::ptrdiff_t advance;
  };
  const Row rows[] = {
      {"short", {0x05}, 5, 1},          {"81", {0x81, 0xC8}, 200, 2},    {"82", {0x82, 0x01, 0x00}, 256, 3},
      {"83 unknown", {0x83, 0x01, 0x00, 0x00}, 0, 0}, {"80 unknown", {0x80}, 0, 0},
      {"82 cut short", {0x82, 0x01}, 0, 0}, {"empty", {}, 0, 0},
  };
  for (const auto& row : rows) {
    // Starting from 99 shows that a refused length is written as 0, not left alone.
    std::size_t length = 99;
    const uint8_t* p = row.data.data();
    const uint8_t* after = decodeBerLength(p, p + row.data.size(), length);
    EXPECT_EQ(length, row.length) << row.name;
    EXPECT_EQ(after - p, row.advance) << row.name;
  }
}

TEST(ByteUtils, TlvHeader) {
  struct Row {
    const char* name;
    Bytes data;
    uint32_t tag;
    std::size_t tagLength, valueLength, lengthField;
  };
  const Row rows[] = {
      {"two-byte tag", {0x5F, 0x2F, 0x02, 0xAA, 0xBB}, 0x5F2F, 2, 2, 1},
      {"three-byte tag", {0x9F, 0x81, 0x01, 0x01, 0x00}, 0x9F8101, 3, 1, 1},
      {"long length", {0x53, 0x82, 0x01, 0x00}, 0x53, 1, 256, 3},
      {"zero byte", {0x00, 0x01}, 0, 0, 0, 0},
      {"length past end", {0x53, 0x82, 0x01}, 0, 0, 0, 0},
      {"tag only", {0x5F, 0x2F}, 0, 0, 0, 0},
  };
  for (const auto& row : rows) {
    std::size_t tl = 9, vl = 9, lf = 9;
    uint32_t tag = parseTlvHeader(row.data.data(), row.data.data() + row.data.size(), tl, vl, lf);
    EXPECT_EQ(tag, row.tag) << row.name;
    EXPECT_EQ(tl, row.tagLength) << row.name;
    EXPECT_EQ(vl, row.valueLength) << row.name;
    EXPECT_EQ(lf, row.lengthField) << row.name;
  }
}

TEST(ByteUtils, FindTlv) {
  struct Row {
    const char* name;
    uint32_t tag;
    Bytes data;
    long offset;
  };
  const Row rows[] = {
      {"second element", 0x53, {0x5C, 0x01, 0x7E, 0x53, 0x02, 0xAA, 0xBB}, 3},
      {"first element", 0x5C, {0x5C, 0x01, 0x7E, 0x53, 0x02, 0xAA, 0xBB}, 0},
      {"zero byte first", 0x53, {0x00, 0x53, 0x00}, -1},
      {"absent", 0x99, {0x5C, 0x01, 0x7E}, -1},
      {"element overruns the data", 0x53, {0x5C, 0x10, 0x7E, 0x53, 0x00}, -1},
      {"found element cut short", 0x53, {0x53, 0x05, 0x01}, -1},
      {"empty", 0x53, {}, -1},
  };
  for (const auto& row : rows) {
    std::size_t tl, vl, lf;
    EXPECT_EQ(findTlv(row.tag, row.data.data(), row.data.size(), tl, vl, lf), row.offset) << row.name;
  }
}

TEST(ByteUtils, FindNestedTlv) {
  std::size_t tl, vl, lf;
  const Bytes nested = {0x7C, 0x04, 0x82, 0x02, 0x01, 0x02};
  // The offset counts from the start of the outer element: its tag and length take 2 bytes.
  EXPECT_EQ(findNestedTlv(0x7C, 0x82, nested.data(), nested.size(), tl, vl, lf), 2);
  EXPECT_EQ(vl, 2u);
  EXPECT_EQ(findNestedTlv(0x7D, 0x82, nested.data(), nested.size(), tl, vl, lf), -1);
  const Bytes zero = {0x00, 0x04};
  EXPECT_EQ(findNestedTlv(0x7C, 0x82, zero.data(), zero.size(), tl, vl, lf), -1);
  // The outer length claims more than there is: the search stays inside the data.
  const Bytes lying = {0x7C, 0x7F, 0x81, 0x01, 0x00};
  EXPECT_EQ(findNestedTlv(0x7C, 0x82, lying.data(), lying.size(), tl, vl, lf), -1);
}

TEST(ByteUtils, RandomBytes) {
  EXPECT_TRUE(generatePseudoRandomBytes(0).empty());
  auto a = generatePseudoRandomBytes(32);
  auto b = generatePseudoRandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(ByteUtils, PadAndConcat) {
  EXPECT_EQ(padLeft({0x01, 0x02}, 4, 0x00), (Bytes{0x00, 0x00, 0x01, 0x02}));
  // Input longer than the width comes back whole, not cut.
  EXPECT_EQ(padLeft({1, 2, 3, 4, 5}, 4, 0x00), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(concatBytes({1}, {2, 3}), (Bytes{1, 2, 3}));
  EXPECT_EQ(concatBytes({}, {}), Bytes{});
}

}  // namespace
