/*
 * Checks the PIN-pad functions against a scripted PC/SC backend: reading the reader's feature
 * list, choosing the control calls for a PIN command, laying out the verify and modify structures,
 * and turning the status word into an error. The fixture adds readers whose control handler
 * answers the feature request from one byte list and other codes with a fixed reply. Tests connect
 * to such a reader, call a function with the handle, then compare its results and the Control
 * calls the backend recorded.
 */
#include "scframework/iso7816/pinpad.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pcsc/scriptedbackend.h"
#include "platform/pcsc/winscard.h"
#include "scframework/core/textutils.h"
#include "scframework/iso7816/tests/apdutest.h"

namespace {

using scframework::iso7816::apdutest::concat;

using platform::pcsc::ScardAnswer;
using platform::pcsc::ScardFunction;
using platform::pcsc::ScopedScardBackend;
using platform::pcsc::ScriptedReader;
using platform::pcsc::ScriptedScardBackend;
using scframework::core::ByteBuffer;
using namespace scframework::iso7816;
using Bytes = std::vector<BYTE>;

Bytes pinpadHex(const std::string& text) { return scframework::core::hexToBytes(text); }
Bytes bytes(const ByteBuffer& b) { return Bytes(b.begin(), b.end()); }

constexpr DWORD kCode(BYTE tag) { return 0x42330000u + tag; }

// A feature list entry: tag, 4, the code big-endian.
Bytes feature(BYTE tag, DWORD code = 0) {
  // A code of 0 stands for the tag's default, so feature(6) gives 06 04 42 33 00 06.
  if (code == 0) code = kCode(tag);
  return {tag, 4, BYTE(code >> 24), BYTE(code >> 16), BYTE(code >> 8), BYTE(code)};
}

// A reader whose control calls answer from a feature list and a fixed PIN-pad reply.
class PinPadTest : public ::testing::Test {
 protected:
  PinPadTest() : m_installed(m_pcsc) {}
  SCARDHANDLE readerWith(Bytes features, Bytes reply = {0x90, 0x00}) {
    ScriptedReader reader(u"PIN pad");
    // Both lists are captured by copy, because the handler runs after this function has returned.
    reader.control = [features, reply](DWORD code, const Bytes&, Bytes& out) {
      // Codes other than the feature request share one reply, so a start and a finish call cannot
      // be told apart by their answers.
      out = code == CM_IOCTL_GET_FEATURE_REQUEST ? features : reply;
      return LONG(SCARD_S_SUCCESS);
    };
    return m_pcsc.connectHandle(m_pcsc.addReader(reader));
  }
  std::vector<platform::pcsc::ScardCall> pinPadCalls() {
    std::vector<platform::pcsc::ScardCall> out;
    // Feature queries are dropped, so the result holds just the PIN commands, in the order they
    // were made.
    for (const auto& call : m_pcsc.calls(ScardFunction::Control))
      if (call.code != CM_IOCTL_GET_FEATURE_REQUEST) out.push_back(call);
    return out;
  }
  // Declared before m_installed, which is built on it, so the backend exists first and is
  // destroyed last.
  ScriptedScardBackend m_pcsc;
  ScopedScardBackend m_installed;
};

TEST_F(PinPadTest, FeatureListParse) {
  // A repeated tag keeps the last code. An entry whose length is not 4 is stepped over by its own
  // length, while a truncated entry stops the parse but keeps what was read before it.
  struct Row {
    const char* name;
    Bytes answer;
    PinPadFeatures features;
  } rows[] = {
      {"two features", concat({feature(6), feature(7)}), {{6, kCode(6)}, {7, kCode(7)}}},
      {"a later entry replaces", concat({feature(6), feature(6, 0x42330099)}), {{6, 0x42330099}}},
      {"no features", {}, {}},
      {"cut entry ends the list", concat({feature(1), Bytes{6, 4, 0x42, 0x33}}), {{1, kCode(1)}}},
      {"a lone tag", {6}, {}},
      {"entry of another length is skipped", concat({Bytes{6, 2, 0x12, 0x34}, feature(1)}), {{1, kCode(1)}}},
  };
  for (const auto& row : rows) {
    SCARDHANDLE card = readerWith(row.answer);
    EXPECT_EQ(getPinPadFeatures(card), row.features) << row.name;
    // The expected presence depends on tags 6 and 1 only; tag 7, a modify feature, does not count.
    EXPECT_EQ(pinPadIsPresent(card), row.features.count(6) || row.features.count(1)) << row.name;
  }
  const auto calls = m_pcsc.calls(ScardFunction::Control);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].code, 0x313520u) << "SCARD_CTL_CODE(3400)";
  EXPECT_EQ(calls[0].offeredLength, 256u);
}

TEST_F(PinPadTest, ReaderWithoutControlOrWithShortAnswerHasNoPinPad) {
  SCARDHANDLE plain = m_pcsc.connectHandle(m_pcsc.addReader(ScriptedReader(u"Plain")));
  EXPECT_TRUE(getPinPadFeatures(plain).empty());
  EXPECT_FALSE(pinPadIsPresent(plain));
  SCARDHANDLE card = readerWith(concat({feature(6)}));
  ScardAnswer shortAnswer;
  shortAnswer.data = feature(6);
  shortAnswer.length = 3;  // the reader says only three bytes are valid
  // A scripted answer is used before the reader's own handler, so this one query sees a length of
  // 3, which cuts the entry and leaves no feature.
  m_pcsc.script(ScardFunction::Control, shortAnswer);
  EXPECT_FALSE(pinPadIsPresent(card));
}

TEST_F(PinPadTest, ResetCardDuringTheQueryReconnectsOnce) {
  SCARDHANDLE card = readerWith(feature(6));
  // Only the first Control call fails. After the reconnect the query is repeated and reaches the
  // reader's handler, which lists feature 6.
  m_pcsc.scriptResult(ScardFunction::Control, SCARD_W_RESET_CARD);
  EXPECT_TRUE(pinPadIsPresent(card));
  const auto reconnects = m_pcsc.calls(ScardFunction::Reconnect);
  ASSERT_EQ(reconnects.size(), 1u);
  EXPECT_EQ(reconnects[0].shareMode, DWORD(SCARD_SHARE_SHARED));
  EXPECT_EQ(reconnects[0].protocol, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
  EXPECT_EQ(reconnects[0].disposition, DWORD(SCARD_LEAVE_CARD));

  m_pcsc.scriptResult(ScardFunction::Control, SCARD_W_RESET_CARD);
  m_pcsc.scriptResult(ScardFunction::Reconnect, SCARD_W_REMOVED_CARD);
  EXPECT_FALSE(pinPadIsPresent(card)) << "reconnection failed: no features";
}

TEST_F(PinPadTest, CallsMadeForEachFeatureSet) {
  const Bytes apdu = pinpadHex("0020008008FFFFFFFFFFFFFFFF");
  struct Row {
    const char* name;
    Bytes features;
    bool modify;
    std::vector<DWORD> codes;  // the PIN-pad calls in order; the first carries the structure
  } rows[] = {
      {"verify direct", feature(6), false, {kCode(6)}},
      {"verify start and finish", concat({feature(1), feature(2)}), false, {kCode(1), kCode(2)}},
      {"verify start wins over direct", concat({feature(6), feature(1)}), false, {kCode(1)}},
      {"modify direct with finish", concat({feature(7), feature(4)}), true, {kCode(7), kCode(4)}},
      {"modify start", concat({feature(3), feature(7)}), true, {kCode(3)}},
      {"verify without the pair", concat({feature(7), feature(2)}), false, {}},
      {"modify without the pair", concat({feature(6), feature(4)}), true, {}},
  };
  for (const auto& row : rows) {
    m_pcsc.clearCalls();
    SCARDHANDLE card = readerWith(row.features, pinpadHex("9000"));
    ByteBuffer response;
    // A value that no reply contains, so the rows without calls can show that sw was not written.
    WORD sw = 0x1234;
    const PinEntryParameters p{4, 8, 8, 1};
    DWORD r = row.modify ? pinPadChangePin(card, ByteBuffer(apdu), p, response, sw, nullptr)
                         : pinPadVerifyPin(card, ByteBuffer(apdu), p, response, sw, nullptr);
    const auto calls = pinPadCalls();
    ASSERT_EQ(calls.size(), row.codes.size()) << row.name;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].code, row.codes[i]) << row.name;
      EXPECT_EQ(calls[i].offeredLength, 512u) << row.name;
    }
    if (row.codes.empty()) {
      EXPECT_EQ(r, DWORD(SCARD_E_UNSUPPORTED_FEATURE)) << row.name;
      EXPECT_EQ(sw, 0x1234) << row.name << ": untouched";
      continue;
    }
    EXPECT_EQ(r, 0u) << row.name;
    EXPECT_EQ(sw, 0x9000) << row.name;
    // A 19-byte verify header or a 24-byte modify header comes before the 13-byte APDU: 32 or 37
    // bytes in total.
    EXPECT_EQ(calls[0].sent.size(), (row.modify ? 24u : 19u) + apdu.size()) << row.name;
    if (calls.size() == 2) EXPECT_TRUE(calls[1].sent.empty()) << row.name;
  }
}

TEST_F(PinPadTest, VerifyAndModifyStructures) {
  const Bytes apdu = pinpadHex("0024008010");
  auto options = [] {
    PinPadPromptOptions o;
    o.firstTimeout = 0x1E;
    o.secondTimeout = 0x05;
    o.format = 0x55;
    o.languageId = 0x0409;
    return o;
  }();
  // The header ends with the APDU length, low byte first: 5 bytes give 05 00 00 00. The maximum
  // and minimum PIN lengths are neighbours, so 8 and 6 give 08 06, and a maximum of 20 is sent as
  // 0F. In a change the seventh byte is the offset of the new PIN: 08, the block length, when the
  // PIN is padded, and 00 when it is not.
  struct Row {
    const char* name;
    int kind;  // 0 verify, 1 change, 2 unblock
    PinEntryParameters parameters;
    const PinPadPromptOptions* options;
    std::string expected;  // the structure without the APDU
  } rows[] = {
      {"verify, defaults", 0, {6, 8, 8, 1}, nullptr, "0A0A82000008060201000000000000" "05000000"},
      {"verify, options, max 20 sent as 15", 0, {4, 20, 8, 1}, &options, "1E05820000" "0F04" "0201" "0904" "00000000" "05000000"},
      {"change, padded block", 1, {6, 8, 8, 1}, nullptr, "0A0A8200000008" "0806" "030203" "0000" "000102" "000000" "05000000"},
      {"change, not padded", 1, {6, 8, 8, 0}, &options, "1E058200000000" "0806" "030203" "0904" "000102" "000000" "05000000"},
      {"unblock", 2, {6, 8, 8, 1}, nullptr, "0A0A8200000000" "0806" "010202" "0000" "010200" "000000" "05000000"},
  };
  for (const auto& row : rows) {
    ByteBuffer s = row.kind == 0 ? buildPinVerifyStructure(ByteBuffer(apdu), row.parameters, row.options)
                                 : buildPinModifyStructure(ByteBuffer(apdu), row.parameters, row.options, row.kind == 2);
    Bytes expected = concat({pinpadHex(row.expected), apdu});
    EXPECT_EQ(scframework::core::bytesToHex(bytes(s)), scframework::core::bytesToHex(expected)) << row.name;
  }
}

TEST_F(PinPadTest, ResponseAndStatusWord) {
  // The last two bytes of the reply become sw, and the response keeps them as well: 4 bytes in, 4
  // bytes out.
  SCARDHANDLE card = readerWith(feature(6), pinpadHex("0102" "63C2"));
  ByteBuffer response;
  WORD sw = 0;
  ASSERT_EQ(pinPadVerifyPin(card, ByteBuffer(pinpadHex("0020008008")), {4, 8, 8, 1}, response, sw, nullptr), 0u);
  EXPECT_EQ(sw, 0x63C2);
  EXPECT_EQ(bytes(response), pinpadHex("010263C2"));

  // One byte cannot hold a status word, so the call fails and sw keeps its old value.
  SCARDHANDLE shortReply = readerWith(feature(6), pinpadHex("90"));
  sw = 0x1111;
  EXPECT_EQ(pinPadVerifyPin(shortReply, ByteBuffer(pinpadHex("0020008008")), {4, 8, 8, 1}, response, sw, nullptr),
            DWORD(SCARD_E_UNEXPECTED));
  EXPECT_EQ(sw, 0x1111) << "untouched";

  ScriptedReader timingOut(u"Timing out");
  // Unblocking goes through the modify feature, so listing tag 7 is enough, and the failure comes
  // from the PIN command itself.
  timingOut.control = [](DWORD code, const Bytes&, Bytes& out) {
    if (code != CM_IOCTL_GET_FEATURE_REQUEST) return LONG(SCARD_E_TIMEOUT);
    out = feature(7);
    return LONG(SCARD_S_SUCCESS);
  };
  SCARDHANDLE failing = m_pcsc.connectHandle(m_pcsc.addReader(timingOut));
  // Filled beforehand to show that a transport error leaves the caller's response as it was.
  ByteBuffer kept(pinpadHex("AA"));
  sw = 0x2222;
  EXPECT_EQ(pinPadUnblockPin(failing, ByteBuffer(pinpadHex("002C0080")), {4, 8, 8, 1}, kept, sw, nullptr),
            DWORD(SCARD_E_TIMEOUT)) << "returned unchanged";
  EXPECT_EQ(sw, 0x2222);
  EXPECT_EQ(bytes(kept), pinpadHex("AA"));
}

// An incoming count of 00 or FF is overwritten with the low digit of 63Cx, while a count of 5 is
// kept. 63C0 is reported as blocked, not as a wrong PIN with 0 tries, and leaves the count alone.
TEST(PinPadStatus, StatusTableAndTriesByte) {
  struct Row {
    const char* name;
    WORD sw;
    BYTE triesIn;
    LONG result;
    BYTE triesOut;
  } rows[] = {
      {"success", 0x9000, 0xFF, 0, 0xFF},
      {"blocked 63C0", 0x63C0, 0xFF, SCARD_W_CHV_BLOCKED, 0xFF},
      {"blocked 6983", 0x6983, 0x00, SCARD_W_CHV_BLOCKED, 0x00},
      {"wrong, tries from FF", 0x63C2, 0xFF, SCARD_W_WRONG_CHV, 2},
      {"wrong, tries from 00", 0x63CF, 0x00, SCARD_W_WRONG_CHV, 15},
      {"wrong, tries kept", 0x63C2, 5, SCARD_W_WRONG_CHV, 5},
      {"time-out", 0x6400, 0xFF, SCARD_W_CANCELLED_BY_USER, 0xFF},
      {"cancelled", 0x6401, 0xFF, SCARD_W_CANCELLED_BY_USER, 0xFF},
      {"new PINs differ", 0x6402, 0xFF, SCARD_E_INVALID_PARAMETER, 0xFF},
      {"length outside limits", 0x6403, 0xFF, SCARD_E_INVALID_CHV, 0xFF},
      {"anything else", 0x6A80, 0xFF, SCARD_E_UNEXPECTED, 0xFF},
      {"63 00 is not a counter", 0x6300, 0xFF, SCARD_E_UNEXPECTED, 0xFF},
  };
  for (const auto& row : rows) {
    BYTE tries = row.triesIn;
    EXPECT_EQ(pinPadStatusToError(row.sw, tries), static_cast<DWORD>(row.result)) << row.name;
    EXPECT_EQ(tries, row.triesOut) << row.name;
  }
}

}  // namespace
