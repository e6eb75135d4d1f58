/*
 * Tests the layers of the APDU stack one at a time: command chaining, response aggregation,
 * logging and the plain forwarding layer. Each layer is put on top of a ScriptedApduStack, or a
 * subclass that misbehaves on purpose, which plays the card. A test first scripts the expected
 * encodings with their replies, then transmits through the layer, and last compares the caller's
 * result with what the stack below recorded: mismatches, unused script entries and the trail of
 * transactions. The last argument of transmit says whether the caller already holds the
 * transaction, and the chaining tests show that this decides whether a layer brackets its
 * exchanges itself.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "minidriver/settings/filelogger.h"
#include "scframework/core/textutils.h"
#include "scframework/iso7816/apdulogginglayer.h"
#include "scframework/iso7816/apdustacklayer.h"
#include "scframework/iso7816/testing/logdirectory.h"
#include "scframework/iso7816/testing/scriptedapdustack.h"
#include "scframework/iso7816/tests/apdutest.h"

namespace {

using scframework::core::bytesToHex;
using scframework::core::hexToBytes;
using scframework::iso7816::CommandApduBuffer;
using scframework::iso7816::CommandChainingLayer;
using scframework::iso7816::ResponseAggregationLayer;
using scframework::iso7816::ResponseChainBound;
using scframework::iso7816::ResponseApdu;
using scframework::iso7816::testing::ScriptedApduStack;
using Bytes = std::vector<std::uint8_t>;
using scframework::iso7816::apdutest::command;

// Counts up from start and wraps after 255, so the content shows which offset a chunk was cut
// from. filled(45, 255) gives FF, 00, 01 and so on, which is the same as bytes 255 to 299 of
// filled(300).
Bytes filled(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

std::string layerHex(const Bytes& b) { return bytesToHex(b); }

// A chunk's encoding: CLA, DB 3F FF, Lc, data (short form), Le 00 when Ne 256.
std::string chunk(const std::string& cla, const Bytes& data, bool le) {
  // Lc is a single byte here, so data must not exceed 255 bytes; 256 would be cut to 00.
  std::string lc = layerHex({static_cast<std::uint8_t>(data.size())});
  return cla + "DB3FFF" + lc + layerHex(data) + (le ? "00" : "");
}

TEST(CommandChainingLayer, Chains) {
  const Bytes d600 = filled(600), d510 = filled(510), d255 = filled(255), d200 = filled(200);
  // Has no bounds check: from + n must stay within the data, as in 510 + 90 = 600 for the last
  // piece of d600.
  auto slice = [](const Bytes& d, std::size_t from, std::size_t n) { return Bytes(d.begin() + from, d.begin() + from + n); };
  struct Row {
    const char* name;
    // Protocol values are those of PC/SC: 1 is T=0 and 2 is T=1.
    DWORD protocol;
    std::uint64_t chunkSize;
    CommandApduBuffer command;
    std::vector<std::pair<std::string, std::string>> exchanges;
    // True when the layer must split the command and therefore open a transaction around the
    // chunks itself.
    bool bracketed;
    std::uint16_t sw;
    bool extendedLength = true;
  };
  // CLA 10 marks each chunk but the last, which goes back to 00: 600 bytes become 255 with 10, 255
  // with 10 and 90 with 00. On T=1 with extended length the 600 bytes go out in one command (Lc 00
  // 02 58) although the chunk size is 255, while 200 bytes, which fit the short form, are split at
  // a chunk size of 100. A final 6100 is handed up as it is, since collecting the rest is the work
  // of the aggregation layer.
  std::vector<Row> rows = {
      {"600 on T=0 as 255/255/90", 1, 255, command("00DB3FFF", d600, 0),
       {{chunk("10", slice(d600, 0, 255), false), "9000"},
        {chunk("10", slice(d600, 255, 255), false), "9000"},
        {chunk("00", slice(d600, 510, 90), false), "9000"}},
       true, 0x9000},
      {"510 on T=0 as 255/255", 1, 255, command("00DB3FFF", d510, 0),
       {{chunk("10", slice(d510, 0, 255), false), "9000"}, {chunk("00", slice(d510, 255, 255), false), "9000"}}, true,
       0x9000},
      {"every chunk carries Le", 1, 255, command("00DB3FFF", d510, 256),
       {{chunk("10", slice(d510, 0, 255), true), "9000"}, {chunk("00", slice(d510, 255, 255), true), "6100"}}, true,
       0x6100},
      {"255 unchained", 1, 255, command("00DB3FFF", d255, 0), {{chunk("00", d255, false), "9000"}}, false, 0x9000},
      {"T=1 extended goes whole", 2, 255, command("00DB3FFF", d600, 0),
       {{"00DB3FFF000258" + layerHex(d600), "9000"}}, false, 0x9000},
      {"T=1 short data longer than the chunk is chained", 2, 100, command("00DB3FFF", d200, 0),
       {{chunk("10", slice(d200, 0, 100), false), "9000"}, {chunk("00", slice(d200, 100, 100), false), "9000"}}, true,
       0x9000},
      {"T=1 200 bytes within 255", 2, 255, command("00DB3FFF", d200, 0), {{chunk("00", d200, false), "9000"}}, false,
       0x9000},
      {"chunk size 0 is off", 1, 0, command("00DB3FFF", d600, 0), {{"00DB3FFF000258" + layerHex(d600), "9000"}}, false,
       0x9000},
      {"6A 80 ends the chain", 1, 255, command("00DB3FFF", d600, 0),
       {{chunk("10", slice(d600, 0, 255), false), "6A80"}}, true, 0x6A80},
      {"T=1 without extended length chains as T=0", 2, 255, command("00DB3FFF", d600, 256),
       {{chunk("10", slice(d600, 0, 255), true), "9000"},
        {chunk("10", slice(d600, 255, 255), true), "9000"},
        {chunk("00", slice(d600, 510, 90), true), "9000"}},
       true, 0x9000, false},
      {"T=1 without extended length, short data unchained", 2, 255, command("00DB3FFF", d200, 256),
       {{chunk("00", d200, true), "9000"}}, false, 0x9000, false},
  };
  for (auto& row : rows) {
    ScriptedApduStack below(row.protocol);
    for (const auto& [c, r] : row.exchanges) below.expect(c, r);
    // The size given here only serves the check on the next line; setMaxDataSize then replaces it
    // with the row's own.
    CommandChainingLayer layer(&below, 65536);
    EXPECT_EQ(layer.getMaxDataSize(), 0u) << "65,536 is off";
    layer.setMaxDataSize(row.chunkSize);
    EXPECT_TRUE(layer.getExtendedLength());
    layer.setExtendedLength(row.extendedLength);
    std::unique_ptr<ResponseApdu> response;
    EXPECT_EQ(layer.transmit(row.command, response, false), 0u) << row.name;
    // An exchange that differs from the script shows up as a mismatch and one that was never sent
    // as pending. Both checks are needed: after 6A 80, for example, a further chunk would be a
    // mismatch.
    EXPECT_EQ(below.mismatches(), std::vector<std::string>{}) << row.name;
    EXPECT_EQ(below.pending(), 0u) << row.name;
    ASSERT_TRUE(response) << row.name;
    EXPECT_EQ(response->getSw(), row.sw) << row.name;
    const auto trail = below.trail();
    // Stops here on an empty trail, because front() and back() below need at least one entry.
    ASSERT_FALSE(trail.empty());
    if (row.bracketed) {
      EXPECT_EQ(trail.front(), "begin") << row.name;
      EXPECT_EQ(trail.back(), "end") << row.name;
      // The trail holds one entry per exchange plus the pair, so three chunks give five. A pair
      // around each chunk would give nine and would let another program in between them.
      EXPECT_EQ(trail.size(), row.exchanges.size() + 2) << row.name << ": one begin/end pair";
    } else {
      EXPECT_EQ(trail.size(), 1u) << row.name;
      EXPECT_NE(trail.front().find("(outside)"), std::string::npos) << row.name << ": passed on unchanged";
    }
  }
}

TEST(CommandChainingLayer, FlagsTransportErrorAndHeldTransaction) {
  ScriptedApduStack below(1);
  CommandChainingLayer layer(&below, 255);
  // 300 bytes at a chunk size of 255 make two chunks, 255 and 45, and the script lets the second
  // one fail in transport.
  CommandApduBuffer pinBlock = command("00DB3FFF", filled(300), 0);
  pinBlock.setHideData(true);
  pinBlock.setHideResponse(true);
  below.expect(chunk("10", filled(255), false), "9000");
  below.expectFailure(chunk("00", filled(45, 255), false), static_cast<DWORD>(SCARD_W_REMOVED_CARD));
  std::unique_ptr<ResponseApdu> response;
  EXPECT_EQ(layer.transmit(pinBlock, response, true), static_cast<DWORD>(SCARD_W_REMOVED_CARD));
  EXPECT_EQ(below.mismatches(), std::vector<std::string>{});
  // The caller passed true for the transaction, so no begin or end may appear among the events.
  // Both hide flags must be copied to the chunks, or a logging layer further down would write out
  // data that the caller had marked as hidden.
  for (const auto& e : below.events()) {
    EXPECT_EQ(e.kind, scframework::iso7816::testing::ApduEvent::Kind::Transmit) << "caller holds the transaction";
    EXPECT_TRUE(e.hideData && e.hideResponse && e.inTransaction);
  }
}

TEST(ResponseAggregationLayer, CollectsWithGetResponse) {
  struct Row {
    const char* name;
    std::uint64_t ne;
    std::vector<std::pair<std::string, std::string>> exchanges;
    std::string data;
    // The status of the last answer, whether that is a success or not; the 61 xx of the steps
    // before it are used up by the layer.
    std::uint16_t sw;
  } rows[] = {
      {"61 00 with Ne 0 asks Ne 0", 0, {{"00CA7F68", "AA6100"}, {"00C00000", "BB9000"}}, "AABB", 0x9000},
      {"61 00 with Ne 300 asks Ne 300", 300, {{"00CA7F6800012C", "6100"}, {"00C0000000012C", "BBCC9000"}}, "BBCC",
       0x9000},
      {"61 20 asks 20", 256, {{"00CA7F6800", "6120"}, {"00C0000020", "01026A82"}}, "0102", 0x6A82},
      {"61 chains", 256, {{"00CA7F6800", "016102"}, {"00C0000002", "0203610F"}, {"00C000000F", "049000"}}, "01020304",
       0x9000},
      {"no 61: as it is", 256, {{"00CA7F6800", "AA6A82"}}, "AA", 0x6A82},
  };
  for (const auto& row : rows) {
    ScriptedApduStack below(1);
    for (const auto& [c, r] : row.exchanges) below.expect(c, r);
    ResponseAggregationLayer layer(&below);
    std::unique_ptr<ResponseApdu> response;
    EXPECT_EQ(layer.transmit(command("00CA7F68", {}, row.ne), response, false), 0u) << row.name;
    EXPECT_EQ(below.mismatches(), std::vector<std::string>{}) << row.name;
    EXPECT_EQ(below.pending(), 0u) << row.name;
    ASSERT_TRUE(response) << row.name;
    EXPECT_EQ(layerHex(response->getData().toVector()), row.data) << row.name;
    EXPECT_EQ(response->getSw(), row.sw) << row.name;
    // Here even a lone exchange is bracketed, unlike in the chaining layer: whether a 61 follows
    // is known only after the first answer, and by then it is too late to open the transaction.
    const auto trail = below.trail();
    EXPECT_EQ(trail.front(), "begin") << row.name;
    EXPECT_EQ(trail.back(), "end") << row.name;
    EXPECT_EQ(trail.size(), row.exchanges.size() + 2) << row.name;
  }
}

TEST(ResponseAggregationLayer, EndsTheTransactionWhenAnExceptionLeaves) {
  struct Throwing : ScriptedApduStack {
    DWORD transmit(const scframework::iso7816::CommandApdu& c, std::unique_ptr<ResponseApdu>& r, bool t) override {
      // Lets the first command through to the script, whose 61 10 makes the layer send GET
      // RESPONSE (INS C0); that is where the exception starts, in the middle of the layer's own
      // transaction.
      if (c.getIns() == 0xC0) throw std::runtime_error("gone");
      return ScriptedApduStack::transmit(c, r, t);
    }
  } below;
  below.expect("00CA7F6800", "6110");
  ResponseAggregationLayer layer(&below);
  std::unique_ptr<ResponseApdu> response;
  EXPECT_THROW(layer.transmit(command("00CA7F68", {}, 256), response, false), std::runtime_error);
  // A begin without its end would leave the count above 0, and on a real reader the card would
  // stay locked against other programs.
  EXPECT_EQ(below.openTransactions(), 0);
}

TEST(ResponseAggregationLayer, ACardThatNeverStopsDoesNotHangTheHost) {
  // Answers 61 00 with no data, 61 01 with one byte, or 61 00 with 256 bytes forever.
  struct Endless : ScriptedApduStack {
    explicit Endless(std::size_t each) : m_each(each) {}
    DWORD transmit(const scframework::iso7816::CommandApdu& c, std::unique_ptr<ResponseApdu>& r, bool) override {
      ++m_calls;
      r = std::make_unique<scframework::iso7816::ResponseApduBuffer>(Bytes(m_each, 0x55), 0x6100, c.hidesResponse());
      return 0;
    }
    std::size_t m_each;
    std::size_t m_calls = 0;
  };
  struct Row {
    const char* name;
    std::size_t each;
    std::uint64_t ne;
  } rows[] = {{"no data", 0, 256}, {"one byte, Ne 256", 1, 256}, {"256 bytes, Ne 0", 256, 0},
              {"256 bytes, Ne 65536", 256, 65536}};
  for (const auto& row : rows) {
    Endless below(row.each);
    ResponseAggregationLayer layer(&below);
    std::unique_ptr<ResponseApdu> response;
    EXPECT_EQ(layer.transmit(command("00CA7F68", {}, row.ne), response, false),
              static_cast<DWORD>(SCARD_E_COMM_DATA_LOST))
        << row.name;
    ASSERT_TRUE(response) << row.name;
    EXPECT_EQ(response->getSw1(), 0x61) << row.name << ": the data gathered, with the last status";
    // The allowance of 256 is for one more short answer that carries the total past the limit.
    EXPECT_LE(response->getDataLength(), ResponseAggregationLayer::kMaxResponse + 256) << row.name;
    EXPECT_EQ(below.openTransactions(), 0) << row.name;
  }
}

// The chain of one command is bounded by what it can return: a GET DATA answer by the size its
// TLV header announces, any other command by a few rounds.
TEST(ResponseAggregationLayer, AnEndlessChainStopsAtWhatTheCommandCanReturn) {
  struct Chain : ScriptedApduStack {
    explicit Chain(Bytes first) : m_first(std::move(first)) {}
    DWORD transmit(const scframework::iso7816::CommandApdu& c, std::unique_ptr<ResponseApdu>& r, bool) override {
      // The first call gets the row's own answer and the later ones 16 bytes each, all with 61 10,
      // so the chain never ends by itself.
      r = std::make_unique<scframework::iso7816::ResponseApduBuffer>(m_calls++ == 0 ? m_first : Bytes(16, 0x5A),
                                                                     0x6110, c.hidesResponse());
      return 0;
    }
    Bytes m_first;
    std::size_t m_calls = 0;
  };
  struct Row {
    const char* name;
    const char* header;
    Bytes first;
    // 53 82 03 E8 announces 0x03E8 = 1000 bytes. At 16 bytes a round that takes 63 rounds (1000 /
    // 16 = 62, plus one for the remainder), and with the first command 64 calls. The answer 7C 00
    // of GENERAL AUTHENTICATE is a TLV header too, but the instruction is not GET DATA, so the
    // fixed number of rounds applies.
    std::size_t maxCalls;
  } rows[] = {
      {"GET DATA of a 1,000-byte object", "00CB3FFF", hexToBytes("538203E8"), 1 + 1000 / 16 + 1},
      {"GET DATA whose answer is no TLV header", "00CB3FFF", {}, 1 + ResponseChainBound::kMaxShortAnswerRounds},
      {"GENERAL AUTHENTICATE", "00870000", hexToBytes("7C00"), 1 + ResponseChainBound::kMaxShortAnswerRounds},
  };
  for (const auto& row : rows) {
    Chain below(row.first);
    ResponseAggregationLayer layer(&below);
    std::unique_ptr<ResponseApdu> response;
    EXPECT_EQ(layer.transmit(command(row.header, {}, 65536), response, false),
              static_cast<DWORD>(SCARD_E_COMM_DATA_LOST))
        << row.name;
    EXPECT_LE(below.m_calls, row.maxCalls) << row.name;
    EXPECT_EQ(below.openTransactions(), 0) << row.name;
  }
}

class LoggingLayerTest : public ::testing::Test {
 protected:
  // Takes the lines out of the log folder, so each row of a table is compared with its own lines
  // only.
  std::vector<std::string> lines() { return m_logs.takeLines(); }
  scframework::iso7816::testing::LogDirectory m_logs;
};

TEST_F(LoggingLayerTest, LinesWithSecretsMasked) {
  CommandApduBuffer hidden = command("00CB3FFF", hexToBytes("5C035FC105"), 256);
  // Sets the flag for the command's data alone; the response flag stays unset, which is why the
  // answer 53 still appears in the expected lines.
  hidden.setHideData(true);
  struct Row {
    const char* name;
    CommandApduBuffer command;
    std::string encoded;
    std::string reply;
    DWORD failure;
    std::vector<std::string> expected;
  };
  // A star replaces the data of VERIFY, CHANGE REFERENCE DATA and RESET RETRY COUNTER by
  // instruction, without a flag. For GENERAL AUTHENTICATE and PERFORM SECURITY OPERATION it is the
  // answer that is masked. Lengths and status words stay readable, and NC, NE and NA are left out
  // when they are 0.
  std::vector<Row> rows = {
      {"VERIFY", command("00200080", hexToBytes("3132333435363738"), 0), "00200080083132333435363738", "9000", 0,
       {"\tCAPDU - 00 20 00 80 NC=8 *", "\tRAPDU - SW=9000"}},
      {"CHANGE REFERENCE DATA", command("00240080", hexToBytes("31323334FFFFFFFF35363738FFFFFFFF"), 0),
       "002400801031323334FFFFFFFF35363738FFFFFFFF", "63C2", 0, {"\tCAPDU - 00 24 00 80 NC=16 *", "\tRAPDU - SW=63c2"}},
      {"RESET RETRY COUNTER", command("002C0080", hexToBytes("3132333435363738"), 0), "002C0080083132333435363738",
       "9000", 0, {"\tCAPDU - 00 2c 00 80 NC=8 *", "\tRAPDU - SW=9000"}},
      {"plain", command("00A40400", hexToBytes("A000000308"), 256), "00A4040005A00000030800", "6F01AA9000", 0,
       {"\tCAPDU - 00 a4 04 00 NC=5 a0 00 00 03 08 NE=256", "\tRAPDU NA=3 - 6f 01 aa SW=9000"}},
      {"hide-data flag", hidden, "00CB3FFF055C035FC10500", "539000", 0,
       {"\tCAPDU - 00 cb 3f ff NC=5 * NE=256", "\tRAPDU NA=1 - 53 SW=9000"}},
      {"GENERAL AUTHENTICATE answer", command("00870700", hexToBytes("7C028100"), 256), "00870700047C02810000",
       "7C0282009000", 0, {"\tCAPDU - 00 87 07 00 NC=4 7c 02 81 00 NE=256", "\tRAPDU NA=4 - *SW=9000"}},
      {"PERFORM SECURITY OPERATION answer", command("002A9E9A", hexToBytes("01"), 256), "002A9E9A010100", "AA9000", 0,
       {"\tCAPDU - 00 2a 9e 9a NC=1 01 NE=256", "\tRAPDU NA=1 - *SW=9000"}},
      {"transport error", command("00840000", {}, 8), "0084000008", "", static_cast<DWORD>(SCARD_W_REMOVED_CARD),
       {"\tCAPDU - 00 84 00 00 NE=8", "Stack status 0x80100069"}},
  };
  for (auto& row : rows) {
    ScriptedApduStack below;
    if (row.failure != 0)
      below.expectFailure(row.encoded, row.failure);
    else
      below.expect(row.encoded, row.reply);
    FileLogger logger(scframework::core::toWide(m_logs.path()).c_str(), u"apdu", 4);
    kelvane::minidriver::ApduLoggingLayer layer(&below, &logger);
    std::unique_ptr<ResponseApdu> response;
    EXPECT_EQ(layer.transmit(row.command, response, true), row.failure) << row.name;
    // The script holds the full encoding, PIN bytes included, so this shows that masking touches
    // the log and not the command that goes down.
    EXPECT_EQ(below.mismatches(), std::vector<std::string>{}) << row.name;
    // The logger has to be closed before the folder is read, so that its lines are complete on
    // disk.
    logger.close();
    EXPECT_EQ(lines(), row.expected) << row.name;
  }
}

TEST_F(LoggingLayerTest, NoResponseAndLevels) {
  // Reports success but leaves the response pointer empty, a case the logging layer has to get
  // through without dereferencing it.
  struct Silent : ScriptedApduStack {
    DWORD transmit(const scframework::iso7816::CommandApdu&, std::unique_ptr<ResponseApdu>&, bool) override {
      return 0;
    }
  } below;
  {
    FileLogger logger(scframework::core::toWide(m_logs.path()).c_str(), u"apdu", 4);
    kelvane::minidriver::ApduLoggingLayer layer(&below, &logger);
    std::unique_ptr<ResponseApdu> response;
    layer.transmit(command("00840000", {}, 8), response, true);
  }
  EXPECT_EQ(lines(), (std::vector<std::string>{"\tCAPDU - 00 84 00 00 NE=8", "RAPDU - <empty>"}));
  {
    FileLogger logger(scframework::core::toWide(m_logs.path()).c_str(), u"apdu", 3);
    kelvane::minidriver::ApduLoggingLayer layer(&below, &logger);
    std::unique_ptr<ResponseApdu> response;
    layer.transmit(command("00840000", {}, 8), response, true);
  }
  EXPECT_EQ(lines(), std::vector<std::string>{}) << "information lines need level 4";
  // A null logger is allowed: the layer then writes nothing and still passes the command on.
  kelvane::minidriver::ApduLoggingLayer unlogged(&below, nullptr);
  std::unique_ptr<ResponseApdu> response;
  EXPECT_EQ(unlogged.transmit(command("00840000", {}, 8), response, true), 0u);
}

TEST(ApduStackLayer, ForwardsButKeepsSecureMessagingDefaults) {
  ScriptedApduStack below(1);
  scframework::iso7816::ApduStackLayer layer(&below);
  // Writes through the layer and reads the context from the stack below, which proves that the
  // handles are passed down; the card handle is then read back through the layer.
  layer.setHandles(7, 9);
  EXPECT_EQ(below.getContext(), 7u);
  EXPECT_EQ(layer.getCardHandle(), 9u);
  EXPECT_EQ(layer.getProtocol(), 1u);
  EXPECT_EQ(layer.getProtocol(false), 1u);
  layer.beginTransaction();
  layer.endTransaction();
  EXPECT_EQ(below.trail(), (std::vector<std::string>{"begin", "end"}));
  EXPECT_FALSE(layer.isSecureMessagingActive());
}

}  // namespace
