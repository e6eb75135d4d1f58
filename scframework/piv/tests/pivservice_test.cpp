// The PIV card service: card kind, label, applet version, serial number, capabilities, random
// bytes and challenges, biometric templates and credential counters. Data-object reads and the
// application selection answer through a test service while the generic ones are not there.
#include "scframework/piv/pivservice.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/pcsc/winscard.h"
#include "scframework/card/tests/cardtest.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/rsakey.h"
#include "scframework/iso7816/scardreader.h"
#include "scframework/piv/pivtables.h"
#include "scframework/piv/tests/virtualpivcard.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"

namespace scframework::piv {
namespace {

using card::testing::bytes;
using card::testing::hexOf;
using iso7816::testing::ScriptedApduStack;

using testing::expectScriptDone;
using testing::pivAid;
using testing::VirtualPivCard;

// Answers readDataObject from a script per tag and counts the application selections.
class ScriptedPivService : public PivService {
 public:
  // The stack pointer goes on to the base class, so a test declares its stack before the service
  // and the stack is destroyed last. The default card type 7 is one that settles the card kind
  // without an ATR.
  ScriptedPivService(iso7816::ApduStack* stack, std::int32_t cardType = 7)
      : PivService(stack, pivAid(), iso7816::Aid(), cardType) {}

  // Queues one reply for a tag. Several calls for the same tag are played back in call order,
  // which is how a failed first read followed by a good second one is scripted.
  void answer(std::uint32_t tag, ServiceResult result, const std::string& hex = "") {
    m_answers[tag].push_back({result, bytes(hex)});
  }
  // Logs the tag before looking for a reply, so reads also shows requests that no test scripted;
  // those answer NotFound. Each reply is used once. The output is assigned on Success alone, which
  // lets tests check that a failed read leaves the caller's data as it was. Both flags are
  // ignored.
  ServiceResult readDataObject(std::uint32_t tag, Bytes& data, bool, bool) override {
    reads.push_back(tag);
    auto& queue = m_answers[tag];
    if (queue.empty()) return ServiceResult::NotFound;
    const auto [result, value] = queue.front();
    queue.pop_front();
    if (result == ServiceResult::Success) data = value;
    return result;
  }
  // Records the force flag and succeeds without sending a command, so a selection shows up in
  // selections and not in the APDU script. The value matters: the serial number and challenge
  // retries select with false, the random-bytes retry with true.
  ServiceResult selectApplication(bool force) override {
    selections.push_back(force);
    return ServiceResult::Success;
  }

  // Files the credential under its own id, the number that getChallenge and readCredentialCounter
  // are later called with. A second credential with the same id replaces the first.
  void addCredential(std::unique_ptr<datamodel::Credential> credential) {
    const std::uint8_t id = credential->getCredentialId();
    m_credentials[id] = std::move(credential);
  }
  // A content whose first application holds the administration key 9B.
  void addAdministrationKey(std::int32_t keyType, std::uint32_t keySize) {
    // The id 9B comes back as P2 of the challenge command, while type and size choose P1: type 1
    // with 192 bits gives 03, type 3 with 128 bits gives 08.
    auto key = std::make_unique<datamodel::SecretKeyObject>("admin");
    key->setId({0x9B});
    key->setKeyType(keyType);
    key->setKeySize(keySize);
    auto application = std::make_unique<datamodel::Application>("PIV");
    application->addSecretKey(std::move(key));
    m_cardContent = std::make_unique<datamodel::CardContent>("Tavrin SmartCard");
    m_cardContent->addApplication(std::move(application), false);
  }

  std::vector<std::uint32_t> reads;
  std::vector<bool> selections;

 private:
  std::map<std::uint32_t, std::deque<std::pair<ServiceResult, Bytes>>> m_answers;
};

// The version exists in two forms. The member keeps the two version bytes raw, and the output
// reads their four nibbles as decimal digits: 02 40 is 0x0240 in the member and 0 * 1000 + 2 * 100
// + 4 * 10 + 0 = 240 in the output. A nibble above 9, as in 1A 40, turns the output into 0 while
// the raw value stays.
TEST(PivService, AppletVersion) {
  struct Row {
    const char* name;
    ServiceResult read;
    const char* reply;
    ServiceResult expected;
    std::uint32_t output;
    std::uint32_t member;
  };
  // A 53 template with a three-byte value still counts as Success, with 0 in both places. Without
  // the template, four bytes are accepted and the last two are the version, but three bytes are
  // refused as NotImplemented.
  const Row rows[] = {
      {"53 template", ServiceResult::Success, "53 02 02 40", ServiceResult::Success, 240, 0x0240},
      {"raw 4 bytes", ServiceResult::Success, "01 02 02 40", ServiceResult::Success, 240, 0x0240},
      {"3-byte value", ServiceResult::Success, "53 03 01 02 03", ServiceResult::Success, 0, 0},
      {"nibble above 9", ServiceResult::Success, "53 02 1A 40", ServiceResult::Success, 0, 0x1A40},
      {"neither form", ServiceResult::Success, "01 02 03", ServiceResult::NotImplemented, 77, 0},
      {"read fails", ServiceResult::AccessDenied, "", ServiceResult::AccessDenied, 77, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedApduStack stack;
    ScriptedPivService service(&stack);
    service.answer(0x3FF0, row.read, row.reply);
    // 77 marks an output that was not written, which tells the failing rows apart from those where
    // 0 is the answer.
    std::uint32_t version = 77;
    EXPECT_EQ(service.getAppletVersion(version), row.expected);
    EXPECT_EQ(version, row.output);
    EXPECT_EQ(service.getAppletVersionValue(), row.member);
    EXPECT_EQ(service.reads, std::vector<std::uint32_t>{0x3FF0});
  }
}

// CHUID values: FASC-N 30 and GUID 34.
const std::string kFascn25 = "D4E739DA73" "9CED39CE739D836858210842108421C84210C3EB";
// Differs from kFascn25 in the top bit of the fourth byte, 5A instead of DA. That bit decides
// whether the 25 bytes are used whole or cut to 16.
const std::string kFascnNoFlag = "D4E7395A73" "9CED39CE739D836858210842108421C84210C3EB";
const std::string kGuid = "00112233445566778899AABBCCDDEEFF";
const std::string kZeroGuid = "00000000000000000000000000000000";

// A GUID is taken if it has 16 bytes and is not all zero; otherwise the FASC-N is used. A 25-byte
// FASC-N with the flag bit set is returned whole, without the flag it is cut to 16 bytes, and so
// is a 26-byte one even with the flag. A 10-byte one comes back as it is. The bad TLV row declares
// 0x19 = 25 bytes but carries 5, and gives an empty identifier.
TEST(PivService, CardIdentifierFromChuid) {
  struct Row {
    const char* name;
    std::string value;
    std::string expected;
  };
  const Row rows[] = {
      {"GUID wins", "3019" + kFascn25 + "3410" + kGuid, kGuid},
      {"zero GUID, flagged FASC-N", "3019" + kFascn25 + "3410" + kZeroGuid, kFascn25},
      {"zero GUID, plain FASC-N", "3019" + kFascnNoFlag + "3410" + kZeroGuid, kFascnNoFlag.substr(0, 32)},
      {"short GUID ignored", "3019" + kFascn25 + "3408" + kGuid.substr(0, 16), kFascn25},
      {"short FASC-N", "300A" + kFascn25.substr(0, 20), kFascn25.substr(0, 20)},
      {"long FASC-N", "301A" + kFascn25 + "00", kFascn25.substr(0, 32)},
      {"neither", "3500", ""},
      {"empty FASC-N", "3000", ""},
      {"bad TLV", "3019" + kFascn25.substr(0, 10), ""},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes value = bytes(row.value);
    EXPECT_EQ(hexOf(cardIdentifierFromChuid(value.data(), value.size())), row.expected);
  }
}

// Wraps a CHUID value in the 53 template that the service expects from the card. A single length
// byte is written, so the value must stay below 128 bytes. Tag 34 with a 16-byte GUID is 18 bytes
// long and gives 53 12.
std::string chuid(const std::string& value) {
  const Bytes content = bytes(value);
  return "53" + hexOf(Bytes{static_cast<std::uint8_t>(content.size())}) + value;
}

// In READ BINARY, P1 83 is 80 plus the short file identifier 3. The record is read, the
// application selected and the record read again; the CHUID then goes through the same steps. The
// two false entries in selections are therefore one per retry.
TEST(PivService, SerialNumberFromTheChuidAfterRecord3) {
  ScriptedApduStack stack;
  stack.expect("00B0830000", "6A82");  // record 3 absent, read again after a selection
  stack.expect("00B0830000", "6A82");
  ScriptedPivService service(&stack);
  service.answer(0x5FC102, ServiceResult::GeneralError);
  service.answer(0x5FC102, ServiceResult::Success, chuid("3410" + kGuid));
  Bytes serial;
  std::int32_t format = 0;
  EXPECT_EQ(service.getFormattedSerialNumber(serial, format, 0), ServiceResult::Success);
  EXPECT_EQ(hexOf(serial), kGuid);
  EXPECT_EQ(format, 3);
  EXPECT_EQ(service.reads, (std::vector<std::uint32_t>{0x5FC102, 0x5FC102}));
  EXPECT_EQ(service.selections, (std::vector<bool>{false, false}));
  expectScriptDone(stack);

  Bytes again;
  EXPECT_EQ(service.getSerialNumber(again), ServiceResult::Success);  // kept: nothing read
  EXPECT_EQ(hexOf(again), kGuid);
  EXPECT_EQ(service.reads.size(), 2u);
}

// A successful read of record 3 is not enough, because its content has to yield an identifier.
// When it does not, the service goes on to the CHUID, so the script holds one read of the record
// and no second attempt.
TEST(PivService, ARecord3WithoutIdentifierFallsBackToTheChuid) {
  ScriptedApduStack stack;
  stack.expect("00B0830000", "4B56434152442D4341524449442D30319000");  // a written cardid, raw
  ScriptedPivService service(&stack);
  service.answer(0x5FC102, ServiceResult::Success, chuid("3410" + kGuid));
  Bytes serial;
  EXPECT_EQ(service.getSerialNumber(serial), ServiceResult::Success);
  EXPECT_EQ(hexOf(serial), kGuid);
  EXPECT_EQ(service.reads, (std::vector<std::uint32_t>{0x5FC102}));
  expectScriptDone(stack);
}

TEST(PivService, SerialNumberFailures) {
  {
    SCOPED_TRACE("second CHUID read fails");
    ScriptedApduStack stack;
    stack.expect("00B0830000", "6A82");
    stack.expect("00B0830000", "6A82");
    ScriptedPivService service(&stack);
    // The first result leads to the retry, and the second one is what the caller gets:
    // AccessDenied, not GeneralError.
    service.answer(0x5FC102, ServiceResult::GeneralError);
    service.answer(0x5FC102, ServiceResult::AccessDenied);
    // A non-empty start value shows that a failure leaves the caller's buffer alone.
    Bytes serial = {1};
    EXPECT_EQ(service.getSerialNumber(serial), ServiceResult::AccessDenied);
    EXPECT_EQ(serial, Bytes{1});
  }
  {
    SCOPED_TRACE("CHUID without an identifier");
    ScriptedApduStack stack;
    stack.expect("00B0830000", "6A82");
    stack.expect("00B0830000", "6A82");
    ScriptedPivService service(&stack);
    // Tag 35 with length 0 is well formed, but neither 30 nor 34 is there to give an identifier.
    // The read itself worked, so the result is NotImplemented and not a read error.
    service.answer(0x5FC102, ServiceResult::Success, chuid("3500"));
    Bytes serial;
    EXPECT_EQ(service.getSerialNumber(serial), ServiceResult::NotImplemented);
    EXPECT_TRUE(serial.empty());
  }
}

// The cache is asked before the card. The cached record has the same 53 layout as a CHUID, so the
// identifier comes from the record itself and the CHUID object is not needed.
TEST(PivService, SerialNumberFromTheCachedRecord) {
  ScriptedApduStack stack;  // nothing is sent
  ScriptedPivService service(&stack);
  card::DataCacheCallbacks cache;
  cache.getData = [](const std::string& key, std::vector<std::uint8_t>& data) {
    // Other keys report no entry, so the test depends on this exact key for record 3.
    if (key != "!EF!03") return false;
    data = bytes(chuid("3410" + kGuid));
    return true;
  };
  service.setDataCacheCallbacks(cache);
  Bytes serial;
  EXPECT_EQ(service.getSerialNumber(serial), ServiceResult::Success);
  EXPECT_EQ(hexOf(serial), kGuid);
  EXPECT_TRUE(service.reads.empty());
  expectScriptDone(stack);
}

// GENERAL AUTHENTICATE: INS 87, P1 the algorithm, P2 the key 9B, Lc 04, the data 7C 02 81 00 and
// Le 00. The empty tag 81 is what asks the card to supply a challenge.
std::string challengeCommand(const char* algorithm) { return std::string("0087") + algorithm + "9B047C02810000"; }
// The outer length is n + 2, for the inner tag and length byte: n = 8 gives 7C 0A 81 08, the value
// and the status 9000. Both lengths take one byte, so n must not exceed 125.
std::string challengeReply(std::size_t n, std::uint8_t start) {
  const std::string value = hexOf(card::testing::counting(n, start));
  const std::string inner = "81" + hexOf(Bytes{static_cast<std::uint8_t>(n)}) + value;
  return "7C" + hexOf(Bytes{static_cast<std::uint8_t>(n + 2)}) + inner + "9000";
}

// A length that is an exact multiple of the block costs one challenge whose bytes are dropped: 16
// bytes in blocks of 8 take 16 / 8 + 1 = 3 challenges, although two would cover them. For 20 bytes
// in blocks of 16 there are 2, and the last 12 bytes of the second are cut off.
TEST(PivService, RandomBytesFromTheAdministrationKey) {
  struct Row {
    const char* name;
    std::int32_t keyType;
    std::uint32_t keySize;
    std::size_t length;
    const char* algorithm;
    std::size_t block;
  };
  // floor(length / block) + 1 challenges.
  const Row rows[] = {
      {"3DES, 16 bytes: 3 challenges", 1, 192, 16, "03", 8},
      {"3DES, 5 bytes: 1 challenge", 1, 192, 5, "03", 8},
      {"AES-128: P1 08", 3, 128, 16, "08", 16},
      {"AES-192: P1 0A", 3, 192, 20, "0A", 16},
      {"AES-256: P1 0C", 3, 256, 16, "0C", 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedApduStack stack;
    std::vector<std::uint8_t> expected;
    for (std::size_t i = 0; i < row.length / row.block + 1; ++i) {
      // Every block gets another start value (0, 8 and 16 in the first row), so a block that is
      // repeated or out of order shows in the comparison.
      const auto start = static_cast<std::uint8_t>(i * row.block);
      stack.expect(challengeCommand(row.algorithm), challengeReply(row.block, start));
      const auto part = card::testing::counting(row.block, start);
      expected.insert(expected.end(), part.begin(), part.end());
    }
    expected.resize(row.length);
    ScriptedPivService service(&stack);
    service.addAdministrationKey(row.keyType, row.keySize);
    // The buffer is one byte longer than the request and its full size is passed in. The 0xEE at
    // the end shows whether the service fills up to the requested length or to the buffer size.
    std::vector<std::uint8_t> out(row.length + 1, 0xEE);
    EXPECT_EQ(service.getRandom(out.data(), out.size(), row.length), ServiceResult::Success);
    EXPECT_EQ(hexOf(Bytes(out.begin(), out.begin() + row.length)), hexOf(expected));
    EXPECT_EQ(out.back(), 0xEE) << "written past the length";
    expectScriptDone(stack);
  }
}

// getRandom answers a failed challenge with one forced selection and one further attempt. The
// blocks below cover a retry that works, a retry that fails, an answer that is too short and a
// length that is refused.
TEST(PivService, RandomBytesRetryAndFailures) {
  {
    SCOPED_TRACE("one failure: forced select and once more");
    ScriptedApduStack stack;
    stack.expect(challengeCommand("03"), "6A80");
    stack.expect(challengeCommand("03"), challengeReply(8, 0));
    ScriptedPivService service(&stack);
    service.addAdministrationKey(1, 192);
    std::uint8_t out[4] = {};
    EXPECT_EQ(service.getRandom(out, sizeof out, sizeof out), ServiceResult::Success);
    EXPECT_EQ(service.selections, std::vector<bool>{true});
    expectScriptDone(stack);
  }
  {
    SCOPED_TRACE("two failures");
    ScriptedApduStack stack;
    stack.expect(challengeCommand("03"), "6A80");
    // The second status word differs from the first, yet the caller still sees GeneralError. No
    // third attempt is scripted.
    stack.expect(challengeCommand("03"), "6982");
    ScriptedPivService service(&stack);
    service.addAdministrationKey(1, 192);
    std::uint8_t out[4] = {};
    EXPECT_EQ(service.getRandom(out, sizeof out, sizeof out), ServiceResult::GeneralError);
    expectScriptDone(stack);
  }
  {
    SCOPED_TRACE("short challenges never leave the buffer partly filled");
    ScriptedApduStack stack;
    // Four bytes need 4 / 8 + 1 = 1 challenge, and the card answers it with 2 bytes instead of 8.
    // The status is 9000, so the shortfall can be noticed from the length alone.
    stack.expect(challengeCommand("03"), challengeReply(2, 0));
    ScriptedPivService service(&stack);
    service.addAdministrationKey(1, 192);
    std::uint8_t out[4] = {};
    EXPECT_EQ(service.getRandom(out, sizeof out, sizeof out), ServiceResult::GeneralError);
  }
  {
    SCOPED_TRACE("length 0");
    ScriptedApduStack stack;
    ScriptedPivService service(&stack);
    service.addAdministrationKey(1, 192);
    std::uint8_t out[1] = {};
    // The challenge formula would still give 0 / 8 + 1 = 1 for an empty request, so zero is
    // refused as a parameter and no command is scripted.
    EXPECT_EQ(service.getRandom(out, sizeof out, 0), ServiceResult::InvalidParameter);
    expectScriptDone(stack);
  }
}

// getChallenge takes a credential id, not a key reference. Id 2 leads to the key 9B, and algorithm
// 3 with 128 bits leads to P1 08. Id 9 belongs to no credential and gives InvalidParameter.
TEST(PivService, ChallengeForACredential) {
  ScriptedApduStack stack;
  stack.expect("0087089B047C02810000", "6A80");  // card result GeneralError: select, once more
  stack.expect("0087089B047C02810000", challengeReply(16, 0x40));
  ScriptedPivService service(&stack);
  auto admin = std::make_unique<datamodel::ChallengeResponseCredential>(datamodel::kPurposeAdministration, 2, 0x9B);
  admin->setKeyAlgoId(3);
  admin->setKeySize(128);
  service.addCredential(std::move(admin));
  Bytes challenge;
  EXPECT_EQ(service.getChallenge(2, challenge), ServiceResult::Success);
  EXPECT_EQ(hexOf(challenge), hexOf(card::testing::counting(16, 0x40)));
  EXPECT_EQ(service.selections, std::vector<bool>{false});
  EXPECT_EQ(service.getChallenge(9, challenge), ServiceResult::InvalidParameter);
  expectScriptDone(stack);
}

// Each 7F60 template holds 0x13 = 19 bytes: 3 for the qualifier under 83 and 16 for A1 with its 14
// bytes of content, where 81 is the type and 82 the subtype. The 7F61 group holds 3 bytes for the
// count and two templates of 22 bytes, 47 = 0x2F in all. The result keeps the card's order.
TEST(PivService, BiometricInfoTemplates) {
  const std::string bit96 = "7F6013" "8301" "96" "A10E" "810108" "820105" "87020101" "88020005";
  const std::string bit97 = "7F6013" "8301" "97" "A10E" "810108" "820106" "87020101" "88020005";
  const std::string group = "7F612F" "020102" + bit96 + bit97;
  ScriptedApduStack stack;
  ScriptedPivService service(&stack);
  service.answer(0x7F61, ServiceResult::Success, group);
  service.answer(0x7F61, ServiceResult::AccessDenied);
  std::vector<BiometricInfoTemplate> templates;
  EXPECT_EQ(service.getBiometricInfoTemplates(templates), ServiceResult::Success);
  ASSERT_EQ(templates.size(), 2u);
  EXPECT_EQ(templates[0].referenceDataQualifier, 0x96u);
  EXPECT_EQ(templates[0].biometricType, 8u);
  EXPECT_EQ(templates[0].biometricSubtype, 5u);
  EXPECT_EQ(templates[1].referenceDataQualifier, 0x97u);
  EXPECT_EQ(templates[1].biometricSubtype, 6u);
  // Emptied first, since the two earlier entries would hide whether the failed read added
  // anything.
  templates.clear();
  EXPECT_EQ(service.getBiometricInfoTemplates(templates), ServiceResult::AccessDenied);
  EXPECT_TRUE(templates.empty());
}

TEST(PivService, CredentialCounter) {
  // Tag 9F17 holds the tries left, 02 here and 01 in the biometric status. The values under 5F01
  // and 93 differ from it, so taking the counter from the wrong tag would show.
  const std::string pinStatus = "0C 5F01 01 0A 9F17 01 02 93 01 05";
  const std::string bioStatus = "1B 5F01 01 0A 9F17 01 01 93 01 05 41 01 07 42 0A 00112233445566778899";
  struct Row {
    const char* name;
    // A factory and not a credential, because the rows are const and a unique_ptr could not be
    // moved out of them.
    std::function<std::unique_ptr<datamodel::Credential>()> credential;
    std::uint32_t tag;  // 0: nothing read
    ServiceResult read;
    std::string reply;
    ServiceResult expected;
    std::uint8_t tries;
  };
  // The reference is captured by value because the returned lambda runs after this call has ended.
  // The id 5 has to match the one passed to readCredentialCounter below.
  auto password = [](std::uint8_t reference) {
    return [reference] { return std::make_unique<datamodel::PasswordCredential>(datamodel::kPurposeUser, 5, reference); };
  };
  // Both variants use the reference 96, so the local flag alone chooses between the tags 7F77 and
  // 7F70.
  auto biometric = [](bool local) {
    return [local] {
      return std::make_unique<datamodel::BiometricCredential>(datamodel::kSecretBiometric, datamodel::kPurposeUser, 5,
                                                              0x96, "Biometric", local);
    };
  };
  const Row rows[] = {
      {"PUK 81", password(0x81), 0x7F73, ServiceResult::Success, "7F73" + pinStatus, ServiceResult::Success, 2},
      {"global PIN 01", password(0x01), 0x7F75, ServiceResult::Success, "7F75" + pinStatus, ServiceResult::Success, 2},
      {"local biometric", biometric(true), 0x7F77, ServiceResult::Success, "7F77" + bioStatus, ServiceResult::Success,
       1},
      {"global biometric", biometric(false), 0x7F70, ServiceResult::Success, "7F70" + bioStatus,
       ServiceResult::Success, 1},
      {"undecodable status", password(0x81), 0x7F73, ServiceResult::Success, "7F7300", ServiceResult::Success, 0xAA},
      {"read fails", password(0x81), 0x7F73, ServiceResult::AccessDenied, "", ServiceResult::AccessDenied, 0xAA},
      // The generic service asks the card, which this script does not answer.
      {"other PIN: generic service", password(0x80), 0, ServiceResult::Success, "", ServiceResult::GeneralError,
       0xAA},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedApduStack stack;
    ScriptedPivService service(&stack);
    service.addCredential(row.credential());
    if (row.tag) service.answer(row.tag, row.read, row.reply);
    // 0xAA marks a counter that was not written. The undecodable row returns Success and still
    // leaves it in place, so Success does not prove that the counter was set.
    std::uint8_t tries = 0xAA;
    EXPECT_EQ(service.readCredentialCounter(5, tries), row.expected);
    EXPECT_EQ(tries, row.tries);
    EXPECT_EQ(service.reads, row.tag ? std::vector<std::uint32_t>{row.tag} : std::vector<std::uint32_t>{});
  }
  // With no credential registered, id 5 cannot be resolved and the call ends in InvalidParameter.
  ScriptedApduStack stack;
  ScriptedPivService service(&stack);
  std::uint8_t tries = 0;
  EXPECT_EQ(service.readCredentialCounter(5, tries), ServiceResult::InvalidParameter);
}

// The credential, not the caller, asks for secure messaging. It is switched on when the stack does
// not have it active yet; when it is already on, the trail must stay empty, so an existing session
// is not set up a second time.
TEST(PivService, CredentialCounterSwitchesSecureMessagingOnWhenAsked) {
  for (const bool active : {false, true}) {
    SCOPED_TRACE(active ? "already on" : "off");
    ScriptedApduStack stack;
    stack.setSecureMessagingActive(active);
    ScriptedPivService service(&stack);
    auto puk = std::make_unique<datamodel::PasswordCredential>(datamodel::kPurposeUser, 5, 0x81);
    puk->setRequiredSM(true, false, false);
    service.addCredential(std::move(puk));
    service.answer(0x7F73, ServiceResult::Success, "7F730C5F01010A9F170102930105");
    std::uint8_t tries = 0;
    EXPECT_EQ(service.readCredentialCounter(5, tries), ServiceResult::Success);
    EXPECT_EQ(stack.trail(), active ? std::vector<std::string>{} : std::vector<std::string>{"enable sm"});
  }
}

// Types 5, 7 and 11 map to the kinds 1, 0 and 2. Types 0 and 9 settle nothing and give -1. In each
// case the type stays as it was passed in.
TEST(PivService, CardKindWithoutTheAtr) {
  struct Row {
    std::int32_t cardType;
    std::int32_t kind;
    std::int32_t typeAfter;
  };
  // The scripted stack's ATR is empty, so only the type can settle the kind.
  for (const Row& row : {Row{5, 1, 5}, Row{7, 0, 7}, Row{11, 2, 11}, Row{0, -1, 0}, Row{9, -1, 9}}) {
    SCOPED_TRACE(row.cardType);
    ScriptedApduStack stack;
    PivService service(&stack, pivAid(), iso7816::Aid(), row.cardType);
    EXPECT_EQ(service.getCardKind(), row.kind);
    EXPECT_EQ(service.getCardType(), row.typeAfter);
    EXPECT_EQ(service.getPlatform(), 4);
  }
  ScriptedApduStack stack;
  // With an unknown kind the two label sources differ: the lookup by kind says "Unknown
  // SmartCard", while getLabel succeeds with its own default text.
  PivService service(&stack, pivAid(), iso7816::Aid(), 0);
  EXPECT_EQ(cardKindLabel(service.getCardKind()), "Unknown SmartCard");
  std::string label;
  EXPECT_EQ(service.getLabel(label), ServiceResult::Success);
  EXPECT_EQ(label, "PIV SmartCard");  // no content loaded
}

// Reading the ATR settles the kind and leaves a matching card type behind: kind 0 ends with type
// 7, kind 1 with 5 and kind 3 with 9. Kinds 2, 4 and -1 all end with type 11, so the kind cannot
// be worked out from the type afterwards. Kinds 0 and 4 also share a label.
TEST(PivService, CardKindFromTheVirtualCardsAtr) {
  struct Row {
    const char* preset;
    std::int32_t kind;
    std::int32_t cardType;
    const char* label;
  };
  const Row rows[] = {
      {"atr-kind0", 0, 7, "Tavrin SmartCard"},
      {"atr-kind0b", 0, 7, "Tavrin SmartCard"},
      {"atr-kind1", 1, 5, "Drenn & Drenn-EP SmartCard"},
      {"atr-kind2", 2, 11, "NPIVP SmartCard"},
      {"atr-kind3", 3, 9, "Varnel Drenn SmartCard"},
      {"atr-kind4", 4, 11, "Tavrin SmartCard"},
      {"atr-kind-1", -1, 11, "Unknown SmartCard"},
      {"atr-empty", 2, 11, "NPIVP SmartCard"},  // no historical bytes
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.preset);
    VirtualPivCard card(row.preset, false);
    EXPECT_EQ(card.service().getCardKind(), row.kind);
    EXPECT_EQ(card.service().getCardType(), row.cardType);
    EXPECT_EQ(cardKindLabel(card.service().getCardKind()), row.label);
  }
  SCOPED_TRACE("type 9 still reads the ATR");
  // Type 9 gives no kind by itself, so the ATR decides: the kind becomes 1 and the type passed in
  // is replaced by 5.
  VirtualPivCard card("atr-kind1", false, 9);
  EXPECT_EQ(card.service().getCardKind(), 1);
  EXPECT_EQ(card.service().getCardType(), 5);
}

// The first two options depend on the card kind and swap their values between kind 0 and kind 2.
// The remaining values are the same for both cards.
TEST(PivService, CapabilitiesOnTheVirtualCard) {
  struct Row {
    const char* preset;
    std::uint8_t option1;
    std::uint8_t option2;
  };
  for (const Row& row : {Row{"atr-kind0", 0, 1}, Row{"atr-kind2", 1, 0}}) {
    SCOPED_TRACE(row.preset);
    VirtualPivCard card(row.preset, false);
    card::CardCapabilities caps;
    caps.pathSelection = 0xEE;  // not the PIV service's to set
    EXPECT_EQ(card.service().getCardCapabilities(caps), ServiceResult::Success);
    EXPECT_EQ(caps.option1, row.option1);
    EXPECT_EQ(caps.option2, row.option2);
    EXPECT_EQ(caps.options3, (std::array<std::uint8_t, 4>{1, 0, 1, 1}));
    EXPECT_EQ(caps.options4, 0x0101);
    EXPECT_EQ(caps.option5, 1);
    EXPECT_EQ(caps.option6, 0);
    EXPECT_EQ(caps.pathSelection, 0xEE);
    EXPECT_EQ(caps.mode, 0u);
    EXPECT_EQ(caps.maxRsaKeySize, 4096u);
    EXPECT_EQ(caps.maxEcKeySize, 521u);
    // The four answers of the PIV command object.
    EXPECT_EQ(caps.extendedLength, 1);
    // 256 and 65536 are the largest response lengths that a short and an extended Le can ask for.
    EXPECT_EQ(caps.maxShortResponseLength, 256u);
    EXPECT_EQ(caps.maxExtendedResponseLength, 65536u);
    EXPECT_EQ(caps.maxChallengeLength, 16u);
  }
}

// Registration has to come before the factory call, which is how the factory learns of the PIV
// service. The stack is declared before the holder so that it outlives the service using it.
TEST(PivService, TheCardServiceFactoryMakesIt) {
  registerPivService();
  ScriptedApduStack stack;
  std::unique_ptr<card::CardService> holder;
  card::createCardService(holder, &stack, pivAid(), iso7816::Aid(), 7);
  ASSERT_NE(holder, nullptr);
  // A non-null holder does not show which service was made, so the concrete type is checked before
  // PIV methods are called.
  auto* service = dynamic_cast<PivService*>(holder.get());
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->getCardKind(), 0);
  EXPECT_EQ(hexOf(service->getAid().toVector()), "A000000308000010000100");
}

// The answer depends on the tag alone: no card content is loaded and no command is scripted. The
// second group makes sure that readable objects are not caught as well.
TEST(PivService, PinProtectedObjectsStayOutOfTheSharedCache) {
  ScriptedApduStack stack;
  PivService service(&stack, pivAid(), iso7816::Aid(), 7);
  // Fingerprints, printed information, facial image, iris and the pairing code need the PIN.
  for (std::uint32_t tag : {0x5FC103u, 0x5FC109u, 0x5FC108u, 0x5FC121u, 0x5FC123u})
    EXPECT_TRUE(service.isCredentialProtectedTag(tag)) << std::hex << tag;
  for (std::uint32_t tag : {0x5FC102u, 0x5FC105u, 0x7Eu}) EXPECT_FALSE(service.isCredentialProtectedTag(tag)) << std::hex << tag;
}

// 0xFF means that no algorithm fits. The size has to belong to the key type, so 2048 works for RSA
// and not for EC. Type 3, which the challenge tests use for AES, is not covered by this lookup.
// The key 9B has no container, so its tag is 0.
TEST(PivService, Lookups) {
  EXPECT_EQ(pivAlgorithmId(datamodel::kKeyTypeRsa, 2048), 0x07);
  EXPECT_EQ(pivAlgorithmId(datamodel::kKeyTypeRsa, 4096), 0x16);
  EXPECT_EQ(pivAlgorithmId(datamodel::kKeyTypeEc, 521), 0x15);
  EXPECT_EQ(pivAlgorithmId(datamodel::kKeyTypeEc, 2048), 0xFF);
  EXPECT_EQ(pivAlgorithmId(3, 256), 0xFF);
  EXPECT_EQ(PivService::keyReferenceToTag(0x9A), 0x5FC105u);
  EXPECT_EQ(PivService::keyReferenceToTag(0x9B), 0u);
}

// The generic service's names of the PIN-history object, the card flag and the public keys read
// back after a generation reach the PIV forms on the card.
TEST(PivService, GenericNamesReachThePivForms) {
  struct Row {
    const char* name;
    const char* preset;
    // Runs on the card before the call under test, so a row can store the object that the service
    // will read.
    std::function<void(vcard::VirtualCard&)> prepare;
    std::function<ServiceResult(card::CardService&, std::string&)> call;
    std::string expected;
  };
  // The expected value is derived from the fixture key itself, so the test follows if that key is
  // replaced. The same holds for the modulus below.
  auto fixturePoint = [](const char* key) {
    return hexOf(crypto::createEcPublicKeyFromSpki(vcard::publicKeyInfo(vcard::fixtureKey(key)))->getPublicKeyBytes());
  };
  auto fixtureModulus = [](const char* key) {
    return hexOf(crypto::createRsaPublicKeyFromSpki(vcard::publicKeyInfo(vcard::fixtureKey(key)))->getModulus().toVector());
  };
  // Turns the flag into text so that it fits the string comparison shared by the rows. The two D2
  // objects differ in their last byte alone: F5 must give "required" and F4 "not required".
  auto changeRequired = [](card::CardService& s, std::string& out) {
    bool required = false;
    const ServiceResult r = s.isPinChangeRequired(required);
    out = required ? "required" : "not required";
    return r;
  };
  // The flag picks the EC or the RSA reader for the same key reference 9A. It is captured by value
  // because the lambda is called later, from the row.
  auto publicKeyOf9A = [](bool ec) {
    return [ec](card::CardService& s, std::string& out) {
      core::ByteBuffer key;
      const ServiceResult r = ec ? s.readEcPublicKey(0x9A, 2, key) : s.readRsaPublicKey(0x9A, 1, key);
      out = hexOf(key.toVector());
      return r;
    };
  };
  const std::vector<Row> rows = {
      {"PIN history: the value of D1", "tavrin-0242",
       [](vcard::VirtualCard& c) { c.putObject({0xD1}, bytes("D103010203")); },
       [](card::CardService& s, std::string& out) {
         // The stored object is D1 03 01 02 03, and the expected history is 01 02 03, without tag
         // and length.
         card::Bytes history;
         const ServiceResult r = s.readPinHistory(history);
         out = hexOf(history);
         return r;
       },
       "010203"},
      {"PIN change required: D2 says never changed", "tavrin-0242",
       [](vcard::VirtualCard& c) { c.putObject({0xD2}, bytes("D20AA163637364A1626E63F5")); },
       changeRequired, "required"},
      {"PIN change not required: D2 says changed", "tavrin-0242",
       [](vcard::VirtualCard& c) { c.putObject({0xD2}, bytes("D20AA163637364A1626E63F4")); },
       changeRequired, "not required"},
      {"EC public key of 9A: its point", "tavrin-0242", [](vcard::VirtualCard&) {},
       publicKeyOf9A(true), fixturePoint("p256-a")},
      {"RSA public key of 9A: its modulus", "tavrin-0242-rsa9a", [](vcard::VirtualCard&) {},
       publicKeyOf9A(false), fixtureModulus("rsa2048-b")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VirtualPivCard piv(row.preset);
    row.prepare(piv.card());
    // Calls go through the base class reference on purpose: the generic method names have to end
    // up in the PIV overrides.
    card::CardService& generic = piv.service();
    std::string out;
    EXPECT_EQ(row.call(generic, out), ServiceResult::Success);
    EXPECT_EQ(out, row.expected);
  }
}

}  // namespace
}  // namespace scframework::piv
