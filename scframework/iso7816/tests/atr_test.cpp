#include "scframework/iso7816/atr.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using scframework::core::hexToBytes;
using scframework::iso7816::Atr;

TEST(Atr, HistoricalBytes) {
  struct Row {
    const char* name;
    const char* atr;
    const char* historical;  // empty: none found
  };
  const Row rows[] = {
      {"PIV card, TD1 TD2, TCK", "3B8F8001804F0CA000000306030001000000006A",
       "804F0CA00000030603000100000000"},
      {"no interface bytes", "3B021450", "1450"},
      {"no interface bytes, TCK", "3B02145099", "1450"},
      {"truncated historical bytes", "3B0214", ""},
      {"inverse convention", "3F021450", "1450"},
      {"unknown TS", "3C021450", ""},
      {"TA1 TB1 TC1", "3B72112233414299", "4142"},
      {"TD chain truncated", "3B82", ""},
      {"TD1 promises TD2 that is missing", "3B8280", ""},
      {"too long", "3B0214505152", ""},
      {"no historical bytes", "3B00", ""},
      {"one byte", "3B", ""},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> bytes = hexToBytes(row.atr);
    const auto atr = Atr::parse(bytes.data(), bytes.size());
    ASSERT_NE(atr, nullptr);
    EXPECT_EQ(atr->getBytes().toVector(), bytes);
    const std::vector<uint8_t> expected = hexToBytes(row.historical);
    EXPECT_EQ(atr->getHistoricalBytes().toVector(), expected);
    EXPECT_EQ(atr->getHistoricalCount(), expected.size());
  }
}

TEST(Atr, OffsetOfHistoricalBytes) {
  const auto atr = Atr::parse(scframework::core::IntBuffer<unsigned char>(
      std::string("3B8F8001804F0CA000000306030001000000006A")));
  EXPECT_EQ(atr->getHistoricalOffset(), 4u);
  EXPECT_EQ(atr->getHistoricalCount(), 15u);
}

// Card capabilities (ISO/IEC 7816-4, 8.1.1.2.7): compact-TLV tag 7 of the historical bytes; the
// third byte's bit 40 announces extended Lc and Le fields.
TEST(Atr, CardCapabilities) {
  struct Row {
    const char* name;
    const char* atr;
    const char* capabilities;  // empty: none found
    bool extendedLength;
  };
  const Row rows[] = {
      {"80, card service data, issuer data, capabilities without extended length", "3B8B018031C063AA100073000080D1", "000080", false},
      {"80, capabilities with extended length", "3B850180730000C0B7", "0000C0", true},
      {"00, capabilities, status indicator", "3B080073000040059000", "000040", true},
      {"00, capabilities without extended length, status indicator", "3B080073000000059000", "000000", false},
      {"two capability bytes only: nothing announced", "3B84018072000077", "0000", true},
      {"no capabilities", "3B87018031C063AA10002E", "", true},
      {"capabilities running past the end", "3B84018073000076", "", true},
      {"category 10 has no compact TLV", "3B0410730000", "", true},
      {"proprietary category", "3B0441730000", "", true},
      {"00 too short for a status indicator", "3B0400730090", "", true},
      {"no historical bytes", "3B00", "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> bytes = hexToBytes(row.atr);
    const auto atr = Atr::parse(bytes.data(), bytes.size());
    EXPECT_EQ(atr->getCardCapabilities().toVector(), hexToBytes(row.capabilities));
    EXPECT_EQ(atr->announcesExtendedLength(), row.extendedLength);
  }
}

}  // namespace
