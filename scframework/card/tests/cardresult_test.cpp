/*
 * Checks how card status words become 32-bit result codes, first through the general mapping, then
 * through the VERIFY mapping, which also reports a retry counter. Both table tests feed one status
 * word per row to a card object and compare the code it returns. The VERIFY mapping treats some
 * words itself and hands the rest to the virtual general mapping, which the last test proves by
 * overriding that mapping in a subclass.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "scframework/card/tests/cardtest.h"

namespace {

using scframework::card::CardResult;
using scframework::card::fromCode;
using scframework::card::Iso7816Card;
using scframework::card::toCode;

// One status word and the code the general mapping has to return for it.
struct StatusRow {
  std::uint16_t sw;
  std::uint32_t expected;
};

TEST(StatusWordMapping, General) {
  // Words match by full value, not by first byte: 0x6283 has its own code, while its neighbour
  // 0x6281 falls through to 0xA0026281. A new entry in the mapping therefore means moving its row
  // out of the fall-through group.
  const std::vector<StatusRow> rows = {
      {0x9000, 0x00000000}, {0x6200, 0x00000000}, {0x6283, 0xA0020005}, {0x6285, 0xA0020005},
      {0x6300, 0xA002000D}, {0x6600, 0xA0020008}, {0x6700, 0xA0020014}, {0x6800, 0xA002000B},
      {0x6881, 0xA002000B}, {0x6883, 0xA002000B}, {0x6882, 0xA0020009}, {0x6982, 0xA002000A},
      {0x6983, 0xA002000F}, {0x6985, 0xA0020003}, {0x6986, 0xA0020006}, {0x6987, 0xA0020009},
      {0x6988, 0xA0020009}, {0x6999, 0xA0020004}, {0x6A00, 0xA002000B}, {0x6A80, 0xA002000B},
      {0x6A86, 0xA002000B}, {0x6A81, 0xA0020011}, {0x6A82, 0xA0020001}, {0x6A83, 0xA0020001},
      {0x6A88, 0xA0020001}, {0x6A84, 0xA0020010}, {0x6A89, 0xA0020002}, {0x6A8A, 0xA0020002},
      {0x6B00, 0xA002000B}, {0x6D00, 0xA002000B}, {0x6E00, 0xA002000B},
      // Not in the table: the status word in the low 16 bits.
      {0x6281, 0xA0026281}, {0x6282, 0xA0026282}, {0x6A87, 0xA0026A87}, {0x6C00, 0xA0026C00},
      {0x6C01, 0xA0026C01}, {0x6984, 0xA0026984}, {0x63C1, 0xA00263C1}, {0x6F00, 0xA0026F00},
  };
  Iso7816Card card(nullptr);
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed word names the failing row.
  for (const auto& row : rows)
    EXPECT_EQ(toCode(card.mapStatusWord(row.sw)), row.expected) << std::hex << row.sw;
}

struct VerificationRow {
  std::uint16_t sw;
  std::uint32_t expected;
  std::uint8_t tries;  // the counter after the call; it starts at 0x55
};

TEST(StatusWordMapping, Verification) {
  // A marker that differs from the other counters in the table (0, 1, 2, 15 and 0xFF), so an
  // untouched counter can be told from a written one.
  constexpr std::uint8_t kUnchanged = 0x55;
  // Only 0x63C0 to 0x63CF carry a count, in the low four bits: 0x63C2 leaves 2 tries, and 0x63C0
  // leaves 0 and so becomes the 0xA002000F that 0x6983 also gives. 0x63D5 and 0x6FC3 each miss one
  // part of that pattern, fall back to the general code and leave the counter alone. 0xFF is
  // stored where the word gives no count, as with 0x9000 and 0x6300.
  const std::vector<VerificationRow> rows = {
      {0x9000, 0x00000000, 0xFF},       {0x63C0, 0xA002000F, 0},          {0x6983, 0xA002000F, 0},
      {0x6984, 0xA002000F, 0},          {0x63C1, 0xA002000D, 1},          {0x63C2, 0xA002000D, 2},
      {0x63CF, 0xA002000D, 15},         {0x6300, 0xA002000D, 0xFF},       {0x6700, 0xA002000E, kUnchanged},
      {0x63D5, 0xA00263D5, kUnchanged}, {0x6FC3, 0xA0026FC3, kUnchanged}, {0x67C1, 0xA00267C1, kUnchanged},
      {0x6A88, 0xA0020001, kUnchanged}, {0x6982, 0xA002000A, kUnchanged}, {0x6310, 0xA0026310, kUnchanged},
  };
  Iso7816Card card(nullptr);
  for (const auto& row : rows) {
    // Set again for each row, or a count written by an earlier row would hide a missing write.
    std::uint8_t tries = kUnchanged;
    EXPECT_EQ(toCode(card.mapVerificationStatus(row.sw, tries)), row.expected) << std::hex << row.sw;
    EXPECT_EQ(tries, row.tries) << std::hex << row.sw;
  }
}

// A card application that replaces the general mapping changes what VERIFY answers fall back to.
class RemappingCard : public Iso7816Card {
 public:
  RemappingCard() : Iso7816Card(nullptr) {}
  CardResult mapStatusWord(std::uint16_t sw) override {
    return sw == 0x6A88 ? CardResult::NotImplemented : Iso7816Card::mapStatusWord(sw);
  }
};

TEST(StatusWordMapping, VerificationFallsBackThroughTheVirtualMapping) {
  RemappingCard card;
  std::uint8_t tries = 7;
  // The base mapping gives 0xA0020001 for this word, so NotImplemented can only come from the
  // override.
  EXPECT_EQ(card.mapVerificationStatus(0x6A88, tries), CardResult::NotImplemented);
  EXPECT_EQ(tries, 7);
  // VERIFY handles 0x6700 itself; the general mapping would have returned 0xA0020014.
  EXPECT_EQ(card.mapVerificationStatus(0x6700, tries), fromCode(0xA002000E));
}

}  // namespace
