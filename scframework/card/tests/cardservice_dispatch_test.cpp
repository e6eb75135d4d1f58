/*
 * Checks that the credential operations of CardService, called with just a credential id, reach
 * the right typed operation for the credential stored under that id. A recording subclass fills
 * the credential store and overrides the typed operations, so each call leaves a line of text
 * instead of talking to a card. The test runs every operation against every target id and compares
 * either the recorded line or the refusal code. It also requires that no command was sent.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scframework/card/cardservice.h"
#include "scframework/card/tests/cardtest.h"

namespace {

using namespace scframework::card;
using namespace scframework::card::testing;
using scframework::core::ProtectedBuffer;
using scframework::datamodel::BiometricCredential;
using scframework::datamodel::ChallengeResponseCredential;
using scframework::datamodel::Credential;
using scframework::datamodel::PasswordCredential;
using scframework::iso7816::Aid;
using scframework::iso7816::testing::ScriptedApduStack;

// Turns a secret into comparable text. A null secret becomes "none", so a dispatcher that drops
// its argument shows up in the recorded line instead of crashing the test.
std::string clearHex(const OwnedSecret& data) {
  if (!data) return "none";
  std::vector<std::uint8_t> clear;
  data->getValue(clear);
  return hexOf(clear);
}

// Records which typed operation a dispatcher chose, with the arguments it handed on.
class DispatchService : public CardService {
 public:
  // The ids 1 to 7 are what the targets in the test refer to, and 9 has to stay unused because the
  // test takes it as the unknown reference. Ids 2, 3 and 4 hold biometric credentials of types 1,
  // 3 and 4, which must all dispatch alike.
  explicit DispatchService(scframework::iso7816::ApduStack* connection) : CardService(connection, Aid(), Aid(), 0) {
    add(std::make_unique<PasswordCredential>(scframework::datamodel::kPurposeUser, 1, 0x80));
    add(std::make_unique<BiometricCredential>(1, 0, 2, 0x96));
    add(std::make_unique<BiometricCredential>(3, 0, 3, 0x97));
    add(std::make_unique<BiometricCredential>(4, 0, 4, 0x98));
    add(std::make_unique<ChallengeResponseCredential>(3, 5, 0x9B));
    // A password secret type on an object that is no password credential.
    add(std::make_unique<Credential>(0, 0, 6, 0x81));
    // Type 7 belongs to none of the kinds that the dispatcher serves, so every operation on it has
    // to be refused.
    add(std::make_unique<Credential>(7, 0, 7, 0x82));
  }

  // The retry counter is left unnamed and unwritten here and in the next two overrides; only the
  // choice of operation and the secret handed on are observed.
  ServiceResult verifyPin(PasswordCredential* c, OwnedSecret pin, std::uint8_t&) override {
    return record("verifyPin", c, clearHex(pin));
  }
  ServiceResult verifyBiometric(BiometricCredential* c, OwnedSecret sample, std::uint8_t&) override {
    return record("verifyBiometric", c, clearHex(sample));
  }
  ServiceResult externalAuthenticate(ChallengeResponseCredential* c, OwnedSecret cryptogram, std::uint8_t&) override {
    return record("externalAuthenticate", c, clearHex(cryptogram));
  }
  ServiceResult resetPinStatus(PasswordCredential* c) override { return record("resetPinStatus", c, ""); }
  ServiceResult resetBiometricStatus(BiometricCredential* c) override { return record("resetBiometricStatus", c, ""); }
  ServiceResult resetChallengeResponseStatus(ChallengeResponseCredential* c) override {
    return record("resetChallengeResponseStatus", c, "");
  }
  // Both secrets are recorded in order, so swapping the current and the new one would be noticed:
  // "changePin 1 AA BB" is not "changePin 1 BB AA".
  ServiceResult changePin(PasswordCredential* c, OwnedSecret current, OwnedSecret fresh) override {
    return record("changePin", c, clearHex(current) + " " + clearHex(fresh));
  }
  // Takes only the new key, so the current secret given to changeCredential does not appear in the
  // record.
  ServiceResult changeChallengeResponseKey(ChallengeResponseCredential* c, OwnedSecret key) override {
    return record("changeChallengeResponseKey", c, clearHex(key));
  }
  ServiceResult reservedBiometricOperationA(BiometricCredential* c, std::uint32_t value, OwnedSecret data) override {
    return record("reservedBiometricOperationA", c, std::to_string(value) + " " + clearHex(data));
  }
  ServiceResult reservedBiometricOperationB(BiometricCredential* c, std::uint32_t value) override {
    return record("reservedBiometricOperationB", c, std::to_string(value));
  }
  ServiceResult resetPinRetryCounter(PasswordCredential* c) override { return record("resetPinRetryCounter", c, ""); }
  ServiceResult resetBiometricRetryCounter(BiometricCredential* c) override {
    return record("resetBiometricRetryCounter", c, "");
  }
  ServiceResult unblockPin(PasswordCredential* c, OwnedSecret fresh) override {
    return record("unblockPin", c, clearHex(fresh));
  }
  ServiceResult unblockBiometric(BiometricCredential* c, OwnedSecret fresh) override {
    return record("unblockBiometric", c, clearHex(fresh));
  }

  // One entry per typed operation reached, in call order, as "name id arguments"; the last part is
  // missing when there are no arguments.
  std::vector<std::string> calls;

 private:
  // Takes ownership and files the credential under its own id. The id is read first, while the
  // local pointer still owns the object. Adding a second credential with the same id would replace
  // the first.
  void add(std::unique_ptr<Credential> credential) {
    const std::uint8_t id = credential->getCredentialId();
    m_credentials[id] = std::move(credential);
  }
  // Needs a non-null credential, since it reads the id from it. It always reports success, so any
  // other result seen by the test comes from the dispatcher.
  ServiceResult record(const std::string& name, Credential* c, const std::string& arguments) {
    calls.push_back(name + " " + std::to_string(c->getCredentialId()) + (arguments.empty() ? "" : " " + arguments));
    return ServiceResult::Success;
  }
};

using Dispatch = std::function<ServiceResult(CardService&, std::uint8_t id)>;

// The typed operation each credential kind reaches; a number is the result without a call.
struct DispatchRow {
  const char* name;
  Dispatch call;
  // The credential id is left out of these texts because one column serves several ids; the test
  // inserts it.
  std::string password, biometric, challengeResponse;  // "name arguments" or the result in hexadecimal
};

TEST(CredentialDispatch, BySecretType) {
  std::uint8_t tries = 0;
  // Captures the counter by reference, which is fine as the rows are used only inside this test.
  // The secret is built anew in each call, because the same row runs once for each target.
  const Dispatch verify = [&](CardService& s, std::uint8_t id) {
    return s.verifyCredential(id, secret("31323334"), tries);
  };
  // Two refusals occur for known kinds. 0xA002000A answers missing data and the reserved
  // operations on non-biometric credentials, while 0xA0020012 answers changing a biometric
  // credential and resetting or unblocking a challenge-response one.
  const DispatchRow rows[] = {
      {"verifyCredential", verify, "verifyPin 31323334", "verifyBiometric 31323334", "externalAuthenticate 31323334"},
      {"verifyCredential without data",
       [&](CardService& s, std::uint8_t id) { return s.verifyCredential(id, nullptr, tries); }, "A002000A", "A002000A",
       "A002000A"},
      {"resetCredentialSecurityStatus",
       [](CardService& s, std::uint8_t id) { return s.resetCredentialSecurityStatus(id); }, "resetPinStatus",
       "resetBiometricStatus", "resetChallengeResponseStatus"},
      {"changeCredential",
       [](CardService& s, std::uint8_t id) { return s.changeCredential(id, secret("AA"), secret("BB")); },
       "changePin AA BB", "A0020012", "changeChallengeResponseKey BB"},
      {"reservedCredentialOperationA",
       [](CardService& s, std::uint8_t id) { return s.reservedCredentialOperationA(id, 9, secret("CC")); }, "A002000A",
       "reservedBiometricOperationA 9 CC", "A002000A"},
      {"reservedCredentialOperationB",
       [](CardService& s, std::uint8_t id) { return s.reservedCredentialOperationB(id, 9); }, "A002000A",
       "reservedBiometricOperationB 9", "A002000A"},
      {"resetCredentialRetryCounter", [](CardService& s, std::uint8_t id) { return s.resetCredentialRetryCounter(id); },
       "resetPinRetryCounter", "resetBiometricRetryCounter", "A0020012"},
      {"unblockCredential", [](CardService& s, std::uint8_t id) { return s.unblockCredential(id, secret("DD")); },
       "unblockPin DD", "unblockBiometric DD", "A0020012"},
  };
  struct Target {
    std::uint8_t id;
    const char* kind;
    // A pointer to member picks the column of a row, so one target list works for all rows.
    const std::string DispatchRow::*expected;  // null: refused as an unknown credential
  };
  // Id 6 shows that the secret type alone is not enough: its type is that of a password, but the
  // object is a plain Credential, so it must be refused like an unknown id.
  const Target targets[] = {
      {1, "password", &DispatchRow::password},
      {2, "biometric type 1", &DispatchRow::biometric},
      {3, "biometric type 3", &DispatchRow::biometric},
      {4, "biometric type 4", &DispatchRow::biometric},
      {5, "challenge-response", &DispatchRow::challengeResponse},
      {6, "password type on another class", nullptr},
      {7, "secret type 7", nullptr},
      {9, "unknown reference", nullptr},
  };
  for (const auto& row : rows) {
    for (const auto& target : targets) {
      const std::string name = std::string(row.name) + ", " + target.kind;
      ScriptedApduStack stack;
      // A new stack and service for each pair keep the recorded calls and sent commands of one
      // case out of the next. The stack is declared first so that it outlives the service that
      // holds its address.
      DispatchService service(&stack);
      // Targets without a column expect 0xA002000A for every operation, even in rows where a known
      // kind gets 0xA0020012.
      const std::string expected = target.expected ? row.*target.expected : "A002000A";
      const ServiceResult result = row.call(service, target.id);
      // Tells a code from a call by its form: eight characters starting with "A002". No operation
      // name in the table looks like that.
      const bool isCode = expected.size() == 8 && expected.rfind("A002", 0) == 0;
      if (isCode) {
        EXPECT_EQ(toCode(result), std::stoul(expected, nullptr, 16)) << name;
        // The leading :: is needed because the using directive for scframework::card also makes
        // its own testing namespace visible.
        EXPECT_TRUE(service.calls.empty()) << name << ": " << ::testing::PrintToString(service.calls);
      } else {
        EXPECT_EQ(result, ServiceResult::Success) << name;
        const auto space = expected.find(' ');
        // Puts the id after the operation name to match the recorded form. For id 1, "verifyPin
        // 31323334" becomes "verifyPin 1 31323334", and "resetPinStatus", having no space, becomes
        // "resetPinStatus 1".
        const std::string call = space == std::string::npos ? expected + " " + std::to_string(target.id)
                                                            : expected.substr(0, space) + " " +
                                                                  std::to_string(target.id) + expected.substr(space);
        EXPECT_EQ(service.calls, std::vector<std::string>{call}) << name;
      }
      // Holds for refusals and successes alike: choosing the operation must not itself send
      // anything.
      EXPECT_EQ(sentCount(stack), 0u) << name;
    }
  }
}

}  // namespace
