/*
 * Holds the length-field writer and the element reader to tables of hex strings. For each length
 * the size function, the writer's return value and the bytes written must agree, and the byte
 * behind the field must stay untouched. The reader takes a pointer and an end; on success it fills
 * in the element and moves the pointer to the element's end, so that repeated calls can walk a
 * sequence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/derlength.h"

namespace {

using scframework::core::hexToBytes;

// X.690 8.1.3: the short form up to 0x7F, else the fewest big-endian bytes after 0x80 | count.
TEST(DerLength, EveryFormAtItsBorders) {
  // Each row pairs a length with its field: 0x100 needs the two bytes 01 00, so its field is 82 01
  // 00. The last row has eight length bytes and so counts on a 64-bit size_t.
  const struct {
    std::size_t length;
    const char* field;
  } rows[] = {
      {0, "00"},
      {0x7F, "7f"},
      {0x80, "8180"},
      {0xFF, "81ff"},
      {0x100, "820100"},
      {0xFFFF, "82ffff"},
      {0x10000, "83010000"},
      {0xFFFFFF, "83ffffff"},
      {0x1000000, "8401000000"},
      {0xFFFFFFFF, "84ffffffff"},
      {0x100000000, "850100000000"},
      {std::numeric_limits<std::size_t>::max(), "88ffffffffffffffff"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field);
    const std::vector<uint8_t> expected = hexToBytes(row.field);
    // One byte more than the longest field, so that out[expected.size()] still lies inside the
    // array when a field has full length.
    unsigned char out[scframework::crypto::kMaxDerLengthFieldSize + 1];
    std::fill(std::begin(out), std::end(out), 0xEE);
    EXPECT_EQ(scframework::crypto::derLengthFieldSize(row.length), expected.size());
    ASSERT_EQ(scframework::crypto::writeDerLength(out, row.length), expected.size());
    EXPECT_EQ(std::vector<uint8_t>(out, out + expected.size()), expected);
    EXPECT_EQ(out[expected.size()], 0xEE) << "written past the field";
  }
}

// An element is read only within its bounds; the value is what the length field says.
TEST(DerLength, ElementsReadWithinTheirBounds) {
  const struct {
    const char* row;
    const char* bytes;
    std::size_t valueOffset;  // 0: refused
    std::size_t valueLength;
  } rows[] = {
      {"short form", "0403aabbcc", 2, 3},
      {"empty value", "0500", 2, 0},
      {"one length byte", "04810100", 3, 1},
      {"longer length field than needed", "0482000100", 4, 1},
      {"four length bytes", "048400000001ff", 6, 1},
      {"followed by more", "020101ffff", 2, 1},
      {"five length bytes", "04850000000001ff", 0, 0},
      {"indefinite form", "308000000000", 0, 0},
      {"value past the end", "0403aabb", 0, 0},
      {"length field past the end", "0482 01", 0, 0},
      {"tag alone", "30", 0, 0},
      {"nothing", "", 0, 0},
      {"tag of more bytes", "1f0101ff", 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    std::string hex = row.bytes;
    std::erase(hex, ' ');
    const std::vector<uint8_t> bytes = hexToBytes(hex);
    const std::uint8_t* p = bytes.data();
    scframework::crypto::DerElement element;
    const bool read = scframework::crypto::nextDerElement(p, bytes.data() + bytes.size(), element);
    ASSERT_EQ(read, row.valueOffset != 0);
    if (!read) continue;
    EXPECT_EQ(element.tag, bytes[0]);
    EXPECT_EQ(element.start, bytes.data());
    EXPECT_EQ(element.value, bytes.data() + row.valueOffset);
    EXPECT_EQ(element.end, element.value + row.valueLength);
    EXPECT_EQ(p, element.end);
    // A fresh pointer is needed because p already stands at the element's end. The four-argument
    // form also asks for a tag: for a 04 element 04 ^ 01 = 05 is asked for, so the read must be
    // refused.
    const std::uint8_t* again = bytes.data();
    EXPECT_FALSE(scframework::crypto::nextDerElement(again, bytes.data() + bytes.size(), bytes[0] ^ 0x01, element))
        << "another tag";
  }
}

}  // namespace
