// The list of container indices a card keeps after record 2's stamp: its parser and encoder, and
// the list of a container map.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "minidriver/card/keptindices.h"
#include "scframework/core/textutils.h"

namespace kelvane::minidriver {
namespace {

std::vector<std::uint8_t> tailBytes(const std::string& text) { return scframework::core::hexToBytes(text); }

std::string keptText(const KeptIndices& kept) {
  std::string text;
  for (const auto& [reference, index] : kept)
    text += scframework::core::formatString("%s%02X=%u", text.empty() ? "" : " ", reference, index);
  return text;
}

TEST(KeptIndices, ParsesTheListAtTheStartOfTheTail) {
  const struct {
    const char* name;
    const char* tail;
    std::optional<std::string> kept;  // none: no list
  } rows[] = {
      {"two entries", "C1050 11A019D02", "1A=1 9D=2"},
      {"the empty list", "C10101", ""},
      {"bytes after the list are left", "C103019A03FFFF", "9A=3"},
      {"the highest index", "C103019AFE", "9A=254"},
      {"empty tail", "", std::nullopt},
      {"tag alone", "C1", std::nullopt},
      {"another tag", "C203019D00", std::nullopt},
      {"another version", "C103029D00", std::nullopt},
      {"length 0", "C100", std::nullopt},
      {"length past the tail", "C105019D00", std::nullopt},
      {"odd length: a reference without index", "C10401 9D009A", std::nullopt},
      {"a reference twice", "C105019D009D01", std::nullopt},
      {"an index twice", "C105019D009A00", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string tail = row.tail;
    tail.erase(std::remove(tail.begin(), tail.end(), ' '), tail.end());
    const std::optional<KeptIndices> kept = parseKeptIndices(tailBytes(tail));
    ASSERT_EQ(kept.has_value(), row.kept.has_value());
    if (kept) EXPECT_EQ(keptText(*kept), *row.kept);
  }
}

TEST(KeptIndices, BoundedByTheSlotsACardHas) {
  std::vector<std::uint8_t> tail = {kKeptIndicesTag, 0, kKeptIndicesVersion};
  for (std::size_t i = 0; i < kMaxKeptIndices + 1; ++i) {
    tail.push_back(static_cast<std::uint8_t>(i));
    tail.push_back(static_cast<std::uint8_t>(i));
  }
  tail[1] = static_cast<std::uint8_t>(tail.size() - 2);
  EXPECT_FALSE(parseKeptIndices(tail)) << "one entry too many";
  tail.resize(tail.size() - 2);
  tail[1] = static_cast<std::uint8_t>(tail.size() - 2);
  ASSERT_TRUE(parseKeptIndices(tail));
  EXPECT_EQ(parseKeptIndices(tail)->size(), kMaxKeptIndices);

  // The encoder writes as many and no more, the lowest indices first.
  KeptIndices many;
  for (std::size_t i = 0; i < kMaxKeptIndices + 2; ++i)
    many.emplace(static_cast<std::uint8_t>(0xFF - i), static_cast<std::uint8_t>(i));
  const std::optional<KeptIndices> back = parseKeptIndices(encodeKeptIndices(many));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), kMaxKeptIndices);
  EXPECT_EQ(back->count(static_cast<std::uint8_t>(0xFF - kMaxKeptIndices)), 0u);
  EXPECT_EQ(back->at(0xFF), 0u);
}

TEST(KeptIndices, EncodesInIndexOrderAndNothingForNone) {
  EXPECT_TRUE(encodeKeptIndices({}).empty()) << "a card without a list keeps no tail";
  EXPECT_EQ(scframework::core::bytesToHex(encodeKeptIndices({{0x9D, 2}, {0x1A, 1}, {0x9A, 0}})), "C107019A001A019D02");
  const KeptIndices kept = {{0x9E, 5}, {0x82, 9}};
  EXPECT_EQ(parseKeptIndices(encodeKeptIndices(kept)), kept);
}

TEST(KeptIndices, OfAMapAndWhetherASavedMapHonoursThem) {
  ContainerMap map;
  const auto put = [&map](std::uint8_t index, std::vector<std::uint8_t> keyId) {
    ContainerMapEntry entry;
    entry.index = index;
    entry.keyId = std::move(keyId);
    map[index] = entry;
  };
  put(0, {0x9A});
  put(1, {0x1A});
  put(3, {0x9E});
  put(4, {0x01, 0x02});  // no slot's key: no entry
  put(5, {});           // an empty container
  put(6, {0x9A});       // a key named twice keeps its first index
  EXPECT_EQ(keptText(keptIndicesOf(map)), "1A=1 9A=0 9E=3");
  EXPECT_TRUE(honoursKeptIndices(map, keptIndicesOf(map)));
  EXPECT_TRUE(honoursKeptIndices(map, {}));
  EXPECT_FALSE(honoursKeptIndices(map, {{0x9C, 1}})) << "another key at the index";
  EXPECT_FALSE(honoursKeptIndices(map, {{0x9C, 2}})) << "no entry at the index";
}

}  // namespace
}  // namespace kelvane::minidriver
