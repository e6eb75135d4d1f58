/*
 * Checks reading and writing of card data objects, along with the version and identification
 * reads, against scripted APDU exchanges. The tables that talk to a card build a fresh Bench per
 * row, load one expected command with its reply, call the card method and compare the result code.
 * The script has to be loaded before the call, and expectScriptFollowed closes the row after it.
 * Output buffers start with a known marker, so a row can tell output that was cleared from output
 * that was left alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scframework/card/tests/cardtest.h"

namespace {

using namespace scframework::card;
using namespace scframework::card::testing;
using scframework::core::ByteBuffer;

// The even flag picks the command form: false sends CB with the tag inside a 5C tag list, true
// sends CA with the tag in P1 and P2.
struct GetDataRow {
  const char* name;
  bool even;
  std::uint32_t tag;
  Step step;
  std::uint32_t expected;
  const char* value;  // the output afterwards (it starts as AABB)
};

// Success depends on data and status together. 6282 succeeds when data came with it, but without
// data it fails and keeps the status in the low half of the code, 0xA0026282. 9000 succeeds even
// without data. The failing rows expect an empty value, so the AABB marker must be cleared.
TEST(DataObjectCommands, GetData) {
  // Lc 05 counts the tag list 5C 03 5F C1 02. For the one-byte tag 7E the list shrinks to 5C 01 7E
  // and Lc to 03.
  const std::string tagList = "00 CB 3F FF 05 5C 03 5F C1 02 00";
  const std::vector<GetDataRow> rows = {
      {"tag list", false, 0x5FC102, answer(tagList, "5303010203 9000"), 0, "5303010203"},
      {"tag list, one-byte tag", false, 0x7E, answer("00 CB 3F FF 03 5C 01 7E 00", "7E00 9000"), 0, "7E00"},
      {"tag list, 9000 without data", false, 0x5FC102, answer(tagList, "9000"), 0, ""},
      {"tag list, warning with data", false, 0x5FC102, answer(tagList, "530101 6282"), 0, "530101"},
      // A failed read is no success, whatever the card sent with it.
      {"tag list, not found", false, 0x5FC102, answer(tagList, "6A82"), 0xA0020001, ""},
      {"tag list, security status with data", false, 0x5FC102, answer(tagList, "530101 6982"), 0xA002000A, ""},
      {"tag list, warning without data", false, 0x5FC102, answer(tagList, "6282"), 0xA0026282, ""},
      {"tag list, failure", false, 0x5FC102, failure(tagList, SCARD_W_SECURITY_VIOLATION), 0xA0020000, ""},
      {"tag list, no response", false, 0x5FC102, noResponse(tagList), 0xA0020000, ""},
      {"even", true, 0x7F61, answer("00 CA 7F 61 00", "7F6103800101 9000"), 0, "7F6103800101"},
      {"even, not found", true, 0x7F61, answer("00 CA 7F 61 00", "6A82"), 0xA0020001, ""},
      {"even, error with data", true, 0x7F61, answer("00 CA 7F 61 00", "0102 6A80"), 0xA002000B, ""},
  };
  for (const auto& row : rows) {
    Bench bench;
    script(bench.stack, {row.step});
    ByteBuffer value = buffer("AABB");
    EXPECT_EQ(toCode(bench.card.getData(row.tag, value, row.even)), row.expected) << row.name;
    EXPECT_EQ(hexOf(value), row.value) << row.name;
    expectScriptFollowed(bench.stack, row.name);
  }
}

// With even set, the bare value goes out under DA and the tag sits in P1 and P2. With whole set,
// DB carries tag, length and value. With neither, DB carries a 5C tag list followed by the value
// wrapped in 53. If both are set, even decides.
struct PutDataRow {
  const char* name;
  std::uint32_t tag;
  std::vector<std::uint8_t> value;
  bool even;
  bool whole;
  Step step;
  std::uint32_t expected;
};

TEST(DataObjectCommands, PutData) {
  // A value above 127 bytes forces the longer length form, here 81 C8. Lc is then 5 bytes of tag
  // list, 3 bytes of 53 81 C8 and 200 of value: 208, or D0.
  const std::vector<std::uint8_t> v200 = counting(200);
  const std::vector<PutDataRow> rows = {
      {"tag list, empty value", 0x5FC102, {}, false, false, answer("00 DB 3F FF 07 5C 03 5F C1 02 53 00", "9000"), 0},
      {"tag list, 200 bytes", 0x5FC102, v200, false, false,
       answer("00 DB 3F FF D0 5C 03 5F C1 02 53 81 C8" + hexOf(v200), "9000"), 0},
      {"whole object", 0x5FC102, {0x01, 0x02}, false, true, answer("00 DB 3F FF 06 5F C1 02 02 0102", "9000"), 0},
      {"whole object, one-byte tag", 0xD1, {0x0A}, false, true, answer("00 DB 3F FF 03 D1 01 0A", "9000"), 0},
      {"even", 0x7F61, {0x01, 0x02}, true, false, answer("00 DA 7F 61 02 0102", "9000"), 0},
      {"even wins over whole", 0x7F61, {0x01}, true, true, answer("00 DA 7F 61 01 01", "6A84"), 0xA0020010},
      {"mapped answer", 0x5FC102, {}, false, false, answer("00 DB 3F FF 07 5C 03 5F C1 02 53 00", "6982"), 0xA002000A},
      {"failure", 0x5FC102, {}, false, false,
       failure("00 DB 3F FF 07 5C 03 5F C1 02 53 00", SCARD_W_SECURITY_VIOLATION), 0xA0020000},
      {"no response", 0x5FC102, {}, false, false, noResponse("00 DB 3F FF 07 5C 03 5F C1 02 53 00"), 0xA0020000},
  };
  for (const auto& row : rows) {
    Bench bench;
    script(bench.stack, {row.step});
    EXPECT_EQ(toCode(bench.card.putData(row.tag, ByteBuffer(row.value), row.even, row.whole)), row.expected) << row.name;
    expectScriptFollowed(bench.stack, row.name);
  }
}

// Sizes are judged on the encoded data, not on the value alone. 65530 bytes would fit a two-byte
// length, but the tag list adds 5 and the 53 header 4, giving 65539. The even form adds nothing,
// so its row needs 65536 bytes to go over 65535.
TEST(DataObjectCommands, RefusedWithoutSending) {
  Bench bench;
  EXPECT_EQ(bench.card.putData(0x5FC102, ByteBuffer(65530), false, false), CardResult::GeneralError);
  EXPECT_EQ(bench.card.putData(0x7F61, ByteBuffer(65536), true, false), CardResult::GeneralError);
  // The result code alone would not show whether a command had already gone out.
  EXPECT_EQ(sentCount(bench.stack), 0u);

  // Without a stack the calls return an error instead of using the null pointer. Identification
  // data reports SecureMessagingError here, as it does for a transport failure.
  Iso7816Card detached(nullptr);
  ByteBuffer value = buffer("01");
  EXPECT_EQ(detached.getData(0x7E, value, false), CardResult::GeneralError);
  EXPECT_EQ(detached.putData(0x7E, value, false, false), CardResult::GeneralError);
  EXPECT_EQ(detached.getCardIdentificationData(value), CardResult::SecureMessagingError);
}

// Builds a 13-byte answer whose bytes 7 to 10 hold 01 02 03 04. Read with the high byte first they
// give 0x01020304, and the zeros around them expose a wrong offset.
std::vector<std::uint8_t> versionAnswer() {
  std::vector<std::uint8_t> v = bytes("DF660B 0000 00000000 00000000");
  v[7] = 0x01, v[8] = 0x02, v[9] = 0x03, v[10] = 0x04;
  return v;
}

struct VersionRow {
  const char* name;
  Step step;
  std::uint32_t expected;
  std::uint32_t version;
};

TEST(VersionData, AppletVersion) {
  const std::string get = "00 CA DF 66 00";
  const std::vector<VersionRow> rows = {
      {"13 bytes", answer(get, versionAnswer(), 0x9000), 0, 0x01020304},
      {"too short", answer(get, "DF66 9000"), 0xA0020000, 0},
      {"not found", answer(get, "6A88"), 0xA0020001, 0},
      {"secure channel failure", failure(get, SCARD_W_SECURITY_VIOLATION), 0xA0020009, 0},
      {"other failure passed on", failure(get, SCARD_F_UNKNOWN_ERROR), 0x80100014, 0},
      {"no response", noResponse(get), 0xA0020000, 0},
  };
  for (const auto& row : rows) {
    Bench bench;
    script(bench.stack, {row.step});
    // A nonzero start proves that getAppletVersion resets the version to 0 when it fails.
    // parseAppletVersion, by contrast, leaves its output untouched.
    std::uint32_t version = 0x55555555;
    EXPECT_EQ(toCode(bench.card.getAppletVersion(version)), row.expected) << row.name;
    EXPECT_EQ(version, row.version) << row.name;
    expectScriptFollowed(bench.stack, row.name);
  }
}

// The version sits at offset 7 in each accepted form, so 11 bytes are the least that can hold it.
// Ten bytes are refused even with the DF 66 prefix. At 11 bytes, a first byte of DF or a second
// byte of 66 is enough; one need not come with the other.
TEST(VersionData, ParseAppletVersion) {
  struct Row {
    const char* name;
    const char* response;
    std::uint32_t expected;
    std::uint32_t version;
  };
  const std::vector<Row> rows = {
      {"13 bytes", "00000000000000 01020304 0000", 0, 0x01020304},
      {"11 bytes starting with DF", "DF000000000000 0A0B0C0D", 0, 0x0A0B0C0D},
      {"11 bytes with 66 second", "00660000000000 0A0B0C0D", 0, 0x0A0B0C0D},
      {"12 bytes of neither form", "00000000000000 0A0B0C0D 00", 0xA0020000, 0x55},
      {"10 bytes", "DF660000000000 0A0B0C", 0xA0020000, 0x55},
      {"DF 66 alone", "DF66", 0xA0020000, 0x55},
  };
  // Parsing works on the given bytes alone, so a card without a stack will do.
  Iso7816Card card(nullptr);
  for (const auto& row : rows) {
    std::uint32_t version = 0x55;
    EXPECT_EQ(toCode(card.parseAppletVersion(buffer(row.response), version)), row.expected) << row.name;
    EXPECT_EQ(version, row.version) << row.name;
  }
}

// These reads return the object with its tag and write the output only on success; a failing row
// still finds AABB. A security violation becomes 0xA0020009, while another transport error such as
// SCARD_W_RESET_CARD reaches the caller unchanged.
TEST(VersionData, CommercialAndInternalVersions) {
  struct Row {
    const char* name;
    bool internal;
    Step step;
    std::uint32_t expected;
    const char* output;
  };
  const std::vector<Row> rows = {
      {"commercial", false, answer("00 CA DF 66 00", "DF6603010203 9000"), 0, "DF6603010203"},
      {"internal", true, answer("00 CA DF 67 00", "DF670101 9000"), 0, "DF670101"},
      {"internal not found: output kept", true, answer("00 CA DF 67 00", "6A88"), 0xA0020001, "AABB"},
      {"commercial, other failure passed on", false, failure("00 CA DF 66 00", SCARD_W_RESET_CARD), 0x80100068, "AABB"},
      {"internal, secure channel failure", true, failure("00 CA DF 67 00", SCARD_W_SECURITY_VIOLATION), 0xA0020009,
       "AABB"},
  };
  for (const auto& row : rows) {
    Bench bench;
    script(bench.stack, {row.step});
    ByteBuffer output = buffer("AABB");
    const CardResult result =
        row.internal ? bench.card.getInternalVersion(output) : bench.card.getCommercialVersion(output);
    EXPECT_EQ(toCode(result), row.expected) << row.name;
    EXPECT_EQ(hexOf(output), row.output) << row.name;
    expectScriptFollowed(bench.stack, row.name);
  }
}

// The output has two failure behaviours. A 9000 or 6200 answer too short to hold the data clears
// it, while an error status, a transport failure or a missing response leaves AABB in place.
TEST(VersionData, CardIdentificationData) {
  struct Row {
    const char* name;
    Step step;
    std::uint32_t expected;
    std::string output;
  };
  // Le 2D asks for 45 bytes: a 3-byte header and the 42 bytes that are returned. That is why the
  // expected output counts on from 3.
  const std::string get = "80 CA 9F 7F 2D";
  const std::vector<std::uint8_t> cplc = counting(45);
  const std::vector<Row> rows = {
      {"45 bytes: the last 42", answer(get, cplc, 0x9000), 0, hexOf(counting(42, 3))},
      // Three bytes are the header alone: no success, no stale bytes left.
      {"9000 with 3 bytes", answer(get, "9F7F00 9000"), 0xA0020000, ""},
      {"9000 without data", answer(get, "9000"), 0xA0020000, ""},
      {"6200 without data", answer(get, "6200"), 0xA0020000, ""},
      {"data with an error status", answer(get, cplc, 0x6A88), 0xA0020001, "AABB"},
      {"failure", failure(get, SCARD_W_RESET_CARD), 0xA0020009, "AABB"},
      {"no response", noResponse(get), 0xA0020009, "AABB"},
  };
  for (const auto& row : rows) {
    Bench bench;
    script(bench.stack, {row.step});
    ByteBuffer output = buffer("AABB");
    EXPECT_EQ(toCode(bench.card.getCardIdentificationData(output)), row.expected) << row.name;
    EXPECT_EQ(hexOf(output), row.output) << row.name;
    expectScriptFollowed(bench.stack, row.name);
  }
}

}  // namespace
