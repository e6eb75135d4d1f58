/*
 * Checks file selection, binary reads and updates, and file creation and deletion by scripting the
 * exact commands a card method must send and the replies it gets. Small helpers build the READ and
 * UPDATE BINARY commands with predictable content, so offsets and chunk borders can be verified.
 * Each table row gets its own stack; its steps are loaded in sending order, the method runs, and
 * expectScriptFollowed checks the exchange. Small card subclasses override capability methods to
 * reach the plain-selection and extended-length paths.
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
using scframework::iso7816::Aid;
using scframework::iso7816::Path;

const Path kPath(bytes("3F005015").data(), 4);
// Template 62 holds tag 80 with the two-byte value 0010, a file size of 16. The status word is
// left off so that rows can append their own.
const char* const kFcp = "6204 80020010";

// A row may hold two steps, because a refused selection with FCP can be followed by a plain one.
struct SelectRow {
  const char* name;
  std::function<CardResult(Iso7816Card&, ByteBuffer& fcp)> call;
  std::vector<Step> steps;
  std::uint32_t expected;
  const char* fcp;  // the FCP output afterwards; nullptr: not a selection with FCP
};

// Only the 6A86 refusal of an FCP request leads to a second selection, with P2 0C in place of 04,
// and its result becomes the result of the call. 6A82 ends the call at once. A security violation
// gives 0xA0020009 for an application, but the general code 0xA0020000 for the master file and for
// files with FCP.
TEST(SelectionCommands, Forms) {
  const auto fileWithFcp = [](Iso7816Card& c, ByteBuffer& f) { return c.selectFileWithFcp(0x0101, f); };
  const auto pathWithFcp = [](Iso7816Card& c, ByteBuffer& f) { return c.selectPathWithFcp(kPath, f); };
  const auto application = [](Iso7816Card& c, ByteBuffer&) { return c.selectApplication(Aid("A000000308000010000100")); };
  const auto masterFile = [](Iso7816Card& c, ByteBuffer&) { return c.selectMasterFile(); };
  const std::vector<SelectRow> rows = {
      {"application", application, {answer("00 A4 04 0C 0B A000000308000010000100", "9000")}, 0, nullptr},
      {"master file", masterFile, {answer("00 A4 00 0C 02 3F00", "9000")}, 0, nullptr},
      {"dedicated file", [](Iso7816Card& c, ByteBuffer&) { return c.selectDedicatedFile(0x5015); },
       {answer("00 A4 01 0C 02 5015", "6A82")}, 0xA0020001, nullptr},
      {"elementary file", [](Iso7816Card& c, ByteBuffer&) { return c.selectFile(0x0101); },
       {answer("00 A4 02 0C 02 0101", "9000")}, 0, nullptr},
      {"path", [](Iso7816Card& c, ByteBuffer&) { return c.selectPath(kPath); },
       {answer("00 A4 08 0C 04 3F005015", "6999")}, 0xA0020004, nullptr},
      {"file with FCP", fileWithFcp, {answer("00 A4 02 04 02 0101 00", std::string(kFcp) + "9000")}, 0, "620480020010"},
      {"path with FCP", pathWithFcp, {answer("00 A4 08 04 04 3F005015 00", std::string(kFcp) + "9000")}, 0,
       "620480020010"},
      {"file with FCP, answer without data", fileWithFcp, {answer("00 A4 02 04 02 0101 00", "9000")}, 0, ""},
      {"file with FCP refused: plain selection once", fileWithFcp,
       {answer("00 A4 02 04 02 0101 00", "6A86"), answer("00 A4 02 0C 02 0101", "9000")}, 0, ""},
      {"path with FCP refused, plain selection not found", pathWithFcp,
       {answer("00 A4 08 04 04 3F005015 00", "6A86"), answer("00 A4 08 0C 04 3F005015", "6A82")}, 0xA0020001, ""},
      {"file with FCP refused, plain selection fails", fileWithFcp,
       {answer("00 A4 02 04 02 0101 00", "6A86"), noResponse("00 A4 02 0C 02 0101")}, 0xA0020000, ""},
      {"file with FCP not found: no second command", fileWithFcp, {answer("00 A4 02 04 02 0101 00", "6A82")},
       0xA0020001, ""},
      {"application: secure channel failure", application,
       {failure("00 A4 04 0C 0B A000000308000010000100", SCARD_W_SECURITY_VIOLATION)}, 0xA0020009, nullptr},
      {"application: other failure", application,
       {failure("00 A4 04 0C 0B A000000308000010000100", SCARD_W_RESET_CARD)}, 0xA0020000, nullptr},
      {"application: no response", application, {noResponse("00 A4 04 0C 0B A000000308000010000100")}, 0xA0020000,
       nullptr},
      {"master file: secure channel failure is general", masterFile,
       {failure("00 A4 00 0C 02 3F00", SCARD_W_SECURITY_VIOLATION)}, 0xA0020000, nullptr},
      {"file with FCP: secure channel failure is general", fileWithFcp,
       {failure("00 A4 02 04 02 0101 00", SCARD_W_SECURITY_VIOLATION)}, 0xA0020000, ""},
  };
  for (const auto& row : rows) {
    Bench bench;
    script(bench.stack, row.steps);
    // The marker must be gone afterwards in each FCP row: replaced by the template, or emptied
    // when no template arrived.
    ByteBuffer fcp = buffer("AABB");
    EXPECT_EQ(toCode(row.call(bench.card, fcp)), row.expected) << row.name;
    if (row.fcp != nullptr) {
      EXPECT_EQ(hexOf(fcp), row.fcp) << row.name;
    }
    expectScriptFollowed(bench.stack, row.name);
  }
}

// Answers the response option with 0C, so even a selection with FCP goes out as a plain one,
// without Le.
class PlainSelectionCard : public Iso7816Card {
 public:
  using Iso7816Card::Iso7816Card;
  std::uint8_t selectResponseOption() override { return 0x0C; }
};

// When the first command was already plain, repeating it after 6A86 would send the same bytes
// again. The status is therefore mapped directly to InvalidParameter.
TEST(SelectionCommands, WithoutFcpOptionThereIsNoSecondSelection) {
  scframework::iso7816::testing::ScriptedApduStack stack;
  PlainSelectionCard card(&stack);
  stack.expect("00 A4 02 0C 02 0101", "6A86");
  ByteBuffer fcp;
  EXPECT_EQ(card.selectFileWithFcp(0x0101, fcp), CardResult::InvalidParameter);
  // readFile of an unknown size selects plainly and reads the first answer on.
  stack.expect("00 A4 02 0C 02 0101", "9000");
  // 20 bytes are less than the 256 asked for, so reading ends here and no command at offset 20 is
  // expected.
  stack.expect("00 B0 0000 00", hexOf(withSw(counting(20), 0x9000)));
  ByteBuffer content;
  EXPECT_EQ(card.readFile(0x0101, content, -1), CardResult::Success);
  EXPECT_EQ(content.size(), 20u);
  expectScriptFollowed(stack, "plain selection card");
}

// A card application with extended lengths.
class ExtendedCard : public Iso7816Card {
 public:
  using Iso7816Card::Iso7816Card;
  bool extendedLengthSupported() override { return true; }
  // 65536 is the length that an extended Le of 000000 stands for, which is the Le the extended
  // rows expect.
  std::size_t maxExtendedResponseLength() override { return 65536; }
  std::size_t maxExtendedCommandDataLength() override { return 1000; }
};

// Builds a READ BINARY command with the offset split high byte first over P1 and P2: 256 gives
// 00B00100. The text in le also sets the form, with two digits for a short read and six for an
// extended one.
std::string readAt(std::size_t offset, const char* le) {
  const std::uint8_t p[2] = {static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset)};
  return "00B0" + hexOf(std::vector<std::uint8_t>(p, p + 2)) + le;
}
// The data starts at the low byte of the offset, so across chunks the byte at position i is i
// modulo 256. A chunk at 10 starts with 0A, one at 512 with 00. Misplaced or repeated chunks thus
// show up in the content.
Step chunk(std::size_t offset, std::size_t n, std::uint16_t sw = 0x9000, const char* le = "00") {
  return answer(readAt(offset, le), counting(n, static_cast<std::uint8_t>(offset)), sw);
}

// Protocol 2 is T=1 and 1 is T=0. An expectedSize of -1 means unknown, while 0 accepts the first
// answer as the whole content.
struct ReadRow {
  const char* name;
  int expectedSize;
  std::vector<Step> steps;
  std::uint32_t expected;
  std::size_t length;  // of the content afterwards
  bool extended = false;
  DWORD protocol = 2;
};

// The first read and its continuations treat a status differently. 6A82 on the first read is
// reported as 0xA0020001, but on a later one it becomes the general error and drops what was read.
// 6B00 on a continuation simply marks the end. A known size is only a point to stop at: two full
// chunks for size 300 leave 512 bytes, untrimmed. Extended reads need T=1 and a size that is
// unknown or above 256, and a 6700 answer falls back to short reads from offset 0.
TEST(ReadBinary, WholeFile) {
  const std::vector<ReadRow> rows = {
      {"size 300: reads at 0 and 256", 300, {chunk(0, 256), chunk(256, 44)}, 0, 300},
      {"size 300, card answers full chunks: ends at 300 or more", 300, {chunk(0, 256), chunk(256, 256)}, 0, 512},
      {"unknown size, 100 bytes: one read", -1, {chunk(0, 100)}, 0, 100},
      {"unknown size: 256, 256, 10", -1, {chunk(0, 256), chunk(256, 256), chunk(512, 10)}, 0, 522},
      {"continuation beyond the end", -1, {chunk(0, 256), answer(readAt(256, "00"), "6B00")}, 0, 256},
      {"continuation not found", -1, {chunk(0, 256), answer(readAt(256, "00"), "6A82")}, 0xA0020000, 0},
      {"continuation 6C80: resent with Le 80", -1,
       {chunk(0, 256), answer(readAt(256, "00"), "6C80"), chunk(256, 128, 0x9000, "80")}, 0, 384},
      {"continuation 6C00: resent with Le 00", -1,
       {chunk(0, 256), answer(readAt(256, "00"), "6C00"), chunk(256, 256, 0x9000, "00"), chunk(512, 1)}, 0, 513},
      {"continuation end of file", -1, {chunk(0, 256), chunk(256, 10, 0x6282)}, 0, 266},
      {"continuation 9000 without data", -1, {chunk(0, 256), answer(readAt(256, "00"), "9000")}, 0, 256},
      {"continuation failure", -1, {chunk(0, 256), failure(readAt(256, "00"), SCARD_W_SECURITY_VIOLATION)},
       0xA0020000, 0},
      {"first answer end of file", 1000, {chunk(0, 50, 0x6282)}, 0, 50},
      {"size 0: the first answer only", 0, {chunk(0, 256)}, 0, 256},
      {"not found", -1, {answer(readAt(0, "00"), "6A82")}, 0xA0020001, 0},
      {"security status", -1, {answer(readAt(0, "00"), "6982")}, 0xA002000A, 0},
      {"conditions of use", -1, {answer(readAt(0, "00"), "6985")}, 0xA002000A, 0},
      {"wrong length of a short read", -1, {answer(readAt(0, "00"), "6700")}, 0xA0020000, 0},
      {"other status", -1, {answer(readAt(0, "00"), "6B00")}, 0xA0020000, 0},
      {"secure channel failure", -1, {failure(readAt(0, "00"), SCARD_W_SECURITY_VIOLATION)}, 0xA0020009, 0},
      {"other failure", -1, {failure(readAt(0, "00"), SCARD_W_RESET_CARD)}, 0xA0020000, 0},
      {"no response", -1, {noResponse(readAt(0, "00"))}, 0xA0020000, 0},
      {"extended, T=1, unknown size: extended first chunk", -1,
       {chunk(0, 1000, 0x9000, "000000"), answer(readAt(1000, "000000"), "6B00")}, 0, 1000, true},
      {"extended, T=1, size 300", 300, {chunk(0, 300, 0x9000, "000000")}, 0, 300, true},
      {"extended, T=1, size 256: short", 256, {chunk(0, 256)}, 0, 256, true},
      {"extended, T=0: short", -1, {chunk(0, 100)}, 0, 100, true, 1},
      {"extended refused with 6700: short reads", -1,
       {answer(readAt(0, "000000"), "6700"), chunk(0, 256), chunk(256, 10)}, 0, 266, true},
  };
  for (const auto& row : rows) {
    scframework::iso7816::testing::ScriptedApduStack stack(row.protocol);
    Iso7816Card plain(&stack);
    ExtendedCard extended(&stack);
    // Both cards share the stack, but only the chosen one is called, so the script sees a single
    // sender.
    Iso7816Card& card = row.extended ? extended : plain;
    script(stack, row.steps);
    ByteBuffer content = buffer("AABBCC");
    EXPECT_EQ(toCode(card.readBinary(content, row.expectedSize)), row.expected) << row.name;
    EXPECT_EQ(content.size(), row.length) << row.name;
    // The last byte shows that the final chunk landed in the right place: for 522 bytes, index 521
    // must hold 09. The guard keeps length - 1 from wrapping around when the content is empty.
    if (row.length != 0) {
      EXPECT_EQ(content[row.length - 1], static_cast<std::uint8_t>(row.length - 1)) << row.name;
    }
    expectScriptFollowed(stack, row.name);
  }
}

// A card that answers every READ BINARY with a full chunk must not keep the host reading.
TEST(ReadBinary, EndlessFullChunksEndAtTheLastAddressableOffset) {
  Bench bench;
  // 0x8000 / 256 gives 128 chunks, the last at 0x7F00. The next offset would need the top bit of
  // P1, which does not belong to the offset in READ BINARY. Since the end was never seen, the call
  // fails and returns no partial content.
  for (std::size_t offset = 0; offset < 0x8000; offset += 256) script(bench.stack, {chunk(offset, 256)});
  ByteBuffer content;
  EXPECT_EQ(bench.card.readBinary(content, -1), CardResult::GeneralError);
  EXPECT_TRUE(content.empty());
  EXPECT_EQ(sentCount(bench.stack), 128u);
  expectScriptFollowed(bench.stack, "endless");
}

// Steps begin with the selection, since readFile selects the file before it reads.
struct ReadFileRow {
  const char* name;
  int expectedSize;
  std::vector<Step> steps;
  std::uint32_t expected;
  std::size_t length;
};

// The selection decides how reading ends. Tag 80 gives a size of 16, so a short answer of 10 bytes
// is followed by a read at 10 for the remaining 6. A template without tag 80 takes the first
// answer only, even a full 256 bytes. With no template the size stays unknown and reading runs
// until a short chunk, here 256 + 3 = 259. A size given by the caller makes FCP needless, so the
// plain selection is sent.
TEST(ReadFile, SizeFromTheFcpAndSelectionResults) {
  const std::string selectFcp = "00 A4 02 04 02 0101 00", selectPlain = "00 A4 02 0C 02 0101";
  const std::vector<ReadFileRow> rows = {
      {"size 16 from tag 80", -1,
       {answer(selectFcp, std::string(kFcp) + "9000"), chunk(0, 10), chunk(10, 6)}, 0, 16},
      {"FCP without tag 80: first answer only", -1, {answer(selectFcp, "6203 820101 9000"), chunk(0, 256)}, 0, 256},
      {"no FCP template: size unknown", -1, {answer(selectFcp, "6F00 9000"), chunk(0, 256), chunk(256, 3)}, 0, 259},
      {"FCP refused: plain selection, size unknown", -1,
       {answer(selectFcp, "6A86"), answer(selectPlain, "9000"), chunk(0, 12)}, 0, 12},
      {"size given: plain selection", 20, {answer(selectPlain, "9000"), chunk(0, 20)}, 0, 20},
      {"conditions not satisfied", -1, {answer(selectFcp, "6985")}, 0xA002000A, 0},
      {"security issue", 20, {answer(selectPlain, "6600")}, 0xA002000A, 0},
      {"not found", -1, {answer(selectFcp, "6A82")}, 0xA0020001, 0},
      {"selection failure", 20, {failure(selectPlain, SCARD_W_SECURITY_VIOLATION)}, 0xA0020009, 0},
  };
  for (const auto& row : rows) {
    Bench bench;
    script(bench.stack, row.steps);
    ByteBuffer content = buffer("AABBCC");
    EXPECT_EQ(toCode(bench.card.readFile(0x0101, content, row.expectedSize)), row.expected) << row.name;
    EXPECT_EQ(content.size(), row.length) << row.name;
    expectScriptFollowed(bench.stack, row.name);
  }
}

// Builds the UPDATE BINARY command for n bytes of all, starting at offset. The range must lie
// within all, and n must not exceed 255 because Lc is one byte. For offset 510 and length 90 the
// header is 00 D6 01 FE 5A.
std::string update(std::size_t offset, const std::vector<std::uint8_t>& all, std::size_t n) {
  const std::uint8_t header[5] = {0x00, 0xD6, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset),
                                  static_cast<std::uint8_t>(n)};
  return hexOf(std::vector<std::uint8_t>(header, header + 5)) +
         hexOf(std::vector<std::uint8_t>(all.begin() + offset, all.begin() + offset + n));
}

// Replies are matched to chunks by index, so both lists need the same length. A row lists only the
// chunks that should be sent, which is how stopping after a refusal is checked.
struct UpdateRow {
  const char* name;
  std::size_t size;
  bool secureMessaging;
  bool extended;
  std::vector<std::pair<std::size_t, std::size_t>> chunks;  // offset, length
  std::vector<const char*> replies;
  std::uint32_t expected;
};

// Chunks are 255 bytes, or 220 when secure messaging is active on a card without extended lengths;
// 600 bytes then split into 220, 220 and 160. An error status ends the update and is returned,
// while chunks already accepted stay written.
TEST(UpdateBinary, Chunks) {
  const std::vector<UpdateRow> rows = {
      {"600 bytes: 255, 255, 90", 600, false, false, {{0, 255}, {255, 255}, {510, 90}}, {"9000", "9000", "9000"}, 0},
      {"under secure messaging: 220, 220, 160", 600, true, false, {{0, 220}, {220, 220}, {440, 160}},
       {"9000", "9000", "9000"}, 0},
      {"second chunk refused: no third", 600, false, false, {{0, 255}, {255, 255}}, {"9000", "6982"}, 0xA002000A},
      {"one short chunk", 10, false, false, {{0, 10}}, {"6A84"}, 0xA0020010},
      {"exactly one full chunk", 255, false, false, {{0, 255}}, {"9000"}, 0},
      {"extended lengths: secure messaging does not shrink the chunk", 600, true, true, {{0, 255}, {255, 255}, {510, 90}},
       {"9000", "9000", "9000"}, 0},
  };
  for (const auto& row : rows) {
    scframework::iso7816::testing::ScriptedApduStack stack;
    stack.setSecureMessagingActive(row.secureMessaging);
    // Extended lengths of 255 bytes: only the plain class shrinks its chunks under secure messaging.
    class Extended255 : public Iso7816Card {
     public:
      using Iso7816Card::Iso7816Card;
      bool extendedLengthSupported() override { return true; }
    } extended(&stack);
    Iso7816Card plain(&stack);
    Iso7816Card& card = row.extended ? static_cast<Iso7816Card&>(extended) : plain;
    // Counting from 1 makes each byte differ from the low byte of its offset, so the two cannot be
    // mixed up unnoticed.
    const std::vector<std::uint8_t> content = counting(row.size, 1);
    for (std::size_t i = 0; i < row.chunks.size(); ++i)
      stack.expect(update(row.chunks[i].first, content, row.chunks[i].second), row.replies[i]);
    EXPECT_EQ(toCode(card.updateBinary(ByteBuffer(content))), row.expected) << row.name;
    expectScriptFollowed(stack, row.name);
  }
}

// The whole length is checked before the first chunk goes out; a refusal halfway would leave the
// file partly overwritten. 33000 bytes need 130 chunks, and 129 * 255 = 32895 is already past
// 0x7FFF.
TEST(UpdateBinary, NothingSentWhenNotAllChunksCanBeAddressed) {
  Bench bench;
  // The 130th chunk of 255 bytes would start at 0x807F, which READ/UPDATE BINARY cannot address.
  EXPECT_EQ(bench.card.updateBinary(ByteBuffer(33000)), CardResult::GeneralError);
  // Empty content has no chunks, so it succeeds without a command.
  EXPECT_EQ(bench.card.updateBinary(ByteBuffer()), CardResult::Success);
  EXPECT_EQ(sentCount(bench.stack), 0u);
  bench.stack.expectNoResponse(update(0, counting(3), 3));
  EXPECT_EQ(bench.card.updateBinary(ByteBuffer(counting(3))), CardResult::GeneralError);
  expectScriptFollowed(bench.stack, "update");
}

// The inTransaction flag is handed to expectScriptFollowed and is false only for the deletion that
// runs outside a transaction.
struct FileRow {
  const char* name;
  std::function<CardResult(Iso7816Card&)> call;
  Step step;
  std::uint32_t expected;
  bool inTransaction = true;
};

// Equal statuses mean different results for files and directories. 6A89 is a general error for a
// file but 0xA0020002 for a directory, and 6985 gives 0xA002000A against 0xA0020003. The path and
// file id appear in none of the commands: creation sends just the FCP, and deletion sends a bare
// 00 E4 00 00 with no selection before it. An empty FCP also drops Lc.
TEST(FileCommands, CreateAndDelete) {
  // The create lambdas hold this buffer by reference, so it has to outlive the rows that call
  // them.
  const ByteBuffer fcp = buffer("6203820101");
  const auto create = [&fcp](Iso7816Card& c) { return c.createFile(kPath, 0x0101, fcp); };
  const auto directory = [&fcp](Iso7816Card& c) { return c.createDirectory(kPath, fcp); };
  const std::vector<FileRow> rows = {
      {"create file", create, answer("00 E0 00 00 05 6203820101", "9000"), 0},
      {"create file: exists is a general error", create, answer("00 E0 00 00 05 6203820101", "6A89"), 0xA0020000},
      {"create file: security status", create, answer("00 E0 00 00 05 6203820101", "6982"), 0xA002000A},
      {"create file: conditions of use", create, answer("00 E0 00 00 05 6203820101", "6985"), 0xA002000A},
      {"create file: no response", create, noResponse("00 E0 00 00 05 6203820101"), 0xA0020000},
      {"create file without FCP", [](Iso7816Card& c) { return c.createFile(kPath, 1, ByteBuffer()); },
       answer("00 E0 00 00", "9000"), 0},
      {"create directory: exists", directory, answer("00 E0 00 00 05 6203820101", "6A89"), 0xA0020002},
      {"create directory: conditions of use", directory, answer("00 E0 00 00 05 6203820101", "6985"), 0xA0020003},
      {"create directory: failure", directory, failure("00 E0 00 00 05 6203820101", SCARD_W_SECURITY_VIOLATION),
       0xA0020000},
      {"delete file", [](Iso7816Card& c) { return c.deleteFile(0x0101); }, answer("00 E4 00 00", "6986"), 0xA0020006},
      {"delete file outside the transaction", [](Iso7816Card& c) { return c.deleteFileOutsideTransaction(0x0101); },
       answer("00 E4 00 00", "9000"), 0, false},
  };
  for (const auto& row : rows) {
    Bench bench;
    script(bench.stack, {row.step});
    EXPECT_EQ(toCode(row.call(bench.card)), row.expected) << row.name;
    expectScriptFollowed(bench.stack, row.name, row.inTransaction);
  }
}

}  // namespace
