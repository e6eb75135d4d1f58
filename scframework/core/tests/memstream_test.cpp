/*
 * Checks that a stream over a caller's pointer range yields just the bytes of that range and
 * reports end of file after them.
 */
#include "scframework/core/memstream.h"

#include <gtest/gtest.h>

#include <vector>

namespace scframework::core {
namespace {

TEST(ImemstreamTest, ReadsTheRangeInPlaceAndStopsAtItsEnd) {
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  imemstream stream(bytes.data() + 1, bytes.data() + 4);
  EXPECT_EQ(stream.rdbuf()->in_avail(), 3);
  char first[2] = {};
  ASSERT_TRUE(stream.read(first, 2));
  EXPECT_EQ(first[0], 2);
  EXPECT_EQ(first[1], 3);

  char rest[4] = {};
  // With one byte left, a request for four stores that byte, sets gcount to 1 and raises the
  // end-of-file state.
  stream.read(rest, 4);
  EXPECT_EQ(stream.gcount(), 1);
  EXPECT_EQ(rest[0], 4);
  EXPECT_TRUE(stream.eof());
}

TEST(ImemstreamTest, EmptyRangeIsAtItsEnd) {
  const char none = 0;
  imemstream stream(&none, &none);
  EXPECT_EQ(stream.get(), std::char_traits<char>::eof());
  EXPECT_TRUE(stream.eof());
}

}  // namespace
}  // namespace scframework::core
