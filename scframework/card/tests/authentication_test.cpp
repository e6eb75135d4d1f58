/*
 * Tests the card's PIN, retry-counter, authentication and challenge commands against a scripted
 * stack instead of a real card. Most tests are tables: each row holds a call, and the loop gives
 * it a fresh bench, scripts any expected command with its answer or failure, and then compares
 * what came back. Separate tables cover refusals that must send nothing, transport failures and
 * the content of the challenge buffer. The last test watches every wiping block being released
 * through a global hook, which it has to remove before it ends.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/winerror.h"
#include "scframework/card/tests/cardtest.h"

namespace {

using namespace scframework::card;
using namespace scframework::card::testing;
using scframework::core::ByteBuffer;
using scframework::core::ProtectedBuffer;
using scframework::iso7816::testing::ApduEvent;

// A marker that no row expects as a real counter value: the written counters in these tables are 0
// to 3 or 0xFF. Finding 0x55 afterwards therefore shows that the call left the counter alone.
constexpr std::uint8_t kUnchanged = 0x55;
// Lives for the whole program, since the commands take the resetting code by pointer. Its own
// block is thus never released while the release hook of the last test is installed.
const ProtectedBuffer kCode(bytes("3132333435363738"));

using Call = std::function<CardResult(Iso7816Card&, std::uint8_t& tries)>;

// One command and its answer. The command is the full APDU in hex, and the reply is the response
// data, if any, followed by the two status bytes.
struct WireRow {
  const char* name;
  Call call;
  const char* command;
  const char* reply;
  // A CardResult number, which must not be looked up in ServiceResult. A wrong PIN is 0xA002000D
  // here, while ServiceResult::WrongPin is 0xA002000B.
  std::uint32_t expected;
  std::uint8_t tries;  // starts at kUnchanged
  bool hidesData;  // reference data that must stay out of the trace
};

// The counter comes from the last digit of a 63Cx status: 63C2 gives 2. Verify reports that as a
// failure, whereas a status query treats 63C3 as success with 3 tries. The value 0xFF stands
// beside 9000 but also beside 6300, so it does not prove verification by itself; the result code
// decides.
TEST(AuthenticationCommands, WireBytesAndResults) {
  const std::vector<WireRow> rows = {
      {"verify: reference E1 goes as 81",
       [](Iso7816Card& c, std::uint8_t& t) { return c.verify(0xE1, secret("313233343536FFFF"), t); },
       "00 20 00 81 08 313233343536FFFF", "9000", 0, 0xFF, true},
      {"verify: counter 2", [](Iso7816Card& c, std::uint8_t& t) { return c.verify(0x80, secret("31323334"), t); },
       "00 20 00 80 04 31323334", "63C2", 0xA002000D, 2, true},
      {"verify: blocked", [](Iso7816Card& c, std::uint8_t& t) { return c.verify(0x80, secret("31323334"), t); },
       "00 20 00 80 04 31323334", "6983", 0xA002000F, 0, true},
      {"verify: wrong length leaves the counter",
       [](Iso7816Card& c, std::uint8_t& t) { return c.verify(0x80, secret("31"), t); }, "00 20 00 80 01 31", "6700",
       0xA002000E, kUnchanged, true},
      {"verify template: INS 21",
       [](Iso7816Card& c, std::uint8_t& t) { return c.verifyTemplate(0x96, secret("7F2E03810102"), t); },
       "00 21 00 96 06 7F2E03810102", "9000", 0, 0xFF, true},
      {"status query kind 0: counter 3 is a successful query",
       [](Iso7816Card& c, std::uint8_t& t) { return c.getVerificationStatus(0x80, 0, t); }, "00 20 00 80", "63C3", 0,
       3, false},
      {"status query kind 1: INS 21, blocked",
       [](Iso7816Card& c, std::uint8_t& t) { return c.getVerificationStatus(0x96, 1, t); }, "00 21 00 96", "6983", 0,
       0, false},
      {"status query: 63C0", [](Iso7816Card& c, std::uint8_t& t) { return c.getVerificationStatus(0x80, 0, t); },
       "00 20 00 80", "63C0", 0, 0, false},
      {"status query: 6984", [](Iso7816Card& c, std::uint8_t& t) { return c.getVerificationStatus(0x80, 0, t); },
       "00 20 00 80", "6984", 0, 0, false},
      {"status query: verified", [](Iso7816Card& c, std::uint8_t& t) { return c.getVerificationStatus(0x80, 0, t); },
       "00 20 00 80", "9000", 0, 0xFF, false},
      // 6300 carries no counter: "not verified" must not read as verified.
      {"status query: 6300 stays not verified",
       [](Iso7816Card& c, std::uint8_t& t) { return c.getVerificationStatus(0x80, 0, t); }, "00 20 00 80", "6300",
       0xA002000D, 0xFF, false},
      {"status query: not found", [](Iso7816Card& c, std::uint8_t& t) { return c.getVerificationStatus(0x80, 0, t); },
       "00 20 00 80", "6A88", 0xA0020001, kUnchanged, false},
      {"reset security status: no Lc, no Le",
       [](Iso7816Card& c, std::uint8_t&) { return c.resetSecurityStatus(0x80); }, "00 20 FF 80", "9000", 0,
       kUnchanged, true},
      {"reset security status template: INS 21",
       [](Iso7816Card& c, std::uint8_t&) { return c.resetSecurityStatusTemplate(0x80); }, "00 21 FF 80", "9000", 0,
       kUnchanged, true},
      {"reset security status: answer mapped as VERIFY",
       [](Iso7816Card& c, std::uint8_t&) { return c.resetSecurityStatus(0x80); }, "00 20 FF 80", "6700", 0xA002000E,
       kUnchanged, true},
      {"change reference data: current then new",
       [](Iso7816Card& c, std::uint8_t&) {
         // The two values are joined without a separator or padding, so Lc is their sum: 6 + 8
         // bytes gives 0E.
         return c.changeReferenceData(0x80, secret("313233343536"), secret("3837363534333231"));
       },
       "00 24 00 80 0E 313233343536 3837363534333231", "9000", 0, kUnchanged, true},
      {"change reference data: VERIFY mapping",
       [](Iso7816Card& c, std::uint8_t&) { return c.changeReferenceData(0x80, secret("31"), secret("32")); },
       "00 24 00 80 02 3132", "63C1", 0xA002000D, kUnchanged, true},
      {"reset retry counter: resetting code then new data",
       [](Iso7816Card& c, std::uint8_t&) { return c.resetRetryCounter(0x80, &kCode, secret("393939393939")); },
       "00 2C 00 80 0E 3132333435363738 393939393939", "9000", 0, kUnchanged, true},
      {"reset retry counter without code: new data only",
       [](Iso7816Card& c, std::uint8_t&) { return c.resetRetryCounterWithoutCode(0x81, secret("393939393939")); },
       "00 2C 02 81 06 393939393939", "9000", 0, kUnchanged, true},
      {"reset retry counter without code: empty data, P1 03",
       [](Iso7816Card& c, std::uint8_t&) {
         // An empty buffer and a null pointer must produce the same command, with P1 03 and
         // neither Lc nor data. The next row covers the null pointer.
         return c.resetRetryCounterWithoutCode(0x81, std::make_unique<ProtectedBuffer>());
       },
       "00 2C 03 81", "9000", 0, kUnchanged, true},
      {"reset retry counter without code: no buffer, P1 03",
       [](Iso7816Card& c, std::uint8_t&) { return c.resetRetryCounterWithoutCode(0x81, nullptr); }, "00 2C 03 81",
       "6983", 0xA002000F, kUnchanged, true},
      {"reset retry counter template: INS 2D",
       [](Iso7816Card& c, std::uint8_t&) { return c.resetRetryCounterWithoutCodeTemplate(0x81, secret("01020304")); },
       "00 2D 02 81 04 01020304", "9000", 0, kUnchanged, true},
      {"reset retry counter template without data",
       [](Iso7816Card& c, std::uint8_t&) { return c.resetRetryCounterWithoutCodeTemplate(0x81, nullptr); },
       "00 2D 03 81", "9000", 0, kUnchanged, true},
      {"external authenticate: Le 00, counter kept",
       [](Iso7816Card& c, std::uint8_t& t) {
         // The data is passed by address, so it has to outlive the call, and a local of the lambda
         // does. The arguments 0x9B and 0x03 do not show up in the expected command, whose P1 and
         // P2 stay 00.
         const ProtectedBuffer data(bytes("0102030405060708"));
         return c.externalAuthenticate(0x9B, 0x03, &data, t);
       },
       "00 82 00 00 08 0102030405060708 00", "63C1", 0xA002000D, 1, true},
      {"get challenge: always 16 bytes",
       [](Iso7816Card& c, std::uint8_t&) {
         ByteBuffer out;
         // Asks for 8 bytes, yet Le must be 10 hex, which is 16. Only the command is checked here,
         // as the buffer disappears with the lambda.
         return c.getChallenge(out, 8);
       },
       "00 84 00 00 10", "00112233445566778899AABBCCDDEEFF 9000", 0, kUnchanged, false},
  };
  for (const auto& row : rows) {
    // A new bench for each row keeps leftover script entries and trace events of one row from
    // affecting the next.
    Bench bench;
    // The script has to be in place before the call runs, because the stack answers from it.
    bench.stack.expect(row.command, row.reply);
    std::uint8_t tries = kUnchanged;
    EXPECT_EQ(toCode(row.call(bench.card, tries)), row.expected) << row.name;
    EXPECT_EQ(tries, row.tries) << row.name;
    expectScriptFollowed(bench.stack, row.name);
    // A fatal assertion, because back() below is undefined on an empty container. It ends the
    // whole test, so later rows do not run after it fails.
    ASSERT_FALSE(bench.stack.events().empty()) << row.name;
    // Checked in one direction only: a row with false makes no claim about the trace.
    if (row.hidesData) {
      EXPECT_TRUE(bench.stack.events().back().hideData) << row.name << ": data in the trace";
    }
  }
}

// Has no command or reply, because these calls must fail before anything is sent.
struct RefusalRow {
  const char* name;
  Call call;
  std::uint32_t expected;
};

TEST(AuthenticationCommands, RefusedBeforeSending) {
  // Declared before the table because several lambdas capture it by reference and run later in
  // this function.
  const ProtectedBuffer empty;
  const std::vector<RefusalRow> rows = {
      {"verify: empty buffer",
       [](Iso7816Card& c, std::uint8_t& t) { return c.verify(0x80, std::make_unique<ProtectedBuffer>(), t); },
       0xA002000B},
      {"verify: no buffer", [](Iso7816Card& c, std::uint8_t& t) { return c.verify(0x80, nullptr, t); }, 0xA002000B},
      {"verify template: empty buffer",
       [](Iso7816Card& c, std::uint8_t& t) {
         return c.verifyTemplate(0x80, std::make_unique<ProtectedBuffer>(bytes("")), t);
       },
       0xA002000B},
      {"change: no current data",
       [](Iso7816Card& c, std::uint8_t&) { return c.changeReferenceData(0x80, nullptr, secret("31")); }, 0xA002000B},
      {"change: empty new data",
       [](Iso7816Card& c, std::uint8_t&) {
         return c.changeReferenceData(0x80, secret("31"), std::make_unique<ProtectedBuffer>());
       },
       0xA002000B},
      {"reset retry counter: no code",
       [](Iso7816Card& c, std::uint8_t&) { return c.resetRetryCounter(0x80, nullptr, secret("31")); }, 0xA002000B},
      {"reset retry counter: empty code",
       [&empty](Iso7816Card& c, std::uint8_t&) { return c.resetRetryCounter(0x80, &empty, secret("31")); },
       0xA002000B},
      {"reset retry counter: no new data",
       [](Iso7816Card& c, std::uint8_t&) { return c.resetRetryCounter(0x80, &kCode, nullptr); }, 0xA002000B},
      {"external authenticate: no data",
       [](Iso7816Card& c, std::uint8_t& t) { return c.externalAuthenticate(0, 0, nullptr, t); }, 0xA002000B},
      {"external authenticate: empty data",
       [&empty](Iso7816Card& c, std::uint8_t& t) { return c.externalAuthenticate(0, 0, &empty, t); }, 0xA002000B},
      {"get challenge: 17 bytes",
       [](Iso7816Card& c, std::uint8_t&) {
         // The first size above the limit. The table above shows 8 being raised to 16, while 17 is
         // refused rather than cut.
         ByteBuffer out;
         return c.getChallenge(out, 17);
       },
       0xA002000B},
      {"key challenge: buffer above the maximum",
       [](Iso7816Card& c, std::uint8_t&) {
         // Here the size of the caller's buffer is the request, so 32 is refused. The smaller
         // buffer in ChallengeOutput is accepted and grown to 16.
         ByteBuffer out(32);
         return c.getKeyChallenge(0x9B, 0x03, out);
       },
       0xA002000B},
      {"status query: kind 2", [](Iso7816Card& c, std::uint8_t& t) { return c.getVerificationStatus(0x80, 2, t); },
       0xA0020000},
      {"set reference data is not offered",
       [](Iso7816Card& c, std::uint8_t&) { return c.setReferenceData(0x80, secret("31323334")); }, 0xA0020011},
  };
  // Nothing is scripted for the bench. The zero send count is what separates a refusal by the
  // class from an error reported by the card.
  for (const auto& row : rows) {
    Bench bench;
    std::uint8_t tries = kUnchanged;
    EXPECT_EQ(toCode(row.call(bench.card, tries)), row.expected) << row.name;
    // A refused call has made no attempt, so it must not report a counter either.
    EXPECT_EQ(tries, kUnchanged) << row.name;
    EXPECT_EQ(sentCount(bench.stack), 0u) << row.name;
  }
}

// The command is still expected on the wire here; what fails is the way back. The two kinds of
// failure are a transport error and a transmit that delivers no response.
struct PathFailureRow {
  const char* name;
  Call call;
  const char* command;
  DWORD transport;  // 0: the transmit succeeds without a response object
  std::uint32_t expected;
};

TEST(AuthenticationCommands, CommandPathFailures) {
  // The casts bring the platform's status constants to the unsigned type that the row stores and
  // expectFailure is given.
  const DWORD reset = static_cast<DWORD>(SCARD_W_RESET_CARD), violation = static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION),
              io = static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR);
  const Call status = [](Iso7816Card& c, std::uint8_t& t) { return c.getVerificationStatus(0x80, 0, t); };
  const Call resetStatus = [](Iso7816Card& c, std::uint8_t&) { return c.resetSecurityStatus(0x80); };
  const Call verify = [](Iso7816Card& c, std::uint8_t& t) { return c.verify(0x80, secret("31"), t); };
  // The same transport error gives different results by command. After a card reset the status
  // query passes on 0x80100068, resetting the security status answers 0xA0020017, and the
  // challenge answers the general 0xA0020000. A shared mapping for all of them would break these
  // rows.
  const std::vector<PathFailureRow> rows = {
      {"status query: reset card passed on", status, "00 20 00 80", reset, 0x80100068},
      {"status query: secure channel failure passed on", status, "00 20 00 80", violation, 0x8010006A},
      {"status query: no response", status, "00 20 00 80", 0, 0xA0020000},
      {"reset status: card reset", resetStatus, "00 20 FF 80", reset, 0xA0020017},
      {"reset status template: card reset",
       [](Iso7816Card& c, std::uint8_t&) { return c.resetSecurityStatusTemplate(0x80); }, "00 21 FF 80", reset,
       0xA0020017},
      {"reset status: other failure", resetStatus, "00 20 FF 80", violation, 0xA0020000},
      {"reset status: no response", resetStatus, "00 20 FF 80", 0, 0xA0020000},
      // Held back by the stack for want of its secure channel: a failure of secure messaging, as
      // an answer the stack refused; any other failure stays a general one.
      {"verify: held back for want of the secure channel", verify, "00 20 00 80 01 31", violation, 0xA0020009},
      {"verify: failure", verify, "00 20 00 80 01 31", io, 0xA0020000},
      {"verify: no response", verify, "00 20 00 80 01 31", 0, 0xA0020000},
      {"change: failure",
       [](Iso7816Card& c, std::uint8_t&) { return c.changeReferenceData(0x80, secret("31"), secret("32")); },
       "00 24 00 80 02 3132", io, 0xA0020000},
      {"change: held back for want of the secure channel",
       [](Iso7816Card& c, std::uint8_t&) { return c.changeReferenceData(0x80, secret("31"), secret("32")); },
       "00 24 00 80 02 3132", violation, 0xA0020009},
      {"reset retry counter: no response",
       [](Iso7816Card& c, std::uint8_t&) { return c.resetRetryCounterWithoutCode(0x80, nullptr); }, "00 2C 03 80", 0,
       0xA0020000},
      {"external authenticate: no response",
       [](Iso7816Card& c, std::uint8_t& t) {
         // Kept in the lambda for the same reason as above: the command reads it through a pointer
         // during the call.
         const ProtectedBuffer data(bytes("01"));
         return c.externalAuthenticate(0, 0, &data, t);
       },
       "00 82 00 00 01 01 00", 0, 0xA0020000},
      {"get challenge: failure",
       [](Iso7816Card& c, std::uint8_t&) {
         ByteBuffer out;
         return c.getChallenge(out, 16);
       },
       "00 84 00 00 10", reset, 0xA0020000},
  };
  for (const auto& row : rows) {
    Bench bench;
    // Zero can serve as the marker for a missing response because it is the platform's success
    // code and so never a transport failure.
    if (row.transport != 0) bench.stack.expectFailure(row.command, row.transport);
    else bench.stack.expectNoResponse(row.command);
    std::uint8_t tries = kUnchanged;
    EXPECT_EQ(toCode(row.call(bench.card, tries)), row.expected) << row.name;
    // Without an answer there is no counter to report, so even verify must leave the variable as
    // it was.
    EXPECT_EQ(tries, kUnchanged) << row.name;
    expectScriptFollowed(bench.stack, row.name);
  }
}

// Checks the buffer itself: whatever the card answers, it must end up 16 bytes long. Two bytes of
// answer are followed by 14 zeros, and 18 bytes are cut to the first 16.
TEST(AuthenticationCommands, ChallengeOutput) {
  struct Row {
    const char* name;
    const char* reply;
    std::uint32_t expected;
    const char* output;
  };
  const std::vector<Row> rows = {
      {"short answer: the rest stays zero", "0102 9000", 0, "01020000000000000000000000000000"},
      {"long answer: cut to 16", "00112233445566778899AABBCCDDEEFF 4455 9000", 0,
       "00112233445566778899AABBCCDDEEFF"},
      {"refused: zeros, not stale bytes", "6A81", 0xA0020000, "00000000000000000000000000000000"},
  };
  for (const auto& row : rows) {
    Bench bench;
    bench.stack.expect("00 84 00 00 10", row.reply);
    // Filled with FF and only 4 bytes long, so both a missing resize and bytes left from before
    // would show in the comparison.
    ByteBuffer out = buffer("FFFFFFFF");
    EXPECT_EQ(toCode(bench.card.getKeyChallenge(0x9B, 0x03, out)), row.expected) << row.name;
    EXPECT_EQ(hexOf(out), row.output) << row.name;
    expectScriptFollowed(bench.stack, row.name);
  }
}

// Every wiping block released while reference data pass through the card is zeroed first.
std::vector<std::size_t>* g_dirtyReleases = nullptr;
// Counts every release, clean or not, so the test can tell that the hook ran at all. These are
// globals because the hook is a plain function and cannot capture the test's locals.
std::size_t g_releases = 0;

// Records a block at its first non-zero byte and stops, so the vector has one entry per dirty
// block, holding its size. A block of length zero counts as a release but can never be dirty.
void recordDirtyRelease(const void* storage, std::size_t n) {
  ++g_releases;
  const auto* p = static_cast<const unsigned char*>(storage);
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) {
      g_dirtyReleases->push_back(n);
      return;
    }
  }
}

TEST(AuthenticationCommands, ReferenceDataWipedOnEveryPath) {
  // Declared outside the inner block so that it outlives the bench, whose destruction can still
  // call the hook.
  std::vector<std::size_t> dirty;
  g_dirtyReleases = &dirty;
  g_releases = 0;
  // Installed after the vector pointer and the counter are set, because the hook uses both on its
  // first call.
  scframework::core::setReleaseHook(&recordDirtyRelease);
  {
    // The inner scope destroys the bench while the hook is still installed, so buffers that it
    // holds until then are examined as well.
    Bench bench;
    // The script takes the data through five different endings: success, a blocked PIN, a
    // transport error, no response and a refusal by the card. Each could leave by a different
    // return, and the buffers must be wiped on all of them.
    bench.stack.expect("00 20 00 80 04 31323334", "9000");
    bench.stack.expect("00 24 00 80 02 3132", "6983");
    bench.stack.expectFailure("00 2C 00 80 09 3132333435363738 39", static_cast<DWORD>(SCARD_W_RESET_CARD));
    bench.stack.expectNoResponse("00 2C 02 80 01 39");
    bench.stack.expect("00 82 00 00 01 AA 00", "6982");
    std::uint8_t tries = 0;
    // Owned by the test rather than handed over, yet still released inside the scope, so its block
    // is examined too.
    const ProtectedBuffer auth(bytes("AA"));
    // Results are ignored from here on, since other tests check them. Only the releases matter,
    // but the order must follow the script.
    bench.card.verify(0x80, secret("31323334"), tries);
    bench.card.changeReferenceData(0x80, secret("31"), secret("32"));
    bench.card.resetRetryCounter(0x80, &kCode, secret("39"));
    bench.card.resetRetryCounterWithoutCode(0x80, secret("39"));
    bench.card.externalAuthenticate(0, 0, &auth, tries);
    // Has no script entry because the missing current data stops it before sending. The new data
    // has already been handed over and must be wiped all the same.
    bench.card.changeReferenceData(0x80, nullptr, secret("32"));
    expectScriptFollowed(bench.stack, "wipe");
  }
  // The hook goes first, because it dereferences g_dirtyReleases without a check. Clearing the
  // pointer earlier would crash on the next release.
  scframework::core::setReleaseHook(nullptr);
  g_dirtyReleases = nullptr;
  // Guards against an empty success: if the hook were never called, the list of dirty blocks would
  // be empty as well and the next check would pass.
  EXPECT_GT(g_releases, 10u);
  EXPECT_TRUE(dirty.empty()) << dirty.size() << " blocks released unwiped";
}

}  // namespace
