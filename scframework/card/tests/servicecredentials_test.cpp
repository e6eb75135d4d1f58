/*
 * Plays scripted command and answer pairs against a card service and checks the result code, the
 * output values and the exact commands sent for credential queries, PIN and biometric
 * verification, and resets. The table-driven tests build a new bench for each row, because the
 * script, the recorded trail and the credential map are state that a run changes. Outputs are
 * preset with markers such as AA or 55, so a row shows what a call wrote and also what it left
 * alone. The PIN information tests add a scripted PC/SC reader, and the last test watches buffers
 * being released through a global hook.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/pcsc/scriptedbackend.h"
#include "scframework/card/tests/servicetest.h"

namespace {

using namespace scframework::card;
using namespace scframework::card::testing;
using scframework::datamodel::BiometricCredential;
using scframework::datamodel::ChallengeResponseCredential;
using scframework::datamodel::Credential;
using scframework::datamodel::PasswordCredential;
using scframework::datamodel::PinAttribute;

const std::string kCredentialsSelectApp = "00 A4 04 0C 05 A000000308";
const std::string kSelectSecond = "00 A4 04 0C 07 A0000001510000";
// VERIFY without data asks for the state of a secret and uses up no try. The last byte is the card
// reference 0x80, shared by kPin and kChangeLocked.
const std::string kStatus = "00 20 00 80";


// Identifiers of the fixture's credentials.
enum : std::uint8_t { kPin = 1, kLocalPin = 2, kFinger = 3, kFace = 4, kAdminKey = 5, kChangeLocked = 6, kIris = 7 };

// Sets only the fields the encoding rows vary; the others, such as the length limits, keep their
// defaults.
PinAttribute attributes(std::int32_t format, bool padded, std::uint8_t reserved, bool caseSensitive = true) {
  PinAttribute a;
  a.format = format;
  a.padded = padded;
  a.reservedSize = reserved;
  a.caseSensitive = caseSensitive;
  return a;
}

// Fills the service's credential map by hand, so no card content has to be loaded. The map owns
// the credentials; tests borrow raw pointers that end with the bench.
struct CredentialBench : ServiceBench {
  CredentialBench() {
    auto& map = service.getCredentials();
    map[kPin] = std::make_unique<PasswordCredential>(0, kPin, 0x80, "PIN", false);
    auto local = std::make_unique<PasswordCredential>(0, kLocalPin, 0x81, "local", true);
    scframework::datamodel::ObjectPath path;
    // The path names the service's own application, so selecting the path sends the same SELECT as
    // a forced selection. That is why one local row below expects this command twice in a row.
    path.adfList.push_back(bytes(kServiceAid));
    local->setPath(path);
    map[kLocalPin] = std::move(local);
    // The first argument is the secret type. Only type 1, the finger, leads to commands in these
    // tests; types 3 and 4 exist to be refused.
    map[kFinger] = std::make_unique<BiometricCredential>(1, 0, kFinger, 0x96, "finger", false);
    map[kFace] = std::make_unique<BiometricCredential>(3, 0, kFace, 0x97, "face", false);
    map[kIris] = std::make_unique<BiometricCredential>(4, 0, kIris, 0x98, "iris", false);
    map[kAdminKey] = std::make_unique<ChallengeResponseCredential>(3, kAdminKey, 0x9B, "admin", false);
    // Same card reference as kPin, so the two differ only in what the change attributes make of
    // the answer.
    PinAttribute locked;
    locked.initialized = false;
    locked.changeDelay = 1;
    locked.lastChange = scframework::datamodel::CalendarTime();  // never changed: locked
    map[kChangeLocked] = std::make_unique<PasswordCredential>(0, kChangeLocked, 0x80, "locked", false, locked);
  }
  // at() throws for an unknown id, but the cast is unchecked: pass only ids that were stored as
  // password credentials.
  PasswordCredential* password(std::uint8_t id) {
    return static_cast<PasswordCredential*>(service.getCredentials().at(id).get());
  }
  // The same restriction applies here, with ids of biometric credentials.
  BiometricCredential* biometric(std::uint8_t id) {
    return static_cast<BiometricCredential*>(service.getCredentials().at(id).get());
  }
};

// Overwrites the whole record, including bytes no field covers, so that untouched bytes can be
// recognised in a dump.
CredentialStatus filled() {
  CredentialStatus status;
  std::memset(&status, 0xAA, sizeof status);
  return status;
}

// Dumps the record as it lies in memory: 16 bytes, so 32 hex digits.
std::string hexOfStatus(const CredentialStatus& status) {
  std::vector<std::uint8_t> raw(sizeof status);
  std::memcpy(raw.data(), &status, sizeof status);
  return hexOf(raw);
}

// Pins the byte positions callers depend on: verified at byte 2, tries at byte 4 and the state in
// bytes 12 to 15, lowest byte first. State 2 gives 02000000 and -2 gives FEFFFFFF.
TEST(ServiceCredentials, StatusRecordLayout) {
  CredentialStatus status = filled();
  status.setState(2);
  status.verified = 1;
  status.triesRemaining = 3;
  EXPECT_EQ(hexOfStatus(status), "AAAA01AA03AAAAAAAAAAAAAA02000000");
  status.setState(-2);
  EXPECT_EQ(status.getState(), -2);
  // Twenty-four hex digits are twelve bytes, so the rest is the state alone.
  EXPECT_EQ(hexOfStatus(status).substr(24), "FEFFFFFF");
}

// Bytes 0, 1, 3, 5, 10 and 11 are the caller's (AA); 6-9 counters FF, 12-15 state 2.
std::string statusBytes(const char* verified, const char* tries) {
  // Passing AA for a value states that the call must not write that byte; "00" with "02", for
  // example, means not verified with two tries left.
  return std::string("AAAA") + verified + "AA" + tries + "AA" + "FFFFFFFF" + "AAAA" + "02000000";
}

// A card that says "not verified" has still answered the query, so 63Cx and 6983 give result 0.
// Only answers that tell nothing about the secret become error codes, and only after the retry
// that fits them.
TEST(ServiceCredentials, GetCredentialInfo) {
  struct Row {
    const char* name;
    std::uint8_t id;
    std::vector<std::string> trail;
    std::uint32_t result;
    std::string status;
  };
  // The count is the low digit of 63Cx: 63C2 writes 02. 6983 writes 00, while 6300 and 9000 leave
  // the byte alone. A failed query still fills in the rest of the record, except for an unknown
  // identifier, where all 16 bytes stay AA.
  const std::vector<Row> rows = {
      {"verified", kPin, {to(kStatus, "9000")}, 0, statusBytes("01", "AA")},
      {"two tries left", kPin, {to(kStatus, "63C2")}, 0, statusBytes("00", "02")},
      {"6300: not verified, counter unknown", kPin, {to(kStatus, "6300")}, 0, statusBytes("00", "AA")},
      {"blocked", kPin, {to(kStatus, "6983")}, 0, statusBytes("00", "00")},
      {"6985: forced selection, asked once more", kPin,
       {to(kStatus, "6985"), to(kCredentialsSelectApp, "9000"), to(kStatus, "63C1")}, 0, statusBytes("00", "01")},
      {"6700: the second answer decides", kPin, {to(kStatus, "6700"), to(kCredentialsSelectApp, "9000"), to(kStatus, "6700")},
       0xA002000C, statusBytes("00", "AA")},
      {"6A82 of a credential that is not local: asked again, no selection", kPin,
       {to(kStatus, "6A82"), to(kStatus, "9000")}, 0, statusBytes("01", "AA")},
      {"6A82 of a local credential: its path first", kLocalPin,
       {to("00 20 00 81", "6A82"), to(kCredentialsSelectApp, "9000"), to("00 20 00 81", "9000")}, 0, statusBytes("01", "AA")},
      {"6A86 of a local credential: application, path, once more", kLocalPin,
       {to("00 20 00 81", "6A86"), to(kCredentialsSelectApp, "9000"), to(kCredentialsSelectApp, "9000"), to("00 20 00 81", "6A86")},
       0xA002000A, statusBytes("00", "AA")},
      {"6999 is not retried here", kPin, {to(kStatus, "6999")}, 0xA0020004, statusBytes("00", "AA")},
      {"biometric: INS 21", kFinger, {to("00 21 00 96", "63C3")}, 0, statusBytes("00", "03")},
      // The secret type goes to the card class as it is, which has no query for these kinds.
      {"biometric of secret type 3: refused without a command", kFace, {}, 0xA0020000, statusBytes("00", "AA")},
      {"biometric of secret type 4: refused without a command", kIris, {}, 0xA0020000, statusBytes("00", "AA")},
      {"unknown identifier", 42, {}, 0xA002000A, std::string(32, 'A')},
  };
  for (const auto& row : rows) {
    CredentialBench bench;
    play(bench.stack, row.trail);
    CredentialStatus status = filled();
    EXPECT_EQ(toCode(bench.service.getCredentialInfo(row.id, status)), row.result) << row.name;
    EXPECT_EQ(hexOfStatus(status), row.status) << row.name;
    expectTrail(bench.stack, row.trail, row.name);
  }
}

// Retries differ from the full status query: here 6999 forces a selection and 6985 is final, while
// there it is the other way round.
TEST(ServiceCredentials, ReadCredentialCounter) {
  struct Row {
    const char* name;
    std::vector<std::string> trail;
    std::uint32_t result;
    std::uint8_t tries;
  };
  // 0xFF stands for "no count known" after a successful query; on failure the caller's 0x55 must
  // survive.
  const std::vector<Row> rows = {
      {"count", {to(kStatus, "63C2")}, 0, 2},
      {"verified", {to(kStatus, "9000")}, 0, 0xFF},
      {"6300: no count", {to(kStatus, "6300")}, 0, 0xFF},
      {"6999: forced selection, once more", {to(kStatus, "6999"), to(kCredentialsSelectApp, "9000"), to(kStatus, "63C1")}, 0, 1},
      {"6985 is not retried here", {to(kStatus, "6985")}, 0xA0020003, 0x55},
      {"6A82: once more", {to(kStatus, "6A82"), to(kStatus, "6A82")}, 0xA0020001, 0x55},
  };
  for (const auto& row : rows) {
    CredentialBench bench;
    play(bench.stack, row.trail);
    std::uint8_t tries = 0x55;
    EXPECT_EQ(toCode(bench.service.readCredentialCounter(kPin, tries)), row.result) << row.name;
    EXPECT_EQ(tries, row.tries) << row.name;
    expectTrail(bench.stack, row.trail, row.name);
  }
  CredentialBench bench;
  // The identifier is checked while a card is still installed; the second call uses a valid one,
  // so its error comes from the removed card alone.
  std::uint8_t tries = 0;
  EXPECT_EQ(bench.service.readCredentialCounter(42, tries), ServiceResult::InvalidParameter);
  bench.service.installCard(nullptr);
  EXPECT_EQ(bench.service.readCredentialCounter(kPin, tries), ServiceResult::GeneralError);
}

TEST(ServiceCredentials, PinChangeState) {
  CredentialBench bench;
  // Both flags start at the opposite of the expected values, so a call that wrote nothing would be
  // noticed.
  bool locked = true;
  bool initialized = false;
  EXPECT_EQ(bench.service.getPinChangeState(kPin, locked, initialized), ServiceResult::Success);
  EXPECT_FALSE(locked);
  EXPECT_TRUE(initialized);
  EXPECT_EQ(bench.service.getPinChangeState(kChangeLocked, locked, initialized), ServiceResult::Success);
  EXPECT_TRUE(locked);
  EXPECT_FALSE(initialized);
  // Preset again, so the check on the biometric credential does not hang on what the previous call
  // left behind.
  locked = true;
  initialized = false;
  EXPECT_EQ(bench.service.getPinChangeState(kFinger, locked, initialized), ServiceResult::Success);
  EXPECT_FALSE(locked);
  EXPECT_TRUE(initialized);
  // A challenge-response key has no change state and is an error, whereas a biometric credential
  // counts as unlocked and initialized.
  EXPECT_EQ(bench.service.getPinChangeState(kAdminKey, locked, initialized), ServiceResult::GeneralError);
  EXPECT_EQ(bench.service.getPinChangeState(42, locked, initialized), ServiceResult::InvalidParameter);
  bool required = true;
  EXPECT_EQ(bench.service.isPinChangeRequired(required), ServiceResult::Success);
  // Stays false even though the map contains a credential that is locked and not initialized.
  EXPECT_FALSE(required);
}

// Readers of the scripted PC/SC backend, with or without a PIN pad.
class PinInfo : public ::testing::Test {
 protected:
  PinInfo() : m_installed(m_pcsc) {}
  // Gives the bench's stack a connection to a new reader of the wanted kind. The handler ignores
  // the control code and input and answers each request with one feature entry: tag 06, length 04,
  // then the four bytes of the control code.
  void useReader(CredentialBench& bench, bool pinPad) {
    platform::pcsc::ScriptedReader reader(pinPad ? u"PIN pad" : u"Plain");
    if (pinPad) {
      // FEATURE_VERIFY_PIN_DIRECT at control code 0x42000001.
      reader.control = [](DWORD, const std::vector<BYTE>&, std::vector<BYTE>& out) {
        out = {0x06, 0x04, 0x42, 0x00, 0x00, 0x01};
        return LONG(SCARD_S_SUCCESS);
      };
    }
    bench.stack.setHandles(1, m_pcsc.connectHandle(m_pcsc.addReader(reader)));
  }
  platform::pcsc::ScriptedScardBackend m_pcsc;
  // Refers to m_pcsc and so must be declared after it: it is built later and destroyed first.
  platform::pcsc::ScopedScardBackend m_installed;
};

// Without the flag, the full status query is followed by the change state. With it, the tries
// counter is read first, and the full query is the fallback only if that fails and the reader has
// a PIN pad.
TEST_F(PinInfo, Branches) {
  struct Row {
    const char* name;
    bool flag;
    bool pinPad;
    std::uint8_t id;
    std::vector<std::string> trail;
    std::uint32_t result;
    std::string status;
    std::size_t featureRequests;  // the reader is asked for its PIN pad only when the counter failed
  };
  // Bytes 0 and 1 hold the change state: 01 00 for the locked, uninitialized credential and 00 01
  // for the ordinary PIN. They stay AA whenever the call fails. In the counter-only rows byte 2
  // also stays AA, because the verified state was never asked for.
  const std::vector<Row> rows = {
      {"no flag: status record and change state", false, false, kChangeLocked, {to(kStatus, "63C3")}, 0,
       "010000AA03AAFFFFFFFFAAAA02000000", 0},
      {"no flag: a failed query is returned", false, false, kPin, {to(kStatus, "6A82"), to(kStatus, "6A88")},
       0xA0020001, statusBytes("00", "AA"), 0},
      {"flag without PIN pad: the counter only", true, false, kPin, {to(kStatus, "63C2")}, 0,
       "0001AAAA02AAAAAAAAAAAAAAAAAAAAAA", 0},
      {"flag without PIN pad: counter failure returned", true, false, kPin, {to(kStatus, "6A82"), to(kStatus, "6A82")},
       0xA0020001, std::string(32, 'A'), 1},
      {"PIN pad: counter answered", true, true, kPin, {to(kStatus, "63C1")}, 0, "0001AAAA01AAAAAAAAAAAAAAAAAAAAAA", 0},
      {"PIN pad: counter failure, status record succeeds", true, true, kPin,
       {to(kStatus, "6A82"), to(kStatus, "6A82"), to(kStatus, "63C2")}, 0, "0001" "00AA02AAFFFFFFFFAAAA02000000", 1},
      {"PIN pad: both fail: the failure, although byte 4 holds a count (AA) of 1..254", true, true, kPin,
       {to(kStatus, "6A82"), to(kStatus, "6A82"), to(kStatus, "6985"), to(kCredentialsSelectApp, "9000"), to(kStatus, "6985")},
       0xA0020003, statusBytes("00", "AA"), 1},
  };
  for (const auto& row : rows) {
    CredentialBench bench;
    useReader(bench, row.pinPad);
    play(bench.stack, row.trail);
    // The backend lives for all rows and its call count keeps growing, so each row compares the
    // difference.
    const std::size_t requestsBefore = m_pcsc.callCount(platform::pcsc::ScardFunction::Control);
    CredentialStatus status = filled();
    EXPECT_EQ(toCode(bench.service.getPinInfo(row.id, status, row.flag)), row.result) << row.name;
    EXPECT_EQ(hexOfStatus(status), row.status) << row.name;
    expectTrail(bench.stack, row.trail, row.name);
    EXPECT_EQ(m_pcsc.callCount(platform::pcsc::ScardFunction::Control) - requestsBefore, row.featureRequests)
        << row.name;
  }
}

// Follows a PIN from the caller's characters to the data field of VERIFY, and then the answer back
// to result and tries.
TEST(ServiceCredentials, VerifyPinEncodesTheReferenceData) {
  struct Row {
    const char* name;
    PinAttribute attributes;
    std::string pin;  // hex
    std::vector<std::string> trail;
    std::uint32_t result;
    std::uint8_t tries;
  };
  const PinAttribute defaults;
  // BCD packs two digits into a byte and fills an odd end with F: 12345 becomes 12 34 5F, then FF
  // up to 8 bytes. The defaults accept 4 to 12 characters, so 3 and 13 are refused before anything
  // is sent. Tries becomes 0xFF on success, takes the count from 63Cx, and keeps 0x55 if the card
  // gave no information about it.
  const std::vector<Row> rows = {
      {"default attributes: padded with FF to 12", defaults, "313233343536",
       {to("00 20 00 80 0C 313233343536 FFFFFFFFFFFF", "9000")}, 0, 0xFF},
      {"format 0, padded, reserved 8: BCD", attributes(0, true, 8), "313233343536",
       {to("00 20 00 80 08 123456 FFFFFFFFFF", "9000")}, 0, 0xFF},
      {"BCD of an odd length", attributes(0, true, 8), "3132333435", {to("00 20 00 80 08 12345F FFFFFFFFFF", "9000")},
       0, 0xFF},
      {"not padded: the PIN, then FF up to the reserved size, upper-cased", attributes(2, false, 8, false),
       "616263643132", {to("00 20 00 80 08 414243443132 FFFF", "9000")}, 0, 0xFF},
      {"fixed length cuts a longer PIN", attributes(1, true, 4), "313233343536", {to("00 20 00 80 04 31323334", "9000")},
       0, 0xFF},
      {"too short: nothing sent", defaults, "313233", {}, 0xA002000C, 0x55},
      {"too long: nothing sent", defaults, "31323334353637383930313233", {}, 0xA002000C, 0x55},
      {"wrong PIN", defaults, "313233343536", {to("00 20 00 80 0C 313233343536 FFFFFFFFFFFF", "63C2")}, 0xA002000B, 2},
      {"blocked", defaults, "313233343536", {to("00 20 00 80 0C 313233343536 FFFFFFFFFFFF", "6983")}, 0xA002000F, 0},
      {"6700", defaults, "313233343536", {to("00 20 00 80 0C 313233343536 FFFFFFFFFFFF", "6700")}, 0xA002000C, 0x55},
      {"6985: second application, one more VERIFY", defaults, "313233343536",
       {to("00 20 00 80 0C 313233343536 FFFFFFFFFFFF", "6985"), to(kSelectSecond, "9000"),
        to("00 20 00 80 0C 313233343536 FFFFFFFFFFFF", "63C1")},
       0xA002000B, 1},
  };
  for (const auto& row : rows) {
    CredentialBench bench;
    // The credential is passed by pointer and need not be in the service's map.
    PasswordCredential credential(0, 9, 0x80, "row", false, row.attributes);
    play(bench.stack, row.trail);
    std::uint8_t tries = 0x55;
    EXPECT_EQ(toCode(bench.service.verifyPin(&credential, secret(row.pin), tries)), row.result) << row.name;
    EXPECT_EQ(tries, row.tries) << row.name;
    expectTrail(bench.stack, row.trail, row.name);
  }
}

TEST(ServiceCredentials, VerifyPinWithoutAnythingToSend) {
  CredentialBench bench;
  PinAttribute noMinimum;
  // Lets the empty PIN past the length check, so the refusal comes from having no data to send and
  // not from a PIN that is too short.
  noMinimum.minSize = 0;
  PasswordCredential credential(0, 9, 0x80, "row", false, noMinimum);
  std::uint8_t tries = 0;
  EXPECT_EQ(bench.service.verifyPin(&credential, secret(""), tries), ServiceResult::GeneralError);
  EXPECT_EQ(bench.service.verifyPin(&credential, nullptr, tries), ServiceResult::GeneralError);
  EXPECT_EQ(bench.service.verifyPin(nullptr, secret("31323334"), tries), ServiceResult::InvalidParameter);
  bench.service.installCard(nullptr);
  EXPECT_EQ(bench.service.verifyPin(&credential, secret("31323334"), tries), ServiceResult::GeneralError);
  // None of the refused calls may have reached the card.
  EXPECT_EQ(bench.stack.trail(), std::vector<std::string>{});
}

TEST(ServiceCredentials, VerifyBiometric) {
  // The lengths are nested: a 6-byte sample makes 81 06 plus 6 bytes, which is 8, and 7F 2E 08 in
  // front of it makes 11, or 0B. A sample of another size changes all three.
  const std::string verify = "00 21 00 96 0B 7F2E08 8106 010203040506";
  struct Row {
    const char* name;
    std::uint8_t id;
    std::string sample;
    std::vector<std::string> trail;
    std::uint32_t result;
  };
  // The unsent cases have different codes: an unsupported secret type, an empty sample and a
  // sample too short to hold minutiae can be told apart by the caller.
  const std::vector<Row> rows = {
      {"fingerprint minutiae", kFinger, "010203040506", {to(verify, "9000")}, 0},
      {"6A86: forced selection, sent once more", kFinger, "010203040506",
       {to(verify, "6A86"), to(kCredentialsSelectApp, "9000"), to(verify, "63C2")}, 0xA002000B},
      {"secret type 3", kFace, "010203040506", {}, 0xA0020011},
      {"empty sample", kFinger, "", {}, 0xA002000A},
      {"no whole minutiae", kFinger, "0102", {}, 0xA0020000},
  };
  for (const auto& row : rows) {
    CredentialBench bench;
    play(bench.stack, row.trail);
    std::uint8_t tries = 0;
    EXPECT_EQ(toCode(bench.service.verifyBiometric(bench.biometric(row.id), secret(row.sample), tries)), row.result)
        << row.name;
    expectTrail(bench.stack, row.trail, row.name);
  }
}

TEST(ServiceCredentials, ResetsAndExternalAuthenticate) {
  CredentialBench bench;
  // A reset is the verify command of that kind with P1 set to FF and no data. EXTERNAL
  // AUTHENTICATE is sent with P2 00, so the key's reference 0x9B does not appear in it.
  const std::vector<std::string> trail = {to("00 20 FF 80", "9000"), to("00 21 FF 96", "6A88"),
                                          to("00 82 00 00 02 AABB 00", "9000")};
  play(bench.stack, trail);
  EXPECT_EQ(bench.service.resetPinStatus(bench.password(kPin)), ServiceResult::Success);
  EXPECT_EQ(toCode(bench.service.resetBiometricStatus(bench.biometric(kFinger))), 0xA0020001u);
  std::uint8_t tries = 0;
  auto* key = static_cast<ChallengeResponseCredential*>(bench.service.getCredentials().at(kAdminKey).get());
  EXPECT_EQ(bench.service.externalAuthenticate(key, secret("AABB"), tries), ServiceResult::Success);
  // Returns without sending anything, which is why the trail has three commands for four calls.
  EXPECT_EQ(bench.service.resetChallengeResponseStatus(key), ServiceResult::NotImplemented);
  expectTrail(bench.stack, trail, "resets");
}

// Every wiping buffer released during the operations held only zeros by then.
std::vector<std::size_t>* g_dirty = nullptr;
void recordDirty(const void* storage, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(storage);
  // Stops at the first byte that is not zero, so a buffer is recorded once, by its size and never
  // by its content.
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) {
      if (g_dirty) g_dirty->push_back(n);
      return;
    }
}

// Covers a successful verification with a retry, input that is too short, and a call without a
// card, since each path leaves the method at a different point and has to wipe its buffers there
// too.
TEST(ServiceCredentials, ClearAndEncodedSecretsAreZeroed) {
  std::vector<std::size_t> dirty;
  {
    CredentialBench bench;
    play(bench.stack, {to("00 20 00 80 0C 313233343536 FFFFFFFFFFFF", "6985"), to(kSelectSecond, "9000"),
                       to("00 20 00 80 0C 313233343536 FFFFFFFFFFFF", "9000"),
                       to("00 21 00 96 0B 7F2E08 8106 010203040506", "6A86"), to(kCredentialsSelectApp, "9000"),
                       to("00 21 00 96 0B 7F2E08 8106 010203040506", "9000")});
    PasswordCredential bcd(0, 9, 0x80, "bcd", false, attributes(0, true, 8));
    std::uint8_t tries = 0;
    // The inputs are built before the hook is set, so buffers released while preparing them are
    // not counted.
    OwnedSecret pin = secret("313233343536");
    OwnedSecret shortPin = secret("3132");
    OwnedSecret oddSample = secret("0102");
    OwnedSecret pin2 = secret("31323334");
    OwnedSecret sample = secret("010203040506");
    g_dirty = &dirty;
    scframework::core::setReleaseHook(&recordDirty);
    // The secret is moved into the call, so its buffer can be released while the hook is still
    // watching.
    bench.service.verifyPin(bench.password(kPin), std::move(pin), tries);
    bench.service.verifyPin(bench.password(kPin), std::move(shortPin), tries);
    bench.service.verifyBiometric(bench.biometric(kFinger), std::move(sample), tries);
    bench.service.verifyBiometric(bench.biometric(kFinger), std::move(oddSample), tries);
    // From here on there is no card, so the BCD credential's PIN takes the early refusal.
    bench.service.installCard(nullptr);
    bench.service.verifyPin(&bcd, std::move(pin2), tries);
    // The hook is removed before the pointer is cleared and before the bench is destroyed, so
    // later releases no longer reach the list.
    scframework::core::setReleaseHook(nullptr);
    g_dirty = nullptr;
  }
  EXPECT_TRUE(dirty.empty()) << ::testing::PrintToString(dirty);
}

}  // namespace
