// The PIV card command set over the scripted ApduStack (exact bytes, routes, transaction flag,
// masked trace) and against the in-process virtual card.
#include "scframework/piv/pivcard.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "minidriver/settings/filelogger.h"
#include "platform/pcsc/winscard.h"
#include "scframework/card/tests/cardtest.h"
#include "scframework/iso7816/apdulogginglayer.h"
#include "scframework/iso7816/scardreader.h"
#include "scframework/iso7816/testing/logdirectory.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"

namespace scframework::piv {
namespace {

using card::testing::answer;
using card::testing::buffer;
using card::testing::bytes;
using card::testing::counting;
using card::testing::failure;
using card::testing::hexOf;
using card::testing::noResponse;
using card::testing::script;
using card::testing::Step;
using iso7816::testing::ApduEvent;
using iso7816::testing::ScriptedApduStack;

// These are the PC/SC protocol bits, not the digits in the protocol names. The value 3 used
// further down has both bits set.
constexpr DWORD kT0 = 1;
constexpr DWORD kT1 = 2;

// The P-256 base point G, uncompressed (SEC 2 v2, section 2.4.2; FIPS 186-4 D.1.2.3).
const std::string kP256G =
    "046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C2964FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315E"
    "CECBB6406837BF51F5";
// 7F49 { 86 <G> }.
const std::string kEcTemplate = "7F494386" "41" + kP256G;

// The first byte has its top bit set, so the modulus counts as a full 2048 bits, and the last byte
// makes it odd, as an RSA modulus has to be.
std::vector<std::uint8_t> rsaModulus() {
  std::vector<std::uint8_t> n = counting(256, 0x11);
  n.front() = 0xC3;
  n.back() = 0x01;
  return n;
}
// 7F49 { 81 <modulus> 82 01 00 01 }.
std::string rsaTemplate() { return "7F49820109" "81820100" + hexOf(rsaModulus()) + "8203010001"; }

std::string hx(const std::vector<std::uint8_t>& b) { return hexOf(b); }
std::string hx(std::size_t n, std::uint8_t start = 0) { return hexOf(counting(n, start)); }

// Every command arrived inside the caller's transaction (held), or the card class left the
// flag clear: then a command is sent outside, or inside a transaction that a layer opened.
void expectTransactionFlag(const ScriptedApduStack& stack, bool held) {
  // Counts the transactions that a layer below the card class opened; the caller's own shows up
  // only as the mark on the command.
  int depth = 0;
  for (const auto& event : stack.events()) {
    if (event.kind == ApduEvent::Kind::Begin) {
      EXPECT_FALSE(held) << "a layer opened a transaction although the flag was set";
      ++depth;
    } else if (event.kind == ApduEvent::Kind::End) {
      --depth;
    } else if (event.kind == ApduEvent::Kind::Transmit) {
      // A command marked as inside a transaction while depth is 0 can have got the mark only from
      // the flag, which is a failure when the row says that it should be clear.
      if (held) EXPECT_TRUE(event.inTransaction) << hexOf(event.command);
      else EXPECT_TRUE(!event.inTransaction || depth > 0) << hexOf(event.command) << " was sent as held";
    }
  }
  // Each transaction that a layer opened has to be closed again, also after a refused command.
  EXPECT_EQ(stack.openTransactions(), 0);
}

// One exchange with the card. The steps are expected in this order, and an empty list says that
// the call has to be refused before anything is sent.
struct Row {
  const char* name;
  DWORD protocol;
  std::vector<Step> steps;
  std::function<CardResult(PivCard&)> run;  // checks its outputs itself
  CardResult expected;
  bool held;  // the transaction flag set for the exchange
};

// Each row gets a new stack and a new card object, because the card object remembers what it
// learns from answers, such as an unknown instruction or the missing extended length, and would
// carry it into the next row.
void runRows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedApduStack stack(row.protocol);
    script(stack, row.steps);
    PivCard piv(&stack);
    EXPECT_EQ(row.run(piv), row.expected);
    // mismatches reports commands that differ from the script, and pending the scripted ones that
    // never came; a call that sends too little is caught only by the second.
    EXPECT_EQ(stack.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(stack.pending(), 0u) << "commands expected but not sent";
    expectTransactionFlag(stack, row.held);
  }
}

// Runs op and checks its output afterwards.
std::function<CardResult(PivCard&)> reads(std::function<CardResult(PivCard&, core::ByteBuffer&)> op,
                                          std::string expectedHex, std::string startHex = "") {
  // startHex fills the output before the call. Where a row starts with AA or EE and expects the
  // same, the call must leave the output alone; where it expects nothing, the call must empty it.
  return [op, expectedHex, startHex](PivCard& piv) {
    core::ByteBuffer out = buffer(startHex);
    const CardResult r = op(piv, out);
    EXPECT_EQ(hexOf(out), expectedHex);
    return r;
  };
}

TEST(PivCard, GetDataForms) {
  // The last argument picks the form: false sends INS CB with the tag in a 5C list, true sends INS
  // CA with the tag in P1 and P2.
  auto piv = [](std::uint32_t tag) {
    return [tag](PivCard& card, core::ByteBuffer& out) { return card.getData(tag, out, false); };
  };
  auto plain = [](std::uint32_t tag) {
    return [tag](PivCard& card, core::ByteBuffer& out) { return card.getData(tag, out, true); };
  };
  // The same request is 05 ... 00 on T=0 and 000005 ... 0000 on T=1, as only T=1 gets the extended
  // length fields. The PIV form with 9000 and no data empties the output, whereas the plain form
  // keeps it. Data with the warning 6282 is a success, but data with 6A82 is a failed read that
  // leaves the output alone. The three-byte tag 5FC102 does not fit P1 and P2 and goes out there
  // as 0000.
  runRows({
      {"PIV form on T=1: extended Le", kT1, {answer("00CB3FFF0000055C035FC1020000", "5301AA9000")},
       reads(piv(0x5FC102), "5301AA"), CardResult::Success, true},
      {"PIV form on T=0, 61xx collected at the top", kT0,
       {answer("00CB3FFF055C035FC10200", "6105"), answer("00C0000005", "5303AABBCC9000")},
       reads(piv(0x5FC102), "5303AABBCC"), CardResult::Success, true},
      {"one-byte tag", kT1, {answer("00CB3FFF0000035C017E0000", "7E009000")}, reads(piv(0x7E), "7E00"),
       CardResult::Success, true},
      {"two-byte tag", kT0, {answer("00CB3FFF045C027F6100", "9000")}, reads(piv(0x7F61), "", "AA"),
       CardResult::Success, true},
      {"PIV form refused", kT1, {answer("00CB3FFF0000055C035FC1050000", "6A82")}, reads(piv(0x5FC105), "AA", "AA"),
       CardResult::NotFound, true},
      {"PIV form without a response", kT1, {noResponse("00CB3FFF0000055C035FC1050000")},
       reads(piv(0x5FC105), "AA", "AA"), CardResult::GeneralError, true},
      {"PIV form, transport failure", kT1, {failure("00CB3FFF0000055C035FC1050000", SCARD_W_REMOVED_CARD)},
       reads(piv(0x5FC105), "AA", "AA"), CardResult::GeneralError, true},
      {"plain form: data with a warning", kT1, {answer("00CA9F7F000000", "0102036282")}, reads(plain(0x9F7F), "010203"),
       CardResult::Success, true},
      {"plain form: 9000 without data keeps the output", kT0, {answer("00CA006600", "9000")},
       reads(plain(0x66), "AA", "AA"), CardResult::Success, true},
      {"plain form: data with an error status is a failed read", kT1, {answer("00CA0000000000", "01026A82")},
       reads(plain(0x5FC102), "AA", "AA"), CardResult::NotFound, true},
  });
}

// With secure messaging active, the commands go to the stack whole and outside a transaction, with
// no chaining on T=0 either, because splitting is left to the layers that wrap them.
TEST(PivCard, SecureMessagingActiveSendsDirect) {
  struct SmRow {
    const char* name;
    DWORD protocol;
    std::vector<Step> steps;
    std::function<CardResult(PivCard&)> run;
    std::vector<std::string> trail;
  };
  // 294 bytes of input behind a four-byte 81 head and before an empty 82 make 300, hence 012C;
  // with the four bytes of the 7C head the command data is 304 bytes, which is the 000130 in the
  // APDU.
  const std::string data300 = "7C82012C81820126" + hx(294) + "8200";
  std::vector<SmRow> rows = {
      {"GET DATA on T=1", kT1, {answer("00CB3FFF0000055C035FC1020000", "53009000")},
       [](PivCard& piv) {
         core::ByteBuffer out;
         return piv.getData(0x5FC102, out, false);
       },
       {"tx 00CB3FFF0000055C035FC1020000 (outside)"}},
      {"long private-key operation on T=0: one extended APDU, no chaining", kT0,
       {answer("0087079A000130" + data300 + "0100", "7C04820201029000")},
       [](PivCard& piv) {
         core::ByteBuffer out;
         const CardResult r = piv.privateKeyOperation(0x9A, 1, 2048, core::ByteBuffer(counting(294)), out);
         EXPECT_EQ(hexOf(out), "0102");
         return r;
       },
       {"tx 0087079A000130" + data300 + "0100 (outside)"}},
      {"agreeKey keeps the chunk size", kT0, {answer("0087119D097C0782008503010203" "00", "7C04820201029000")},
       [](PivCard& piv) {
         core::ByteBuffer out;
         const CardResult r = piv.agreeKey(0x9D, 33, 256, buffer("010203"), out);
         // On plain T=1 a key agreement sets the chunk size to 975, as the chaining test shows;
         // here it has to stay as it was.
         EXPECT_EQ(piv.chainingChunkSize(), 255u);
         return r;
       },
       {"tx 0087119D097C078200850301020300 (outside)"}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedApduStack stack(row.protocol);
    // Set before the card object exists, so the very first command already sees it.
    stack.setSecureMessagingActive(true);
    script(stack, row.steps);
    PivCard piv(&stack);
    EXPECT_EQ(row.run(piv), CardResult::Success);
    // The whole trail is compared, so an added transaction begin or end would fail as well as a
    // wrong command.
    EXPECT_EQ(stack.trail(), row.trail);
    EXPECT_EQ(stack.mismatches(), std::vector<std::string>{});
  }
}

// Follows the chunk size through a card session on three protocols and checks for each whether a
// long command goes out whole or in pieces. The blocks use one card object for several calls,
// because a key agreement changes the chunk size for the calls after it.
TEST(PivCard, ChainingRoutesAndChunkSizes) {
  // The inner length is 600 + 4 + 2 = 606 (025E) and the whole data 610 bytes, the 000262 in the
  // APDU. In the same way 1200 gives 1206 (04B6) and 1210 (0004BA).
  const std::string in600 = "7C82025E81820258" + hx(600) + "8200";
  const std::string in1200 = "7C8204B6818204B0" + hx(1200) + "8200";
  const std::string in304 = "7C82012C81820126" + hx(294) + "8200";  // 304 bytes of command data
  auto op = [](std::size_t n) {
    return [n](PivCard& piv) {
      core::ByteBuffer out;
      return piv.privateKeyOperation(0x9A, 1, 2048, core::ByteBuffer(counting(n)), out);
    };
  };
  auto agree = [](PivCard& piv) {
    core::ByteBuffer out;
    return piv.agreeKey(0x9D, 33, 256, buffer("010203"), out);
  };
  // Nine bytes of data: the 7C head, an empty 82 for the result and 85 with the three-byte peer
  // value. It fits a short command, so its form is the same on T=0 and T=1.
  const std::string agreeApdu = "0087119D097C078200850301020300";
  const std::string secret = "7C3D21324E8BF5C0";

  {
    SCOPED_TRACE("T=1: one extended APDU, before and after the chunk becomes 975");
    ScriptedApduStack stack(kT1);
    // The script is the order of the calls below: the 600-byte operation comes before the
    // agreement, after it, and once more after a key generation.
    script(stack, {answer("0087079A000262" + in600 + "0000", secret), answer(agreeApdu, secret),
                   answer("0087079A000262" + in600 + "0000", secret), answer("0087079A0004BA" + in1200 + "0000", secret),
                   answer("0047009A000005AC038001070000", rsaTemplate() + "9000"),
                   answer("0087079A000262" + in600 + "0000", secret)});
    PivCard piv(&stack);
    EXPECT_EQ(piv.chainingChunkSize(), 0u) << "65536 is stored as 0";
    EXPECT_EQ(op(600)(piv), CardResult::Success);
    EXPECT_EQ(agree(piv), CardResult::Success);
    // The agreement moved the stored size from 0 to 975. Later operations have to work with the
    // new value, and the key generation below must not reset it.
    EXPECT_EQ(piv.chainingChunkSize(), 975u);
    EXPECT_EQ(op(600)(piv), CardResult::Success);
    EXPECT_EQ(op(1200)(piv), CardResult::Success) << "longer than the chunk, still whole on T=1";
    std::unique_ptr<crypto::RSAPublicKey> key;
    EXPECT_EQ(piv.generateRsaKeyPair(0x9A, 0x07, key), CardResult::Success);
    EXPECT_EQ(piv.chainingChunkSize(), 975u);
    EXPECT_EQ(op(600)(piv), CardResult::Success);
    EXPECT_EQ(stack.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(stack.pending(), 0u);
  }
  {
    SCOPED_TRACE("T=0: pieces of 255 with CLA 10, GET RESPONSE below the chaining layer");
    ScriptedApduStack stack(kT0);
    // The strings are hex, so 510 digits are 255 bytes. 304 - 255 leaves 49 bytes, the 31 in the
    // last piece.
    const std::string first = in304.substr(0, 510), last = in304.substr(510);
    // CLA 10 announces that more follows and CLA 00 ends the chain. The last piece is answered
    // 6110, and the 16 bytes then collected are the 4 bytes of heads plus the 12 of the result.
    script(stack, {answer("1087079AFF" + first + "00", "9000"), answer("0087079A31" + last + "00", "6110"),
                   answer("00C0000010", "7C0E820C" + hx(12, 0xA0) + "9000"), answer(agreeApdu, secret)});
    PivCard piv(&stack);
    EXPECT_EQ(piv.chainingChunkSize(), 255u);
    core::ByteBuffer out;
    EXPECT_EQ(piv.privateKeyOperation(0x9A, 1, 2048, core::ByteBuffer(counting(294)), out), CardResult::Success);
    EXPECT_EQ(hexOf(out), hx(12, 0xA0));
    // One transaction spans both pieces and the GET RESPONSE, since a command from another
    // application in between could break the chain or lose the waiting answer.
    EXPECT_EQ(stack.trail(), (std::vector<std::string>{"begin", "tx 1087079AFF" + first + "00",
                                                       "tx 0087079A31" + last + "00", "tx 00C0000010", "end"}));
    EXPECT_EQ(agree(piv), CardResult::Success);
    EXPECT_EQ(piv.chainingChunkSize(), 255u);
    EXPECT_EQ(stack.mismatches(), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("protocol 3: chunk 255 at construction, T=1 rules afterwards");
    ScriptedApduStack stack(3);
    const std::string first = in304.substr(0, 510), last = in304.substr(510);
    script(stack, {answer("1087079AFF" + first + "00", "9000"), answer("0087079A31" + last + "00", secret),
                   answer(agreeApdu, secret)});
    // Only the exact T=1 value starts with the large chunk; both bits together start with 255, so
    // the 304 bytes are split. After the agreement the size is 975, as on T=1.
    PivCard piv(&stack);
    EXPECT_EQ(piv.chainingChunkSize(), 255u);
    EXPECT_EQ(op(294)(piv), CardResult::Success) << "short Le: extended Ne only on T=1";
    EXPECT_EQ(agree(piv), CardResult::Success);
    EXPECT_EQ(piv.chainingChunkSize(), 975u);
    EXPECT_EQ(stack.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(stack.pending(), 0u);
  }
}

// Extended length is decided per card session: a T=1 card that refuses an extended-length
// command and answers it in the short form gets short APDUs from then on (chained out, 61xx
// collected below the chaining layer, as on T=0); one whose ATR says it has no extended length
// gets them from the start.
TEST(PivCard, ShortApdusForACardWithoutExtendedLength) {
  // The same GET DATA in both forms: the length 03 takes three bytes or one, and the expected
  // length two bytes or one.
  const std::string getExtended = "00CB3FFF0000035C017E0000", getShort = "00CB3FFF035C017E00";
  // 610 bytes make pieces of 255, 255 and 100 (64); 1020 hex digits is where the third piece
  // starts.
  const std::string in610 = "7C82025E81820258" + hx(600) + "8200";
  auto sign600 = [](PivCard& piv, core::ByteBuffer& out) {
    return piv.privateKeyOperation(0x9A, 1, 2048, core::ByteBuffer(counting(600)), out);
  };
  const std::string rsa = rsaTemplate();  // 269 bytes
  // 5 bytes of tag list, 4 of head and 600 of content are 609 bytes, so the chain is 255, 255 and
  // 99 (63).
  const std::string put609 = "5C035FC105" "53820258" + hx(600);
  // What one signature has to look like once the card counts as short-only: three chained pieces
  // and the collected answer inside one transaction.
  const std::vector<std::string> shortSign = {
      "begin", "tx 1087079AFF" + in610.substr(0, 510) + "00", "tx 1087079AFF" + in610.substr(510, 510) + "00",
      "tx 0087079A64" + in610.substr(1020) + "00", "tx 00C0000010", "end"};
  {
    SCOPED_TRACE("6700 to the first extended command");
    ScriptedApduStack stack(kT1);
    // The first command is sent twice, extended and then short. Since the short one is answered,
    // the rest of the script holds short commands only, whatever their instruction.
    script(stack, {answer(getExtended, "6700"), answer(getShort, "7E009000"),
                   answer("1087079AFF" + in610.substr(0, 510) + "00", "9000"),
                   answer("1087079AFF" + in610.substr(510, 510) + "00", "9000"),
                   answer("0087079A64" + in610.substr(1020) + "00", "6110"),
                   answer("00C0000010", "7C0E820C" + hx(12, 0xA0) + "9000"),
                   answer("0047819A00", rsa.substr(0, 512) + "610D"), answer("00C000000D", rsa.substr(512) + "9000"),
                   answer("10DB3FFFFF" + put609.substr(0, 510), "9000"), answer("10DB3FFFFF" + put609.substr(510, 510), "9000"),
                   answer("00DB3FFF63" + put609.substr(1020), "9000")});
    PivCard piv(&stack);
    EXPECT_TRUE(piv.extendedLengthSupported());
    core::ByteBuffer out;
    EXPECT_EQ(piv.getData(0x7E, out, false), CardResult::Success);
    EXPECT_EQ(hexOf(out), "7E00");
    // One refusal followed by a short answer changes both the flag and the chunk size for the rest
    // of the session.
    EXPECT_FALSE(piv.extendedLengthSupported());
    EXPECT_EQ(piv.chainingChunkSize(), 255u);
    // The trail keeps growing over the life of the stack, so the length before the signature marks
    // where its own part starts.
    const std::size_t before = stack.trail().size();
    EXPECT_EQ(sign600(piv, out), CardResult::Success);
    EXPECT_EQ(hexOf(out), hx(12, 0xA0));
    const std::vector<std::string> trail = stack.trail();
    EXPECT_EQ(std::vector<std::string>(trail.begin() + static_cast<std::ptrdiff_t>(before), trail.end()), shortSign);
    core::ByteBuffer modulus;
    EXPECT_EQ(piv.readRsaModulus(0x9A, modulus), CardResult::Success) << "61xx of a direct command collected";
    EXPECT_EQ(hexOf(modulus), hexOf(rsaModulus()));
    EXPECT_EQ(piv.putData(0x5FC105, core::ByteBuffer(counting(600)), false, false), CardResult::Success)
        << "a long object chained";
    EXPECT_EQ(stack.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(stack.pending(), 0u);
  }
  {
    SCOPED_TRACE("6D00 to both forms: the instruction, not the length, and it is not sent again");
    ScriptedApduStack stack(kT1);
    // Only two commands stand before the SELECT although three reads are made before it: the
    // second read, for another tag, has to be answered from memory because it uses the same
    // instruction.
    script(stack, {answer(getExtended, "6D00"), answer(getShort, "6D00"),
                   answer("00A4040C0BA000000308000010000100", "9000"), answer(getExtended, "7E009000")});
    PivCard piv(&stack);
    core::ByteBuffer out = buffer("AA");
    EXPECT_EQ(piv.getData(0x7E, out, false), CardResult::InvalidParameter);
    // The same 6D00 to both forms says nothing about the length, so the card keeps its extended
    // length and the stored chunk size of 0, which stands for 65536.
    EXPECT_TRUE(piv.extendedLengthSupported());
    EXPECT_EQ(piv.chainingChunkSize(), 0u);
    EXPECT_EQ(piv.getData(0x5FC102, out, false), CardResult::InvalidParameter) << "answered without a command";
    EXPECT_EQ(hexOf(out), "AA");
    // A successful selection forgets the refused instruction, as another application may know it,
    // and the next read goes out in the extended form again.
    EXPECT_EQ(piv.selectApplication(iso7816::Aid("A000000308000010000100")), CardResult::Success);
    EXPECT_EQ(piv.getData(0x7E, out, false), CardResult::Success) << "a selected application is asked anew";
    EXPECT_EQ(stack.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(stack.pending(), 0u);
  }
  {
    SCOPED_TRACE("a short answer that fails otherwise still means no extended length");
    ScriptedApduStack stack(kT1);
    // 6A82 differs from the 6E00 given to the extended form, so the card did understand the short
    // one. It counts as short-only from here although the read itself failed, and the second read
    // starts with the short form.
    script(stack, {answer(getExtended, "6E00"), answer(getShort, "6A82"), answer(getShort, "7E009000")});
    PivCard piv(&stack);
    core::ByteBuffer out;
    EXPECT_EQ(piv.getData(0x7E, out, false), CardResult::NotFound);
    EXPECT_FALSE(piv.extendedLengthSupported());
    EXPECT_EQ(piv.getData(0x7E, out, false), CardResult::Success);
    EXPECT_EQ(stack.mismatches(), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("the ATR's card capabilities say no extended length");
    ScriptedApduStack stack(kT1);
    // Set before the card object is built, since the checks below want the short-only state before
    // any command is sent. The script therefore has no extended attempt.
    stack.m_atr = buffer("3B8B018031C063AA100073000080D1");
    script(stack, {answer(getShort, "7E009000")});
    PivCard piv(&stack);
    EXPECT_FALSE(piv.extendedLengthSupported());
    EXPECT_EQ(piv.chainingChunkSize(), 255u);
    core::ByteBuffer out;
    EXPECT_EQ(piv.getData(0x7E, out, false), CardResult::Success);
    EXPECT_EQ(stack.mismatches(), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("T=0: a 6700 is the card's answer, nothing changes");
    ScriptedApduStack stack(kT0);
    // The command was already short, so there is no other form to try: 6700 comes back as
    // WrongLength after a single command, and the flag stays true.
    script(stack, {answer(getShort, "6700")});
    PivCard piv(&stack);
    core::ByteBuffer out;
    EXPECT_EQ(piv.getData(0x7E, out, false), CardResult::WrongLength);
    EXPECT_TRUE(piv.extendedLengthSupported());
    EXPECT_EQ(stack.mismatches(), std::vector<std::string>{});
  }
}

// Under secure messaging the command set sends direct: after the refusal the secure-messaging
// stack gets the short form, built above it, and nothing below it rewrites a command.
TEST(PivCard, ShortApdusUnderSecureMessagingAreBuiltAboveIt) {
  ScriptedApduStack stack(kT1);
  stack.setSecureMessagingActive(true);
  const std::string in610 = "7C82025E81820258" + hx(600) + "8200";
  // The third command keeps a three-byte length and its 610 bytes in one piece even after the card
  // refused the extended form. Its expected length is 0100, 256 bytes, the size of a 2048-bit
  // result.
  script(stack, {answer("00CB3FFF0000035C017E0000", "6700"), answer("00CB3FFF035C017E00", "7E009000"),
                 answer("0087079A000262" + in610 + "0100", "7C04820201029000")});
  PivCard piv(&stack);
  core::ByteBuffer out;
  EXPECT_EQ(piv.getData(0x7E, out, false), CardResult::Success);
  EXPECT_EQ(piv.privateKeyOperation(0x9A, 1, 2048, core::ByteBuffer(counting(600)), out), CardResult::Success);
  EXPECT_EQ(stack.trail(), (std::vector<std::string>{"tx 00CB3FFF0000035C017E0000 (outside)",
                                                     "tx 00CB3FFF035C017E00 (outside)",
                                                     "tx 0087079A000262" + in610 + "0100 (outside)"}))
      << "Le 256 from the command set; the data whole for the secure-messaging layers to wrap";
  EXPECT_EQ(stack.mismatches(), std::vector<std::string>{});
}

// SELECT by AID: P2 0C, once more with P2 00 when the card refuses it with 6A86 or 6A81, and
// the form that worked from then on.
TEST(PivCard, SelectFormOfTheCardSession) {
  // P2 0C asks for no answer data, so that form has no expected length; P2 00 wants the template
  // back and ends with 00.
  const std::string select0C = "00A4040C0BA000000308000010000100", select00 = "00A404000BA00000030800001000010000";
  const std::string apt = "610F4F06000010000100790A4F08A000000308" "9000";
  struct SelectRow {
    const char* name;
    std::vector<Step> steps;
    std::vector<CardResult> results;  // of consecutive selections
    bool fci;
  };
  // Only 6A86 and 6A81 lead to a second try. The P2 00 form is kept only after it has worked:
  // where it fails with 6A82, the next selection starts again with 0C. A transport failure is
  // returned without trying the other form.
  const SelectRow rows[] = {
      {"P2 0C taken", {answer(select0C, "9000"), answer(select0C, "9000")}, {CardResult::Success, CardResult::Success},
       false},
      {"6A86: P2 00 from then on", {answer(select0C, "6A86"), answer(select00, apt), answer(select00, apt)},
       {CardResult::Success, CardResult::Success}, true},
      {"6A81 alike", {answer(select0C, "6A81"), answer(select00, apt)}, {CardResult::Success}, true},
      {"P2 00 fails too: not remembered", {answer(select0C, "6A86"), answer(select00, "6A82"), answer(select0C, "9000")},
       {CardResult::NotFound, CardResult::Success}, false},
      {"another refusal is the answer", {answer(select0C, "6A82")}, {CardResult::NotFound}, false},
      {"transport failure", {failure(select0C, SCARD_W_SECURITY_VIOLATION)}, {CardResult::SecureMessagingError}, false},
  };
  for (const SelectRow& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedApduStack stack(kT1);
    script(stack, row.steps);
    PivCard piv(&stack);
    for (const CardResult expected : row.results)
      EXPECT_EQ(piv.selectApplication(iso7816::Aid("A000000308000010000100")), expected);
    // Shows which form the session has settled on, and it has to stay false when the second form
    // failed.
    EXPECT_EQ(piv.applicationSelection().asksForFci(), row.fci);
    EXPECT_EQ(stack.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(stack.pending(), 0u);
  }
}

// READ BINARY on a card that does not know it: NotSupported, and not sent again until an
// application is selected (also by the card object, through the session's selection).
TEST(PivCard, UnknownInstructionIsNotSentAgain) {
  // The reading order matters here: one refused read, one answered from memory, a refused SELECT
  // that changes nothing, then a good SELECT after which the read is sent.
  ScriptedApduStack stack(kT1);
  const std::string select = "00A4040C0BA000000308000010000100";
  // P1 is 80 plus the record identifier, so 83 belongs to the first read and 82 to the last. The
  // read of record 2 in between must not appear.
  script(stack, {answer("00B0830000", "6D00"), answer(select, "6A82"), answer(select, "9000"),
                 answer("00B0820000", "01009000")});
  PivCard piv(&stack);
  core::ByteBuffer record;
  EXPECT_EQ(piv.readRecord(3, record), CardResult::NotSupported);
  EXPECT_EQ(piv.readRecord(2, record), CardResult::NotSupported);
  // Two reads but one command: after 6D00 the second is answered without asking the card.
  EXPECT_EQ(stack.trail().size(), 1u);
  EXPECT_EQ(piv.selectApplication(iso7816::Aid("A000000308000010000100")), CardResult::NotFound);
  EXPECT_EQ(piv.readRecord(2, record), CardResult::NotSupported) << "no application selected";
  std::unique_ptr<iso7816::ResponseApdu> response;
  // Selects through the shared selection object and not through the card's own method. The card
  // still has to notice it and send the read again.
  EXPECT_EQ(piv.applicationSelection().transmit(stack, iso7816::Aid("A000000308000010000100"), response, false), 0u);
  // Two SELECTs were sent but only the accepted one counts, which is why the refused one did not
  // bring the read back.
  EXPECT_EQ(piv.applicationSelection().selections(), 1u);
  EXPECT_EQ(piv.readRecord(2, record), CardResult::Success);
  EXPECT_EQ(stack.mismatches(), std::vector<std::string>{});
  EXPECT_EQ(stack.pending(), 0u);
}

// Queries the retry state with a VERIFY that carries no data. The low digit of 63Cx is the number
// of tries left; 255 stands for verified and also for a refusal without a counter, and the result
// code tells these two apart.
TEST(PivCard, VerificationStatus) {
  struct StatusRow {
    const char* name;
    int kind;
    std::vector<Step> steps;
    CardResult expected;
    std::uint8_t tries;
  };
  // 0x77 in the last column means that tries was not written, which is so when there is no usable
  // answer or the status is 6700. A blocked PIN, 6983, is a successful query with 0 tries. The
  // transport code comes back as it is here, while reads and signatures turn such failures into
  // GeneralError.
  std::vector<StatusRow> rows = {
      {"blocked", 0, {answer("00200080", "6983")}, CardResult::Success, 0},
      {"verified", 0, {answer("00200080", "9000")}, CardResult::Success, 255},
      {"two tries left", 0, {answer("00200080", "63C2")}, CardResult::Success, 2},
      {"not verified, no counter", 0, {answer("00200080", "6300")}, CardResult::VerificationFailed, 255},
      {"6700", 0, {answer("00200080", "6700")}, CardResult::WrongPinLength, 0x77},
      {"biometric kind uses INS 20", 1, {answer("00200096", "63C3")}, CardResult::Success, 3},
      {"challenge-response kind sends nothing", 2, {}, CardResult::GeneralError, 0x77},
      {"transport failure is returned as it is", 0, {failure("00200080", SCARD_W_REMOVED_CARD)},
       card::fromCode(static_cast<std::uint32_t>(SCARD_W_REMOVED_CARD)), 0x77},
      {"no response", 0, {noResponse("00200080")}, CardResult::GeneralError, 0x77},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedApduStack stack(kT1);
    script(stack, row.steps);
    PivCard piv(&stack);
    std::uint8_t tries = 0x77;
    // Kind 1 is asked under its own reference, so its row shows P2 96 with the same instruction
    // 20.
    const std::uint8_t reference = row.kind == 1 ? 0x96 : 0x80;
    EXPECT_EQ(piv.getVerificationStatus(reference, row.kind, tries), row.expected);
    EXPECT_EQ(tries, row.tries);
    EXPECT_EQ(stack.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(stack.pending(), 0u);
    expectTransactionFlag(stack, true);
  }
}

// One command, GENERAL AUTHENTICATE, serves challenge, external authentication, signature and
// ECDH; the tags in the 7C template make the difference. An empty tag is a request: 81 without
// content asks for a challenge, 82 without content for the result.
TEST(PivCard, GeneralAuthenticateUses) {
  auto challenge = [](PivCard& piv, core::ByteBuffer& out) { return piv.requestChallenge(0x9B, 0x03, out); };
  auto sign = [](std::uint32_t mechanism) {
    return [mechanism](PivCard& piv, core::ByteBuffer& out) {
      return piv.privateKeyOperation(0x9A, mechanism, 2048, buffer("01020304"), out);
    };
  };
  // An empty text stands for no response at all and is passed as a null pointer, which has to be
  // refused before a command is sent.
  auto external = [](const std::string& response) {
    return [response](PivCard& piv) {
      const core::ProtectedBuffer data(bytes(response));
      std::uint8_t tries = 0x77;
      return piv.externalAuthenticate(0x9B, 0x03, response.empty() ? nullptr : &data, tries);
    };
  };
  // The data is ten bytes: 2 for the 7C head, 6 for the input with its head, 2 for the empty 82.
  // The trailing 0000 is the extended expected length of T=1.
  const std::string signApdu = "0087079A00000A7C08810401020304" "8200" "0000";
  // The same status means different things by use: 6982 is AccessDenied for a signature or an
  // external authentication but GeneralError for a challenge. Failed calls leave the output as it
  // was. An unknown mechanism is not stopped here but sent with algorithm FF, so the card does the
  // refusing. The challenge keeps a one-byte expected length even on T=1.
  runRows({
      {"challenge", kT1, {answer("0087039B047C02810000", "7C0A8108" + hx(8, 0x50) + "9000")},
       reads(challenge, hx(8, 0x50), "00"), CardResult::Success, false},
      {"challenge: answer without 81 keeps the challenge", kT0, {answer("0087039B047C02810000", "7C0282009000")},
       reads(challenge, "00", "00"), CardResult::GeneralError, false},
      {"challenge: refused", kT1, {answer("0087039B047C02810000", "6982")}, reads(challenge, "00", "00"),
       CardResult::GeneralError, false},
      {"external authenticate", kT1, {answer("0087039B0C7C0A8208" + hx(8, 0x60) + "00", "9000")},
       external(hx(8, 0x60)), CardResult::Success, false},
      {"external authenticate refused", kT1, {answer("0087039B0C7C0A8208" + hx(8, 0x60) + "00", "6982")},
       external(hx(8, 0x60)), CardResult::AccessDenied, false},
      {"external authenticate without a response", kT1, {}, external(""), CardResult::InvalidParameter, false},
      {"sign", kT1, {answer(signApdu, "7C068204AABBCCDD9000")}, reads(sign(1), "AABBCCDD"), CardResult::Success,
       false},
      {"sign with a PSS-range mechanism (26) names RSA 2048", kT1, {answer(signApdu, "7C068204AABBCCDD9000")},
       reads(sign(26), "AABBCCDD"), CardResult::Success, false},
      {"unknown mechanism goes out with FF", kT1,
       {answer("0087FF9A00000A7C08810401020304" "8200" "0000", "6A80")}, reads(sign(5), "EE", "EE"),
       CardResult::GeneralError, false},
      {"sign 6982", kT1, {answer(signApdu, "6982")}, reads(sign(1), "EE", "EE"), CardResult::AccessDenied, false},
      {"sign 6985", kT1, {answer(signApdu, "6985")}, reads(sign(1), "EE", "EE"), CardResult::AccessDenied, false},
      {"sign 6A86", kT1, {answer(signApdu, "6A86")}, reads(sign(1), "EE", "EE"), CardResult::NotFound, false},
      {"sign: 9000 without 82", kT1, {answer(signApdu, "7C0281009000")}, reads(sign(1), "EE", "EE"),
       CardResult::GeneralError, false},
      {"sign: no response", kT1, {noResponse(signApdu)}, reads(sign(1), "EE", "EE"), CardResult::GeneralError, false},
      {"ECDH", kT1, {answer("0087119D097C07820085030102030" "0", "7C3D21324E8BF5C0")},
       reads([](PivCard& piv, core::ByteBuffer& out) { return piv.agreeKey(0x9D, 33, 256, buffer("010203"), out); },
             "0A0B"),
       CardResult::Success, false},
  });
}

// Two uses of INS 47 that differ in P1: 00 makes a new key and 81 reads the public part of the one
// in the slot. A mix-up would replace a key, so the exact bytes matter.
TEST(PivCard, KeyGenerationAndPublicKeys) {
  auto point = [](PivCard& piv, core::ByteBuffer& out) { return piv.readEcPublicPoint(0x9A, out); };
  auto modulus = [](PivCard& piv, core::ByteBuffer& out) { return piv.readRsaModulus(0x9A, out); };
  auto ec = [](PivCard& piv) {
    std::unique_ptr<crypto::ECPublicKey> key;
    const CardResult r = piv.generateEcKeyPair(0x9A, 0x11, key);
    // The key pointer has to be set on success and null otherwise: both sides of the comparison
    // are empty only when a failed call gave no key.
    EXPECT_EQ(key ? hexOf(key->getPublicKeyBytes()) : "", r == CardResult::Success ? kP256G : "");
    return r;
  };
  auto rsa = [](PivCard& piv) {
    std::unique_ptr<crypto::RSAPublicKey> key;
    const CardResult r = piv.generateRsaKeyPair(0x9A, 0x07, key);
    EXPECT_EQ(key ? hexOf(key->getModulus()) : "", r == CardResult::Success ? hx(rsaModulus()) : "");
    return r;
  };
  // On T=0 the 270-byte template arrives as 255 (FF) and 15 (0F) bytes. 6A80 means NotSupported
  // when generating but GeneralError when reading, and 6A88 when reading marks an empty slot.
  // Unlike a failed signature, a failed read empties the output: EE becomes nothing.
  runRows({
      {"generate EC on T=1", kT1, {answer("0047009A000005AC038001110000", kEcTemplate + "9000")}, ec,
       CardResult::Success, false},
      {"generate RSA on T=0", kT0, {answer("0047009A05AC03800107" "00", "61FF"),
                                    answer("00C00000FF", rsaTemplate().substr(0, 510) + "610F"),
                                    answer("00C000000F", rsaTemplate().substr(510) + "9000")},
       rsa, CardResult::Success, false},
      {"generate: answer without a key", kT1, {answer("0047009A000005AC038001110000", "7F4900" "9000")}, ec,
       CardResult::GeneralError, false},
      {"generate refused: security status", kT1, {answer("0047009A000005AC038001070000", "6982")}, rsa,
       CardResult::AccessDenied, false},
      {"generate refused: mechanism not known", kT1, {answer("0047009A000005AC038001070000", "6A80")}, rsa,
       CardResult::NotSupported, false},
      {"generate refused: another status", kT1, {answer("0047009A000005AC038001070000", "6F00")}, rsa,
       CardResult::GeneralError, false},
      {"read the EC point", kT1, {answer("0047819A000000", kEcTemplate + "9000")}, reads(point, kP256G, "EE"),
       CardResult::Success, false},
      {"read the RSA modulus on T=0", kT0, {answer("0047819A00", rsaTemplate() + "9000")},
       reads(modulus, hx(rsaModulus()), "EE"), CardResult::Success, false},
      {"empty slot", kT1, {answer("0047819A000000", "6A88")}, reads(point, "", "EE"), CardResult::NotImplemented,
       false},
      {"read refused", kT1, {answer("0047819A000000", "6985")}, reads(modulus, "", "EE"), CardResult::AccessDenied,
       false},
      {"EC point asked, RSA key found", kT1, {answer("0047819A000000", rsaTemplate() + "9000")},
       reads(point, "", "EE"), CardResult::GeneralError, false},
      {"other status", kT1, {answer("0047819A000000", "6A80")}, reads(point, "", "EE"), CardResult::GeneralError,
       false},
  });
}

// The writes share INS DB with a 5C list. A key is addressed there by two bytes, the slot and a
// component number, while a data object is addressed by its tag; records use READ and UPDATE
// BINARY instead.
TEST(PivCard, PutDataFormsAndRecords) {
  const std::string key = hx(16, 0x30);
  // Deleting writes an empty 53. Importing 16 bytes takes 4 + 2 + 16 = 22 (16 hex) bytes. 248
  // bytes need the longer length 81F8, and 4 + 3 + 248 = 255 just fills one short command. Record
  // identifiers run from 1 to 30: 0 would address the current file and 31 is no valid identifier,
  // so both are refused with nothing sent. 6A84 is NoMemory for a record but GeneralError for a
  // key component.
  runRows({
      {"delete a key", kT1, {answer("00DB3FFF065C029A025300", "9000")}, [](PivCard& piv) { return piv.deleteKey(0x9A); },
       CardResult::Success, false},
      {"delete refused", kT1, {answer("00DB3FFF065C029A025300", "6982")},
       [](PivCard& piv) { return piv.deleteKey(0x9A); }, CardResult::AccessDenied, false},
      {"delete without a response", kT1, {noResponse("00DB3FFF065C029A025300")},
       [](PivCard& piv) { return piv.deleteKey(0x9A); }, CardResult::GeneralError, false},
      {"key component", kT1, {answer("00DB3FFF165C029A075310" + key, "9000")},
       [key](PivCard& piv) { return piv.putKeyData(0x9A, 0x07, buffer(key)); }, CardResult::Success, false},
      {"key component refused: wrong data", kT1, {answer("00DB3FFF165C029A075310" + key, "6A80")},
       [key](PivCard& piv) { return piv.putKeyData(0x9A, 0x07, buffer(key)); }, CardResult::NotSupported, false},
      {"key component refused: security status", kT1, {answer("00DB3FFF165C029A075310" + key, "6982")},
       [key](PivCard& piv) { return piv.putKeyData(0x9A, 0x07, buffer(key)); }, CardResult::AccessDenied, false},
      {"key component refused: another status", kT1, {answer("00DB3FFF165C029A075310" + key, "6A84")},
       [key](PivCard& piv) { return piv.putKeyData(0x9A, 0x07, buffer(key)); }, CardResult::GeneralError, false},
      {"long key component: BER length", kT0, {answer("00DB3FFFFF5C029A075381F8" + hx(248), "9000")},
       [](PivCard& piv) { return piv.putKeyData(0x9A, 0x07, core::ByteBuffer(counting(248))); }, CardResult::Success,
       false},
      {"admin key", kT1, {answer("00DB3FFF165C029B035310" + key, "9000")},
       [key](PivCard& piv) { return piv.putReferenceData(0x9B, 0x03, buffer(key)); }, CardResult::Success, false},
      {"admin key refused", kT1, {answer("00DB3FFF165C029B035310" + key, "6982")},
       [key](PivCard& piv) { return piv.putReferenceData(0x9B, 0x03, buffer(key)); }, CardResult::GeneralError,
       false},
      {"PIV form (base)", kT1, {answer("00DB3FFF0A5C035FC1025303010203", "9000")},
       [](PivCard& piv) { return piv.putData(0x5FC102, buffer("010203"), false, false); }, CardResult::Success, true},
      {"simple form (base)", kT1, {answer("00DB3FFF05D103010203", "9000")},
       [](PivCard& piv) { return piv.putData(0xD1, buffer("010203"), false, true); }, CardResult::Success, true},
      {"read a record", kT1, {answer("00B0820000", "0102039000")},
       reads([](PivCard& piv, core::ByteBuffer& out) { return piv.readRecord(2, out); }, "010203"),
       CardResult::Success, true},
      {"read a record on T=0, 61xx collected", kT0, {answer("00B0820000", "6103"), answer("00C0000003", "0102039000")},
       reads([](PivCard& piv, core::ByteBuffer& out) { return piv.readRecord(2, out); }, "010203"),
       CardResult::Success, true},
      {"record answered 9000 without data: none", kT1, {answer("00B0820000", "9000")},
       reads([](PivCard& piv, core::ByteBuffer& out) { return piv.readRecord(2, out); }, "EE", "EE"),
       CardResult::NotFound, true},
      {"record absent", kT1, {answer("00B0820000", "6A82")},
       reads([](PivCard& piv, core::ByteBuffer& out) { return piv.readRecord(2, out); }, "EE", "EE"),
       CardResult::NotFound, true},
      {"record identifier above 30: nothing read from the current file", kT1, {},
       reads([](PivCard& piv, core::ByteBuffer& out) { return piv.readRecord(31, out); }, "EE", "EE"),
       CardResult::InvalidParameter, true},
      {"record identifier 0", kT1, {},
       reads([](PivCard& piv, core::ByteBuffer& out) { return piv.readRecord(0, out); }, "EE", "EE"),
       CardResult::InvalidParameter, true},
      {"write a record", kT1, {answer("00D6820003010203", "9000")},
       [](PivCard& piv) { return piv.writeRecord(2, buffer("010203")); }, CardResult::Success, false},
      {"write with identifier above 30: the current file is not overwritten", kT1, {},
       [](PivCard& piv) { return piv.writeRecord(31, buffer("010203")); }, CardResult::InvalidParameter, false},
      {"write refused: the card's reason", kT1, {answer("00D6820003010203", "6982")},
       [](PivCard& piv) { return piv.writeRecord(2, buffer("010203")); }, CardResult::AccessDenied, false},
      {"write refused, the card full", kT1, {answer("00D6820003010203", "6A84")},
       [](PivCard& piv) { return piv.writeRecord(2, buffer("010203")); }, CardResult::NoMemory, false},
  });
}

// The key writes go under the secure messaging the connection has: none switches it on (that would
// undo the card object's choice for the interface, and hold back every later PIN on a card that
// has no session to give).
TEST(PivCard, KeyWritesKeepTheConnectionsSecureMessaging) {
  struct SmRow {
    const char* name;
    std::string apdu;
    std::function<CardResult(PivCard&)> run;
  };
  // Each write puts three bytes of content behind a 5C list, except the deletion, whose 53 is
  // empty: 4 + 2 + 3 = 9 and 4 + 2 = 6 bytes of data.
  std::vector<SmRow> rows = {
      {"key deletion", "00DB3FFF065C029A025300", [](PivCard& piv) { return piv.deleteKey(0x9A); }},
      {"key import", "00DB3FFF095C029A075303010203",
       [](PivCard& piv) { return piv.putKeyData(0x9A, 0x07, buffer("010203")); }},
      {"admin key", "00DB3FFF095C029B035303010203",
       [](PivCard& piv) { return piv.putReferenceData(0x9B, 0x03, buffer("010203")); }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedApduStack stack(kT1);
    stack.expect(row.apdu, "9000");
    PivCard piv(&stack);
    EXPECT_EQ(row.run(piv), CardResult::Success);
    // The trail holds nothing but the write itself, sent outside a transaction.
    EXPECT_EQ(stack.trail(), (std::vector<std::string>{"tx " + row.apdu + " (outside)"}));
  }
}

// Goes through the general card interface, whose method names do not show what this card does with
// them: the two generateKeyPair methods only read the existing key, and the two object-state
// methods empty a key slot.
TEST(PivCard, InterfaceSlots) {
  ScriptedApduStack stack(kT1);
  script(stack, {answer("0047819A000000", kEcTemplate + "9000"), answer("0047819C000000", rsaTemplate() + "9000"),
                 answer("0087039B047C02810000", "7C0A8108" + hx(8, 0x50) + "9000"),
                 answer("00DB3FFF065C029D025300", "9000"), answer("00DB3FFF065C029E025300", "9000")});
  PivCard piv(&stack);
  // The base reference makes the calls go through virtual dispatch, so the overrides are tested
  // and not just the methods of the same name.
  card::Iso7816CardInterface& card = piv;
  core::ByteBuffer out;
  EXPECT_EQ(card.generateKeyPair(0x9A, out), CardResult::Success) << "reads the key, P1 81";
  EXPECT_EQ(hexOf(out), kP256G);
  EXPECT_EQ(card.generateKeyPairRaw(0x9C, out), CardResult::Success) << "reads the key, P1 81";
  EXPECT_EQ(hexOf(out), hx(rsaModulus()));
  out = buffer("0000000000000000");
  EXPECT_EQ(card.getKeyChallenge(0x9B, 0x03, out), CardResult::Success);
  EXPECT_EQ(hexOf(out), hx(8, 0x50));
  // The state values are not sent; both calls write an empty 53 to the slot, the same bytes as
  // deleteKey.
  EXPECT_EQ(card.setObjectState(0x9D, 0, false, false), CardResult::Success);
  EXPECT_EQ(card.setObjectStateData(0x9E, 0, core::ByteBuffer()), CardResult::Success);
  // Cut to one byte, 0x019A would become 9A and delete that slot's key, so a wider identifier has
  // to be refused.
  EXPECT_EQ(card.setObjectState(0x019A, 0, false, false), CardResult::InvalidParameter) << "no other key deleted";
  EXPECT_EQ(card.maxResponseLength(), 65536u);
  EXPECT_EQ(card.maxExtendedResponseLength(), 65536u);
  EXPECT_TRUE(card.extendedLengthSupported());
  // Stays at 255 although the card supports extended length.
  EXPECT_EQ(card.maxCommandDataLength(), 255u);
  EXPECT_EQ(stack.mismatches(), std::vector<std::string>{});
  EXPECT_EQ(stack.pending(), 0u);
  // INS 47 with P1 00 would generate a key and replace the one in the slot, so no command of that
  // form may be among those sent.
  for (const auto& event : stack.events())
    if (event.kind == ApduEvent::Kind::Transmit && event.command[1] == 0x47) EXPECT_NE(event.command[2], 0x00);
}

// The reference-data qualifier (AND 9F) shapes P2 of VERIFY and GENERAL AUTHENTICATE only.
TEST(PivCard, QualifierRuleOnlyForVerifyAndGeneralAuthenticate) {
  ScriptedApduStack stack(kT0);
  // F9 AND 9F is 99, which is P2 in the first two commands. Key generation and deletion keep the
  // full F9, in P2 and in the tag list, because there the byte names a key slot and masking it
  // would hit another one.
  script(stack, {answer("00200099", "9000"), answer("00870399047C02810000", "6A80"),
                 answer("004700F905AC0380011100", "6A80"), answer("00DB3FFF065C02F9025300", "9000")});
  PivCard piv(&stack);
  std::uint8_t tries = 0;
  EXPECT_EQ(piv.getVerificationStatus(0xF9, 0, tries), CardResult::Success);
  core::ByteBuffer challenge;
  EXPECT_EQ(piv.requestChallenge(0xF9, 0x03, challenge), CardResult::GeneralError);
  std::unique_ptr<crypto::ECPublicKey> key;
  EXPECT_EQ(piv.generateEcKeyPair(0xF9, 0x11, key), CardResult::NotSupported);
  EXPECT_EQ(piv.deleteKey(0xF9), CardResult::Success);
  EXPECT_EQ(stack.mismatches(), std::vector<std::string>{});
  EXPECT_EQ(stack.pending(), 0u);
}

TEST(PivAlgorithmIdForMechanism, Table) {
  // The mechanism picks the key family and bits the member of it; FF is the answer when the pair
  // has no algorithm.
  struct AlgRow {
    std::uint32_t mechanism, bits;
    std::uint8_t id;
  };
  // The rows beside the edges fix where the ranges end: 30 still maps to RSA and 31 to nothing, 42
  // still to EC and 43 to nothing. A known mechanism with a size outside its family, such as 33
  // with 2048 or 1 with 1536, also gives FF.
  const AlgRow rows[] = {
      {1, 2048, 0x07}, {4, 1024, 0x06}, {7, 3072, 0x05}, {25, 4096, 0x16}, {26, 2048, 0x07}, {30, 2048, 0x07},
      {0, 2048, 0xFF}, {5, 2048, 0xFF}, {6, 2048, 0xFF}, {31, 2048, 0xFF}, {1, 1536, 0xFF}, {32, 521, 0x15},
      {33, 224, 0x0E}, {36, 256, 0x11}, {42, 384, 0x14}, {43, 256, 0xFF}, {33, 2048, 0xFF},
  };
  for (const auto& row : rows)
    EXPECT_EQ(pivAlgorithmIdForMechanism(row.mechanism, row.bits), row.id) << row.mechanism << "/" << row.bits;
}

// Runs key writes, a chained private-key operation and a key agreement through the logging layer,
// then searches the log for the secret. The card object sits on the logging layer and that one on
// the scripted stack, so both directions pass through the log.
TEST(PivCardTrace, KeysPlaintextsAndSecretsStayOut) {
  const iso7816::testing::LogDirectory logs;
  ScriptedApduStack stack(kT0);
  const std::string key = "C0FFEE01C0FFEE02";  // stands for key material and secrets
  const std::string in304 = "7C82012C81820126" + hx(294) + "8200";
  // The writes carry 4 + 2 + 8 = 14 bytes, the NC=14 of the expected lines. The same eight bytes
  // come back as the result of both operations, so one search covers written keys and returned
  // secrets.
  script(stack, {answer("00DB3FFF0E5C029A075308" + key, "9000"), answer("00DB3FFF0E5C029B035308" + key, "9000"),
                 answer("1087079AFF" + in304.substr(0, 510) + "00", "9000"),
                 answer("0087079A31" + in304.substr(510) + "00", "610C"), answer("00C000000C", "7C0A8208" + key + "9000"),
                 answer("0087119D097C078200850301020300", "7C0A8208" + key + "9000")});
  {
    FileLogger logger(core::toWide(logs.path()).c_str(), u"apdu", 4);
    kelvane::minidriver::ApduLoggingLayer logging(&stack, &logger);
    PivCard piv(&logging);
    core::ByteBuffer out;
    EXPECT_EQ(piv.putKeyData(0x9A, 0x07, buffer(key)), CardResult::Success);
    EXPECT_EQ(piv.putReferenceData(0x9B, 0x03, buffer(key)), CardResult::Success);
    EXPECT_EQ(piv.privateKeyOperation(0x9A, 1, 2048, core::ByteBuffer(counting(294)), out), CardResult::Success);
    // Shows that the secret really passed through the logging layer; without it, a log free of the
    // secret would prove nothing.
    EXPECT_EQ(hexOf(out), key);
    EXPECT_EQ(piv.agreeKey(0x9D, 33, 256, buffer("010203"), out), CardResult::Success);
    EXPECT_EQ(hexOf(out), key);
    // Closed before the lines are read, so that the whole log is there to search.
    logger.close();
  }
  EXPECT_EQ(stack.mismatches(), std::vector<std::string>{});
  const std::vector<std::string> expected = {
      "\tCAPDU - 00 db 3f ff NC=14 *", "\tRAPDU - SW=9000", "\tCAPDU - 00 db 3f ff NC=14 *", "\tRAPDU - SW=9000",
  };
  const std::vector<std::string> all = logs.takeLines();
  // Has to stop the test, because the next line takes the first four entries without another
  // check.
  ASSERT_GE(all.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 4), expected);
  // The log writes bytes in lower case with blanks between them, so the secret has to be searched
  // in that form; the compact text would never be found.
  const std::string spaced = "c0 ff ee 01 c0 ff ee 02";
  for (const auto& line : all) {
    EXPECT_EQ(line.find(spaced), std::string::npos) << line;
    // A response line that reports data must show the mask in place of the bytes.
    if (line.find("RAPDU NA=") != std::string::npos) EXPECT_NE(line.find("- *"), std::string::npos) << line;
  }
}

// A 2 KB certificate object read through the full route of a card over the PC/SC reader.
TEST(PivCardVirtualCard, LargeCertificateArrivesWhole) {
  const vcard::Bytes tag = {0x5F, 0xC1, 0x05};
  // at() throws when the preset lacks the application or the object, so a changed preset ends the
  // test here and not with an empty comparison.
  const vcard::Bytes object = vcard::preset("t0").applications.at(0).objects.at(tag);
  // The size is the point of the test: a short answer carries at most 256 bytes, so 2048 bytes
  // need at least eight of them on T=0.
  ASSERT_GE(object.size(), 2048u);
  struct CardRow {
    const char* preset;
    DWORD protocol;
  };
  // The same object is read over both protocols, once from a card on T=1 and once on T=0.
  for (const CardRow row : {CardRow{"tavrin-0242", kT1}, CardRow{"t0", kT0}}) {
    SCOPED_TRACE(row.preset);
    vcard::VirtualCard card(vcard::preset(row.preset));
    card.putObject(tag, object);  // tavrin-0242's own certificate is about half as long
    vcard::InProcessConnection connection(card);
    ASSERT_TRUE(connection.connected());
    {
      // The reader uses the context and handle of the connection, so the inner block makes sure
      // that it is gone before the connection is.
      iso7816::SCardReader reader(connection.context, connection.handle, nullptr, 1, false);
      // Makes sure that the preset really gives the protocol that the row is meant to cover;
      // otherwise both rows could take the same route.
      EXPECT_EQ(reader.getProtocol(true), row.protocol);
      PivCard piv(&reader);
      EXPECT_EQ(piv.selectApplication(iso7816::Aid("A000000308000010000100")), CardResult::Success);
      core::ByteBuffer value;
      EXPECT_EQ(piv.getData(0x5FC105, value, false), CardResult::Success);
      EXPECT_EQ(hexOf(value), hexOf(object));
    }
  }
}

}  // namespace
}  // namespace scframework::piv
