// PIN operations of the PIV service: verification, the unblock code, the administration key's
// emulated counter, the status objects, the administration key change and the unblock, on the
// scripted stack; the PIN change with the signed history on the virtual card.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scframework/card/tests/cardtest.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/pivtables.h"

namespace scframework::piv {
namespace {

using card::testing::bytes;
using card::testing::hexOf;
using card::testing::secret;
using datamodel::ChallengeResponseCredential;
using datamodel::PasswordCredential;
using iso7816::testing::ScriptedApduStack;

iso7816::Aid pinAid() { return iso7816::Aid(kPivAid.data(), kPivAid.size()); }

// Commands carry a PIN as its characters, so "123456" becomes 313233343536 here, and the tests
// append FFFF where the padded 8-byte field is expected.
std::string hexText(const std::string& text) { return hexOf(Bytes(text.begin(), text.end())); }

// A PIN of 4 to 8 characters padded with FF to 8 bytes.
datamodel::PinAttribute pinAttribute() {
  datamodel::PinAttribute attribute;
  // These bounds decide the length rows of the unblock tests: "123" falls below 4 and "123456789"
  // exceeds 8. The reserved size of 8 is what fills "123456" up with two FF bytes.
  attribute.minSize = 4;
  attribute.maxSize = 8;
  attribute.reservedSize = 8;
  return attribute;
}

// The purpose separates a user PIN from an unblock code. Both get the same name and the same 4 to
// 8 character attribute, so tests tell them apart by id and reference.
std::unique_ptr<PasswordCredential> password(std::uint8_t id, std::uint8_t reference,
                                             std::int32_t purpose = datamodel::kPurposeUser) {
  return std::make_unique<PasswordCredential>(purpose, id, reference, "PIN", false, pinAttribute());
}

// Records the session resets and switches of secure messaging in the order they come.
class RecordingStack : public ScriptedApduStack {
 public:
  // The call is logged and then passed to the base class, so the scripted stack still does its own
  // switching on. The reset below is logged without being forwarded.
  void enableSecureMessaging() override {
    log.push_back("enable");
    ScriptedApduStack::enableSecureMessaging();
  }
  void resetSecureMessaging() override { log.push_back("reset"); }
  // Tests compare the whole list, so a missing, extra or reordered switch fails them. The log
  // holds no APDUs, so it doesn't show where a switch falls between two commands.
  std::vector<std::string> log;
};

// A service over the scripted stack with a content of the given credentials and, when the key
// type is not 0, the administration key 9B.
class ScriptedPinService {
 public:
  explicit ScriptedPinService(std::int32_t cardType = 7) : m_service(&stack, pinAid(), iso7816::Aid(), cardType) {}

  // Takes over the credentials, so a test has to fetch its pointers through credential() after
  // this call. The content is moved into the service as a whole, with one application holding the
  // optional 9B key and the credentials.
  void install(std::vector<std::unique_ptr<datamodel::Credential>> credentials, std::int32_t adminKeyType = 0,
               std::uint32_t adminKeySize = 0) {
    auto application = std::make_unique<datamodel::Application>("PIV");
    // Key type 0 leaves the content without a 9B key. Tests use this for the refusal of an
    // external authentication and for key changes that have to go by the credential and the key
    // length.
    if (adminKeyType != 0) {
      auto key = std::make_unique<datamodel::SecretKeyObject>("admin");
      key->setId({0x9B});
      key->setKeyType(adminKeyType);
      key->setKeySize(adminKeySize);
      application->addSecretKey(std::move(key));
    }
    for (auto& credential : credentials) application->addLocalCredential(std::move(credential));
    auto content = std::make_unique<datamodel::CardContent>("Tavrin SmartCard");
    content->addApplication(std::move(application), false);
    m_service.setCardContent(std::move(content));
  }
  // Returns a borrowed pointer to the object held by the service's credential list. An id that
  // isn't in the list makes at() throw, and a T that doesn't match the stored type gives null.
  template <class T>
  T* credential(std::uint8_t id) {
    return dynamic_cast<T*>(m_service.getCredentials().at(id).get());
  }
  PivService& service() { return m_service; }
  // Two checks are needed: the first catches traffic that differs from the script, the second
  // catches scripted commands that were never sent. Tests that script nothing also call it, to
  // show that a refusal stayed off the card.
  void expectDone(const std::string& name) const {
    EXPECT_EQ(stack.mismatches(), std::vector<std::string>{}) << name;
    EXPECT_EQ(stack.pending(), 0u) << name << ": commands expected but not sent";
  }

  // Must stay declared before m_service: the service receives this address in its constructor, and
  // members are built in declaration order and destroyed in reverse, so the stack outlives the
  // service.
  RecordingStack stack;

 private:
  PivService m_service;
};

// A unique_ptr can't be copied out of a braced initializer list, so the one-element vector is
// filled with push_back and a move.
std::vector<std::unique_ptr<datamodel::Credential>> one(std::unique_ptr<datamodel::Credential> credential) {
  std::vector<std::unique_ptr<datamodel::Credential>> list;
  list.push_back(std::move(credential));
  return list;
}

// Checks how status words become results and try counts: 63C2 gives WrongPin with 2 tries left,
// 6983 gives Blocked with 0. The last two rows show that secure messaging is switched on when the
// credential asks for it and it isn't active yet.
TEST(PivPin, VerifyPin) {
  struct Row {
    const char* name;
    bool useRequiredSm;
    bool smActive;
    const char* reply;
    ServiceResult expected;
    std::uint8_t tries;
    std::vector<std::string> switches;
  };
  const Row rows[] = {
      {"right PIN", false, false, "9000", ServiceResult::Success, 0xFF, {}},
      {"wrong PIN, 2 tries", false, false, "63C2", ServiceResult::WrongPin, 2, {}},
      {"blocked", false, false, "6983", ServiceResult::Blocked, 0, {}},
      {"secure messaging asked and off", true, false, "9000", ServiceResult::Success, 0xFF, {"enable"}},
      {"secure messaging asked and on", true, true, "9000", ServiceResult::Success, 0xFF, {}},
  };
  for (const Row& row : rows) {
    ScriptedPinService pin;
    auto credential = password(1, 0x80);
    // The first flag is the one that PIN verification follows. The unblock test sets the third one
    // instead.
    credential->setRequiredSM(row.useRequiredSm, false, false);
    pin.install(one(std::move(credential)));
    pin.stack.setSecureMessagingActive(row.smActive);
    // VERIFY for reference 80 with Lc 08: six PIN characters and two FF bytes. The padding comes
    // from the service, as the secret passed in below holds just the six characters.
    pin.stack.expect("0020008008" + hexText("123456") + "FFFF", row.reply);
    std::uint8_t tries = 0xAA;
    EXPECT_EQ(pin.service().verifyPin(pin.credential<PasswordCredential>(1), secret(hexText("123456")), tries),
              row.expected)
        << row.name;
    // The tries value FF in the success rows is a filler that is never compared. The preset AA
    // makes sure that a count of 2 or 0 was really written by the call.
    if (row.expected != ServiceResult::Success) EXPECT_EQ(tries, row.tries) << row.name;
    EXPECT_EQ(pin.stack.log, row.switches) << row.name;
    pin.expectDone(row.name);
  }
}

// A 6982 under required secure messaging leads to one reset, one new switch-on and one repeated
// command. A second 6982 is final, and 63C1 ends the call at once as a wrong finger, even with the
// flag set.
TEST(PivPin, BiometricRetriesOnceWithANewSession) {
  struct Row {
    const char* name;
    bool useRequiredSm;
    std::vector<std::string> replies;
    ServiceResult expected;
    std::vector<std::string> log;
  };
  const Row rows[] = {
      {"refused under secure messaging: new session, once more", true, {"6982", "9000"}, ServiceResult::Success,
       {"enable", "reset", "enable"}},
      {"refused twice", true, {"6982", "6982"}, ServiceResult::AccessDenied, {"enable", "reset", "enable"}},
      {"refused without the flag: no retry", false, {"6982"}, ServiceResult::AccessDenied, {}},
      {"wrong finger: no retry of this kind", true, {"63C1"}, ServiceResult::WrongPin, {"enable"}},
  };
  const std::string sample = "0A0B0C";
  for (const Row& row : rows) {
    ScriptedPinService pin;
    auto credential = std::make_unique<datamodel::BiometricCredential>(datamodel::kSecretBiometric,
                                                                       datamodel::kPurposeUser, 8, 0x96, "Bio", true);
    credential->setRequiredSM(row.useRequiredSm, false, false);
    pin.install(one(std::move(credential)));
    // Each reply gets its own expectation of the same command, so the number of replies fixes how
    // many times it may be sent. For the 3-byte sample the lengths nest as 81 03, then 7F2E 05 (2
    // + 3), then Lc 08 (3 + 5).
    for (const std::string& reply : row.replies) pin.stack.expect("00210096" "08" "7F2E05" "8103" + sample, reply);
    std::uint8_t tries = 0;
    EXPECT_EQ(pin.service().verifyBiometric(pin.credential<datamodel::BiometricCredential>(8), secret(sample), tries),
              row.expected)
        << row.name;
    EXPECT_EQ(pin.stack.log, row.log) << row.name;
    pin.expectDone(row.name);
  }
}

// The PUK is kept without a command and goes, as typed, with the next unblock.
TEST(PivPin, UnblockWithTheCachedPuk) {
  ScriptedPinService pin;
  std::vector<std::unique_ptr<datamodel::Credential>> credentials;
  credentials.push_back(password(1, 0x80));
  credentials.push_back(password(4, 0x81, datamodel::kPurposeUnblock));
  pin.install(std::move(credentials));
  auto* puk = pin.credential<PasswordCredential>(4);
  auto* user = pin.credential<PasswordCredential>(1);
  std::uint8_t tries = 0xAA;
  // A missing code is refused for the PUK as well, although no command would be sent for it.
  EXPECT_EQ(pin.service().verifyPin(puk, nullptr, tries), ServiceResult::InvalidParameter);
  // Success here means just that the code was stored; the card hasn't checked it. A wrong PUK
  // therefore shows up in the result of the unblock, as the 63C1 below does.
  EXPECT_EQ(pin.service().verifyPin(puk, secret(hexText("12345678")), tries), ServiceResult::Success);
  EXPECT_EQ(card::testing::sentCount(pin.stack), 0u);

  // Refused by the card: the PUK is forgotten all the same.
  pin.stack.expect("002C008010" + hexText("12345678") + hexText("654321") + "FFFF", "63C1");
  // The 16 data bytes (Lc 10) were the 8-byte PUK followed by the new PIN padded to 8. WrongPin in
  // this case refers to the PUK.
  EXPECT_EQ(pin.service().unblockPin(user, secret(hexText("654321"))), ServiceResult::WrongPin);
  // Without a cached PUK on kind 0: the generic unblock after an administrator authentication.
  pin.stack.expect("002C028008" + hexText("654321") + "FFFF", "9000");
  // P1 is now 02 and the data is the new PIN alone, Lc 08. This form proves that the failed
  // attempt above dropped the PUK.
  EXPECT_EQ(pin.service().unblockPin(user, secret(hexText("654321"))), ServiceResult::Success);
  pin.expectDone("PUK then generic");

  // A shorter PUK goes unpadded; the new PIN needs no digits here.
  EXPECT_EQ(pin.service().verifyPin(puk, secret(hexText("1234")), tries), ServiceResult::Success);
  // Lc 0C is 4 bytes of PUK plus 8 bytes of padded PIN. Padding the PUK as well would give Lc 10
  // and break the match.
  pin.stack.expect("002C00800C" + hexText("1234") + hexText("12ab56") + "FFFF", "9000");
  EXPECT_EQ(pin.service().unblockPin(user, secret(hexText("12ab56"))), ServiceResult::Success);
  pin.expectDone("short PUK");

  // The PUK's logout forgets the held code without a command: the next unblock goes without it.
  const auto sentBefore = card::testing::sentCount(pin.stack);
  // An ASSERT, because the steps after it mean nothing unless a PUK is held: without one, the next
  // unblock would use the 02 form anyway and the logout would seem to work.
  ASSERT_EQ(pin.service().verifyPin(puk, secret(hexText("12345678")), tries), ServiceResult::Success);
  EXPECT_EQ(pin.service().resetPinStatus(puk), ServiceResult::Success);
  EXPECT_EQ(card::testing::sentCount(pin.stack), sentBefore);
  // The 02 form without the PUK shows that the logout cleared it; a PUK still held would have
  // produced 002C0080 with Lc 10.
  pin.stack.expect("002C028008" + hexText("654321") + "FFFF", "9000");
  EXPECT_EQ(pin.service().unblockPin(user, secret(hexText("654321"))), ServiceResult::Success);
  pin.expectDone("PUK logged out");
}

// Covers refusals made before the card is reached, and what they do to a held PUK: a new PIN of
// the wrong length leaves it in place, unlike an unblock that the card itself refuses.
TEST(PivPin, UnblockRefusedBeforeAnyCommand) {
  struct Row {
    const char* name;
    std::int32_t cardType;
    bool cachePuk;
    std::string newPin;
    ServiceResult expected;
    bool pukKept;
  };
  // Card type 11 without a PUK gives InvalidParameter, where the default type 7 sends the generic
  // unblock. The two length rows hold a PUK, so the length of the new PIN is the sole reason for
  // their refusal.
  const Row rows[] = {
      {"kind 2 without a cached PUK: the card layer refuses", 11, false, "654321", ServiceResult::InvalidParameter,
       false},
      {"new PIN too short", 7, true, "123", ServiceResult::WrongPinLength, true},
      {"new PIN too long", 7, true, "123456789", ServiceResult::WrongPinLength, true},
  };
  for (const Row& row : rows) {
    ScriptedPinService pin(row.cardType);
    std::vector<std::unique_ptr<datamodel::Credential>> credentials;
    credentials.push_back(password(1, 0x80));
    credentials.push_back(password(4, 0x81, datamodel::kPurposeUnblock));
    pin.install(std::move(credentials));
    std::uint8_t tries = 0;
    if (row.cachePuk) pin.service().verifyPin(pin.credential<PasswordCredential>(4), secret(hexText("12345678")), tries);
    EXPECT_EQ(pin.service().unblockPin(pin.credential<PasswordCredential>(1), secret(hexText(row.newPin))),
              row.expected)
        << row.name;
    EXPECT_EQ(card::testing::sentCount(pin.stack), 0u) << row.name;
    if (row.pukKept) {
      // A second attempt with a valid PIN must still carry the PUK entered before the refusal. It
      // isn't entered again here, so a cleared PUK would change the command to the 02 form.
      pin.stack.expect("002C008010" + hexText("12345678") + hexText("654321") + "FFFF", "9000");
      EXPECT_EQ(pin.service().unblockPin(pin.credential<PasswordCredential>(1), secret(hexText("654321"))),
                ServiceResult::Success)
          << row.name;
    }
    pin.expectDone(row.name);
  }
}

TEST(PivPin, UnblockSwitchesSecureMessagingOnWhenAsked) {
  ScriptedPinService pin;
  auto user = password(1, 0x80);
  // Only the third flag is set, so the "enable" in the log must come from the reset requirement
  // and not from the one for verification.
  user->setRequiredSM(false, false, true);
  pin.install(one(std::move(user)));
  pin.stack.expect("002C028008" + hexText("654321") + "FFFF", "9000");
  EXPECT_EQ(pin.service().unblockPin(pin.credential<PasswordCredential>(1), secret(hexText("654321"))),
            ServiceResult::Success);
  EXPECT_EQ(pin.stack.log, std::vector<std::string>{"enable"});
  pin.expectDone("reset flag");
}

// The algorithm byte in P1 is derived from the 9B key's type and size: type 3 gives 08, 0A or 0C
// for 128, 192 or 256 bits, and type 1 with 192 bits gives 03.
TEST(PivPin, AdministrationKeyAlgorithmFollowsTheKey) {
  struct Row {
    const char* name;
    std::int32_t keyType;
    std::uint32_t keySize;
    const char* algorithm;
  };
  const Row rows[] = {
      {"3DES", 1, 192, "03"}, {"AES-128", 3, 128, "08"}, {"AES-192", 3, 192, "0A"}, {"AES-256", 3, 256, "0C"}};
  for (const Row& row : rows) {
    ScriptedPinService pin;
    pin.install(one(std::make_unique<ChallengeResponseCredential>(datamodel::kPurposeAdministration, 2, 0x9B)),
                row.keyType, row.keySize);
    // GENERAL AUTHENTICATE with the response in tag 82: 6 bytes make 82 06, the template is 7C 08
    // and Lc is 0A. The response goes out as given, without a check against the cipher's block
    // size.
    pin.stack.expect(std::string("0087") + row.algorithm + "9B0A7C088206112233445566" + "00", "9000");
    std::uint8_t tries = 0;
    EXPECT_EQ(pin.service().externalAuthenticate(pin.credential<ChallengeResponseCredential>(2),
                                                 secret("112233445566"), tries),
              ServiceResult::Success)
        << row.name;
    // The reply 9000 carries no counter, so the 20 is the service's own value, written over the 0
    // set before the call.
    EXPECT_EQ(tries, 20) << row.name;
    pin.expectDone(row.name);
  }
}

// The challenge and the response carry the same algorithm, the 9B key's: the profile's credential
// has only an algorithm identifier (3 for AES) and no key size.
TEST(PivPin, ChallengeAndResponseTakeTheKeysAlgorithm) {
  struct Row {
    const char* name;
    std::int32_t keyType;
    std::uint32_t keySize;
    std::int32_t credentialAlgorithm;
    const char* algorithm;
    std::size_t block;
  };
  // The two AES rows have the same credential algorithm, 3, and differ in key size alone. A P1
  // taken from the credential couldn't tell 08 from 0A.
  const Row rows[] = {
      {"3DES", 4, 192, 4, "03", 8},
      {"AES-128", 3, 128, 3, "08", 16},
      {"AES-192", 3, 192, 3, "0A", 16},
  };
  for (const Row& row : rows) {
    ScriptedPinService pin;
    auto admin = std::make_unique<ChallengeResponseCredential>(datamodel::kPurposeAdministration, 2, 0x9B);
    admin->setKeyAlgoId(row.credentialAlgorithm);
    pin.install(one(std::move(admin)), row.keyType, row.keySize);
    const std::string challenge = hexOf(card::testing::counting(row.block, 0x10));
    const std::string length = row.block == 8 ? "08" : "10";
    // Length of the 7C template: tag and length of the 81 field plus the block, so 2 + 8 = 0A or 2
    // + 16 = 12.
    const std::string template7C = row.block == 8 ? "0A" : "12";
    // The request holds an empty tag 81 (7C 02 81 00, Lc 04), which asks the card for a challenge.
    // The answer brings it back in the same tag, and getChallenge must strip both wrappers.
    pin.stack.expect(std::string("0087") + row.algorithm + "9B047C02810000", "7C" + template7C + "81" + length + challenge + "9000");
    // The test sends the challenge back unencrypted as the response, since the scripted stack
    // compares bytes and does no cryptography. Lc is 2 + 2 + 8 = 0C for the 8-byte block and 2 + 2
    // + 16 = 14 for the 16-byte one.
    pin.stack.expect(std::string("0087") + row.algorithm + "9B" + (row.block == 8 ? "0C7C0A8208" : "147C128210") + challenge + "00",
                     "9000");
    Bytes value;
    EXPECT_EQ(pin.service().getChallenge(2, value), ServiceResult::Success) << row.name;
    EXPECT_EQ(hexOf(value), challenge) << row.name;
    std::uint8_t tries = 0;
    EXPECT_EQ(pin.service().externalAuthenticate(pin.credential<ChallengeResponseCredential>(2), secret(challenge), tries),
              ServiceResult::Success)
        << row.name;
    pin.expectDone(row.name);
  }
}

// Both refusals have to come before the card is reached and before the try count is touched, so
// the preset AA must survive the call.
TEST(PivPin, AdministrationKeyRefusedWithoutSending) {
  struct Row {
    const char* name;
    bool withKey;
    bool withResponse;
    ServiceResult expected;
  };
  const Row rows[] = {
      {"no 9B key in the content", false, true, ServiceResult::GeneralError},
      {"no response: no attempt", true, false, ServiceResult::InvalidParameter},
  };
  for (const Row& row : rows) {
    ScriptedPinService pin;
    pin.install(one(std::make_unique<ChallengeResponseCredential>(datamodel::kPurposeAdministration, 2, 0x9B)),
                row.withKey ? 1 : 0, 192);
    std::uint8_t tries = 0xAA;
    EXPECT_EQ(pin.service().externalAuthenticate(pin.credential<ChallengeResponseCredential>(2),
                                                 row.withResponse ? secret("0102") : nullptr, tries),
              row.expected)
        << row.name;
    EXPECT_EQ(tries, 0xAA) << row.name;
    pin.expectDone(row.name);
  }
}

// PUT DATA for a new 9B key. The byte after 9B names the algorithm: 03 for 3DES, 08, 0A or 0C for
// AES. Lc is the key length plus 6 bytes of framing, for example 24 + 6 = 1E or 32 + 6 = 26.
TEST(PivPin, ChangeAdministrationKey) {
  const std::string key16 = hexOf(card::testing::counting(16, 1));
  const std::string key24 = hexOf(card::testing::counting(24, 1));
  const std::string key32 = hexOf(card::testing::counting(32, 1));
  struct Row {
    const char* name;
    std::int32_t algorithm;
    std::string key;
    std::string command;  // empty: nothing sent
    const char* reply;
    ServiceResult expected;
    std::int32_t keyType = 0;  // of a 9B key in the content (0: none)
    std::uint32_t keySize = 0;
  };
  // A 9B key in the content outranks the credential's algorithm: 24 bytes with algorithm 3 would
  // be AES-192 (0A), but with a type 4 key they go out as 03. Without that key, algorithm and
  // length decide, and a length that doesn't fit gives GeneralError with nothing sent. A 6982 from
  // the card is GeneralError here too, not AccessDenied.
  const Row rows[] = {
      {"3DES, 24 bytes", 4, key24, "00DB3FFF1E5C029B035318" + key24, "9000", ServiceResult::Success},
      {"3DES, 16 bytes", 4, key24.substr(0, 32), "", "", ServiceResult::GeneralError},
      {"AES-256", 3, key32, "00DB3FFF265C029B0C5320" + key32, "9000", ServiceResult::Success},
      {"AES-128", 3, key16, "00DB3FFF165C029B085310" + key16, "9000", ServiceResult::Success, 3, 128},
      {"AES-192", 3, key24, "00DB3FFF1E5C029B0A5318" + key24, "9000", ServiceResult::Success, 3, 192},
      {"AES, 20 bytes", 3, key24.substr(0, 40), "", "", ServiceResult::GeneralError},
      {"3DES by the 9B key", 3, key24, "00DB3FFF1E5C029B035318" + key24, "9000", ServiceResult::Success, 4, 192},
      {"refused by the card", 4, key24, "00DB3FFF1E5C029B035318" + key24, "6982", ServiceResult::GeneralError},
  };
  for (const Row& row : rows) {
    ScriptedPinService pin;
    auto admin = std::make_unique<ChallengeResponseCredential>(datamodel::kPurposeAdministration, 2, 0x9B);
    admin->setKeyAlgoId(row.algorithm);
    pin.install(one(std::move(admin)), row.keyType, row.keySize);
    if (!row.command.empty()) pin.stack.expect(row.command, row.reply);
    EXPECT_EQ(pin.service().changeChallengeResponseKey(pin.credential<ChallengeResponseCredential>(2), secret(row.key)),
              row.expected)
        << row.name;
    pin.expectDone(row.name);
  }
  ScriptedPinService pin;
  pin.install(one(std::make_unique<ChallengeResponseCredential>(datamodel::kPurposeAdministration, 2, 0x9B)));
  // A null key is refused with the same GeneralError as a key of the wrong length.
  EXPECT_EQ(pin.service().changeChallengeResponseKey(pin.credential<ChallengeResponseCredential>(2), nullptr),
            ServiceResult::GeneralError);
}

// The reset goes by the installed credentials, not by the object passed in. It follows the first
// secure messaging flag, the same one as verification.
TEST(PivPin, ResetStatusLooksTheCredentialUp) {
  ScriptedPinService pin;
  auto user = password(1, 0x80);
  user->setRequiredSM(true, false, false);
  pin.install(one(std::move(user)));
  // VERIFY with P1 FF and no data, which clears the verified state of reference 80.
  pin.stack.expect("0020FF80", "9000");
  EXPECT_EQ(pin.service().resetPinStatus(pin.credential<PasswordCredential>(1)), ServiceResult::Success);
  EXPECT_EQ(pin.stack.log, std::vector<std::string>{"enable"});
  // Has the same reference 80 as the installed PIN but an id that the content doesn't know. The
  // refusal shows that the lookup isn't by reference.
  auto stranger = password(7, 0x80);
  EXPECT_EQ(pin.service().resetPinStatus(stranger.get()), ServiceResult::InvalidParameter);
  datamodel::BiometricCredential bio(datamodel::kSecretBiometric, datamodel::kPurposeUser, 8, 0x96, "Bio", true);
  EXPECT_EQ(pin.service().resetBiometricStatus(&bio), ServiceResult::InvalidParameter);
  pin.expectDone("reset");
}

// GET DATA in the PIV form, extended on T=1, and the answers of the status objects.
std::string getData(const std::string& tag) {
  // The Lc is in extended form, 00 and two length bytes, and the Le is 0000. For tag 7F72 the data
  // is 5C 02 7F72, so Lc is 4; for D1 it is 5C 01 D1, so Lc is 3. The tag must be given as whole
  // bytes in hex.
  return "00CB3FFF0000" + hexOf(Bytes{static_cast<std::uint8_t>(2 + tag.size() / 2)}) + "5C" +
         hexOf(Bytes{static_cast<std::uint8_t>(tag.size() / 2)}) + tag + "0000";
}
std::string pinStatus(const std::string& tag, std::uint8_t tries, std::uint8_t value94) {
  // The tries go in tag 9F17, the fixed 05 in tag 93 comes back as reserved3, and a nonzero tag 94
  // moves the state from 2 to 3. The body is 14 bytes, so one length byte (0E) is enough.
  const std::string body = "5F0101019F1701" + hexOf(Bytes{tries}) + "930105" + "9401" + hexOf(Bytes{value94});
  return tag + hexOf(Bytes{static_cast<std::uint8_t>(body.size() / 2)}) + body + "9000";
}
std::string bioStatus(const std::string& tag, std::uint8_t value41) {
  // Tries are fixed at 4 and tag 93 at 06. Tag 41 holds a credential reference, which is compared
  // with the reference of the biometric credential being asked about.
  const std::string body = "5F0101019F170104930106" "4101" + hexOf(Bytes{value41});
  return tag + hexOf(Bytes{static_cast<std::uint8_t>(body.size() / 2)}) + body + "9000";
}

// For a PIN, the card is first asked with an empty VERIFY and then, if the reference has a status
// object, with GET DATA. A biometric credential goes straight to its status object, and a
// challenge-response one sends nothing.
TEST(PivPin, CredentialInfo) {
  struct Row {
    const char* name;
    std::function<std::unique_ptr<datamodel::Credential>()> credential;
    std::vector<std::pair<std::string, std::string>> script;
    ServiceResult expected;
    std::uint8_t verified, status93, tries;
    std::int32_t state;
  };
  // The rows store factories because a const row couldn't give away a unique_ptr. This outer
  // lambda binds the reference, and the inner one builds a new credential when the row runs.
  auto pin = [](std::uint8_t reference) { return [reference] { return password(1, reference); }; };
  auto bio = [](bool local) {
    return [local] {
      return std::make_unique<datamodel::BiometricCredential>(datamodel::kSecretBiometric, datamodel::kPurposeUser, 1,
                                                              0x96, "Bio", local);
    };
  };
  // Where both sources answer, the status object wins: 63C3 reports 3 tries, the object says 2,
  // and 2 is expected. If that read fails, its error becomes the result, but the verified flag
  // from the 9000 before it stays.
  const Row rows[] = {
      {"PIN 80 reads 7F72", pin(0x80), {{"00200080", "63C3"}, {getData("7F72"), pinStatus("7F72", 2, 0)}},
       ServiceResult::Success, 0, 5, 2, 2},
      {"PIN 80 verified, 94 set: state 3", pin(0x80), {{"00200080", "9000"}, {getData("7F72"), pinStatus("7F72", 3, 1)}},
       ServiceResult::Success, 1, 5, 3, 3},
      {"the status read decides the result", pin(0x82), {{"00200082", "9000"}, {getData("7F74"), "6A82"}},
       ServiceResult::NotFound, 1, 0xEE, 0xEE, 2},
      {"no status object: only the counter", pin(0x03), {{"00200003", "9000"}}, ServiceResult::Success, 1, 0xEE, 0xEE,
       2},
      {"biometric 41 is the credential: verified", bio(true), {{getData("7F77"), bioStatus("7F77", 0x96)}},
       ServiceResult::Success, 1, 6, 4, 2},
      {"biometric 41 another one", bio(false), {{getData("7F70"), bioStatus("7F70", 0x97)}}, ServiceResult::Success, 0,
       6, 4, 2},
      {"biometric 41 FF", bio(true), {{getData("7F77"), bioStatus("7F77", 0xFF)}}, ServiceResult::Success, 0, 6, 4, 2},
      {"challenge-response: presets only",
       [] { return std::make_unique<ChallengeResponseCredential>(datamodel::kPurposeAdministration, 1, 0x9B); },
       {},
       ServiceResult::Success,
       0,
       0xEE,
       0xEE,
       2},
  };
  for (const Row& row : rows) {
    ScriptedPinService service;
    service.install(one(row.credential()));
    for (const auto& [command, reply] : row.script) service.stack.expect(command, reply);
    card::CredentialStatus status;
    // EE marks fields that the call leaves alone. The challenge-response row shows the difference:
    // verified is set to 0, while reserved3 and the tries keep EE.
    status.verified = 0xEE;
    status.reserved3 = 0xEE;
    status.triesRemaining = 0xEE;
    EXPECT_EQ(service.service().getCredentialInfo(1, status), row.expected) << row.name;
    EXPECT_EQ(status.verified, row.verified) << row.name;
    EXPECT_EQ(status.reserved3, row.status93) << row.name;
    EXPECT_EQ(status.triesRemaining, row.tries) << row.name;
    EXPECT_EQ(status.getState(), row.state) << row.name;
    EXPECT_EQ(hexOf(Bytes(std::begin(status.counters), std::end(status.counters))), "FF00FF00") << row.name;
    service.expectDone(row.name);
  }
  ScriptedPinService service;
  card::CredentialStatus status;
  // No content is installed in this service, so id 9 can't be found, and the state still reads 2
  // after the failure.
  EXPECT_EQ(service.service().getCredentialInfo(9, status), ServiceResult::InvalidParameter);
  EXPECT_EQ(status.getState(), 2);
}

// The two reads treat bad content differently: a history object that doesn't parse gives Success
// and leaves the caller's value alone, while a flag object that doesn't parse gives SecurityIssue.
// An empty answer counts as Success for both.
TEST(PivPin, HistoryAndFlagObjects) {
  const std::string selectPiv = "00A4040C0B" + hexOf(Bytes(kPivAid.begin(), kPivAid.end()));
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> answers;  // GET DATA answers, in turn
    ServiceResult history, flag;
    std::string historyValue;  // "11": untouched
    bool flagValue;            // preset true: untouched unless read
  };
  // The flag is the last byte of the CBOR value, F4 for false and F5 for true. In the third row a
  // byte follows the D1 TLV, and the D2 value ends after a map key with no value.
  const Row rows[] = {
      {"both present", {{"D103010203", "9000"}, {"D20AA163637364A1626E63F4", "9000"}}, ServiceResult::Success,
       ServiceResult::Success, "010203", false},
      {"empty answers", {{"", "9000"}, {"", "9000"}}, ServiceResult::Success, ServiceResult::Success, "11", true},
      {"not one TLV", {{"D1020102FF", "9000"}, {"D203A1616E", "9000"}}, ServiceResult::Success,
       ServiceResult::SecurityIssue, "11", true},
      {"empty value, CBOR not the flag", {{"D100", "9000"}, {"D203A16100", "9000"}}, ServiceResult::Success,
       ServiceResult::SecurityIssue, "11", true},
      {"access refused", {{"", "6982"}, {"", "6982"}}, ServiceResult::AccessDenied, ServiceResult::AccessDenied, "11",
       true},
  };
  for (const Row& row : rows) {
    ScriptedPinService pin;
    // Both reads are scripted up front, so the calls below must keep this order, history first.
    pin.stack.expect(getData("D1"), row.answers[0].first + row.answers[0].second);
    pin.stack.expect(getData("D2"), row.answers[1].first + row.answers[1].second);
    Bytes history = {0x11};
    EXPECT_EQ(pin.service().readPinHistoryObject(history), row.history) << row.name;
    EXPECT_EQ(hexOf(history), row.historyValue) << row.name;
    // Preset to true so that the false in the first row must come from the card; in the other rows
    // true means untouched.
    bool flag = true;
    EXPECT_EQ(pin.service().readCardFlag(flag), row.flag) << row.name;
    EXPECT_EQ(flag, row.flagValue) << row.name;
    pin.expectDone(row.name);
  }
  // Not found: the PIV application selected without secure messaging, read once more.
  ScriptedPinService pin;
  // 6A82 is the answer that starts the second round. The 6982 row above is scripted with one
  // command per object, so a refused access must not be retried.
  pin.stack.expect(getData("D2"), "6A82");
  pin.stack.expect(selectPiv, "9000");
  pin.stack.expect(getData("D2"), "D20AA163637364A1626E63F5" "9000");
  bool flag = false;
  EXPECT_EQ(pin.service().readCardFlag(flag), ServiceResult::Success);
  EXPECT_TRUE(flag);
  // Secure messaging is switched on once in the whole retry, and no session reset takes place.
  EXPECT_EQ(pin.stack.log, std::vector<std::string>{"enable"});
  pin.expectDone("retry");
}

}  // namespace
}  // namespace scframework::piv
