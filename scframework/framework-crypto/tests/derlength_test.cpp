#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/derlength.h"

namespace {

using scframework::core::hexToBytes;

// X.690 8.1.3: the short form up to 0x7F, else the fewest big-endian bytes after 0x80 | count.
TEST(DerLength, EveryFormAtItsBorders) {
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
    unsigned char out[scframework::crypto::kMaxDerLengthFieldSize + 1];
    std::fill(std::begin(out), std::end(out), 0xEE);
    EXPECT_EQ(scframework::crypto::derLengthFieldSize(row.length), expected.size());
    ASSERT_EQ(scframework::crypto::writeDerLength(out, row.length), expected.size());
    EXPECT_EQ(std::vector<uint8_t>(out, out + expected.size()), expected);
    EXPECT_EQ(out[expected.size()], 0xEE) << "written past the field";
  }
}

}  // namespace
