/*
 * Runs the signature, authentication, decipher, encipher and key agreement calls against a
 * scripted stack and compares the exact commands. Each operation first sends a MANAGE SECURITY
 * ENVIRONMENT command that names algorithm and key, then the command that carries the data. The
 * mechanism number selects the algorithm reference, and an unknown one ends the call before
 * anything is sent. The card object keeps the last reference between calls, so most tests start
 * with a fresh bench and one runs a sequence on purpose.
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

// Four bytes, which is why the data commands below carry the length 04.
const ByteBuffer kInput = buffer("00112233");
// Counts up from 04, the leading byte of an uncompressed point, to 65 bytes: one for the format
// and 32 for each coordinate.
const std::vector<std::uint8_t> kPoint = counting(65, 4);

using Operation = std::function<CardResult(Iso7816Card&, ByteBuffer& output)>;

// The wrappers bind everything but card and output, so that a table row can hold a call. They
// capture by value because the lambda outlives the parameters it uses.
Operation rsaSign(std::uint32_t mechanism, std::uint32_t key = 0x9C) {
  return [=](Iso7816Card& c, ByteBuffer& o) { return c.rsaComputeSignature(key, mechanism, 0, kInput, o); };
}
Operation ecSign(std::uint32_t mechanism) {
  return [=](Iso7816Card& c, ByteBuffer& o) { return c.ecComputeSignature(0x9C, mechanism, 0, kInput, o); };
}
Operation rsaAuthenticate(std::uint32_t mechanism) {
  return [=](Iso7816Card& c, ByteBuffer& o) { return c.rsaInternalAuthenticate(0x9A, mechanism, kInput, o); };
}
Operation ecAuthenticate(std::uint32_t mechanism) {
  return [=](Iso7816Card& c, ByteBuffer& o) { return c.ecInternalAuthenticate(0x9A, mechanism, kInput, o); };
}
Operation rsaDecipher(std::uint32_t mechanism) {
  return [=](Iso7816Card& c, ByteBuffer& o) { return c.rsaDecipher(0x9D, mechanism, kInput, o); };
}
// Copies the point for each call, since the table keeps it as a plain byte vector and the card
// takes a ByteBuffer.
Operation agree(std::uint32_t mechanism) {
  return [=](Iso7816Card& c, ByteBuffer& o) { return c.ecKeyAgreement(0x9D, mechanism, ByteBuffer(kPoint), o); };
}
// No mechanism selects an algorithm for this call or the next one; they send whatever reference
// the card object holds at that moment.
const Operation kEncipher = [](Iso7816Card& c, ByteBuffer& o) { return c.encipher(0x9D, 1, 0, kInput, o); };
const Operation kDecipher = [](Iso7816Card& c, ByteBuffer& o) { return c.decipher(0x9D, 1, 0, kInput, o); };

// The signature command that follows the environment command for RSA and EC alike: four bytes of
// input, then 00 to ask for up to 256 bytes back.
const std::string kSignature = "00 2A 9E 9A 04 00112233 00";

struct OperationRow {
  const char* name;
  Operation call;
  std::vector<Step> steps;
  // Numeric form of the result, with 0 for success. Status 6982 and 6985 give 0xA002000A; the
  // other failures in the table give 0xA0020000.
  std::uint32_t expected;
  // Expected output in hex. A command that fails leaves the output empty, even if the card sent
  // data with a warning status.
  const char* output;
};

TEST(KeyOperations, EnvironmentAndOperation) {
  // The environment data is a tag 80 entry with the algorithm and a tag 84 entry with the key: 80
  // 01 12 84 01 9C is 6 bytes, and the four-byte EC reference makes it 9. Template B6 is for
  // signatures, A4 for authentication and B8 for confidentiality. Key agreement sends length 42,
  // which is 66: a leading 00 and the 65-byte point. rsaDecipher uses the 00 88 command, decipher
  // the 00 2A 80 86 one.
  const std::vector<OperationRow> rows = {
      {"RSA signature, mechanism 4",
       rsaSign(4), {answer("00 22 41 B6 06 80 01 12 84 01 9C", "9000"), answer(kSignature, "5152 9000")}, 0, "5152"},
      {"RSA signature, mechanism 15", rsaSign(15),
       {answer("00 22 41 B6 06 80 01 42 84 01 9C", "9000"), answer(kSignature, "9000")}, 0, ""},
      {"RSA signature, wide key reference: its low byte", rsaSign(4, 0x1FC),
       {answer("00 22 41 B6 06 80 01 12 84 01 9C", "9000"), answer(kSignature, "51 9000")}, 0, "51"},
      {"EC signature, mechanism 36", ecSign(36),
       {answer("00 22 41 B6 09 80 04 FF 14 08 00 84 01 9C", "9000"), answer(kSignature, "3006 9000")}, 0, "3006"},
      {"EC signature, mechanism 33", ecSign(33),
       {answer("00 22 41 B6 09 80 04 FF 11 08 00 84 01 9C", "9000"), answer(kSignature, "9000")}, 0, ""},
      {"EC signature, mechanism 34", ecSign(34),
       {answer("00 22 41 B6 09 80 04 FF 11 08 00 84 01 9C", "9000"), answer(kSignature, "9000")}, 0, ""},
      {"EC signature, mechanism 35", ecSign(35),
       {answer("00 22 41 B6 09 80 04 FF 13 08 00 84 01 9C", "9000"), answer(kSignature, "9000")}, 0, ""},
      {"EC signature, mechanism 37", ecSign(37),
       {answer("00 22 41 B6 09 80 04 FF 15 08 00 84 01 9C", "9000"), answer(kSignature, "9000")}, 0, ""},
      {"EC signature, mechanism 38", ecSign(38),
       {answer("00 22 41 B6 09 80 04 FF 16 08 00 84 01 9C", "9000"), answer(kSignature, "9000")}, 0, ""},
      {"RSA internal authenticate, mechanism 1", rsaAuthenticate(1),
       {answer("00 22 41 A4 06 80 01 02 84 01 9A", "9000"), answer("00 88 00 00 04 00112233 00", "AA 9000")}, 0,
       "AA"},
      {"RSA internal authenticate, mechanism 17", rsaAuthenticate(17),
       {answer("00 22 41 A4 06 80 01 02 84 01 9A", "9000"), answer("00 88 00 00 04 00112233 00", "9000")}, 0, ""},
      {"EC internal authenticate, mechanism 42", ecAuthenticate(42),
       {answer("00 22 41 A4 09 80 04 FF 20 08 00 84 01 9A", "9000"), answer("00 88 00 00 04 00112233 00", "BB 9000")},
       0, "BB"},
      {"RSA decipher", rsaDecipher(1),
       {answer("00 22 41 B8 06 80 01 1A 84 01 9D", "9000"), answer("00 88 00 00 04 00112233 00", "0102 9000")}, 0,
       "0102"},
      {"key agreement, 65-byte point", agree(32),
       {answer("00 22 41 B8 09 80 04 FF 30 04 00 84 01 9D", "9000"),
        answer("00 2A 80 86 42 00" + hexOf(kPoint) + "00", "CAFE 9000")},
       0, "CAFE"},
      {"encipher on a fresh card: no reference", kEncipher,
       {answer("00 22 81 B8 06 80 01 00 84 01 9D", "9000"), answer("00 2A 86 80 04 00112233 00", "EE 9000")}, 0, "EE"},
      {"decipher on a fresh card", kDecipher,
       {answer("00 22 41 B8 06 80 01 00 84 01 9D", "9000"), answer("00 2A 80 86 04 00112233 00", "DD 9000")}, 0, "DD"},
      {"MSE not found: no second command", rsaSign(4), {answer("00 22 41 B6 06 80 01 12 84 01 9C", "6A88")},
       0xA0020000, ""},
      {"MSE security status: no second command", rsaSign(4), {answer("00 22 41 B6 06 80 01 12 84 01 9C", "6982")},
       0xA002000A, ""},
      {"MSE conditions of use", ecSign(36), {answer("00 22 41 B6 09 80 04 FF 14 08 00 84 01 9C", "6985")}, 0xA002000A,
       ""},
      {"MSE failure", rsaSign(4), {failure("00 22 41 B6 06 80 01 12 84 01 9C", SCARD_W_SECURITY_VIOLATION)},
       0xA0020000, ""},
      {"MSE no response", rsaSign(4), {noResponse("00 22 41 B6 06 80 01 12 84 01 9C")}, 0xA0020000, ""},
      {"signature: conditions of use", rsaSign(4),
       {answer("00 22 41 B6 06 80 01 12 84 01 9C", "9000"), answer(kSignature, "6985")}, 0xA002000A, ""},
      {"signature: wrong data is a general error", rsaSign(4),
       {answer("00 22 41 B6 06 80 01 12 84 01 9C", "9000"), answer(kSignature, "6A80")}, 0xA0020000, ""},
      {"signature: warning with data is no success", rsaSign(4),
       {answer("00 22 41 B6 06 80 01 12 84 01 9C", "9000"), answer(kSignature, "5152 6282")}, 0xA0020000, ""},
      {"signature: no response", rsaSign(4),
       {answer("00 22 41 B6 06 80 01 12 84 01 9C", "9000"), noResponse(kSignature)}, 0xA0020000, ""},
  };
  for (const auto& row : rows) {
    // A fresh card for each row, because an algorithm left by an earlier row would show up in the
    // encipher and decipher commands.
    Bench bench;
    script(bench.stack, row.steps);
    // Old content that has to disappear: success replaces it with the card's data and failure
    // clears it.
    ByteBuffer output = buffer("7777");
    EXPECT_EQ(toCode(row.call(bench.card, output)), row.expected) << row.name;
    EXPECT_EQ(hexOf(output), row.output) << row.name;
    expectScriptFollowed(bench.stack, row.name);
  }
}

// Values next to and between the accepted ones, such as 32 and 39 around the EC signature range 33
// to 38. The refusal comes before any command and leaves the output as it was, unlike a command
// the card rejects, which clears it.
TEST(KeyOperations, MechanismsOutsideASelectionSendNothing) {
  const std::vector<std::pair<const char*, Operation>> rows = {
      {"RSA signature 5", rsaSign(5)},          {"RSA signature 1", rsaSign(1)},
      {"RSA signature 16", rsaSign(16)},        {"EC signature 32", ecSign(32)},
      {"EC signature 39", ecSign(39)},          {"RSA authenticate 0", rsaAuthenticate(0)},
      {"RSA authenticate 7", rsaAuthenticate(7)}, {"RSA authenticate 13", rsaAuthenticate(13)},
      {"RSA authenticate 18", rsaAuthenticate(18)}, {"EC authenticate 32", ecAuthenticate(32)},
      {"EC authenticate 43", ecAuthenticate(43)}, {"RSA decipher 2", rsaDecipher(2)},
      {"key agreement 33", agree(33)},
  };
  for (const auto& [name, call] : rows) {
    Bench bench;
    ByteBuffer output = buffer("7777");
    EXPECT_EQ(call(bench.card, output), CardResult::NotImplemented) << name;
    EXPECT_EQ(hexOf(output), "7777") << name;
    EXPECT_EQ(sentCount(bench.stack), 0u) << name;
  }
}

// The builder keeps what the last operation wrote: encipher and decipher select nothing.
TEST(KeyOperations, EncipherAndDecipherKeepTheLastSelection) {
  Bench bench;
  // The first signature leaves reference 12, so encipher sends 80 01 12 with its own template and
  // key 9D. Later the EC signature leaves FF 14 08 00; the refused mechanism 5 has no entry here
  // and does not disturb it, so decipher sends 80 04 FF 14 08 00.
  script(bench.stack, {answer("00 22 41 B6 06 80 01 12 84 01 9C", "9000"), answer(kSignature, "9000"),
                       answer("00 22 81 B8 06 80 01 12 84 01 9D", "9000"),
                       answer("00 2A 86 80 04 00112233 00", "9000"),
                       answer("00 22 41 B6 06 80 01 12 84 01 9C", "9000"), answer(kSignature, "9000"),
                       answer("00 22 41 B6 09 80 04 FF 14 08 00 84 01 9C", "9000"), answer(kSignature, "9000"),
                       answer("00 22 41 B8 09 80 04 FF 14 08 00 84 01 9D", "9000"),
                       answer("00 2A 80 86 04 00112233 00", "9000")});
  ByteBuffer output;
  EXPECT_EQ(rsaSign(4)(bench.card, output), CardResult::Success);
  EXPECT_EQ(kEncipher(bench.card, output), CardResult::Success);
  EXPECT_EQ(rsaSign(4)(bench.card, output), CardResult::Success);
  EXPECT_EQ(ecSign(36)(bench.card, output), CardResult::Success);
  EXPECT_EQ(rsaSign(5)(bench.card, output), CardResult::NotImplemented);  // changes nothing
  EXPECT_EQ(kDecipher(bench.card, output), CardResult::Success);
  expectScriptFollowed(bench.stack, "sequence");
}

TEST(KeyOperations, SecretsStayOutOfTheTrace) {
  // The second command of each operation: its answer or its data is a secret.
  struct Row {
    const char* name;
    Operation call;
    std::vector<Step> steps;
    // Set when the answer of the second command must be marked as hidden. False means that the
    // flag is not checked, not that it has to be clear.
    bool hideResponse;
    // The same for the command data, which is the secret when enciphering.
    bool hideData;
  };
  const std::vector<Row> rows = {
      {"RSA decipher: the plain text", rsaDecipher(1),
       {answer("00 22 41 B8 06 80 01 1A 84 01 9D", "9000"), answer("00 88 00 00 04 00112233 00", "9000")}, true,
       false},
      {"encipher: the plain text to encipher", kEncipher,
       {answer("00 22 81 B8 06 80 01 00 84 01 9D", "9000"), answer("00 2A 86 80 04 00112233 00", "9000")}, false,
       true},
      {"PSO decipher: the plain text", kDecipher,
       {answer("00 22 41 B8 06 80 01 00 84 01 9D", "9000"), answer("00 2A 80 86 04 00112233 00", "DD 9000")}, true,
       false},
      {"key agreement: the shared secret", agree(32),
       {answer("00 22 41 B8 09 80 04 FF 30 04 00 84 01 9D", "9000"),
        answer("00 2A 80 86 42 00" + hexOf(kPoint) + "00", "CAFE 9000")},
       true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bench bench;
    script(bench.stack, row.steps);
    ByteBuffer output;
    EXPECT_EQ(row.call(bench.card, output), CardResult::Success);
    const auto& events = bench.stack.events();
    // Stops before events[1] is read if the operation did not record exactly the environment
    // command and the data command.
    ASSERT_EQ(events.size(), 2u);
    if (row.hideResponse) {
      EXPECT_TRUE(events[1].hideResponse);
    }
    if (row.hideData) {
      EXPECT_TRUE(events[1].hideData);
    }
    expectScriptFollowed(bench.stack, row.name);
  }
}

// An extended length field holds at most 65535. The signature input is one byte over that, and the
// 65535-byte point passes it once the leading 00 is added. Both are refused before the environment
// command goes out, so the card's state is not changed for nothing.
TEST(KeyOperations, InputNoCommandCanCarryIsRefused) {
  Bench bench;
  ByteBuffer output = buffer("77");
  EXPECT_EQ(bench.card.rsaComputeSignature(0x9C, 4, 0, ByteBuffer(65536), output), CardResult::GeneralError);
  EXPECT_EQ(bench.card.ecKeyAgreement(0x9D, 32, ByteBuffer(65535), output), CardResult::GeneralError);
  EXPECT_EQ(sentCount(bench.stack), 0u);
}

// The script expects the original 00112233 in the signature command, so the input must be used
// before the output is cleared or written.
TEST(KeyOperations, OutputMayBeTheInputBuffer) {
  Bench bench;
  script(bench.stack, {answer("00 22 41 B6 06 80 01 12 84 01 9C", "9000"), answer(kSignature, "5152 9000")});
  // A writable copy, since the shared input is constant and used by the other tests.
  ByteBuffer inOut = kInput;
  EXPECT_EQ(bench.card.rsaComputeSignature(0x9C, 4, 0, inOut, inOut), CardResult::Success);
  EXPECT_EQ(hexOf(inOut), "5152");
  expectScriptFollowed(bench.stack, "in place");
}

// A card application that converts its signature format: applied to the EC signatures only.
class ConvertingCard : public Iso7816Card {
 public:
  using Iso7816Card::Iso7816Card;
  // Puts the byte 30 in front of the signature, which makes it visible in the output whether the
  // hook ran: 0102 becomes 300102.
  ByteBuffer& postProcessSignature(ByteBuffer signature, ByteBuffer& output) override {
    output = buffer("30" + hexOf(signature));
    return output;
  }
  // Shifts the key by one, so a call with 9C must send 84 01 9D and a call with 9A must send 84 01
  // 9B.
  std::uint8_t mapKeyReference(std::uint32_t keyReference) override {
    return static_cast<std::uint8_t>(keyReference + 1);
  }
};

// The key mapping applies to the three operations here, RSA included. The conversion applies to
// the EC signature and the EC authentication, where 03 becomes 3003, while the RSA signature 0405
// comes back unchanged.
TEST(KeyOperations, SubclassHooks) {
  scframework::iso7816::testing::ScriptedApduStack stack;
  ConvertingCard card(&stack);
  script(stack, {answer("00 22 41 B6 09 80 04 FF 14 08 00 84 01 9D", "9000"), answer(kSignature, "0102 9000"),
                 answer("00 22 41 A4 09 80 04 FF 20 08 00 84 01 9B", "9000"),
                 answer("00 88 00 00 04 00112233 00", "03 9000"),
                 answer("00 22 41 B6 06 80 01 12 84 01 9D", "9000"), answer(kSignature, "0405 9000")});
  ByteBuffer output;
  EXPECT_EQ(ecSign(36)(card, output), CardResult::Success);
  EXPECT_EQ(hexOf(output), "300102");
  EXPECT_EQ(ecAuthenticate(33)(card, output), CardResult::Success);
  EXPECT_EQ(hexOf(output), "3003");
  EXPECT_EQ(rsaSign(4)(card, output), CardResult::Success);
  EXPECT_EQ(hexOf(output), "0405");
  expectScriptFollowed(stack, "hooks");
}

}  // namespace
