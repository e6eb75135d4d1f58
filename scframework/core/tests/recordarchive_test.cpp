/*
 * Checks the binary record format in both directions. Hand-built bytes go through
 * RecordInputArchive to show what it accepts and refuses, and saveRecord output is compared with
 * what cereal's own binary archive writes for the same value. Those bytes are then read back with
 * loadRecord, which ties reader and writer to one layout. A last test covers the limit on nesting
 * depth.
 */
#include "scframework/core/recordarchive.h"

#include <cereal/types/map.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace scframework::core {
namespace {

using Bytes = std::vector<uint8_t>;

// Puts an eight-byte little-endian length before the tail. The length need not match the tail,
// which is how the refused rows are built; withLength(2, {'o', 'k'}) gives 02, seven zero bytes,
// then 6F 6B.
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
  // The trailing 'x' lies beyond the stated length and is left unread without an error.
  EXPECT_EQ(load<std::string>(withLength(2, {'o', 'k', 'x'})), "ok");
  EXPECT_EQ(load<Bytes>(withLength(0, {})), Bytes());
  EXPECT_EQ(load<int32_t>({1, 2, 3, 4}), 0x04030201);

  // The huge lengths must be refused with cereal::Exception; an allocation error such as
  // std::length_error would fail the check. The last row has three bytes where the length alone
  // needs eight.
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

// A record of every kind of field the records hold.
struct Sample {
  uint8_t flag = 0;
  int32_t number = 0;
  int64_t time = 0;
  std::string text;
  Bytes bytes;
  std::vector<std::string> list;
  std::unordered_map<std::string, Bytes> byName;
  // Holding its own type makes the record recursive, and a null pointer is a legal entry.
  std::map<int32_t, std::unique_ptr<Sample>> nested;

  template <class Archive>
  void serialize(Archive& ar) {
    // This order is the stored layout, and it serves reading and writing alike, so moving a field
    // changes the bytes.
    ar(flag, number, time, text, bytes, list, byName, nested);
  }
};

template <class Value>
Bytes cerealBytes(const Value& value) {
  std::ostringstream out;
  {
    // The inner scope destroys the archive before out is read, because cereal promises complete
    // output only after that.
    cereal::BinaryOutputArchive archive(out);
    archive(value);
  }
  const std::string bytes = out.str();
  return Bytes(bytes.begin(), bytes.end());
}

TEST(RecordOutputArchive, WritesTheBytesOfCerealsBinaryArchive) {
  Sample empty;
  Sample full;
  full.flag = 0xA5;
  full.number = -2;
  full.time = 0x0102030405060708;
  // The explicit length of 9 keeps the embedded NUL and what follows it.
  full.text = std::string("with\0zero", 9);
  full.bytes = Bytes(300, 0x5A);
  // Sizes of 300 and 70000 need two and three bytes of the length, so more than its lowest byte is
  // tested.
  full.list = {"", "one", std::string(70000, 'x')};
  full.byName = {{"a", {1, 2, 3}}, {"", {}}, {"b", Bytes(17, 9)}};
  full.nested[7] = std::make_unique<Sample>();
  full.nested[7]->text = "inner";
  full.nested[-1] = nullptr;
  const struct {
    const char* row;
    const Sample& value;
  } rows[] = {{"empty", empty}, {"every field", full}};
  for (const auto& row : rows) {
    const Bytes written = saveRecord(row.value);
    EXPECT_EQ(written, cerealBytes(row.value)) << row.row;
    Sample back;
    // A returned count equal to the size shows that the record was consumed to its last byte.
    EXPECT_EQ(loadRecord(written.data(), written.size(), back), written.size()) << row.row;
    EXPECT_EQ(back.text, row.value.text) << row.row;
    EXPECT_EQ(back.list, row.value.list) << row.row;
    EXPECT_EQ(back.byName, row.value.byName) << row.row;
    // Only the sizes are compared, since unique_ptr equality would compare addresses.
    EXPECT_EQ(back.nested.size(), row.value.nested.size()) << row.row;
  }
  EXPECT_EQ(saveRecord(int32_t{0x04030201}), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(saveRecord(std::string("ok")), withLength(2, {'o', 'k'}));
}

TEST(RecordInputArchive, NestingIsBounded) {
  const Bytes none;
  imemstream stream(none.data(), none.data());
  RecordInputArchive archive(stream);
  for (int i = 0; i < RecordInputArchive::kMaxNesting; ++i) archive.enterNested();
  EXPECT_THROW(archive.enterNested(), cereal::Exception);
  // Two calls leave room for one more level whether or not the refused enterNested raised the
  // depth.
  archive.leaveNested();
  archive.leaveNested();
  EXPECT_NO_THROW(archive.enterNested());
}

}  // namespace
}  // namespace scframework::core
