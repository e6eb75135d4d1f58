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

}  // namespace
