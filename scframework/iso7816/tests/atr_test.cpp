/*
 * Feeds ATRs written as hexadecimal text to the parser and checks what it finds: the historical
 * bytes, the card capabilities inside them, and whether the whole ATR has the contactless form.
 * Malformed input still yields an object whose raw bytes can be read, so the tests look for empty
 * results and not for a failed parse. Each row table mixes regular ATRs with ones that break a
 * single rule.
 */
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
  // The low half of the second byte gives the number of historical bytes, the high half the
  // interface bytes before them. In 3B72112233414299, 72 announces three interface bytes and two
  // historical bytes, 41 42. One trailing byte is accepted as TCK whatever its value, but two make
  // the ATR too long.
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
    // Even an empty or cut-off ATR must give an object, since the checks below dereference it.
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
  // TS, T0, TD1 and TD2 come first, hence 4; with 15 historical bytes and TCK that makes the 20
  // bytes given.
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
  // In 3B850180730000C0B7 the historical bytes are 80 73 00 00 C0: tag 7, length 3, and a third
  // byte C0 with bit 40 set. Only a complete third byte without that bit gives false; missing,
  // short or overrunning capabilities leave the answer true. With a leading 00 the last three
  // bytes are the status indicator and are not searched.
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

// The ATR a contactless reader builds for an ISO/IEC 14443-4 card (PC/SC Part 3): 3B 8n 80 01,
// the historical bytes, TCK; nothing else has that form.
TEST(Atr, ContactlessForm) {
  struct Row {
    const char* name;
    const char* atr;
    bool contactless;
  };
  // TCK is the XOR of all bytes after TS. Several refused rows carry a correct one, so their
  // structure alone must rule them out: the extra historical byte is 00, which leaves the XOR at
  // AE, and only the length gives it away.
  const Row rows[] = {
      {"type A, 15 historical bytes", "3B8F8001804F0CA000000306030001000000006A", true},
      {"type A, the maker's issuer data", "3B8780018031C063AA1000AE", true},
      {"type A, no historical bytes", "3B80800101", true},
      {"type B, eight bytes of the ATQB", "3B888001000000000000000009", true},
      {"wrong check byte", "3B8780018031C063AA1000AF", false},
      {"no check byte", "3B8780018031C063AA1000", false},
      {"one historical byte too many", "3B8780018031C063AA100000AE", false},
      {"contact T=1: TD1 01", "3B87018031C063AA10002E", false},
      {"TD2 names T=15", "3B87800F8031C063AA1000A0", false},
      {"inverse convention", "3F8780018031C063AA1000AE", false},
      {"TA1 present", "3B971180018031C063AA1000AF", false},
      {"TD2 announcing TA3", "3B87801101208031C063AA10009F", false},
      {"contact T=0", "3B021450", false},
      {"four bytes", "3B808001", false},
      {"empty", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> bytes = hexToBytes(row.atr);
    const auto atr = Atr::parse(bytes.data(), bytes.size());
    EXPECT_EQ(atr->hasContactlessForm(), row.contactless);
    // The parser finds the historical bytes of the form.
    if (row.contactless) {
      // The five other bytes are TS, T0, TD1, TD2 and TCK, so a 12-byte ATR has 7 historical
      // bytes.
      EXPECT_EQ(atr->getHistoricalCount(), bytes.size() - 5);
    }
  }
}

}  // namespace
