// The list of container indices a card keeps after record 2's stamp: its parser and encoder, and
// the list of a container map.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "minidriver/card/keptindices.h"
#include "minidriver/entry/context/cardmod.h"
#include "scframework/core/textutils.h"

namespace kelvane::minidriver {
namespace {

std::vector<std::uint8_t> tailBytes(const std::string& text) { return scframework::core::hexToBytes(text); }

// Entries come out in ascending order of reference, whatever their order in the bytes, since the
// map is keyed by it. Container 0 under 9A with key spec 3 and the default mark gives "9A=0/3*".
std::string keptText(const KeptIndices& kept) {
  std::string text;
  for (const auto& [reference, container] : kept)
    text += scframework::core::formatString("%s%02X=%u/%u%s", text.empty() ? "" : " ", reference, container.index,
                                            container.keySpec, container.defaultContainer ? "*" : "");
  return text;
}

TEST(KeptIndices, ParsesTheListAtTheStartOfTheTail) {
  // A list is the tag C1, a length byte, the version 01 and three bytes for each entry: reference,
  // index, key spec. The length counts the version and the entries, so two entries give 1 + 2 * 3
  // = 07. In the key spec byte the top bit marks the default container (83 is key spec 3 with the
  // mark); 13 is refused for its bit 10, and 09 for being past 8.
  const struct {
    const char* name;
    const char* tail;
    std::optional<std::string> kept;  // reference=index/key spec; none: no list
  } rows[] = {
      {"two entries", "C1 07 01 1A 01 02 9D 02 06", "1A=1/2 9D=2/6"},
      {"the empty list", "C1 01 01", ""},
      {"bytes after the list are left", "C1 04 01 9A 03 03 FF FF", "9A=3/3"},
      {"key spec 0: the one the slot gives", "C1 04 01 9A 03 00", "9A=3/0"},
      {"the highest index and key spec", "C1 04 01 9A FE 08", "9A=254/8"},
      {"the default container", "C1 07 01 9A 00 83 9C 01 02", "9A=0/3* 9C=1/2"},
      {"other bits of the key spec byte", "C1 04 01 9A 00 13", std::nullopt},
      {"empty tail", "", std::nullopt},
      {"tag alone", "C1", std::nullopt},
      {"another tag", "C2 04 01 9D 00 01", std::nullopt},
      {"another version", "C1 04 02 9D 00 01", std::nullopt},
      {"length 0", "C1 00", std::nullopt},
      {"length past the tail", "C1 07 01 9D 00 01", std::nullopt},
      {"not whole entries", "C1 03 01 9D 00", std::nullopt},
      {"a reference twice", "C1 07 01 9D 00 01 9D 01 01", std::nullopt},
      {"an index twice", "C1 07 01 9D 00 01 9A 00 01", std::nullopt},
      {"a key spec past the last", "C1 04 01 9D 00 09", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string tail = row.tail;
    // The blanks only group the bytes of a row for the reader, so they go before the hex text is
    // converted.
    tail.erase(std::remove(tail.begin(), tail.end(), ' '), tail.end());
    const std::optional<KeptIndices> kept = parseKeptIndices(tailBytes(tail));
    // Must stop the test on a mismatch: the next line dereferences row.kept whenever a list was
    // parsed.
    ASSERT_EQ(kept.has_value(), row.kept.has_value());
    if (kept) EXPECT_EQ(keptText(*kept), *row.kept);
  }
}

TEST(KeptIndices, BoundedByTheSlotsACardHas) {
  // The length byte stays 0 until the entries are in; it is filled from the final size.
  std::vector<std::uint8_t> tail = {kKeptIndicesTag, 0, kKeptIndicesVersion};
  // Each entry has its own reference and its own index, so the count is the one thing left to
  // refuse.
  for (std::size_t i = 0; i < kMaxKeptIndices + 1; ++i)
    tail.insert(tail.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i), 1});
  // The tag and the length byte itself are not counted.
  tail[1] = static_cast<std::uint8_t>(tail.size() - 2);
  EXPECT_FALSE(parseKeptIndices(tail)) << "one entry too many";
  // Drops the last entry of three bytes. The length has to follow, or the list would be refused
  // for reaching past the tail and not for its count.
  tail.resize(tail.size() - 3);
  tail[1] = static_cast<std::uint8_t>(tail.size() - 2);
  ASSERT_TRUE(parseKeptIndices(tail));
  EXPECT_EQ(parseKeptIndices(tail)->size(), kMaxKeptIndices);

  // The encoder writes as many and no more, the lowest indices first.
  KeptIndices many;
  // References fall from FF while indices rise from 0, so the map's order is the reverse of the
  // index order. An encoder that cut the map's own order would keep the wrong entries.
  for (std::size_t i = 0; i < kMaxKeptIndices + 2; ++i)
    many.emplace(static_cast<std::uint8_t>(0xFF - i), KeptContainer{static_cast<std::uint8_t>(i), 2});
  const std::optional<KeptIndices> back = parseKeptIndices(encodeKeptIndices(many));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), kMaxKeptIndices);
  // This reference has index kMaxKeptIndices, the first one past the bound.
  EXPECT_EQ(back->count(static_cast<std::uint8_t>(0xFF - kMaxKeptIndices)), 0u);
  EXPECT_EQ(back->at(0xFF).index, 0u);
}

TEST(KeptIndices, EncodesInIndexOrderAndNothingForNone) {
  EXPECT_TRUE(encodeKeptIndices({}).empty()) << "a card without a list keeps no tail";
  // The map iterates 1A, 9A, 9D, but the bytes follow the indices 0, 1, 2. The length 0A is 1 + 3
  // * 3.
  EXPECT_EQ(scframework::core::bytesToHex(encodeKeptIndices({{0x9D, {2, 6}}, {0x1A, {1, 2}}, {0x9A, {0, 3}}})),
            "C10A019A00031A01029D0206");
  // One key per index; a key spec no container has is written as the slot's.
  EXPECT_EQ(scframework::core::bytesToHex(encodeKeptIndices({{0x9D, {2, 6}}, {0x9E, {2, 4}}, {0x82, {3, 0x20}}})),
            "C107019D02068203" "00");
  EXPECT_EQ(scframework::core::bytesToHex(encodeKeptIndices({{0x9A, {0, 3, true}}})), "C104019A0083");
  const KeptIndices kept = {{0x9E, {5, 4}}, {0x82, {9, 1, true}}};
  EXPECT_EQ(parseKeptIndices(encodeKeptIndices(kept)), kept);
}

TEST(KeptIndices, OfAMapAndWhetherASavedMapHonoursThem) {
  ContainerMap map;
  // Index 0 alone gets the default flag beside the valid one (3 against 1), which is where the "*"
  // in the expected text comes from. AT_SIGNATURE is 2, hence "/2".
  const auto put = [&map](std::uint8_t index, std::vector<std::uint8_t> keyId) {
    ContainerMapEntry entry;
    entry.index = index;
    entry.keySpec = AT_SIGNATURE;
    entry.flags = index == 0 ? 3 : 1;
    entry.keyId = std::move(keyId);
    map[index] = entry;
  };
  put(0, {0x9A});
  put(1, {0x1A});
  put(3, {0x9E});
  put(4, {0x01, 0x02});  // no slot's key: no entry
  put(5, {});           // an empty container
  put(6, {0x9A});       // a key named twice keeps its first index
  // 9A is named at indices 0 and 6 and is listed with 0. Indices 4 and 5 give no entry, as their
  // key ids are not a single reference byte.
  EXPECT_EQ(keptText(keptIndicesOf(map)), "1A=1/2 9A=0/2* 9E=3/2");
  EXPECT_TRUE(honoursKeptIndices(map, keptIndicesOf(map)));
  // An empty list asks for nothing, so the map cannot break it.
  EXPECT_TRUE(honoursKeptIndices(map, {}));
  EXPECT_TRUE(honoursKeptIndices(map, {{0x1A, {1, 0}}})) << "the slot's key spec";
  EXPECT_FALSE(honoursKeptIndices(map, {{0x1A, {1, AT_KEYEXCHANGE}}})) << "another key spec";
  // Index 1 was put with flags 1, so a list that wants it as the default is not met, though key
  // and index agree.
  EXPECT_FALSE(honoursKeptIndices(map, {{0x1A, {1, 0, true}}})) << "not the default container";
  EXPECT_FALSE(honoursKeptIndices(map, {{0x9C, {1, 0}}})) << "another key at the index";
  EXPECT_FALSE(honoursKeptIndices(map, {{0x9C, {2, 0}}})) << "no entry at the index";
}

}  // namespace
}  // namespace kelvane::minidriver
