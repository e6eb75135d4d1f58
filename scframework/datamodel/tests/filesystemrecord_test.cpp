/*
 * Pins the byte layout of the binary directory record and how loading treats damaged input. Trees
 * are built in memory, saved with saveDirectoryToBytes and loaded again, and equality is judged by
 * saving the loaded tree once more and comparing bytes. Other tests edit a saved record, or write
 * one by hand, to reach cases that saving does not produce. Refused input must surface as
 * cereal::Exception.
 */
#include <cereal/details/helpers.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "scframework/datamodel/archives/cardarchives.h"

namespace scframework::datamodel {
namespace {

// Lengths and counts take eight bytes, lowest byte first: 6 becomes 06 followed by seven zero
// bytes.
void appendLength(Bytes& out, uint64_t length) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
}

// Sets only the name inside the file. The key under which a directory holds it is separate, and
// the caller chooses it, so the two may differ, as the duplicate key test needs.
File fileNamed(const std::string& name, uint16_t id, Bytes data) {
  File file;
  file.name = name;
  file.fileId = id;
  file.fileMaxSize = 0x100;
  file.fileData = std::move(data);
  return file;
}

// root "" with files "cardcf" and "cardid", and "mscp" holding "cmapfile".
Directory sampleDirectoryTree() {
  Directory root;
  root.dirId = 0x3F00;
  root.contactAccessCondition.createEF = {2, 0x80, 0x81};
  root.files["cardid"] = fileNamed("cardid", 0x0101, {1, 2, 3});
  root.files["cardcf"] = fileNamed("cardcf", 0x0102, {0, 0, 0, 0, 0, 1});
  root.files["cardcf"].contactlessAccessCondition.copyable = {6, 0, 0};
  Directory& mscp = root.dirs["mscp"];
  mscp.name = "mscp";
  mscp.dirId = 0x0201;
  mscp.files["cmapfile"] = fileNamed("cmapfile", 0x0202, {});
  return root;
}

// The 44 bytes are 8 for the name length, 2 for dirId, 18 for six conditions of three bytes, and 8
// for each of the two counts. Setting deletion on the contact side and createDF on the contactless
// side fixes their places as first and third of their groups.
TEST(FileSystemRecordTest, EmptyRootIs44Bytes) {
  Directory root;
  root.dirId = 0x1234;
  root.contactAccessCondition.deletion = {2, 0x80, 0};
  root.contactlessAccessCondition.createDF = {0xFF, 1, 2};
  Bytes expected(8, 0);  // name length
  expected.insert(expected.end(), {0x34, 0x12});
  expected.insert(expected.end(), {2, 0x80, 0, 0, 0, 0, 0, 0, 0});
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0xFF, 1, 2});
  appendLength(expected, 0);  // files
  appendLength(expected, 0);  // dirs
  const Bytes record = saveDirectoryToBytes(root);
  EXPECT_EQ(record, expected);
  EXPECT_EQ(record.size(), 44u);

  // The target starts with a name and a file that are not in the record, so loading has to replace
  // old content, not merge into it.
  Directory loaded;
  loaded.name = "stale";
  loaded.files["old"] = File();
  loadDirectoryFromBytes(record, loaded);
  EXPECT_EQ(saveDirectoryToBytes(loaded), expected);
  EXPECT_TRUE(loaded.files.empty());
}

TEST(FileSystemRecordTest, OneFileEntryLayout) {
  Directory root;
  File& file = root.files["cardcf"];
  file.name = "cardcf";
  file.fileId = 0xA001;
  file.contactAccessCondition.update = {2, 0x80, 0};
  file.fileMaxSize = 6;
  file.fileData = {0, 0, 0, 0, 0, 7};
  const Bytes record = saveDirectoryToBytes(root);
  // The 54 fixed bytes are two text lengths (16), fileId (2), eight conditions (24), fileMaxSize
  // (4) and the data length (8). The key and the name take 6 bytes each, and so does the data.
  ASSERT_EQ(record.size(), 116u);  // 44 + 54 + 2 * 6 + 6

  Bytes entry;
  appendLength(entry, 6);
  entry.insert(entry.end(), {'c', 'a', 'r', 'd', 'c', 'f'});
  appendLength(entry, 6);
  entry.insert(entry.end(), {'c', 'a', 'r', 'd', 'c', 'f', 0x01, 0xA0});
  entry.insert(entry.end(), {0, 0, 0, 2, 0x80, 0, 0, 0, 0, 0, 0, 0});
  entry.insert(entry.end(), 12, 0);
  entry.insert(entry.end(), {6, 0, 0, 0});
  appendLength(entry, 6);
  entry.insert(entry.end(), {0, 0, 0, 0, 0, 7});
  // name, dirId, six conditions, file count 1, the entry, dirs count 0.
  ASSERT_EQ(record[28], 1);
  // The entry starts at 36, after the name length (8), dirId (2), conditions (18) and file count
  // (8). The last 8 bytes are the directory count, which leaves 72 bytes here.
  EXPECT_EQ(Bytes(record.begin() + 36, record.end() - 8), entry);
}

TEST(FileSystemRecordTest, RoundTripAndTrailingBytes) {
  const Directory tree = sampleDirectoryTree();
  const Bytes record = saveDirectoryToBytes(tree);
  Directory loaded;
  loadDirectoryFromBytes(record, loaded);
  EXPECT_EQ(saveDirectoryToBytes(loaded), record);
  EXPECT_EQ(loaded.dirs.at("mscp").files.at("cmapfile").fileId, 0x0202);
  EXPECT_EQ(loaded.files.at("cardcf").contactlessAccessCondition.copyable, (AccessCondition{6, 0, 0}));

  // Bytes after the end of the tree are ignored, not refused.
  Bytes longer = record;
  longer.insert(longer.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  Directory fromLonger;
  loadDirectoryFromBytes(longer, fromLonger);
  EXPECT_EQ(saveDirectoryToBytes(fromLonger), record);
}

TEST(FileSystemRecordTest, InsertionOrderDoesNotChangeTheBytes) {
  Directory forward;
  Directory backward;
  for (const char* name : {"a", "b", "c"}) forward.files[name] = fileNamed(name, 1, {});
  for (const char* name : {"c", "b", "a"}) backward.files[name] = fileNamed(name, 1, {});
  EXPECT_EQ(saveDirectoryToBytes(forward), saveDirectoryToBytes(backward));
}

TEST(FileSystemRecordTest, RecordCutAnywhereFails) {
  const Bytes record = saveDirectoryToBytes(sampleDirectoryTree());
  // Runs from the empty input up to one byte short of the full record, with a fresh target for
  // each cut.
  for (std::size_t length = 0; length < record.size(); ++length) {
    Directory loaded;
    EXPECT_THROW(loadDirectoryFromBytes(Bytes(record.begin(), record.begin() + length), loaded), cereal::Exception)
        << "cut at " << length;
  }
}

TEST(FileSystemRecordTest, DuplicateKeyKeepsTheFirstEntry) {
  Directory root;
  root.files["a"] = fileNamed("first", 1, {1});
  root.files["b"] = fileNamed("second", 2, {2});
  Bytes record = saveDirectoryToBytes(root);
  // The second entry's key "b" becomes "a".
  const Bytes key = {1, 0, 0, 0, 0, 0, 0, 0, 'b'};
  // The pattern includes the length 1 before the letter, so it matches the key and not a letter
  // inside a name. Replacing one character keeps the lengths valid, and the record still parses.
  auto at = std::search(record.begin(), record.end(), key.begin(), key.end());
  ASSERT_NE(at, record.end());
  at[8] = 'a';
  Directory loaded;
  loadDirectoryFromBytes(record, loaded);
  ASSERT_EQ(loaded.files.size(), 1u);
  EXPECT_EQ(loaded.files.at("a").name, "first");
}

TEST(FileSystemRecordTest, LengthsBeyondTheRecordAreRefusedBeforeAllocating) {
  const struct {
    const char* name;
    std::size_t offset;  // of the 64-bit length in the sample record
  } rows[] = {
      {"root name", 0},
      {"file count", 28},
      {"first file key", 36},
  };
  const Bytes record = saveDirectoryToBytes(sampleDirectoryTree());
  for (const auto& row : rows) {
    Bytes damaged = record;
    // A length of 2^40 cannot fit in the record. Reserving memory for it first could end in an
    // allocation error, which the handler below does not catch, so the test would fail.
    const uint64_t huge = uint64_t{1} << 40;
    std::memcpy(damaged.data() + row.offset, &huge, sizeof(huge));
    Directory loaded;
    try {
      loadDirectoryFromBytes(damaged, loaded);
      ADD_FAILURE() << row.name << ": loaded";
    } catch (const cereal::Exception& error) {
      // The message tells the length check apart from a read that merely ran out of bytes, which
      // would also throw cereal::Exception.
      EXPECT_NE(std::string(error.what()).find("exceeds"), std::string::npos) << row.name << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace scframework::datamodel

namespace scframework::datamodel {
namespace {

// Directories nested `depth` levels below the root, each the only sub-directory of its parent.
Bytes nestedRecord(int depth) {
  // Each level adds 52 bytes: a head of 36, a count of 8 and an empty key of 8. The innermost
  // directory ends with a count of zero, so depth 0 gives the 44 bytes of an empty root.
  Bytes record;
  const auto directoryHead = [&] {
    appendLength(record, 0);            // name
    record.insert(record.end(), 20, 0);  // dirId, six conditions
    appendLength(record, 0);            // files
  };
  for (int i = 0; i < depth; ++i) {
    directoryHead();
    appendLength(record, 1);  // one sub-directory, key ""
    appendLength(record, 0);
  }
  directoryHead();
  appendLength(record, 0);
  return record;
}

TEST(FileSystemRecordTest, NestingIsBounded) {
  Directory shallow;
  loadDirectoryFromBytes(nestedRecord(63), shallow);
  const Directory* level = &shallow;
  int depth = 0;
  while (!level->dirs.empty()) {
    level = &level->dirs.begin()->second;
    ++depth;
  }
  EXPECT_EQ(depth, 63);

  // Deep enough to overflow the stack without the bound.
  Directory deep;
  // 63 levels below the root load and 64 do not, so these two calls fix the limit exactly.
  EXPECT_THROW(loadDirectoryFromBytes(nestedRecord(64), deep), cereal::Exception);
  EXPECT_THROW(loadDirectoryFromBytes(nestedRecord(100000), deep), cereal::Exception);
}

}  // namespace
}  // namespace scframework::datamodel
