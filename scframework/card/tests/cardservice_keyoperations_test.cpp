/*
 * Drives the key operations of CardService over a scripted card connection and checks which
 * specific operation each dispatcher picks for a mechanism number. RecordingService notes the name
 * of the picked operation and then calls the base class, so the real commands still go to the
 * script. One table gives, row by row, the expected choice, commands, result code and output
 * bytes. The other tests cover a service without a command object, an output buffer that is also
 * the input, and the alternative method names that lead to the same operations.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scframework/card/cardservice.h"
#include "scframework/card/tests/cardtest.h"

namespace {

using namespace scframework::card;
using namespace scframework::card::testing;
using scframework::core::ByteBuffer;
using scframework::iso7816::Aid;
using scframework::iso7816::testing::ScriptedApduStack;

// Four bytes, which is why the commands that carry it have the length byte 04.
const ByteBuffer kInput = buffer("00112233");

// Tells which operation a dispatcher chose; the generic operation then runs on the card.
class RecordingService : public CardService {
 public:
  explicit RecordingService(scframework::iso7816::ApduStack* connection) : CardService(connection, Aid(), Aid(), 0) {}
  using CardService::installCard;

  // The name is stored before the base call, so an operation that then refuses the mechanism or
  // finds no command object is still recorded. Rows marked "refused by the card class" rely on
  // this: they have a target but no commands. Recording works only as long as the dispatchers call
  // these methods virtually.
  ServiceResult signRsa(std::uint32_t k, std::uint32_t m, const ByteBuffer& in, ByteBuffer& out) override {
    calls.push_back("signRsa");
    return CardService::signRsa(k, m, in, out);
  }
  ServiceResult signRsaWithFlag(std::uint32_t k, std::uint32_t m, std::uint8_t o, const ByteBuffer& in,
                                ByteBuffer& out) override {
    calls.push_back("signRsaWithFlag");
    return CardService::signRsaWithFlag(k, m, o, in, out);
  }
  ServiceResult signEc(std::uint32_t k, std::uint32_t m, const ByteBuffer& in, ByteBuffer& out) override {
    calls.push_back("signEc");
    return CardService::signEc(k, m, in, out);
  }
  ServiceResult signEcWithFlag(std::uint32_t k, std::uint32_t m, std::uint8_t o, const ByteBuffer& in,
                               ByteBuffer& out) override {
    calls.push_back("signEcWithFlag");
    return CardService::signEcWithFlag(k, m, o, in, out);
  }
  ServiceResult decryptRsa(std::uint32_t k, std::uint32_t m, const ByteBuffer& in, ByteBuffer& out) override {
    calls.push_back("decryptRsa");
    return CardService::decryptRsa(k, m, in, out);
  }
  ServiceResult encipher(std::uint32_t k, std::uint32_t m, std::uint8_t o, const ByteBuffer& in,
                         ByteBuffer& out) override {
    calls.push_back("encipher");
    return CardService::encipher(k, m, o, in, out);
  }
  // The one-byte argument stands before the input here, while decrypt and encipherData take their
  // extra argument last, so the calls cannot be swapped by changing the name alone.
  ServiceResult decryptWithPso(std::uint32_t k, std::uint32_t m, std::uint8_t o, const ByteBuffer& in,
                               ByteBuffer& out) override {
    calls.push_back("decryptWithPso");
    return CardService::decryptWithPso(k, m, o, in, out);
  }

  // In call order. Nothing clears it, so a test that wants a fresh list builds a new service.
  std::vector<std::string> calls;
};

// Names the public entry point a row calls, so that one table can cover methods with different
// parameter lists.
enum class Op { Sign, SignWithFlag, Decrypt, EncipherData, KeyAgreement };

// Calls the entry point for op with fixed input and flags, which leaves key and mechanism as the
// values a row can vary. The output is handed on unchanged, so the caller can see whether a
// refused operation wrote to it.
ServiceResult run(CardService& s, Op op, std::uint32_t key, std::uint32_t mechanism, ByteBuffer& output) {
  switch (op) {
    case Op::Sign:
      return s.sign(key, mechanism, kInput, output);
    case Op::SignWithFlag:
      return s.signWithFlag(key, mechanism, 0, kInput, output);
    case Op::Decrypt:
      return s.decrypt(key, mechanism, kInput, output, 0);
    case Op::EncipherData:
      return s.encipherData(key, mechanism, kInput, output, 0);
    case Op::KeyAgreement:
      // Three bytes go in, but the expected command carries 00AABBCC with length 04: the operation
      // puts a 00 in front of the data.
      return s.agreeKey(key, mechanism, buffer("AABBCC"), output);
  }
  // Each enumerator returns inside the switch; this line gives the function a result for a value
  // outside the enum.
  return ServiceResult::GeneralError;
}

// MANAGE SECURITY ENVIRONMENT with the authentication template A4. Its data is two tagged values,
// the algorithm reference 80 01 02 and the key reference 84 01 9A, so the length byte is 3 + 3 =
// 06.
const char kRsaAuthenticateMse[] = "00 22 41 A4 06 80 01 02 84 01 9A";
// The algorithm reference has four bytes here, so the length is 6 + 3 = 09. The rows for
// mechanisms 33, 39 and 42 expect these same bytes, so the choice among them does not show in the
// command.
const char kEcAuthenticateMse[] = "00 22 41 A4 09 80 04 FF 20 08 00 84 01 9A";
// INTERNAL AUTHENTICATE. Besides RSA and EC authentication, it is also the second command when
// decryptRsa runs mechanism 1; decryptWithPso sends kPsoDecipher instead.
const char kInternalAuthenticate[] = "00 88 00 00 04 00112233 00";
// PERFORM SECURITY OPERATION, compute digital signature. RSA and EC signing share it; the security
// environment set just before it tells the card which algorithm and key to use.
const char kSignature[] = "00 2A 9E 9A 04 00112233 00";
// Template B8 is for confidentiality. decryptRsa names algorithm reference 1A here, where
// kDecipherMse has 00.
const char kRsaDecipherMse[] = "00 22 41 B8 06 80 01 1A 84 01 9D";
const char kDecipherMse[] = "00 22 41 B8 06 80 01 00 84 01 9D";
const char kPsoDecipher[] = "00 2A 80 86 04 00112233 00";
// Differs from kDecipherMse in P1 alone: 81 to encipher, 41 to decipher.
const char kEncipherMse[] = "00 22 81 B8 06 80 01 00 84 01 9D";
// P1 names the kind of data that comes back and P2 the kind that goes in, so enciphering has 86 80
// where deciphering has 80 86.
const char kPsoEncipher[] = "00 2A 86 80 04 00112233 00";

// The rows sit on both sides of the range edges. For authentication 0 is refused, 1 and 30 go to
// RSA, 31 and 32 are refused, 33 and 42 go to EC, and 43 is refused. Signing with a flag ends its
// EC range earlier: 38 is accepted and 39 is not. Decrypt has gaps between its RSA values, and 43
// and 48 go to decryptWithPso. Whoever moves a range must move its edge rows too.
TEST(KeyOperationDispatch, ByMechanism) {
  struct Row {
    const char* name;
    Op op;
    // The key reference is wider than the single byte a command carries: 0x29A & 0xFF = 0x9A.
    std::uint32_t key, mechanism;
    const char* target;  // the operation chosen, or "" when the dispatcher refuses
    // Commands with their answers, in sending order. An empty list means that nothing may reach
    // the card. A refusal by the dispatcher and one by the card class both look like that; target
    // tells them apart.
    std::vector<Step> steps;
    // A service code, not a status word: 6982 and 6985 both become 0xA0020009, 6A80 becomes
    // 0xA0020000, and a refused mechanism gives 0xA0020012.
    std::uint32_t expected;
    // It also stays 7777 when the card answers a command with an error, even if the security
    // environment was set successfully before.
    const char* output;
  };
  // The output starts as 7777; a refusal leaves it so.
  const std::vector<Row> rows = {
      {"authenticate 0", Op::Sign, 0x9A, 0, "", {}, 0xA0020012, "7777"},
      {"authenticate 1: RSA", Op::Sign, 0x9A, 1, "signRsa",
       {answer(kRsaAuthenticateMse, "9000"), answer(kInternalAuthenticate, "AA 9000")}, 0, "AA"},
      {"authenticate 1, wide key reference: its low byte", Op::Sign, 0x29A, 1, "signRsa",
       {answer(kRsaAuthenticateMse, "9000"), answer(kInternalAuthenticate, "AA 9000")}, 0, "AA"},
      {"authenticate 30: RSA, refused by the card class", Op::Sign, 0x9A, 30, "signRsa",
       {}, 0xA0020012, "7777"},
      {"authenticate 31", Op::Sign, 0x9A, 31, "", {}, 0xA0020012, "7777"},
      {"authenticate 32", Op::Sign, 0x9A, 32, "", {}, 0xA0020012, "7777"},
      {"authenticate 33: EC", Op::Sign, 0x9A, 33, "signEc",
       {answer(kEcAuthenticateMse, "9000"), answer(kInternalAuthenticate, "BB 9000")}, 0, "BB"},
      {"authenticate 39: EC", Op::Sign, 0x9A, 39, "signEc",
       {answer(kEcAuthenticateMse, "9000"), answer(kInternalAuthenticate, "BB 9000")}, 0, "BB"},
      {"authenticate 42: EC", Op::Sign, 0x9A, 42, "signEc",
       {answer(kEcAuthenticateMse, "9000"), answer(kInternalAuthenticate, "BB 9000")}, 0, "BB"},
      {"authenticate 43", Op::Sign, 0x9A, 43, "", {}, 0xA0020012, "7777"},
      {"authenticate: security status not satisfied", Op::Sign, 0x9A, 1, "signRsa",
       {answer(kRsaAuthenticateMse, "9000"), answer(kInternalAuthenticate, "6982")}, 0xA0020009, "7777"},
      {"sign 0", Op::SignWithFlag, 0x9A, 0, "", {}, 0xA0020012, "7777"},
      {"sign 1: RSA, refused by the card class", Op::SignWithFlag, 0x9A, 1, "signRsaWithFlag",
       {}, 0xA0020012, "7777"},
      {"sign 4: RSA", Op::SignWithFlag, 0x9A, 4, "signRsaWithFlag",
       {answer("00 22 41 B6 06 80 01 12 84 01 9A", "9000"), answer(kSignature, "5152 9000")}, 0, "5152"},
      {"sign 30: RSA", Op::SignWithFlag, 0x9A, 30, "signRsaWithFlag", {}, 0xA0020012, "7777"},
      {"sign 31", Op::SignWithFlag, 0x9A, 31, "", {}, 0xA0020012, "7777"},
      {"sign 32", Op::SignWithFlag, 0x9A, 32, "", {}, 0xA0020012, "7777"},
      {"sign 33: EC", Op::SignWithFlag, 0x9A, 33, "signEcWithFlag",
       {answer("00 22 41 B6 09 80 04 FF 11 08 00 84 01 9A", "9000"), answer(kSignature, "3006 9000")}, 0, "3006"},
      {"sign 38: EC", Op::SignWithFlag, 0x9A, 38, "signEcWithFlag",
       {answer("00 22 41 B6 09 80 04 FF 16 08 00 84 01 9A", "9000"), answer(kSignature, "3006 9000")}, 0, "3006"},
      {"sign 39", Op::SignWithFlag, 0x9A, 39, "", {}, 0xA0020012, "7777"},
      {"sign: conditions of use not satisfied", Op::SignWithFlag, 0x9A, 38, "signEcWithFlag",
       {answer("00 22 41 B6 09 80 04 FF 16 08 00 84 01 9A", "9000"), answer(kSignature, "6985")}, 0xA0020009, "7777"},
      {"decipher 1: RSA", Op::Decrypt, 0x9D, 1, "decryptRsa",
       {answer(kRsaDecipherMse, "9000"), answer(kInternalAuthenticate, "0102 9000")}, 0, "0102"},
      {"decipher 2", Op::Decrypt, 0x9D, 2, "", {}, 0xA0020012, "7777"},
      {"decipher 6", Op::Decrypt, 0x9D, 6, "", {}, 0xA0020012, "7777"},
      {"decipher 7: RSA, refused by the card class", Op::Decrypt, 0x9D, 7, "decryptRsa", {}, 0xA0020012, "7777"},
      {"decipher 11: RSA, refused by the card class", Op::Decrypt, 0x9D, 11, "decryptRsa",
       {}, 0xA0020012, "7777"},
      {"decipher 12", Op::Decrypt, 0x9D, 12, "", {}, 0xA0020012, "7777"},
      {"decipher 29", Op::Decrypt, 0x9D, 29, "", {}, 0xA0020012, "7777"},
      {"decipher 30: RSA, refused by the card class", Op::Decrypt, 0x9D, 30, "decryptRsa",
       {}, 0xA0020012, "7777"},
      {"decipher 42", Op::Decrypt, 0x9D, 42, "", {}, 0xA0020012, "7777"},
      {"decipher 43", Op::Decrypt, 0x9D, 43, "decryptWithPso",
       {answer(kDecipherMse, "9000"), answer(kPsoDecipher, "DD 9000")}, 0, "DD"},
      {"decipher 48", Op::Decrypt, 0x9D, 48, "decryptWithPso",
       {answer(kDecipherMse, "9000"), answer(kPsoDecipher, "DD 9000")}, 0, "DD"},
      {"decipher 49", Op::Decrypt, 0x9D, 49, "", {}, 0xA0020012, "7777"},
      {"decipher: security status not satisfied at MSE", Op::Decrypt, 0x9D, 1, "decryptRsa",
       {answer(kRsaDecipherMse, "6982")}, 0xA0020009, "7777"},
      {"decipher: wrong data", Op::Decrypt, 0x9D, 43, "decryptWithPso",
       {answer(kDecipherMse, "9000"), answer(kPsoDecipher, "6A80")}, 0xA0020000, "7777"},
      {"encipher 1", Op::EncipherData, 0x9D, 1, "", {}, 0xA0020012, "7777"},
      {"encipher 42", Op::EncipherData, 0x9D, 42, "", {}, 0xA0020012, "7777"},
      {"encipher 43", Op::EncipherData, 0x9D, 43, "encipher",
       {answer(kEncipherMse, "9000"), answer(kPsoEncipher, "EE 9000")}, 0, "EE"},
      {"encipher 48", Op::EncipherData, 0x9D, 48, "encipher",
       {answer(kEncipherMse, "9000"), answer(kPsoEncipher, "EE 9000")}, 0, "EE"},
      {"encipher 49", Op::EncipherData, 0x9D, 49, "", {}, 0xA0020012, "7777"},
      {"key agreement 32", Op::KeyAgreement, 0x9D, 32, "",
       {answer("00 22 41 B8 09 80 04 FF 30 04 00 84 01 9D", "9000"), answer("00 2A 80 86 04 00AABBCC 00", "CAFE 9000")},
       0, "CAFE"},
      {"key agreement 33: refused by the card class", Op::KeyAgreement, 0x9D, 33, "", {}, 0xA0020012, "7777"},
      {"key agreement: security status not satisfied", Op::KeyAgreement, 0x9D, 32, "",
       {answer("00 22 41 B8 09 80 04 FF 30 04 00 84 01 9D", "9000"), answer("00 2A 80 86 04 00AABBCC 00", "6982")},
       0xA0020009, "7777"},
  };
  // Stack, service and output are new in each round, so an unused script step or a recorded name
  // cannot leak into the next row.
  for (const auto& row : rows) {
    ScriptedApduStack stack;
    script(stack, row.steps);
    RecordingService service(&stack);
    ByteBuffer output = buffer("7777");
    EXPECT_EQ(toCode(run(service, row.op, row.key, row.mechanism, output)), row.expected) << row.name;
    EXPECT_EQ(hexOf(output), row.output) << row.name;
    // Becomes a list of no or one name, so the comparison also catches a dispatcher that calls two
    // operations. Key agreement rows have an empty target even when they succeed, because
    // RecordingService does not override agreeKey.
    const std::vector<std::string> chosen =
        std::string(row.target).empty() ? std::vector<std::string>{} : std::vector<std::string>{row.target};
    EXPECT_EQ(service.calls, chosen) << row.name;
    expectScriptFollowed(stack, row.name);
  }
}

TEST(KeyOperationDispatch, NoCommandObject) {
  ScriptedApduStack stack;
  RecordingService service(&stack);
  // Drops the command object that the constructor made.
  service.installCard(nullptr);
  // These mechanisms all succeed in the table above, so GeneralError can only come from the absent
  // command object and not from a refused mechanism, which would give another code.
  const std::pair<Op, std::uint32_t> calls[] = {
      {Op::Sign, 1}, {Op::SignWithFlag, 4}, {Op::Decrypt, 43}, {Op::EncipherData, 43}, {Op::KeyAgreement, 32},
  };
  for (const auto& [op, mechanism] : calls) {
    ByteBuffer output = buffer("7777");
    EXPECT_EQ(run(service, op, 0x9A, mechanism, output), ServiceResult::GeneralError) << mechanism;
    EXPECT_EQ(hexOf(output), "7777") << mechanism;
  }
}

TEST(KeyOperationDispatch, OutputMayBeTheInputBuffer) {
  ScriptedApduStack stack;
  // The PSO step must still carry 00112233. An operation that cleared the output before building
  // its command would send other data and miss the script.
  script(stack, {answer(kDecipherMse, "9000"), answer(kPsoDecipher, "DDEE 9000")});
  RecordingService service(&stack);
  ByteBuffer data = buffer("00112233");
  EXPECT_EQ(service.decrypt(0x9D, 43, data, data, 0), ServiceResult::Success);
  // The answer is shorter than the input, so this also shows that the buffer is replaced and no
  // old bytes stay behind it.
  EXPECT_EQ(hexOf(data), "DDEE");
  expectScriptFollowed(stack, "in place");
}

// The names of the card command families reach the same operations: nothing runs twice and
// nothing is left out.
TEST(KeyOperationDispatch, CommandFamilyNamesReachTheSameOperations) {
  ScriptedApduStack stack;
  RecordingService service(&stack);
  // No script is needed without a command object. The operations fail, but their names are
  // recorded first, and only the names count here.
  service.installCard(nullptr);
  ByteBuffer output;
  // These six names still dispatch on the mechanism: 1 leads to signRsa and 33 to signEc, for
  // example.
  service.internalAuthenticate(0x9A, 1, kInput, output);
  service.internalAuthenticate(0x9A, 33, kInput, output);
  service.computeSignature(0x9A, 4, 0, kInput, output);
  service.computeSignature(0x9A, 33, 0, kInput, output);
  service.decipherData(0x9D, 1, kInput, output, 0);
  service.decipherData(0x9D, 43, kInput, output, 0);
  // From here on the method name itself fixes the family, so each call must lead to one operation
  // directly.
  service.rsaInternalAuthenticate(0x9A, 1, kInput, output);
  service.rsaComputeSignature(0x9A, 4, 0, kInput, output);
  service.ecInternalAuthenticate(0x9A, 33, kInput, output);
  service.ecComputeSignature(0x9A, 33, 0, kInput, output);
  service.rsaDecipher(0x9D, 1, kInput, output);
  service.decipher(0x9D, 43, 0, kInput, output);
  // Twelve calls must give exactly these twelve entries in this order; a name that passed through
  // two recorded operations would add an extra one.
  EXPECT_EQ(service.calls, (std::vector<std::string>{"signRsa", "signEc", "signRsaWithFlag", "signEcWithFlag",
                                                     "decryptRsa", "decryptWithPso", "signRsa", "signRsaWithFlag",
                                                     "signEc", "signEcWithFlag", "decryptRsa", "decryptWithPso"}));
}

}  // namespace
