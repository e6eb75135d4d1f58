#include "scframework/core/recordarchive.h"

#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace scframework::core {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes withLength(uint64_t length, Bytes tail) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

template <class Value>
Value load(const Bytes& bytes) {
  imemstream stream(bytes.data(), bytes.data() + bytes.size());
  RecordInputArchive archive(stream);
  Value value{};
  archive(value);
  return value;
}

TEST(RecordInputArchive, ReadsWhatFitsAndRefusesTheRest) {
  EXPECT_EQ(load<std::string>(withLength(2, {'o', 'k', 'x'})), "ok");
  EXPECT_EQ(load<Bytes>(withLength(0, {})), Bytes());
  EXPECT_EQ(load<int32_t>({1, 2, 3, 4}), 0x04030201);

  const struct {
    const char* row;
    Bytes bytes;
    bool text;  // else a byte string
  } refused[] = {
      {"text length 2^63", withLength(uint64_t{1} << 63, {'a'}), true},
      {"byte string length 2^63", withLength(uint64_t{1} << 63, {1, 2}), false},
      {"length one beyond the bytes", withLength(3, {1, 2}), false},
      {"length cut short", {2, 0, 0}, true},
  };
  for (const auto& row : refused) {
    if (row.text) {
      EXPECT_THROW(load<std::string>(row.bytes), cereal::Exception) << row.row;
    } else {
      EXPECT_THROW(load<Bytes>(row.bytes), cereal::Exception) << row.row;
    }
  }
  EXPECT_THROW(load<int64_t>({1, 2, 3}), cereal::Exception) << "a number cut short";
}

TEST(RecordInputArchive, NestingIsBounded) {
  const Bytes none;
  imemstream stream(none.data(), none.data());
  RecordInputArchive archive(stream);
  for (int i = 0; i < RecordInputArchive::kMaxNesting; ++i) archive.enterNested();
  EXPECT_THROW(archive.enterNested(), cereal::Exception);
  archive.leaveNested();
  archive.leaveNested();
  EXPECT_NO_THROW(archive.enterNested());
}

}  // namespace
}  // namespace scframework::core
