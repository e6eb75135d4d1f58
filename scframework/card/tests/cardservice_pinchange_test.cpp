/*
 * Tests changing and unblocking PINs, resetting retry counters and unblocking a biometric
 * credential, together with the card profile look-up that decides whether an unblock selects an
 * application first. PinService replaces the path look-up, the selection and the change hook with
 * versions that record their arguments and return results set by the test. The other commands go
 * to a scripted connection, so each row can compare exact bytes, the translated result and the
 * state left in the credential. Helper functions build the attributes, credentials and secrets
 * that the rows vary.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scframework/card/cardprofiles.h"
#include "scframework/card/cardservice.h"
#include "scframework/card/tests/cardtest.h"

namespace {

using namespace scframework::card;
using namespace scframework::card::testing;
using scframework::datamodel::BiometricCredential;
using scframework::datamodel::CalendarTime;
using scframework::datamodel::CardContent;
using scframework::datamodel::ChallengeResponseCredential;
using scframework::datamodel::Credential;
using scframework::datamodel::ObjectPath;
using scframework::datamodel::PasswordCredential;
using scframework::datamodel::PinAttribute;
using scframework::iso7816::Aid;
using scframework::iso7816::testing::ScriptedApduStack;

// In lower case, while the look-up compares in upper case, so the tests that use it also cover the
// conversion.
const char kProfile5Lower[] = "ac4e1282-c03a-49c2-96ce-36187333ed02";
const char kProfile1[] = "5800F6C2-FBF1-49F9-8B5B-570F323B814E";
// "123456" as the default User PIN attributes encode it: 12 bytes padded with FF.
const char k123456[] = "313233343536FFFFFFFFFFFF";
// Each digit is its ASCII code, '6' = 36 down to '1' = 31. Six digits and six FF bytes make the 12
// bytes of the default reservedSize.
const char k654321[] = "363534333231FFFFFFFFFFFF";

// The service with the look-ups and the hook of other groups answered by the test.
class PinService : public CardService {
 public:
  explicit PinService(scframework::iso7816::ApduStack* connection) : CardService(connection, Aid(), Aid(), 0) {}
  using CardService::installCard;

  // Gives the service card content with a profile GUID, replacing any earlier content. unblockPin
  // answers GeneralError when this was not called.
  void setContent(const std::string& profileGuid) {
    m_cardContent = std::make_unique<CardContent>("card");
    m_cardContent->setProfileGuid(profileGuid);
  }
  // Always finds a path, so a failing selection in these tests can only come from selectionResult.
  bool getDefaultApplicationPath(ObjectPath& path) override {
    path = defaultPath;
    return true;
  }
  // Nothing is sent from here, which is why the unblock scripts contain no selection command; the
  // tests look at selections instead.
  ServiceResult selectPath(const ObjectPath& path, bool directoryOnly) override {
    selections.push_back({path, directoryOnly});
    return selectionResult;
  }
  // Stores the pointer itself, so a test can check that the hook received the very credential that
  // was changed.
  ServiceResult onCredentialChanged(Credential* credential, std::int32_t reason) override {
    changed.push_back({credential, reason});
    return hookResult;
  }

  ObjectPath defaultPath{{bytes("A000000308")}, 0};
  // Both results must be set before the operation under test runs; by default selection and hook
  // succeed.
  ServiceResult selectionResult = ServiceResult::Success;
  ServiceResult hookResult = ServiceResult::Success;
  std::vector<std::pair<ObjectPath, bool>> selections;
  std::vector<std::pair<Credential*, std::int32_t>> changed;
};

// With the defaults a six-digit PIN passes every check. The rows change one value to reach one
// failure: minSize 0 lets an empty PIN past the length check, and reservedSize 0 leaves no room to
// encode a PIN.
PinAttribute attributes(int format = 1, std::uint8_t minSize = 4, std::uint8_t reservedSize = 12) {
  PinAttribute a;
  a.format = format;
  a.minSize = minSize;
  a.reservedSize = reservedSize;
  // Starts at zero, so a non-zero time afterwards proves that the operation recorded a change.
  a.lastChange = CalendarTime{};
  return a;
}

// The reference 0x80 comes back as P2 in the expected PIN commands.
std::unique_ptr<PasswordCredential> pin(const PinAttribute& a = attributes(), std::string label = "User PIN") {
  return std::make_unique<PasswordCredential>(scframework::datamodel::kPurposeUser, 1, 0x80, std::move(label), true,
                                              a);
}

// A secret from text, or none for std::nullopt.
OwnedSecret text(const std::optional<std::string>& value) {
  // A missing secret and an empty one are different inputs. changePin answers 0xA002000A to the
  // first, but 0xA0020000 to an empty PIN that minSize 0 allows.
  if (!value) return nullptr;
  return std::make_unique<scframework::core::ProtectedBuffer>(
      reinterpret_cast<const std::uint8_t*>(value->data()), value->size());
}

// Each of these failures must be found before a command is sent. A wrong PIN sent to a card can
// cost a try, so a check that moved behind the command would do harm even if the result code
// stayed the same.
TEST(PinChange, ChecksBeforeAnythingIsSent) {
  struct Row {
    const char* name;
    std::optional<std::string> current, fresh;
    PinAttribute attribute;
    std::uint32_t expected;
  };
  // The 13-digit PIN fails on its length with 0xA002000C, while reservedSize 0 with six digits
  // gives 0xA0020000. The length limit is therefore separate from reservedSize, which matters only
  // at encoding.
  const Row rows[] = {
      {"current PIN missing", std::nullopt, "654321", attributes(), 0xA002000A},
      {"new PIN missing", "123456", std::nullopt, attributes(), 0xA002000A},
      {"current PIN too short", "123", "654321", attributes(), 0xA002000C},
      {"new PIN too long", "123456", "1234567890123", attributes(), 0xA002000C},
      {"empty current PIN within the limits", "", "654321", attributes(1, 0), 0xA0020000},
      {"empty new PIN within the limits", "123456", "", attributes(1, 0), 0xA0020000},
      {"letter in a new PIN of format 1", "123456", "65432a", attributes(1), 0xA002000D},
      {"new PIN that cannot be encoded", "123456", "654321", attributes(1, 4, 0), 0xA0020000},
  };
  for (const auto& row : rows) {
    ScriptedApduStack stack;
    PinService service(&stack);
    auto credential = pin(row.attribute);
    EXPECT_EQ(toCode(service.changePin(credential.get(), text(row.current), text(row.fresh))), row.expected)
        << row.name;
    EXPECT_EQ(sentCount(stack), 0u) << row.name;
    // A refused change must leave no trace: no hook call here and no new change time below.
    EXPECT_TRUE(service.changed.empty()) << row.name;
    EXPECT_TRUE(credential->getPinAttribute().lastChange.isZero()) << row.name;
  }
}

// The format check applies to the new PIN alone. "12345a" as the current PIN of format 1 is sent
// as 313233343561 plus padding, and the card decides; format 2 also accepts a letter in the new
// PIN.
TEST(PinChange, SendsBothEncodedPinsAndRecordsASuccess) {
  struct Row {
    const char* name;
    PinAttribute attribute;
    // CHANGE REFERENCE DATA carries the current PIN first, then the new one, with nothing between
    // them. Both are 12 bytes, so the length byte is 24 = 18 hex.
    std::string current, fresh, command, reply;
    // 63C2, a wrong PIN with two tries left, becomes 0xA002000B and the number of tries is not
    // part of the result; 6983 becomes 0xA002000F.
    std::uint32_t expected;
    bool changed;
  };
  const Row rows[] = {
      {"digits, format 1", attributes(1), "123456", "654321",
       std::string("00 24 00 80 18") + k123456 + k654321, "9000", 0, true},
      {"letter in the current PIN of format 1 is not checked", attributes(1), "12345a", "654321",
       std::string("00 24 00 80 18 313233343561FFFFFFFFFFFF") + k654321, "9000", 0, true},
      {"letter in a new PIN of format 2", attributes(2), "123456", "65432a",
       std::string("00 24 00 80 18") + k123456 + "363534333261FFFFFFFFFFFF", "9000", 0, true},
      {"wrong current PIN", attributes(1), "123456", "654321",
       std::string("00 24 00 80 18") + k123456 + k654321, "63C2", 0xA002000B, false},
      {"blocked", attributes(1), "123456", "654321", std::string("00 24 00 80 18") + k123456 + k654321, "6983",
       0xA002000F, false},
  };
  for (const auto& row : rows) {
    ScriptedApduStack stack;
    stack.expect(row.command, row.reply);
    PinService service(&stack);
    auto credential = pin(row.attribute);
    EXPECT_EQ(toCode(service.changePin(credential.get(), text(row.current), text(row.fresh))), row.expected)
        << row.name;
    expectScriptFollowed(stack, row.name);
    EXPECT_EQ(!credential->getPinAttribute().lastChange.isZero(), row.changed) << row.name;
    // ASSERT, because the checks below read changed[0], which does not exist if the hook was not
    // called.
    ASSERT_EQ(service.changed.size(), row.changed ? 1u : 0u) << row.name;
    if (row.changed) {
      EXPECT_EQ(service.changed[0].first, credential.get()) << row.name;
      // The reason that changePin passes to the hook.
      EXPECT_EQ(service.changed[0].second, 2) << row.name;
    }
  }
}

TEST(PinChange, AnswersWhatTheHookAnswers) {
  ScriptedApduStack stack;
  stack.expect(std::string("00 24 00 80 18") + k123456 + k654321, "9000");
  PinService service(&stack);
  // The card accepts the change but the hook reports a failure, and the caller gets the hook's
  // result.
  service.hookResult = ServiceResult::ConditionsNotSatisfied;
  auto credential = pin();
  EXPECT_EQ(service.changePin(credential.get(), text("123456"), text("654321")),
            ServiceResult::ConditionsNotSatisfied);
  // The time is recorded all the same, because the card already holds the new PIN.
  EXPECT_FALSE(credential->getPinAttribute().lastChange.isZero());
}

TEST(PinChange, NoCommandObject) {
  ScriptedApduStack stack;
  PinService service(&stack);
  service.installCard(nullptr);
  // unblockPin also answers GeneralError without card content. Setting it here leaves the absent
  // command object as the only cause.
  service.setContent(kProfile5Lower);
  auto credential = pin();
  auto bio = std::make_unique<BiometricCredential>();
  EXPECT_EQ(service.changePin(credential.get(), text("123456"), text("654321")), ServiceResult::GeneralError);
  EXPECT_EQ(service.unblockPin(credential.get(), text("654321")), ServiceResult::GeneralError);
  EXPECT_EQ(service.resetPinRetryCounter(credential.get()), ServiceResult::GeneralError);
  EXPECT_EQ(service.unblockBiometric(bio.get(), text("abcd")), ServiceResult::GeneralError);
  EXPECT_EQ(service.resetBiometricRetryCounter(bio.get()), ServiceResult::GeneralError);
  // Profile 5 with the label "User PIN" would normally lead to a selection, so an empty list shows
  // that the command object is checked before it.
  EXPECT_TRUE(service.selections.empty());
}

// unblockPin selects the default application only if the profile is number 5 and the label is
// exactly "User PIN". The GUID may be in either case, the label may not. The selection comes
// before the checks of the new PIN, so a missing PIN can still leave a selection behind.
TEST(PinUnblock, SelectionByProfileAndLabel) {
  struct Row {
    const char* name;
    const char* profile;
    const char* label;
    // Missing and empty both give 0xA002000A here, unlike in changePin, where an empty new PIN
    // gives 0xA0020000.
    std::optional<std::string> fresh;
    PinAttribute attribute;
    // A failed selection does not stop the operation. The unblock command is still sent and its
    // status decides the result: 6983 gives 0xA002000F and not SelectionFailed.
    ServiceResult selection;
    std::vector<Step> steps;
    std::uint32_t expected;
    bool selected;
  };
  // RESET RETRY COUNTER with P1 02 carries just the new PIN, so the length is 0C = 12 bytes.
  const std::string unblock = std::string("00 2C 02 80 0C") + k654321;
  const Row rows[] = {
      {"profile 5 in lower case, User PIN", kProfile5Lower, "User PIN", "654321", attributes(),
       ServiceResult::Success, {answer(unblock, "9000")}, 0, true},
      {"profile 5, other label", kProfile5Lower, "User PIN 2", "654321", attributes(), ServiceResult::Success,
       {answer(unblock, "9000")}, 0, false},
      {"profile 5, label differing in case", kProfile5Lower, "user pin", "654321", attributes(),
       ServiceResult::Success, {answer(unblock, "9000")}, 0, false},
      {"profile 1, User PIN", kProfile1, "User PIN", "654321", attributes(), ServiceResult::Success,
       {answer(unblock, "9000")}, 0, false},
      {"no profile", "", "User PIN", "654321", attributes(), ServiceResult::Success, {answer(unblock, "9000")}, 0,
       false},
      {"failed selection: the card still decides", kProfile5Lower, "User PIN", "654321", attributes(),
       ServiceResult::SelectionFailed, {answer(unblock, "6983")}, 0xA002000F, true},
      {"no new PIN after a successful selection", kProfile5Lower, "User PIN", std::nullopt, attributes(),
       ServiceResult::Success, {}, 0xA002000A, true},
      {"empty new PIN after a successful selection", kProfile5Lower, "User PIN", "", attributes(1, 0),
       ServiceResult::Success, {}, 0xA002000A, true},
      {"no new PIN, no selection", kProfile1, "User PIN", std::nullopt, attributes(), ServiceResult::Success, {},
       0xA002000A, false},
      {"new PIN too short", kProfile1, "User PIN", "123", attributes(), ServiceResult::Success, {}, 0xA002000C,
       false},
      {"letter in a new PIN of format 1", kProfile1, "User PIN", "65432a", attributes(1), ServiceResult::Success,
       {}, 0xA002000D, false},
      {"letter in a new PIN of format 2", kProfile1, "User PIN", "65432a", attributes(2), ServiceResult::Success,
       {answer("00 2C 02 80 0C 363534333261FFFFFFFFFFFF", "9000")}, 0, false},
      {"PIN that cannot be encoded after a successful selection", kProfile5Lower, "User PIN", "654321",
       attributes(1, 4, 0), ServiceResult::Success, {}, 0xA0020000, true},
  };
  for (const auto& row : rows) {
    ScriptedApduStack stack;
    script(stack, row.steps);
    PinService service(&stack);
    service.setContent(row.profile);
    service.selectionResult = row.selection;
    auto credential = pin(row.attribute, row.label);
    EXPECT_EQ(toCode(service.unblockPin(credential.get(), text(row.fresh))), row.expected) << row.name;
    expectScriptFollowed(stack, row.name);
    // Stops before selections[0] is read if there was no selection.
    ASSERT_EQ(service.selections.size(), row.selected ? 1u : 0u) << row.name;
    if (row.selected) {
      EXPECT_TRUE(service.selections[0].first == service.defaultPath) << row.name;
      // The second argument must be true, so that only the application itself is selected.
      EXPECT_TRUE(service.selections[0].second) << row.name << ": directory only";
    }
  }
}

// Without card content there is no profile to look up, and the operation ends before it sends
// anything.
TEST(PinUnblock, NeedsCardContent) {
  ScriptedApduStack stack;
  PinService service(&stack);
  auto credential = pin();
  EXPECT_EQ(service.unblockPin(credential.get(), text("654321")), ServiceResult::GeneralError);
  EXPECT_EQ(sentCount(stack), 0u);
}

// No card content is set here, so the resets and the biometric unblock must work without it. A
// reset has P1 03 and no data, an unblock has P1 02 and data. PINs use instruction 2C and
// biometrics 2D, with the credential's reference in P2.
TEST(RetryCounter, ResetsAndBiometricUnblock) {
  struct Row {
    const char* name;
    std::function<ServiceResult(CardService&)> call;
    std::vector<Step> steps;
    std::uint32_t expected;
  };
  // Static, so that the lambdas below can name the credentials without capturing them. The rows
  // share both objects.
  static PasswordCredential password(scframework::datamodel::kPurposeUser, 1, 0x80);
  static BiometricCredential biometric(scframework::datamodel::kSecretBiometric, 0, 2, 0x96);
  // Missing and empty biometric data both give 0xA0020000, with no command sent.
  const Row rows[] = {
      {"PIN retry counter", [](CardService& s) { return s.resetPinRetryCounter(&password); },
       {answer("00 2C 03 80", "9000")}, 0},
      {"PIN retry counter refused", [](CardService& s) { return s.resetPinRetryCounter(&password); },
       {answer("00 2C 03 80", "6982")}, 0xA0020009},
      {"biometric retry counter", [](CardService& s) { return s.resetBiometricRetryCounter(&biometric); },
       {answer("00 2D 03 96", "9000")}, 0},
      {"biometric unblock",
       [](CardService& s) { return s.unblockBiometric(&biometric, secret("7F2E03810102")); },
       {answer("00 2D 02 96 06 7F2E03810102", "9000")}, 0},
      {"biometric unblock without data", [](CardService& s) { return s.unblockBiometric(&biometric, nullptr); }, {},
       0xA0020000},
      {"biometric unblock with empty data",
       [](CardService& s) { return s.unblockBiometric(&biometric, secret("")); }, {}, 0xA0020000},
  };
  for (const auto& row : rows) {
    ScriptedApduStack stack;
    script(stack, row.steps);
    PinService service(&stack);
    EXPECT_EQ(toCode(row.call(service)), row.expected) << row.name;
    expectScriptFollowed(stack, row.name);
  }
}

// The result is a profile number starting at 1, and 0 stands for no match. Only letter case is
// adjusted: a known GUID in braces is not found, and neither is an empty string.
TEST(CardProfiles, LookUpUpperCasesItsInput) {
  EXPECT_EQ(kCardProfileGuids.size(), 11u);
  EXPECT_EQ(findCardProfileNumber(kProfile5Lower), 5);
  // Mixed case, and the last number in the table.
  EXPECT_EQ(findCardProfileNumber("669ee171-6398-4D5D-86d5-bc273e8f8f7e"), 11);
  EXPECT_EQ(findCardProfileNumber(kProfile1), 1);
  EXPECT_EQ(findCardProfileNumber("{5800F6C2-FBF1-49F9-8B5B-570F323B814E}"), 0);
  EXPECT_EQ(findCardProfileNumber(""), 0);
}

}  // namespace
