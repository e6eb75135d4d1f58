/*
 * Drives the PC/SC card reader class against a scripted backend, with no real card or service. The
 * fixture adds a reader with a chosen protocol, ATR and name, connects a handle as the host would,
 * builds the class under test on that handle and clears the call log. A test then queues answers
 * or errors per PC/SC function, calls the class, and compares the recorded calls, the returned
 * code and the reader's state. A derived fixture does the same with a log file and compares its
 * lines.
 */
#include "scframework/iso7816/scardreader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "minidriver/settings/filelogger.h"
#include "platform/pcsc/scriptedbackend.h"
#include "scframework/core/textutils.h"
#include "scframework/iso7816/tests/apdutest.h"

namespace {

namespace fs = std::filesystem;
using platform::pcsc::ScardAnswer;
using platform::pcsc::ScardCall;
using platform::pcsc::ScardFunction;
using platform::pcsc::ScopedScardBackend;
using platform::pcsc::ScriptedReader;
using platform::pcsc::ScriptedScardBackend;
using scframework::iso7816::CardInterface;
using scframework::iso7816::CommandApduBuffer;
using scframework::iso7816::ResponseApdu;
using scframework::iso7816::SCardReader;
using Bytes = std::vector<BYTE>;
using scframework::iso7816::apdutest::command;
using scframework::iso7816::apdutest::concat;

Bytes readerHex(const std::string& text) { return scframework::core::hexToBytes(text); }

// The value wraps after FF, since it is cut to a byte: in a 300-byte block byte 255 is FF, byte
// 256 is 00 and the last byte is 2B.
Bytes filledWith(std::size_t n, BYTE start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(start + i);
  return b;
}

// The backend lives for the whole test, so several readers made in one test share one call log and
// one set of queued answers. m_index and m_card describe the reader made last.
class ReaderTest : public ::testing::Test {
 protected:
  ReaderTest() : m_installed(m_pcsc) {}

  // A reader over a card of the given protocol; the handle is the host's.
  std::unique_ptr<SCardReader> reader(DWORD protocol, BYTE depth = 1, bool reconnectAllowed = true,
                                      std::u16string name = u"Test Reader 0", FileLogger* logger = nullptr) {
    ScriptedReader r(std::move(name));
    r.protocol = protocol;
    r.atr = m_atr;
    m_index = m_pcsc.addReader(r);
    m_card = m_pcsc.connectHandle(m_index);
    auto made = std::make_unique<SCardReader>(m_pcsc.openContext(), m_card, logger, depth, reconnectAllowed);
    // The constructor itself asks for the card's status, so the log is cleared to leave just the
    // calls a test causes. Answers must be queued after this function returns, or the constructor
    // could use them up.
    m_pcsc.clearCalls();
    return made;
  }

  std::vector<Bytes> sent() const {
    std::vector<Bytes> out;
    for (const auto& call : m_pcsc.calls(ScardFunction::Transmit)) out.push_back(call.sent);
    return out;
  }

  // Begin, End and Reconnect are kept in one list, in the order they were made, because the tests
  // check how they follow each other. Transmits and status queries are left out.
  std::vector<ScardFunction> transactionCalls() const {
    std::vector<ScardFunction> out;
    for (const auto& call : m_pcsc.calls())
      if (call.function == ScardFunction::BeginTransaction || call.function == ScardFunction::EndTransaction ||
          call.function == ScardFunction::Reconnect)
        out.push_back(call.function);
    return out;
  }

  ScriptedScardBackend m_pcsc;
  // Declared after m_pcsc, which it refers to, so it is constructed later and destroyed earlier.
  ScopedScardBackend m_installed;
  Bytes m_atr = readerHex("3B021450");  // the card's ATR in the readers made next
  std::size_t m_index = 0;
  SCARDHANDLE m_card = 0;
};

TEST_F(ReaderTest, ConstructorReadsNameAndProtocol) {
  auto r = reader(SCARD_PROTOCOL_T0);
  EXPECT_EQ(r->getReaderName(), "Test Reader 0");
  EXPECT_EQ(r->getProtocol(), SCARD_PROTOCOL_T0);
  EXPECT_EQ(r->getTransactionDepth(), 1u);
  EXPECT_EQ(r->getCardHandle(), m_card);

  // The handle 0xDEAD was never connected. The constructor still completes, and leaves an empty
  // name and protocol 0.
  SCardReader broken(1, 0xDEAD, nullptr, 1, true);  // SCardStatusW fails: nothing known
  EXPECT_EQ(broken.getReaderName(), "");
  EXPECT_EQ(broken.getProtocol(), 0u);
}

// What goes on the wire, and how many exchanges, for commands that need no follow-up.
TEST_F(ReaderTest, WireForms) {
  struct Row {
    const char* name;
    DWORD protocol;
    CommandApduBuffer command;
    std::vector<Bytes> expected;
  };
  const Bytes d300 = filledWith(300);
  const Bytes d7 = filledWith(7, 0xA0);
  std::vector<Row> rows;
  // Lc above 255 needs the extended form: 00 01 2C is 300, and Le takes two bytes, 01 00 for 256.
  // In the short form further down, Le 256 is the single byte 00.
  rows.push_back({"T=1 300 bytes as one extended APDU with Le", SCARD_PROTOCOL_T1, command("00DB3FFF", d300, 256),
                  {concat({readerHex("00DB3FFF00012C"), d300, readerHex("0100")})}});
  rows.push_back({"T=1 300 bytes without Le", SCARD_PROTOCOL_T1, command("00DB3FFF", d300, 0),
                  {concat({readerHex("00DB3FFF00012C"), d300})}});
  rows.push_back({"T=1 case 4 keeps Le", SCARD_PROTOCOL_T1, command("00A40400", d7, 256),
                  {concat({readerHex("00A4040007"), d7, readerHex("00")})}});
  // A T=0 command cannot carry data and ask for data at once, so Le is dropped and an answer has
  // to be fetched with GET RESPONSE.
  rows.push_back({"T=0 case 4 goes without Le", SCARD_PROTOCOL_T0, command("00A40400", d7, 256),
                  {concat({readerHex("00A4040007"), d7})}});
  rows.push_back({"T=0 case 3", SCARD_PROTOCOL_T0, command("00DA0000", d7, 0), {concat({readerHex("00DA000007"), d7})}});
  rows.push_back({"T=0 case 2", SCARD_PROTOCOL_T0, command("00CA7F68", {}, 256), {readerHex("00CA7F6800")}});
  // Without data and without Le the command is just four bytes; a fifth byte 00 is added so that
  // the header has its P3.
  rows.push_back({"header only gets a 00", SCARD_PROTOCOL_T0, command("00840000", {}, 0), {readerHex("0084000000")}});
  rows.push_back({"header only on T=1", SCARD_PROTOCOL_T1, command("00840000", {}, 0), {readerHex("0084000000")}});
  for (auto& row : rows) {
    m_pcsc.clearCalls();
    auto r = reader(row.protocol);
    m_pcsc.scriptReply(readerHex("9000"));
    std::unique_ptr<ResponseApdu> response;
    // The last argument tells whether the caller already holds the transaction. It makes no
    // difference here, as the reader starts at depth 1.
    EXPECT_EQ(r->transmit(row.command, response, false), 0u) << row.name;
    EXPECT_EQ(sent(), row.expected) << row.name;
    ASSERT_TRUE(response) << row.name;
    EXPECT_EQ(response->getSw(), 0x9000) << row.name;
    const auto calls = m_pcsc.calls(ScardFunction::Transmit);
    ASSERT_FALSE(calls.empty());
    // Protocol 1 alone uses the T=0 PCI.
    EXPECT_EQ(calls[0].protocol, row.protocol == SCARD_PROTOCOL_T0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1) << row.name;
  }
}

TEST_F(ReaderTest, ProtocolZeroUsesTheT1Pci) {
  auto r = reader(SCARD_PROTOCOL_T0);
  m_pcsc.scriptReply(readerHex("9000"));
  std::unique_ptr<ResponseApdu> response;
  // protocolTransmit skips the protocol query that transmit makes, so the 0 reaches the code that
  // picks the PCI and decides on Le.
  EXPECT_EQ(r->protocolTransmit(0, command("00A40400", filledWith(2), 256), response), 0u);
  const auto calls = m_pcsc.calls(ScardFunction::Transmit);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].protocol, SCARD_PROTOCOL_T1);
  EXPECT_EQ(calls[0].sent, readerHex("00A40400020001" "00")) << "Le kept: protocol 0 is not T=0";
}

TEST_F(ReaderTest, T0Envelopes) {
  // 300 data bytes and Ne 256: 4 + 3 + 300 + 2 = 309 encoded bytes.
  const Bytes data = filledWith(300);
  // An extended APDU cannot go over T=0 as it is, so its whole encoding, header included, is cut
  // up and carried in ENVELOPE commands.
  const Bytes encoded = concat({readerHex("00DB3FFF00012C"), data, readerHex("0100")});
  auto envelope = [](const Bytes& slice) {
    Bytes e = readerHex("00C20000");
    // Lc is one byte here, so a slice may hold at most 255 bytes; 309 bytes therefore split into
    // 255 and 54.
    e.push_back(static_cast<BYTE>(slice.size()));
    e.insert(e.end(), slice.begin(), slice.end());
    return e;
  };
  const Bytes first = envelope(Bytes(encoded.begin(), encoded.begin() + 255));
  const Bytes second = envelope(Bytes(encoded.begin() + 255, encoded.end()));
  // An ENVELOPE without data tells the card that the last piece has been sent. Its answer is the
  // answer to the whole command.
  const Bytes empty = readerHex("00C2000000");
  ASSERT_EQ(second.size(), 5u + 54u);

  struct Row {
    const char* name;
    std::vector<Bytes> replies;
    std::vector<Bytes> expected;
    std::uint16_t sw;
  } rows[] = {
      {"all pieces and an empty one", {readerHex("9000"), readerHex("9000"), readerHex("9000")}, {first, second, empty}, 0x9000},
      {"6A 80 on the first piece stops", {readerHex("6A80")}, {first}, 0x6A80},
      {"6A 80 on the second piece stops", {readerHex("9000"), readerHex("6A80")}, {first, second}, 0x6A80},
  };
  // A row has just as many answers as it expects exchanges. When a piece is refused, neither the
  // remaining pieces nor the empty one are sent, and the refusal becomes the result.
  for (const auto& row : rows) {
    auto r = reader(SCARD_PROTOCOL_T0);
    for (const auto& reply : row.replies) m_pcsc.scriptReply(reply);
    std::unique_ptr<ResponseApdu> response;
    EXPECT_EQ(r->transmit(command("00DB3FFF", data, 256), response, false), 0u) << row.name;
    EXPECT_EQ(sent(), row.expected) << row.name;
    ASSERT_TRUE(response) << row.name;
    EXPECT_EQ(response->getSw(), row.sw) << row.name;
    EXPECT_EQ(transactionCalls(), (std::vector<ScardFunction>{})) << row.name << ": depth 1 takes no transaction";
    EXPECT_EQ(r->getTransactionDepth(), 1u);
  }
}

TEST_F(ReaderTest, T0WrongLengthAndMoreData) {
  const CommandApduBuffer read256 = command("00CA7F68", {}, 256);
  struct Row {
    const char* name;
    CommandApduBuffer command;
    std::vector<Bytes> replies;
    std::vector<Bytes> expected;
    Bytes data;
    std::uint16_t sw;
  };
  // GET RESPONSE asks for the smaller of what the card announces and what is still missing from
  // Ne. With Ne 20 and 8 bytes already received, 61 20 offers 32 bytes but 12 are missing, so the
  // command is 00 C0 00 00 0C. A 6C answer instead repeats the command with the length the card
  // names, in place of the caller's: Ne 5 becomes Le 00, and 256 bytes come back. Only the status
  // word of the last exchange is returned.
  std::vector<Row> rows = {
      {"61 10 brings one GET RESPONSE of 10", read256, {readerHex("6110"), concat({filledWith(16), readerHex("9000")})},
       {readerHex("00CA7F6800"), readerHex("00C0000010")}, filledWith(16), 0x9000},
      {"61 00 asks for 256", read256, {readerHex("6100"), concat({filledWith(256), readerHex("9000")})},
       {readerHex("00CA7F6800"), readerHex("00C0000000")}, filledWith(256), 0x9000},
      {"data before 61 count against Ne", command("00CA7F68", {}, 20),
       {concat({filledWith(8), readerHex("6120")}), concat({filledWith(12, 8), readerHex("9000")})},
       {readerHex("00CA7F6814"), readerHex("00C000000C")}, filledWith(20), 0x9000},
      {"61 chains until 90 00", read256,
       {readerHex("6104"), concat({filledWith(4), readerHex("6102")}), concat({filledWith(2, 4), readerHex("9000")})},
       {readerHex("00CA7F6800"), readerHex("00C0000004"), readerHex("00C0000002")}, filledWith(6), 0x9000},
      {"Ne 0 returns 61 as it came", command("00DA0000", filledWith(300), 0), {readerHex("9000"), readerHex("9000"), readerHex("6110")},
       {}, {}, 0x6110},
      {"6C 08 repeats with Le 08", read256, {readerHex("6C08"), concat({filledWith(8), readerHex("9000")})},
       {readerHex("00CA7F6800"), readerHex("00CA7F6808")}, filledWith(8), 0x9000},
      {"6C 00 repeats with Le 00", command("00CA7F68", {}, 5), {readerHex("6C00"), concat({filledWith(256), readerHex("9000")})},
       {readerHex("00CA7F6805"), readerHex("00CA7F6800")}, filledWith(256), 0x9000},
      {"6C then 61", read256, {readerHex("6C10"), readerHex("6110"), concat({filledWith(16), readerHex("9000")})},
       {readerHex("00CA7F6800"), readerHex("00CA7F6810"), readerHex("00C0000010")}, filledWith(16), 0x9000},
      // A card that keeps answering 61xx: the loop ends at Ne, or at the first answer without data.
      {"61 without data ends the loop", read256, {readerHex("6110"), readerHex("6110")}, {readerHex("00CA7F6800"), readerHex("00C0000010")},
       {}, 0x6110},
      {"61 beyond Ne ends at Ne", command("00CA7F68", {}, 4), {readerHex("6102"), concat({filledWith(2), readerHex("6102")}),
                                                              concat({filledWith(2, 2), readerHex("6102")})},
       {readerHex("00CA7F6804"), readerHex("00C0000002"), readerHex("00C0000002")}, filledWith(4), 0x6102},
      {"an answer bigger than asked ends the loop", command("00CA7F68", {}, 4),
       {readerHex("6104"), concat({filledWith(6), readerHex("6110")})}, {readerHex("00CA7F6804"), readerHex("00C0000004")}, filledWith(6), 0x6110},
  };
  for (auto& row : rows) {
    auto r = reader(SCARD_PROTOCOL_T0);
    for (const auto& reply : row.replies) m_pcsc.scriptReply(reply);
    std::unique_ptr<ResponseApdu> response;
    EXPECT_EQ(r->transmit(row.command, response, true), 0u) << row.name;
    // The row with 300 data bytes leaves its expected list empty, as the envelope test checks such
    // bytes. Its 307 encoded bytes give pieces of 255 and 52 plus the empty one, which uses up its
    // three answers.
    if (!row.expected.empty()) {
      EXPECT_EQ(sent(), row.expected) << row.name;
    }
    // An empty queue means that the loop made at least as many exchanges as the row has answers; a
    // loop that stops too early fails here.
    EXPECT_EQ(m_pcsc.pendingAnswers(), 0u) << row.name;
    ASSERT_TRUE(response) << row.name;
    EXPECT_EQ(response->getData().toVector(), row.data) << row.name;
    EXPECT_EQ(response->getSw(), row.sw) << row.name;
  }
}

TEST_F(ReaderTest, TransportErrorsEndTheT0Path) {
  auto r = reader(SCARD_PROTOCOL_T0);
  m_pcsc.scriptReply(readerHex("6110"));
  // The first exchange succeeds and announces 16 bytes, so this error hits the GET RESPONSE. It
  // must come back as the result, not be hidden behind the 61 10.
  m_pcsc.scriptResult(ScardFunction::Transmit, SCARD_W_REMOVED_CARD);
  std::unique_ptr<ResponseApdu> response;
  EXPECT_EQ(r->transmit(command("00CA7F68", {}, 256), response, true), static_cast<DWORD>(SCARD_W_REMOVED_CARD));
}

TEST_F(ReaderTest, RepliesAndRetries) {
  struct Row {
    const char* name;
    DWORD protocol;
    std::uint64_t ne;
    std::vector<ScardAnswer> answers;
    DWORD result;
    std::vector<DWORD> offered;  // receive length offered per exchange
    bool hasResponse;
  };
  auto reply = [](const std::string& h) { return ScardAnswer{0, readerHex(h), {}, {}, {}}; };
  auto fail = [](LONG r) { return ScardAnswer{r, {}, {}, {}, {}}; };
  ScardAnswer tooLong = reply("9000");
  tooLong.length = 1000;  // more than the 256 + Ne buffer
  // The buffer is 256 bytes larger than Ne: Ne 300 offers 556. Too small a buffer is answered with
  // one try at 0xFFFE, and an I/O error with another try at the size then in use, so one command
  // can go out three times. On T=0 the I/O retry stops above Ne 256. An error such as a reset card
  // is returned at once.
  std::vector<Row> rows = {
      {"two bytes: no data", SCARD_PROTOCOL_T1, 0, {reply("9000")}, 0, {256}, true},
      {"one byte", SCARD_PROTOCOL_T1, 0, {reply("90")}, static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR), {256}, false},
      {"longer than the buffer", SCARD_PROTOCOL_T1, 0, {tooLong}, static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR), {256},
       false},
      {"insufficient buffer retried with 0xFFFE", SCARD_PROTOCOL_T1, 16, {fail(ERROR_INSUFFICIENT_BUFFER), reply("9000")},
       0, {272, 0xFFFE}, true},
      {"insufficient buffer twice", SCARD_PROTOCOL_T1, 0,
       {fail(ERROR_INSUFFICIENT_BUFFER), fail(ERROR_INSUFFICIENT_BUFFER)}, ERROR_INSUFFICIENT_BUFFER, {256, 0xFFFE},
       false},
      {"I/O error retried", SCARD_PROTOCOL_T1, 300, {fail(ERROR_IO_DEVICE), reply("9000")}, 0, {556, 556}, true},
      {"I/O error after the first retry", SCARD_PROTOCOL_T1, 0,
       {fail(ERROR_INSUFFICIENT_BUFFER), fail(ERROR_IO_DEVICE), reply("9000")}, 0, {256, 0xFFFE, 0xFFFE}, true},
      {"I/O error on T=0 with Ne 256 retried", SCARD_PROTOCOL_T0, 256, {fail(ERROR_IO_DEVICE), reply("9000")}, 0,
       {512, 512}, true},
      {"no I/O retry on T=0 above Ne 256", SCARD_PROTOCOL_T0, 257, {fail(ERROR_IO_DEVICE)}, ERROR_IO_DEVICE, {513},
       false},
      {"other errors are not retried", SCARD_PROTOCOL_T1, 0, {fail(SCARD_W_RESET_CARD)},
       static_cast<DWORD>(SCARD_W_RESET_CARD), {256}, false},
  };
  for (auto& row : rows) {
    auto r = reader(row.protocol);
    for (auto& answer : row.answers) m_pcsc.script(ScardFunction::Transmit, answer);
    std::unique_ptr<ResponseApdu> response;
    EXPECT_EQ(r->protocolTransmit(row.protocol, command("00CA7F68", {}, row.ne), response), row.result) << row.name;
    std::vector<DWORD> offered;
    for (const auto& call : m_pcsc.calls(ScardFunction::Transmit)) offered.push_back(call.offeredLength);
    // The number of offers is the number of exchanges, so this also catches a retry too many or
    // too few.
    EXPECT_EQ(offered, row.offered) << row.name;
    // On failure the pointer stays empty, which a caller can test. A bare 90 00 does give a
    // response, with no data in it.
    EXPECT_EQ(static_cast<bool>(response), row.hasResponse) << row.name;
    if (response) {
      EXPECT_FALSE(response->hasData()) << row.name;
    }
    m_pcsc.clearCalls();
  }
}

TEST_F(ReaderTest, TransactionsKeepTheirDepth) {
  // The host's transaction (depth 1) outlives every begin/end pair of ours.
  auto held = reader(SCARD_PROTOCOL_T1, 1);
  ASSERT_EQ(SCardBeginTransaction(m_card), SCARD_S_SUCCESS);  // as the host does
  m_pcsc.clearCalls();
  // Depth 1 tells the reader that the host holds a transaction already. An inner pair just moves
  // the count to 2 and back to 1, so PC/SC sees neither call. Only the step from 1 to 0 ends the
  // transaction at PC/SC.
  EXPECT_EQ(held->beginTransaction(), 0u);
  EXPECT_EQ(held->endTransaction(), 0u);
  EXPECT_EQ(transactionCalls(), (std::vector<ScardFunction>{}));
  EXPECT_EQ(held->getTransactionDepth(), 1u);
  EXPECT_EQ(held->endTransaction(), 0u);
  EXPECT_EQ(transactionCalls(), (std::vector<ScardFunction>{ScardFunction::EndTransaction}));
  EXPECT_EQ(held->endTransaction(), 0u) << "depth 0: nothing to end";
  EXPECT_EQ(m_pcsc.callCount(ScardFunction::EndTransaction), 1u);
}

TEST_F(ReaderTest, ResetCardOnBeginAndEnd) {
  using F = ScardFunction;
  struct Row {
    const char* name;
    BYTE depth;
    bool begin;  // else end
    // Queued results are kept per function and used in order; after that the backend behaves
    // normally again.
    std::vector<std::pair<F, LONG>> script;
    DWORD result;
    std::vector<F> calls;
    std::uint32_t depthAfter;
    DWORD protocolAfter;
  } rows[] = {
      {"begin at depth 0", 0, true, {}, 0, {F::BeginTransaction}, 1, SCARD_PROTOCOL_T1},
      {"begin after a reset reconnects", 0, true, {{F::BeginTransaction, SCARD_W_RESET_CARD}}, 0,
       {F::BeginTransaction, F::Reconnect, F::BeginTransaction}, 1, SCARD_PROTOCOL_T1},
      {"begin failing otherwise", 0, true, {{F::BeginTransaction, SCARD_E_SHARING_VIOLATION}},
       static_cast<DWORD>(SCARD_E_SHARING_VIOLATION), {F::BeginTransaction}, 0, SCARD_PROTOCOL_T1},
      {"reconnect after reset fails", 0, true,
       {{F::BeginTransaction, SCARD_W_RESET_CARD}, {F::Reconnect, SCARD_W_REMOVED_CARD}},
       static_cast<DWORD>(SCARD_W_REMOVED_CARD), {F::BeginTransaction, F::Reconnect, F::EndTransaction}, 0, 0},
      {"reconnect reports invalid handle as 6", 0, true,
       {{F::BeginTransaction, SCARD_W_RESET_CARD}, {F::Reconnect, ERROR_INVALID_HANDLE}},
       static_cast<DWORD>(SCARD_E_INVALID_HANDLE), {F::BeginTransaction, F::Reconnect, F::EndTransaction}, 0, 0},
      {"begin after reconnect fails", 0, true,
       {{F::BeginTransaction, SCARD_W_RESET_CARD}, {F::BeginTransaction, SCARD_E_TIMEOUT}},
       static_cast<DWORD>(SCARD_E_TIMEOUT), {F::BeginTransaction, F::Reconnect, F::BeginTransaction}, 0,
       SCARD_PROTOCOL_T1},
      {"end after a reset reconnects", 1, false, {{F::EndTransaction, SCARD_W_RESET_CARD}}, 0,
       {F::EndTransaction, F::Reconnect}, 0, SCARD_PROTOCOL_T1},
      {"end with invalid handle on reconnect", 1, false,
       {{F::EndTransaction, SCARD_W_RESET_CARD}, {F::Reconnect, SCARD_E_INVALID_HANDLE}},
       static_cast<DWORD>(SCARD_E_INVALID_HANDLE), {F::EndTransaction, F::Reconnect}, 0, 0},
      {"end failing otherwise", 1, false, {{F::EndTransaction, SCARD_E_NOT_TRANSACTED}},
       static_cast<DWORD>(SCARD_E_NOT_TRANSACTED), {F::EndTransaction}, 0, SCARD_PROTOCOL_T1},
  };
  // After a reset, begin reconnects and tries once more. If the reconnection fails, it calls
  // SCardEndTransaction, leaves the depth at 0 and forgets the protocol. End lowers the depth from
  // 1 to 0 in all of its rows, whatever PC/SC answered. ERROR_INVALID_HANDLE, the plain Windows
  // code 6, is turned into SCARD_E_INVALID_HANDLE.
  for (const auto& row : rows) {
    auto r = reader(SCARD_PROTOCOL_T1, row.depth);
    for (const auto& [function, result] : row.script) m_pcsc.scriptResult(function, result);
    EXPECT_EQ(row.begin ? r->beginTransaction() : r->endTransaction(), row.result) << row.name;
    EXPECT_EQ(transactionCalls(), row.calls) << row.name;
    EXPECT_EQ(r->getTransactionDepth(), row.depthAfter) << row.name;
    EXPECT_EQ(r->getProtocol(), row.protocolAfter) << row.name;
    for (const auto& call : m_pcsc.calls(F::Reconnect)) {
      // Leaving the card keeps the reconnection from resetting it again, and shared mode lets
      // other connections stay open.
      EXPECT_EQ(call.disposition, static_cast<DWORD>(SCARD_LEAVE_CARD)) << row.name;
      EXPECT_EQ(call.shareMode, static_cast<DWORD>(SCARD_SHARE_SHARED)) << row.name;
    }
    EXPECT_EQ(m_pcsc.pendingAnswers(), 0u) << row.name;
  }
}

TEST_F(ReaderTest, Reconnect2ReentersTheTransaction) {
  using F = ScardFunction;
  struct Row {
    const char* name;
    // A queued {F::Reconnect, 0} is a placeholder: it lets the first reconnection succeed, so that
    // the error after it falls on the second one.
    std::vector<std::pair<F, LONG>> script;
    DWORD result;
    std::vector<F> calls;
    std::uint32_t depthAfter;
  } rows[] = {
      {"taken again", {}, 0, {F::Reconnect, F::BeginTransaction}, 1},
      {"reset again, reconnected again", {{F::BeginTransaction, SCARD_W_RESET_CARD}}, 0,
       {F::Reconnect, F::BeginTransaction, F::Reconnect, F::BeginTransaction}, 1},
      {"reset again, second reconnect fails", {{F::BeginTransaction, SCARD_W_RESET_CARD}, {F::Reconnect, 0},
                                               {F::Reconnect, ERROR_INVALID_HANDLE}},
       static_cast<DWORD>(SCARD_E_INVALID_HANDLE), {F::Reconnect, F::BeginTransaction, F::Reconnect, F::EndTransaction},
       1},
      {"reconnect fails", {{F::Reconnect, SCARD_W_REMOVED_CARD}}, static_cast<DWORD>(SCARD_W_REMOVED_CARD),
       {F::Reconnect}, 0},
  };
  // Depth 1 means that a transaction was held and the reconnection lost it, so the reader takes it
  // again before returning. If another reset comes in between, it reconnects and begins a second
  // time. When the first reconnection fails, no transaction is taken and the depth drops to 0;
  // when the second one fails, End is called and the depth stays at 1.
  for (const auto& row : rows) {
    auto r = reader(SCARD_PROTOCOL_T1, 1);
    for (const auto& [function, result] : row.script) m_pcsc.scriptResult(function, result);
    DWORD active = 99;
    EXPECT_EQ(r->reconnect(&active, SCARD_LEAVE_CARD), row.result) << row.name;
    EXPECT_EQ(transactionCalls(), row.calls) << row.name;
    EXPECT_EQ(r->getTransactionDepth(), row.depthAfter) << row.name;
    const auto reconnects = m_pcsc.calls(F::Reconnect);
    ASSERT_FALSE(reconnects.empty());
    EXPECT_EQ(reconnects[0].protocol, SCARD_PROTOCOL_T1) << row.name << ": the stored protocol is preferred";
  }
  // Preferred 0 and last 0 ask for T=0 or T=1.
  auto r = reader(SCARD_PROTOCOL_T0, 0);
  DWORD active = 0;
  // With nothing to prefer, the choice is left to the card, and its own protocol, T=0, comes back
  // in active. The disposition is passed on as given, here a reset.
  EXPECT_EQ(r->reconnect2(&active, 0, SCARD_RESET_CARD, 0, true), 0u);
  EXPECT_EQ(m_pcsc.calls(F::Reconnect).at(0).protocol, SCARD_PROTOCOL_Tx);
  EXPECT_EQ(m_pcsc.calls(F::Reconnect).at(0).disposition, static_cast<DWORD>(SCARD_RESET_CARD));
  EXPECT_EQ(active, SCARD_PROTOCOL_T0);
  EXPECT_EQ(m_pcsc.callCount(F::BeginTransaction), 0u) << "depth 0: nothing to take again";
}

TEST_F(ReaderTest, GetProtocolAsksPcscWithoutStoring) {
  struct Row {
    const char* name;
    ScardAnswer status;
    DWORD expected;
  } rows[] = {
      {"specific", {0, {}, {}, SCARD_SPECIFIC, SCARD_PROTOCOL_T0}, SCARD_PROTOCOL_T0},
      {"negotiable", {0, {}, {}, SCARD_NEGOTIABLE, SCARD_PROTOCOL_T1}, SCARD_PROTOCOL_T1},
      {"powered", {0, {}, {}, SCARD_POWERED, SCARD_PROTOCOL_T1}, 0},
      {"present", {0, {}, {}, SCARD_PRESENT, SCARD_PROTOCOL_T1}, 0},
      {"failure", {SCARD_W_RESET_CARD, {}, {}, {}, {}}, 0},
  };
  for (const auto& row : rows) {
    auto r = reader(SCARD_PROTOCOL_T1);
    // getProtocol(false) asks SCardStatus and gets this answer; getProtocol(true) returns the
    // stored value, which must still be T=1 even after a failed query. A protocol counts only in
    // the specific and negotiable states: a card that is just present or powered gives 0 though
    // the answer names T=1.
    m_pcsc.script(ScardFunction::Status, row.status);
    EXPECT_EQ(r->getProtocol(false), row.expected) << row.name;
    EXPECT_EQ(r->getProtocol(true), SCARD_PROTOCOL_T1) << row.name;
  }
  auto r = reader(SCARD_PROTOCOL_T1);
  // Unlike getProtocol, which turns a failure into 0, getActiveStatus hands the PC/SC code on.
  m_pcsc.scriptResult(ScardFunction::Status, SCARD_W_REMOVED_CARD);
  EXPECT_EQ(r->getActiveStatus(), static_cast<DWORD>(SCARD_W_REMOVED_CARD));
}

TEST_F(ReaderTest, TransmitReconnectsACardWithoutProtocol) {
  // Another handle reset the card: the status fails, so the reader reconnects first (if allowed).
  for (bool allowed : {true, false}) {
    auto r = reader(SCARD_PROTOCOL_T1, 1, allowed);
    // This makes transmit's own status query fail, so it sees protocol 0 before anything is sent.
    m_pcsc.resetCard(m_index);
    // Queued once, though the allowed case calls transmit twice: the refused call never reaches
    // the card, so the reply waits for the second.
    m_pcsc.scriptReply(readerHex("9000"));
    std::unique_ptr<ResponseApdu> response;
    DWORD result = r->transmit(command("00A40400", filledWith(2), 0), response, true);
    EXPECT_EQ(m_pcsc.callCount(ScardFunction::Reconnect), allowed ? 1u : 0u) << allowed;
    if (allowed) {
      // The reconnected card is reset: this command is not sent, the call's next one is.
      EXPECT_EQ(result, static_cast<DWORD>(SCARD_W_RESET_CARD));
      EXPECT_EQ(m_pcsc.callCount(ScardFunction::Transmit), 0u);
      EXPECT_TRUE(r->takeCardReset());
      // The stop is remembered in the reader; without this call the next transmit would return the
      // same error and send nothing.
      r->clearTransportFailure();
      result = r->transmit(command("00A40400", filledWith(2), 0), response, true);
    }
    EXPECT_EQ(result, 0u) << allowed;
    const auto calls = m_pcsc.calls(ScardFunction::Transmit);
    ASSERT_EQ(calls.size(), 1u);
    // Without reconnecting, the protocol is 0: a short command still goes with the T=1 PCI.
    EXPECT_EQ(calls[0].protocol, SCARD_PROTOCOL_T1);
  }
  auto r = reader(SCARD_PROTOCOL_T1, 1, true);
  m_pcsc.resetCard(m_index);
  // When the reconnection itself fails, its error is returned and the command stays unsent.
  m_pcsc.scriptResult(ScardFunction::Reconnect, SCARD_W_REMOVED_CARD);
  std::unique_ptr<ResponseApdu> response;
  EXPECT_EQ(r->transmit(command("00A40400", filledWith(2), 0), response, true), static_cast<DWORD>(SCARD_W_REMOVED_CARD));
  EXPECT_EQ(m_pcsc.callCount(ScardFunction::Transmit), 0u);
}

// A call stops at its first transport failure: later commands answer it without being sent.
TEST_F(ReaderTest, TheFirstTransportFailureStopsTheCall) {
  for (LONG failure : {SCARD_W_REMOVED_CARD, SCARD_W_RESET_CARD, SCARD_E_NO_SMARTCARD, SCARD_W_UNRESPONSIVE_CARD}) {
    auto r = reader(SCARD_PROTOCOL_T1, 1, false);
    m_pcsc.clearCalls();
    // Only one failure is queued. The second command below returns the same code with the count of
    // transmits still at 1, so its answer comes from the reader's memory, not from PC/SC.
    m_pcsc.scriptResult(ScardFunction::Transmit, failure);
    std::unique_ptr<ResponseApdu> response;
    EXPECT_EQ(r->transmit(command("00A40400", filledWith(2), 0), response, true), static_cast<DWORD>(failure));
    EXPECT_EQ(r->transmit(command("00CA7F68", {}, 256), response, true), static_cast<DWORD>(failure));
    EXPECT_EQ(m_pcsc.callCount(ScardFunction::Transmit), 1u);
    EXPECT_EQ(r->getTransportFailure(), static_cast<DWORD>(failure));
    // Of these four errors only the reset sets the card-reset flag: the card is still there, but a
    // reset has cleared its selected application and verified PINs.
    EXPECT_EQ(r->takeCardReset(), failure == SCARD_W_RESET_CARD);
    r->clearTransportFailure();
    m_pcsc.scriptReply(readerHex("9000"));
    EXPECT_EQ(r->transmit(command("00A40400", filledWith(2), 0), response, true), 0u);
  }
}

// A transaction taken again after a reconnection is the reader's own, and the reader ends it.
TEST_F(ReaderTest, ATransactionTakenAgainAfterAReconnectIsEnded) {
  auto r = reader(SCARD_PROTOCOL_T1, 1, true);
  const SCARDHANDLE card = r->getCardHandle();
  EXPECT_EQ(r->reconnect(SCARD_LEAVE_CARD), 0u);
  EXPECT_EQ(m_pcsc.transactionDepth(card), 1);
  EXPECT_TRUE(r->takeCardReset());
  // Only the transaction that the reader took itself is ended at PC/SC, where the depth falls from
  // 1 to 0. The reader's own count stays at 1, as it stands for the transaction of the host.
  r->endOwnTransactions();
  EXPECT_EQ(m_pcsc.transactionDepth(card), 0);
  EXPECT_EQ(r->getTransactionDepth(), 1u);
}

TEST_F(ReaderTest, T0PathTakesTheTransactionAtDepthZero) {
  auto r = reader(SCARD_PROTOCOL_T0, 0);
  // The command and its GET RESPONSE belong together: a command from another application in
  // between could discard the 16 waiting bytes. So at depth 0 both exchanges run inside one
  // transaction.
  m_pcsc.scriptReply(readerHex("6110"));
  m_pcsc.scriptReply(concat({filledWith(16), readerHex("9000")}));
  std::unique_ptr<ResponseApdu> response;
  EXPECT_EQ(r->transmit(command("00CA7F68", {}, 256), response, false), 0u);
  EXPECT_EQ(transactionCalls(), (std::vector<ScardFunction>{ScardFunction::BeginTransaction,
                                                             ScardFunction::EndTransaction}));
  EXPECT_EQ(r->getTransactionDepth(), 0u);
  m_pcsc.clearCalls();
  m_pcsc.scriptReply(readerHex("9000"));
  EXPECT_EQ(r->transmit(command("00CA7F68", {}, 256), response, true), 0u);
  EXPECT_EQ(transactionCalls(), (std::vector<ScardFunction>{})) << "caller holds it";
}

TEST_F(ReaderTest, TransactionEndsWhenAnExceptionLeaves) {
  auto r = reader(SCARD_PROTOCOL_T0, 0);
  // The handler throws from inside the transmit, while the transaction taken at depth 0 is open.
  // The end must come from stack unwinding; without it the card would stay locked to other
  // applications.
  m_pcsc.setTransmitHandler(m_index, [](DWORD, const Bytes&, Bytes&) -> LONG { throw std::runtime_error("card"); });
  std::unique_ptr<ResponseApdu> response;
  EXPECT_THROW(r->transmit(command("00CA7F68", {}, 256), response, false), std::runtime_error);
  EXPECT_EQ(transactionCalls(), (std::vector<ScardFunction>{ScardFunction::BeginTransaction,
                                                             ScardFunction::EndTransaction}));
  EXPECT_EQ(r->getTransactionDepth(), 0u);
}

TEST_F(ReaderTest, ContactlessByName) {
  // Matching ignores case and looks anywhere in the name, so Interface counts through its letters
  // rf. The letters cl alone are not enough: they need a blank after them or a hyphen before them,
  // which is why CL 3700 matches and CL3700 does not.
  struct Row {
    const char* name;
    std::u16string reader;
    bool contactless;
  } rows[] = {
      {"contactless", u"Acme Contactless Reader", true},
      {"cl with blank", u"Acme CL 3700", true},
      {"-cl", u"Omni-CL", true},
      {"rfid", u"RFID", true},
      {"dual any case", u"Acme DuAl Interface", true},
      {"rf inside a word", u"Interface Reader", true},
      {"rf alone", u"rf", true},
      {"cl without blank", u"Acme CL3700", false},
      {"none of the six", u"Acme Smart Card Reader 0", false},
      {"too short for a word", u"r", false},
      {"empty", u"", false},
  };
  for (const auto& row : rows) {
    auto r = reader(SCARD_PROTOCOL_T1, 1, true, row.reader);
    // The ATR is the fixture's contact one here, so the name alone decides, and no UID command may
    // go out.
    r->setContactlessDetectionByName(true);
    EXPECT_EQ(r->checkContactless(), row.contactless) << row.name;
    EXPECT_EQ(m_pcsc.callCount(ScardFunction::Transmit), 0u) << row.name;
  }
}

TEST_F(ReaderTest, ContactlessByUid) {
  auto reply = [](const Bytes& b) { return ScardAnswer{0, b, {}, {}, {}}; };
  // 254 bytes and the status word fill the 256-byte buffer to its last byte, and such an answer is
  // not accepted as a UID. The UID itself may be missing, though: a bare 90 00 counts.
  ScardAnswer full = reply(concat({filledWith(254), readerHex("9000")}));
  struct Row {
    const char* name;
    ScardAnswer answer;
    bool contactless;
  } rows[] = {
      {"uid and 90 00", reply(readerHex("010203049000")), true},
      {"only 90 00", reply(readerHex("9000")), true},
      {"6A 81", reply(readerHex("6A81")), false},
      {"256 bytes", full, false},
      {"one byte", reply(readerHex("90")), false},
      {"error", ScardAnswer{SCARD_E_NOT_TRANSACTED, {}, {}, {}, {}}, false},
  };
  for (const auto& row : rows) {
    // The name would say contactless, yet detection by name is off; the false rows show that the
    // name is not consulted.
    auto r = reader(SCARD_PROTOCOL_T1, 1, true, u"Dual Interface Reader");
    m_pcsc.script(ScardFunction::Transmit, row.answer);
    EXPECT_EQ(r->checkContactless(), row.contactless) << row.name;
    const auto calls = m_pcsc.calls(ScardFunction::Transmit);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sent, readerHex("FFCA000000")) << row.name;
    EXPECT_EQ(calls[0].protocol, SCARD_PROTOCOL_T1) << row.name;
    EXPECT_EQ(calls[0].offeredLength, 256u) << row.name;
  }
}

// The UID command goes under the connection's protocol (a T=1 request on a T=0 card fails in
// pcsc-lite, and would leave a contact card's interface unknown).
TEST_F(ReaderTest, UidProbeUnderTheConnectionsProtocol) {
  for (const DWORD protocol : {DWORD{SCARD_PROTOCOL_T0}, DWORD{SCARD_PROTOCOL_T1}}) {
    SCOPED_TRACE(protocol);
    auto r = reader(protocol, 1, true, u"Acme Smart Card Reader 0");
    // 6D 00 is a refusal but still an answer, and with the fixture's contact ATR it settles the
    // interface as contact. A failed exchange would leave it unknown.
    m_pcsc.scriptReply(readerHex("6D00"));
    EXPECT_EQ(r->cardInterface(), CardInterface::kContact);
    const auto calls = m_pcsc.calls(ScardFunction::Transmit);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].protocol, protocol);
    m_pcsc.clearCalls();
  }
}

// The reader's interface does not change while the connection lives: the probe goes once, a
// transport error is asked again, and other handles ask afresh.
TEST_F(ReaderTest, ContactlessProbeOncePerConnection) {
  auto r = reader(SCARD_PROTOCOL_T1, 1, true, u"Dual Interface Reader");
  // Three answers serve five checks. The error is not stored, so the second check sends again; its
  // 90 00 then also answers the third and fourth, and the new handle brings the 6A 81.
  m_pcsc.script(ScardFunction::Transmit, ScardAnswer{SCARD_E_NOT_TRANSACTED, {}, {}, {}, {}});
  m_pcsc.script(ScardFunction::Transmit, ScardAnswer{0, readerHex("9000"), {}, {}, {}});
  m_pcsc.script(ScardFunction::Transmit, ScardAnswer{0, readerHex("6A81"), {}, {}, {}});
  EXPECT_FALSE(r->checkContactless()) << "the error";
  EXPECT_TRUE(r->checkContactless());
  EXPECT_TRUE(r->checkContactless());
  EXPECT_EQ(m_pcsc.calls(ScardFunction::Transmit).size(), 2u);
  r->setHandles(r->getContext(), r->getCardHandle());
  EXPECT_TRUE(r->checkContactless()) << "the same handle keeps the answer";
  r->setHandles(r->getContext(), r->getCardHandle() + 1);
  EXPECT_FALSE(r->checkContactless()) << "another connection asks again";
  EXPECT_EQ(m_pcsc.calls(ScardFunction::Transmit).size(), 3u);
}

// The contact interface is known only from answers: the card's ATR, read and not of the form a
// contactless reader builds, and the reader's answer to the UID probe, or the name where that is
// the rule; a probe lost in the transport or an ATR that cannot be read tells nothing.
TEST_F(ReaderTest, KnownContactOnlyFromAnAnswer) {
  // 3B 02 announces two historical bytes, 14 50, and a T=0 card has no check byte after them.
  const char* const contactAtr = "3B021450";
  const char* const contactlessAtr = "3B8780018031C063AA1000AE";
  struct Row {
    const char* name;
    std::optional<ScardAnswer> probe;  // none: by the name
    std::u16string reader;
    const char* atr;  // empty: the ATR cannot be read
    bool knownContact;
  } rows[] = {
      {"probe refused", ScardAnswer{0, readerHex("6A81"), {}, {}, {}}, u"Dual Interface Reader", contactAtr, true},
      {"uid", ScardAnswer{0, readerHex("010203049000"), {}, {}, {}}, u"Dual Interface Reader", contactAtr, false},
      {"transport error", ScardAnswer{SCARD_E_NOT_TRANSACTED, {}, {}, {}, {}}, u"Dual Interface Reader", contactAtr,
       false},
      {"name of a contact reader", std::nullopt, u"Acme Smart Card Reader 0", contactAtr, true},
      {"name of a contactless reader", std::nullopt, u"Acme Contactless Reader", contactAtr, false},
      {"probe refused, the ATR of a contactless reader", ScardAnswer{0, readerHex("6D00"), {}, {}, {}},
       u"Acme Smart Card Reader 0", contactlessAtr, false},
      {"name of a contact reader, the ATR of a contactless reader", std::nullopt, u"Acme Smart Card Reader 0",
       contactlessAtr, false},
      {"probe refused, no ATR", ScardAnswer{0, readerHex("6A81"), {}, {}, {}}, u"Acme Smart Card Reader 0", "", false},
      {"name of a contact reader, no ATR", std::nullopt, u"Acme Smart Card Reader 0", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    m_atr = readerHex(row.atr);
    auto r = reader(SCARD_PROTOCOL_T1, 1, true, row.reader);
    // A row without a probe answer switches to detection by name, where no UID command is sent.
    r->setContactlessDetectionByName(!row.probe);
    // The attribute query is made to fail, since the row stands for an ATR that cannot be read,
    // not for one of length 0.
    if (m_atr.empty()) m_pcsc.scriptResult(ScardFunction::GetAttrib, SCARD_E_UNSUPPORTED_FEATURE);
    if (row.probe) m_pcsc.script(ScardFunction::Transmit, *row.probe);
    // Comparing with kContact alone puts contactless and unknown together: both must give false.
    EXPECT_EQ(r->cardInterface() == CardInterface::kContact, row.knownContact);
  }
}

// A card counts as contactless when the reader's UID answer says so, or its ATR has the form a
// contactless reader gives it, or (where that setting replaces the UID command) the reader's name
// says so: a reader that does not answer FF CA still shows its contactless card by the ATR. It
// counts as contact only when the ATR, read and whole, and the reader's answer (or name) both say
// so; anything else is not known, an ATR of the contactless form whose length or check byte does
// not hold among them.
TEST_F(ReaderTest, ContactlessByUidAtrOrName) {
  enum class Uid { Answered, Refused6A81, Refused6D00, TransportError };
  // With neither flag set the ATR tells nothing: an answer to the UID command can still make the
  // card contactless, but nothing can make it contact.
  struct Atr {
    const char* name;
    const char* hex;
    bool contactlessForm;
    bool tellsContact;
  };
  // In the contactless form the last byte is the XOR of the bytes after 3B: 87 80 01 80 31 C0 63
  // AA 10 00 gives AE, so AF fails. The short one drops the 00, which leaves the XOR at AE; there
  // only the length is wrong, since 87 announces seven historical bytes and six follow.
  const Atr atrs[] = {
      {"contact T=1", "3B87018031C063AA10002E", false, true},
      {"contact T=0", "3B021450", false, true},
      {"contactless form", "3B8780018031C063AA1000AE", true, false},
      {"contactless form with a wrong check byte", "3B8780018031C063AA1000AF", false, false},
      {"contactless form one byte short", "3B8780018031C063AA10AE", false, false},
      {"no ATR", "", false, false},
  };
  struct Reader {
    const char* name;
    std::u16string readerName;
    bool byName;
    bool nameSaysContactless;
  };
  const Reader readers[] = {
      {"UID asked, plain name", u"Acme Smart Card Reader 0", false, false},
      {"UID asked, contactless name", u"Acme Contactless Reader", false, true},
      {"by name, plain name", u"Acme Smart Card Reader 0", true, false},
      {"by name, contactless name", u"Acme Contactless Reader", true, true},
  };
  const Uid uids[] = {Uid::Answered, Uid::Refused6A81, Uid::Refused6D00, Uid::TransportError};
  // Runs the full product: 6 ATRs, 4 readers and 4 UID answers make 96 cases.
  for (const Atr& atr : atrs) {
    for (const Reader& named : readers) {
      for (const Uid uid : uids) {
        SCOPED_TRACE(std::string(atr.name) + ", " + named.name + ", UID " + std::to_string(static_cast<int>(uid)));
        m_atr = readerHex(atr.hex);
        auto r = reader(SCARD_PROTOCOL_T1, 1, true, named.readerName);
        r->setContactlessDetectionByName(named.byName);
        if (m_atr.empty()) m_pcsc.scriptResult(ScardFunction::GetAttrib, SCARD_E_UNSUPPORTED_FEATURE);
        switch (uid) {
          case Uid::Answered:
            m_pcsc.scriptReply(readerHex("04A1B2C3D49000"));
            break;
          case Uid::Refused6A81:
            m_pcsc.scriptReply(readerHex("6A81"));
            break;
          case Uid::Refused6D00:
            m_pcsc.scriptReply(readerHex("6D00"));
            break;
          case Uid::TransportError:
            m_pcsc.script(ScardFunction::Transmit, ScardAnswer{SCARD_E_NOT_TRANSACTED, {}, {}, {}, {}});
            break;
        }
        const bool byInterface = named.byName ? named.nameSaysContactless : uid == Uid::Answered;
        const bool readerSaysContact =
            named.byName ? !named.nameSaysContactless : uid == Uid::Refused6A81 || uid == Uid::Refused6D00;
        // The order of the conditions matters: a contactless ATR wins even when the reader would
        // refuse the UID command. A contact ATR with a transport error meets neither of the two
        // conditions and ends as unknown.
        const CardInterface expected = atr.contactlessForm || byInterface ? CardInterface::kContactless
                                       : atr.tellsContact && readerSaysContact ? CardInterface::kContact
                                                                               : CardInterface::kUnknown;
        EXPECT_EQ(r->cardInterface(), expected);
        // The UID command goes only where the setting leaves it and the ATR did not tell.
        const std::size_t probes = !named.byName && !atr.contactlessForm ? 1u : 0u;
        EXPECT_EQ(m_pcsc.calls(ScardFunction::Transmit).size(), probes);
      }
    }
  }
}

// The ATR's form is asked once per connection, as the UID.
TEST_F(ReaderTest, ContactlessAtrOncePerConnection) {
  m_atr = readerHex("3B8780018031C063AA1000AE");
  auto r = reader(SCARD_PROTOCOL_T1);
  // The ATR alone settles it, so no UID command goes out, and the second check makes no new
  // attribute query.
  EXPECT_TRUE(r->checkContactless());
  EXPECT_TRUE(r->checkContactless());
  EXPECT_EQ(m_pcsc.calls(ScardFunction::GetAttrib).size(), 1u);
  EXPECT_EQ(m_pcsc.calls(ScardFunction::Transmit).size(), 0u);
}

TEST_F(ReaderTest, AtrSerialNumberAndDeviceInstance) {
  struct Row {
    const char* name;
    std::size_t length;
    std::size_t expected;
  } rows[] = {{"4 bytes", 4, 4}, {"33 bytes, the ISO/IEC 7816-3 maximum", 33, 33}, {"34 bytes", 34, 0}};
  for (const auto& row : rows) {
    auto r = reader(SCARD_PROTOCOL_T1);
    // 33 bytes is the longest ATR accepted; with 34 the whole value is refused, not cut to 33.
    m_pcsc.script(ScardFunction::GetAttrib, ScardAnswer{0, Bytes(row.length, 0x3B), {}, {}, {}});
    EXPECT_EQ(r->getAtr().size(), row.expected) << row.name;
    EXPECT_EQ(m_pcsc.calls(ScardFunction::GetAttrib).at(0).code, static_cast<DWORD>(SCARD_ATTR_ATR_STRING));
  }
  auto r = reader(SCARD_PROTOCOL_T1);
  EXPECT_EQ(r->getAtr().toVector(), readerHex("3B021450"));
  m_pcsc.scriptResult(ScardFunction::GetAttrib, SCARD_E_UNSUPPORTED_FEATURE);
  // A failed query and an overlong ATR look alike to the caller: both give an empty buffer.
  EXPECT_TRUE(r->getAtr().empty());

  EXPECT_EQ(r->getReaderSerialNumber(), "") << "no such attribute";
  // With two answers queued, a length query and the read after it would both see the same four
  // bytes.
  m_pcsc.script(ScardFunction::GetAttrib, ScardAnswer{0, {'S', 'N', '4', '2'}, {}, {}, {}});
  m_pcsc.script(ScardFunction::GetAttrib, ScardAnswer{0, {'S', 'N', '4', '2'}, {}, {}, {}});
  EXPECT_EQ(r->getReaderSerialNumber(), "SN42");
  // A reader that counts the terminator in the attribute's length.
  m_pcsc.script(ScardFunction::GetAttrib, ScardAnswer{0, {'S', 'N', '4', '2', 0}, {}, {}, {}});
  m_pcsc.script(ScardFunction::GetAttrib, ScardAnswer{0, {'S', 'N', '4', '2', 0}, {}, {}, {}});
  // The fifth byte, the terminating 0, is not part of the result: 5 bytes give 4 characters.
  EXPECT_EQ(r->getReaderSerialNumber(), "SN42");
  // pcsc-lite has no SCardGetReaderDeviceInstanceIdA.
  EXPECT_EQ(r->getReaderDeviceInstanceId(), "");
}

// The logger is handed to readers as a plain pointer. Readers made in a test are local to it, so
// they are gone before TearDown destroys the logger.
class ReaderTraceTest : public ReaderTest {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the name has to be a writable array. Each
    // test gets a directory of its own, so lines() can read whatever is in it.
    char tmpl[] = "/tmp/readertraceXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_logger = std::make_unique<FileLogger>(scframework::core::toWide(m_dir).c_str(), u"trace", 6);
    ASSERT_TRUE(m_logger->isOpen());
  }
  void TearDown() override {
    // The logger goes first, so that it is done with its file before the directory is deleted.
    m_logger.reset();
    fs::remove_all(m_dir);
  }
  // The messages of the trace lines (after the time, the thread and the tab).
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    // directory_iterator gives no fixed order, so the result is in the order of logging only while
    // the logger writes a single file.
    for (const auto& entry : fs::directory_iterator(m_dir)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        // What stands before the first tab changes from run to run and would break the comparison;
        // a line without a tab is kept whole.
        const auto tab = line.find('\t');
        out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
      }
    }
    return out;
  }
  std::string m_dir;
  std::unique_ptr<FileLogger> m_logger;
};

TEST_F(ReaderTraceTest, ExchangeLines) {
  struct Row {
    const char* name;
    CommandApduBuffer command;
    Bytes reply;
    std::vector<std::string> expected;
  };
  CommandApduBuffer hidden = command("00CB3FFF", readerHex("5C035FC105"), 256);
  // Here the flag, not the INS byte as in the PIN rows, asks for the star. The length, NC=5, stays
  // visible.
  hidden.setHideData(true);
  // The command data of INS 20, 24 and 2C is replaced by a star, because it carries PINs, while 87
  // and 2A show their command and hide the answer, which can be a signature or a decrypted value.
  // Lengths and the status word stay readable. NE is left out when it is 0, and NA when no data
  // came back.
  std::vector<Row> rows = {
      {"plain", command("00A40400", readerHex("A000000308"), 256), readerHex("6F01AA9000"),
       {"SCardReader::protocolTransmit::SCardTransmit -> 00 a4 04 00 NC=5 a0 00 00 03 08 NE=256",
        "SCardReader::protocolTransmit::SCardTransmit (0x00000000)",
        "SCardReader::protocolTransmit::SCardTransmit <- NA=3 - 6f 01 aa SW=9000"}},
      {"VERIFY masked, no data back", command("00200080", readerHex("3132333435363738"), 0), readerHex("63C2"),
       {"SCardReader::protocolTransmit::SCardTransmit -> 00 20 00 80 NC=8 * ",
        "SCardReader::protocolTransmit::SCardTransmit (0x00000000)",
        "SCardReader::protocolTransmit::SCardTransmit <-  SW=63c2"}},
      {"CHANGE REFERENCE DATA masked", command("00240080", readerHex("31323334"), 0), readerHex("9000"),
       {"SCardReader::protocolTransmit::SCardTransmit -> 00 24 00 80 NC=4 * ",
        "SCardReader::protocolTransmit::SCardTransmit (0x00000000)",
        "SCardReader::protocolTransmit::SCardTransmit <-  SW=9000"}},
      {"RESET RETRY COUNTER masked", command("002C0080", readerHex("31323334"), 0), readerHex("9000"),
       {"SCardReader::protocolTransmit::SCardTransmit -> 00 2c 00 80 NC=4 * ",
        "SCardReader::protocolTransmit::SCardTransmit (0x00000000)",
        "SCardReader::protocolTransmit::SCardTransmit <-  SW=9000"}},
      {"hide-data flag", hidden, readerHex("9000"),
       {"SCardReader::protocolTransmit::SCardTransmit -> 00 cb 3f ff NC=5 *  NE=256",
        "SCardReader::protocolTransmit::SCardTransmit (0x00000000)",
        "SCardReader::protocolTransmit::SCardTransmit <-  SW=9000"}},
      {"GENERAL AUTHENTICATE answer hidden", command("00870700", readerHex("7C028100"), 256), readerHex("7C0282009000"),
       {"SCardReader::protocolTransmit::SCardTransmit -> 00 87 07 00 NC=4 7c 02 81 00 NE=256",
        "SCardReader::protocolTransmit::SCardTransmit (0x00000000)",
        "SCardReader::protocolTransmit::SCardTransmit <- NA=4 -  * SW=9000"}},
      {"PERFORM SECURITY OPERATION answer hidden", command("002A9E9A", readerHex("01"), 256), readerHex("AA9000"),
       {"SCardReader::protocolTransmit::SCardTransmit -> 00 2a 9e 9a NC=1 01 NE=256",
        "SCardReader::protocolTransmit::SCardTransmit (0x00000000)",
        "SCardReader::protocolTransmit::SCardTransmit <- NA=1 -  * SW=9000"}},
  };
  for (auto& row : rows) {
    auto r = reader(SCARD_PROTOCOL_T1, 1, true, u"Test Reader 0", m_logger.get());
    m_pcsc.scriptReply(row.reply);
    std::unique_ptr<ResponseApdu> response;
    EXPECT_EQ(r->protocolTransmit(SCARD_PROTOCOL_T1, row.command, response), 0u);
    EXPECT_EQ(lines(), row.expected) << row.name;
    // The log is emptied, not deleted, because the logger goes on using it; the next row then
    // reads just its own lines.
    for (const auto& entry : fs::directory_iterator(m_dir)) fs::resize_file(entry.path(), 0);
  }
}

TEST_F(ReaderTraceTest, TransactionReconnectAndTransmitLines) {
  auto r = reader(SCARD_PROTOCOL_T0, 0, true, u"Test Reader 0", m_logger.get());
  // The first Begin fails with the reset; the reader then asks the status, reconnects and begins
  // again, so one call leaves four lines. It returns 0, yet the reset is remembered as a transport
  // failure.
  m_pcsc.scriptResult(ScardFunction::BeginTransaction, SCARD_W_RESET_CARD);
  EXPECT_EQ(r->beginTransaction(), 0u);
  // Ending after a reset reconnects too, but takes no new transaction, as the depth is going to 0.
  m_pcsc.scriptResult(ScardFunction::EndTransaction, SCARD_W_RESET_CARD);
  EXPECT_EQ(r->endTransaction(), 0u);
  // Both ends of the transaction saw the reset: the call's commands stop there.
  EXPECT_EQ(r->getTransportFailure(), static_cast<DWORD>(SCARD_W_RESET_CARD));
  r->clearTransportFailure();
  m_pcsc.resetCard(m_index);
  m_pcsc.scriptReply(readerHex("9000"));
  std::unique_ptr<ResponseApdu> response;
  // Reconnected, the card is reset: the command is not sent to it, and the next one goes out.
  EXPECT_EQ(r->transmit(command("00CA7F68", {}, 256), response, true), static_cast<DWORD>(SCARD_W_RESET_CARD));
  r->clearTransportFailure();
  // The last argument says that the caller holds the transaction, so the trace has the note about
  // T=0 but no Begin or End line.
  EXPECT_EQ(r->transmit(command("00CA7F68", {}, 256), response, true), 0u);
  r->getAtr();
  // 0x80100068 is a reset card, share mode 2 is shared and protocol 1 is T=0. dwLastProtocol is 0
  // when begin or end reconnects and 1 when transmit does. In the ATR line the part after the
  // arrows is the historical bytes: 3B 02 announces two, 14 50.
  const std::vector<std::string> expected = {
      "SCardReader::beginTransaction::SCardBeginTransaction (Return = 0x80100068)",
      "SCardReader::getProtocol::SCardStatus (Return = 0x00000000 dwActiveProtocol = 1)",
      "SCardReader::reconnect2::SCardReconnect (Return = 0x00000000 / m_dwShareMode = 2 / m_dwActiveProtocol = 1 / "
      "dwPreferredProtocols = 1/ dwLastProtocol = 0)",
      "SCardReader::beginTransaction::SCardBeginTransaction after reconnect (Return = 0x00000000)",
      "SCardReader::endTransaction::SCardEndTransaction (Return = 0x80100068)",
      "SCardReader::getProtocol::SCardStatus (Return = 0x00000000 dwActiveProtocol = 1)",
      "SCardReader::reconnect2::SCardReconnect (Return = 0x00000000 / m_dwShareMode = 2 / m_dwActiveProtocol = 1 / "
      "dwPreferredProtocols = 1/ dwLastProtocol = 0)",
      "SCardReader::getProtocol::SCardStatus (Return = 0x80100068 dwActiveProtocol = 0)",
      "SCardReader::transmit::SCardTransmit  SCARDHANDLE in error state or card not ready",
      "SCardReader::reconnect2::SCardReconnect (Return = 0x00000000 / m_dwShareMode = 2 / m_dwActiveProtocol = 1 / "
      "dwPreferredProtocols = 1/ dwLastProtocol = 1)",
      "SCardReader::getProtocol::SCardStatus (Return = 0x00000000 dwActiveProtocol = 1)",
      "SCardReader::transmit::SCardTransmit need transaction in T0",
      "SCardReader::protocolTransmit::SCardTransmit -> 00 ca 7f 68 NE=256",
      "SCardReader::protocolTransmit::SCardTransmit (0x00000000)",
      "SCardReader::protocolTransmit::SCardTransmit <-  SW=9000",
      "SCardReader::getAtr::SCardGetAttrib [3B021450 >> 1450] (Return = 0x00000000)",
  };
  EXPECT_EQ(lines(), expected);
}

TEST_F(ReaderTraceTest, RetryAndCachedProtocolLines) {
  auto r = reader(SCARD_PROTOCOL_T1, 1, true, u"Test Reader 0", m_logger.get());
  // Two failures in a row bring both retries into play, and each try writes a line of its own:
  // 0x7A is the short buffer and 0x45D the I/O error.
  m_pcsc.scriptResult(ScardFunction::Transmit, ERROR_INSUFFICIENT_BUFFER);
  m_pcsc.scriptResult(ScardFunction::Transmit, ERROR_IO_DEVICE);
  m_pcsc.scriptReply(readerHex("9000"));
  std::unique_ptr<ResponseApdu> response;
  EXPECT_EQ(r->protocolTransmit(SCARD_PROTOCOL_T1, command("00840000", {}, 8), response), 0u);
  // The cached read logs a line without SCardStatus in it, so a trace shows whether PC/SC was
  // asked. Protocol 2 is T=1.
  r->getProtocol(true);
  m_pcsc.scriptResult(ScardFunction::Status, SCARD_W_REMOVED_CARD);
  r->getActiveStatus();
  const std::vector<std::string> expected = {
      "SCardReader::protocolTransmit::SCardTransmit -> 00 84 00 00 NE=8",
      "SCardReader::protocolTransmit::SCardTransmit (0x0000007A)",
      "SCardReader::protocolTransmit::SCardTransmit (Retry Reiner SCT) (0x0000045D)",
      "SCardReader::protocolTransmit::SCardTransmit (retry on ERROR_IO_DEVICE) (0x00000000)",
      "SCardReader::protocolTransmit::SCardTransmit <-  SW=9000",
      "SCardReader::getProtocol (dwActiveProtocol = 2)",
      "SCardReader::getActiveStatus::SCardStatus (Return = 0x80100069 dwActiveProtocol = 0)",
  };
  EXPECT_EQ(lines(), expected);
}

}  // namespace

namespace {

TEST_F(ReaderTraceTest, FailedReconnectLines) {
  auto r = reader(SCARD_PROTOCOL_T1, 0, true, u"Test Reader 0", m_logger.get());
  // Begin sees the reset and the reconnection finds the card gone, 0x80100069. The reader then
  // ends the transaction and returns the error of the reconnection, not that of Begin.
  m_pcsc.scriptResult(ScardFunction::BeginTransaction, SCARD_W_RESET_CARD);
  m_pcsc.scriptResult(ScardFunction::Reconnect, SCARD_W_REMOVED_CARD);
  EXPECT_EQ(r->beginTransaction(), static_cast<DWORD>(SCARD_W_REMOVED_CARD));

  auto held = reader(SCARD_PROTOCOL_T1, 1, true, u"Test Reader 0", m_logger.get());
  // In this first round the second reconnection succeeds. It writes no line of its own and shows
  // only through the Begin after reconnect.
  m_pcsc.scriptResult(ScardFunction::BeginTransaction, SCARD_W_RESET_CARD);
  DWORD active = 0;
  EXPECT_EQ(held->reconnect(&active, SCARD_LEAVE_CARD), 0u);
  m_pcsc.scriptResult(ScardFunction::BeginTransaction, SCARD_W_RESET_CARD);
  // The queued success lets the first reconnection through, so the invalid handle falls on the
  // second one, after the Begin that saw the reset.
  m_pcsc.scriptResult(ScardFunction::Reconnect, SCARD_S_SUCCESS);
  m_pcsc.scriptResult(ScardFunction::Reconnect, SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(held->reconnect(SCARD_LEAVE_CARD), static_cast<DWORD>(SCARD_E_INVALID_HANDLE));
  const std::vector<std::string> expected = {
      "SCardReader::beginTransaction::SCardBeginTransaction (Return = 0x80100068)",
      "SCardReader::getProtocol::SCardStatus (Return = 0x00000000 dwActiveProtocol = 2)",
      "SCardReader::reconnect2::SCardReconnect (Return = 0x80100069 / m_dwShareMode = 2 / m_dwActiveProtocol = 0 / "
      "dwPreferredProtocols = 2/ dwLastProtocol = 0)",
      "SCardReader::beginTransaction::SCardEndTransaction",
      "SCardReader::reconnect2::SCardReconnect (Return = 0x00000000 / m_dwShareMode = 2 / m_dwActiveProtocol = 2 / "
      "dwPreferredProtocols = 2/ dwLastProtocol = 2)",
      "SCardReader::reconnect2::SCardBeginTransaction (Return = 0x80100068)",
      "SCardReader::reconnect2::SCardBeginTransaction after reconnect (Return = 0x00000000)",
      "SCardReader::reconnect2::SCardReconnect (Return = 0x00000000 / m_dwShareMode = 2 / m_dwActiveProtocol = 2 / "
      "dwPreferredProtocols = 2/ dwLastProtocol = 2)",
      "SCardReader::reconnect2::SCardBeginTransaction (Return = 0x80100068)",
      "SCardReader::reconnect2::SCardEndTransaction",
  };
  EXPECT_EQ(lines(), expected);
  // After the failed reconnection no protocol is known, though the card was on T=1 before.
  EXPECT_EQ(held->getProtocol(), 0u);
}

}  // namespace
