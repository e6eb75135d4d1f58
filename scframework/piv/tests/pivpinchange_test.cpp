// PIN operations of the PIV service on the virtual card: the administration key's emulated
// counter, the card flag in the credential state, and the PIN change of the global PIN with the
// signed PIN history (D1) and the card flag object (D2) on a card of card type 9.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "platform/registry.h"
#include "scframework/card/tests/cardtest.h"
#include "scframework/core/registryutils.h"
#include "scframework/piv/cosesign1.h"
#include "scframework/piv/pinhistory.h"
#include "scframework/piv/tests/piv_test_keys.h"
#include "scframework/piv/tests/virtualpivcard.h"
#include "tests/card/pivkeys.h"

namespace scframework::piv {
namespace {

using card::testing::bytes;
using card::testing::hexOf;
using card::testing::secret;
using datamodel::ChallengeResponseCredential;
using datamodel::PasswordCredential;

// Compared for equality with the first string of an event record in warnings(), so a changed word
// or full stop here makes the count drop to zero.
constexpr char16_t kCorruptWarning[] = u"The data object containing PIN history is corrupted, and it will be reset.";

// Turns the typed characters into their byte values in hex, so "123456" becomes 313233343536. The
// same text builds the secrets handed to the service and the command bytes expected from the card.
std::string pinHexText(const std::string& text) { return hexOf(Bytes(text.begin(), text.end())); }
// One TLV with a one-byte tag.
std::string tlvHex(std::uint8_t tag, const Bytes& value) {
  Bytes head = {tag};
  // Picks the length form: up to 127 bytes the length stands alone, up to 255 it follows 81, above
  // that it follows 82 as two bytes. For 300 bytes (012C) this line appends 82 01 and the shared
  // push below adds the low byte 2C. Two length bytes carry at most 65535.
  if (value.size() > 0xFF) head.insert(head.end(), {0x82, static_cast<std::uint8_t>(value.size() >> 8)});
  else if (value.size() > 0x7F) head.push_back(0x81);
  head.push_back(static_cast<std::uint8_t>(value.size()));
  return hexOf(head) + hexOf(value);
}
// The value of the TLV at offset.
Bytes tlvValue(const Bytes& bytes, std::size_t offset) {
  // Skips exactly one tag byte, so offset must point at an object with a one-byte tag. A buffer
  // that ends inside the length makes at() throw.
  std::size_t at = offset + 1;
  std::size_t length = bytes.at(at++);
  // With the high bit set, the low seven bits give the number of length bytes that follow. For 82
  // 01 2C count is 2 and the loop builds 01, then 012C, which is 300.
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes.at(at++);
  }
  // The end is clamped to the buffer, so a value cut short gives the bytes that are there instead
  // of reading past the end.
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
               bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + length, bytes.size())));
}
// Removes the spaces and raises the case, so trace lines can be compared with the hex built in the
// tests. The unsigned char parameter keeps toupper within its defined range.
std::string upperCase(std::string text) {
  std::erase(text, ' ');
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The virtual card's service with a content built by hand: the global PIN 00 (id 1), PIN 80
// (id 3) and the administration key (id 2, the 3DES key 9B).
class PinCard {
 public:
  explicit PinCard(const std::string& preset) : m_piv(preset, false) {
    // Both PINs take 4 to 8 characters in a field of 8 bytes. This is why a six-digit PIN shows up
    // in the expected commands with two FF bytes after it.
    datamodel::PinAttribute attribute;
    attribute.minSize = 4;
    attribute.maxSize = 8;
    attribute.reservedSize = 8;
    auto application = std::make_unique<datamodel::Application>("PIV");
    application->addLocalCredential(
        std::make_unique<PasswordCredential>(datamodel::kPurposeUser, 1, 0x00, "PIN", false, attribute));
    application->addLocalCredential(
        std::make_unique<PasswordCredential>(datamodel::kPurposeUser, 3, 0x80, "PIV PIN", false, attribute));
    auto admin = std::make_unique<ChallengeResponseCredential>(datamodel::kPurposeAdministration, 2, 0x9B);
    admin->setKeyAlgoId(4);
    application->addLocalCredential(std::move(admin));
    auto key = std::make_unique<datamodel::SecretKeyObject>("Admin SOKEY");
    key->setId({0x9B});
    key->setKeyType(1);
    key->setKeySize(192);
    application->addSecretKey(std::move(key));
    auto content = std::make_unique<datamodel::CardContent>("Tavrin SmartCard");
    content->addApplication(std::move(application), false);
    service().setCardContent(std::move(content));
    // Drops what was traced while the card and content were set up, so commands() and apduCount()
    // show just what a test itself causes.
    card().clearTrace();
  }
  PivService& service() { return m_piv.service(); }
  vcard::VirtualCard& card() const { return m_piv.card(); }
  // Gives a pointer that the service's credential map still owns. An unknown id throws, and id 2
  // gives null because the administration key is not a password credential.
  PasswordCredential* pin(std::uint8_t id) {
    return dynamic_cast<PasswordCredential*>(service().getCredentials().at(id).get());
  }
  ServiceResult change(std::uint8_t id, const std::string& from, const std::string& to) {
    return service().changePin(pin(id), secret(pinHexText(from)), secret(pinHexText(to)));
  }
  // The commands the card received, in upper-case hexadecimal without spaces.
  std::vector<std::string> commands() const {
    std::vector<std::string> sent;
    // Lines that start with "-> " are commands to the card and the rest of the trace is passed
    // over. substr(3) cuts off that marker.
    for (const std::string& line : card().trace())
      if (line.rfind("-> ", 0) == 0) sent.push_back(upperCase(line.substr(3)));
    return sent;
  }
  // Matches the start of a command only, so a test can name the instruction alone, such as 0024
  // for a PIN change, or spell out header and data as far as it matters.
  bool sentAny(const std::string& prefix) const {
    const auto sent = commands();
    return std::any_of(sent.begin(), sent.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  }
  bool storageSelected() const {
    const int selected = card().selectedApplication();
    // A negative index means that no application is selected, so it is tested before the index is
    // used.
    return selected >= 0 && card().state().applications[static_cast<std::size_t>(selected)].aid == vcard::kStorageAid;
  }
  // The value of D1 or D2 on the card (empty when absent).
  Bytes object(std::uint8_t tag) const {
    const auto stored = card().object({tag});
    // The card returns the whole object, tag and length included, and at least two bytes are
    // needed to read that header. An object with a zero length gives the same empty result as an
    // absent one.
    return stored && stored->size() >= 2 ? tlvValue(*stored, 0) : Bytes{};
  }

 private:
  // Mutable so that const helpers such as commands() and object() can reach the card through
  // card().
  mutable testing::VirtualPivCard m_piv;
};

TEST(PivPinOnTheCard, AdministrationKeyCounter) {
  PinCard piv("tavrin-0242");
  const Bytes key = piv.card().state().applications[0].keys.at(0x9B).key;
  auto* admin = dynamic_cast<ChallengeResponseCredential*>(piv.service().getCredentials().at(2).get());
  // Fetches a new challenge for each attempt, because a response without one is refused with 6985
  // as shown further down. A wrong answer is the right one with a single bit flipped, so its
  // length stays correct.
  auto respond = [&](bool right, std::uint8_t& tries) {
    Bytes challenge;
    EXPECT_EQ(piv.service().getChallenge(2, challenge), ServiceResult::Success);
    Bytes response = *vcard::adminEncrypt(0x03, key, challenge);
    if (!right) response[0] ^= 0x01;
    return piv.service().externalAuthenticate(admin, std::make_unique<core::ProtectedBuffer>(response), tries);
  };
  std::uint8_t tries = 0;
  EXPECT_EQ(respond(true, tries), ServiceResult::Success);
  EXPECT_EQ(tries, 20);
  // The count starts at 20, so the first wrong answer leaves 19 and the twentieth leaves 0 while
  // still reporting WrongPin. Only the next wrong answer reports Blocked, with FF as the number of
  // tries.
  for (int attempt = 1; attempt <= 20; ++attempt) {
    ASSERT_EQ(respond(false, tries), ServiceResult::WrongPin) << attempt;
    ASSERT_EQ(tries, 20 - attempt) << attempt;
  }
  EXPECT_EQ(respond(false, tries), ServiceResult::Blocked);
  EXPECT_EQ(tries, 0xFF);
  // A response without a challenge: 6985, passed on mapped, not counted.
  EXPECT_EQ(piv.service().externalAuthenticate(admin, secret("0102030405060708"), tries),
            ServiceResult::ConditionsNotSatisfied);
  EXPECT_EQ(tries, 0xFF);
  // Blocked does not lock the key: a right answer still succeeds and puts the count back to 20.
  EXPECT_EQ(respond(true, tries), ServiceResult::Success);
  EXPECT_EQ(tries, 20);
}

TEST(PivPinOnTheCard, WrongAdministrationResponsesByStatusWord) {
  for (const std::uint16_t sw : {0x6982, 0x6A80, 0x6600}) {
    SCOPED_TRACE(sw);
    // A new card and service for each status word, so the count starts from 20 and one failure
    // gives 19.
    PinCard piv("tavrin-0242");
    // This is a copy of the card's state; the changed status word takes effect only through
    // setState.
    auto state = piv.card().state();
    state.knobs.adminFailSw = sw;
    piv.card().setState(state);
    Bytes challenge;
    ASSERT_EQ(piv.service().getChallenge(2, challenge), ServiceResult::Success);
    std::uint8_t tries = 0;
    auto* admin = dynamic_cast<ChallengeResponseCredential*>(piv.service().getCredentials().at(2).get());
    EXPECT_EQ(piv.service().externalAuthenticate(admin, secret("0000000000000000"), tries), ServiceResult::WrongPin);
    EXPECT_EQ(tries, 19);
  }
}

TEST(PivPinOnTheCard, GlobalPinStateFollowsTheCardFlag) {
  for (const bool neverChanged : {true, false}) {
    SCOPED_TRACE(neverChanged);
    PinCard piv("history-kind3");
    ASSERT_EQ(piv.service().getCardType(), 9);
    // writeCsdFlag gives the value alone, so it is wrapped in the D2 tag and length before it is
    // stored as an object.
    piv.card().putObject({0xD2}, bytes(tlvHex(0xD2, writeCsdFlag(neverChanged))));
    card::CredentialStatus status;
    EXPECT_EQ(piv.service().getCredentialInfo(1, status), ServiceResult::Success);
    // A card whose PIN was never changed reports state 1, one with the flag cleared reports state
    // 2.
    EXPECT_EQ(status.getState(), neverChanged ? 1 : 2);
    EXPECT_EQ(status.triesRemaining, 3);
    // GET DATA with an extended length: 00 CB 3F FF, then 00 00 04 for four data bytes, then 5C 02
    // 7F71 as the tag asked for.
    EXPECT_TRUE(piv.sentAny("00CB3FFF0000045C027F71"));
    EXPECT_TRUE(piv.storageSelected());
  }
}

// The signing key in a file named by the policy value; event-log entries captured.
class PinHistoryChange : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/pivpinchangeXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    // The in-memory store is set before the policy value is written, so the value lives there and
    // ends with the test.
    platform::setRegistryStore(platform::makeMemoryRegistryStore());
    platform::setEventSink([this](const platform::EventRecord& record) { m_events.push_back(record); });
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, core::kPolicyKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const std::u16string path = core::toWide(m_dir + "/key.pem");
    // The size is in bytes and includes the terminator: characters plus one, times two.
    RegSetValueExW(key, u"PinHistoryKeyFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * 2));
    RegCloseKey(key);
    provisionKey();
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it is removed before the fixture goes away.
    platform::setEventSink(nullptr);
    platform::setRegistryStore(nullptr);
    std::filesystem::remove_all(m_dir);
  }
  void provisionKey() {
    const std::string path = m_dir + "/key.pem";
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // The null cipher and password arguments write the key unencrypted, so it can be read back
    // without a passphrase.
    PEM_write_PrivateKey(file, piv_test::historyKey().getEvpPkey(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
    chmod(path.c_str(), 0600);
  }
  // The policy value stays in place and now names a file that is gone.
  void removeKey() { std::filesystem::remove(m_dir + "/key.pem"); }
  std::size_t warnings(const std::u16string& text) const {
    return static_cast<std::size_t>(std::count_if(m_events.begin(), m_events.end(), [&](const auto& record) {
      return record.type == EVENTLOG_WARNING_TYPE && record.source == u"Kelvane" && !record.strings.empty() &&
             record.strings.front() == text;
    }));
  }
  // "ph" of a signed history on the card (a discarded value when it does not verify).
  static nlohmann::json entries(const Bytes& message) {
    std::vector<std::uint8_t> payload;
    // The signature is checked before the payload is parsed. The string returned on failure equals
    // neither null nor an empty array, so comparisons with those fail.
    if (!verifyHistoryPayload(piv_test::historyKey(), message, payload)) return "unsigned";
    return nlohmann::json::parse(payload.begin(), payload.end()).at("phd").at("ph");
  }
  static bool recorded(const Bytes& message, const std::string& pin) {
    core::IntBuffer<unsigned char> clear(reinterpret_cast<const unsigned char*>(pin.data()), pin.size());
    std::uint32_t found = 0;
    // Needs both a successful return and a non-zero result, so a check that fails is not taken for
    // a hit.
    return checkPinHistory(piv_test::historyKey(), message, &clear, 3, found) && found != 0;
  }
  static bool verifies(PinCard& piv, const std::string& pin) {
    std::uint8_t tries = 0;
    // PIN operations leave the storage application selected, so the application is selected again
    // before the PIN is presented. The verification runs on the card and thereby shows which PIN
    // it holds.
    piv.service().selectApplication(true);
    return piv.service().verifyPin(piv.pin(1), secret(pinHexText(pin)), tries) == ServiceResult::Success;
  }

  std::string m_dir;
  std::vector<platform::EventRecord> m_events;
};

TEST_F(PinHistoryChange, TheSamePinIsRefusedWithoutACommand) {
  PinCard piv("history-kind3");
  EXPECT_EQ(piv.change(1, "123456", "123456"), card::serviceResultFromCode(0xA002000E));
  // The comparison of the old and new PIN comes before any card access, and the code is the same
  // one a retired PIN gets.
  EXPECT_EQ(piv.card().apduCount(), 0u);
}

TEST_F(PinHistoryChange, FirstChangeTakesTheOldPinAsTyped) {
  PinCard piv("history-kind3");
  piv.card().putObject({0xD2}, bytes(tlvHex(0xD2, writeCsdFlag(true))));
  EXPECT_EQ(piv.change(1, "123456", "654321"), ServiceResult::Success);
  // Lc 0E is 14: the old PIN goes out as its 6 typed bytes, the new one padded with FF to 8. The
  // verification that follows uses the padded form, hence its length of 8.
  EXPECT_TRUE(piv.sentAny("002400000E" + pinHexText("123456") + pinHexText("654321") + "FFFF"));
  EXPECT_TRUE(piv.sentAny("0020000008" + pinHexText("654321") + "FFFF"));
  // The first change writes a signed document whose "ph" is null, so the initial PIN is not
  // recorded in it.
  EXPECT_TRUE(entries(piv.object(0xD1)).is_null());
  // CBOR for {"csd": {"nc": false}}: A1 opens a map of one entry, 63 and 62 start texts of three
  // and two characters, F4 is false. The never-changed flag is thus cleared.
  EXPECT_EQ(hexOf(piv.object(0xD2)), "A163637364A1626E63F4");
  EXPECT_TRUE(piv.storageSelected());
  EXPECT_TRUE(verifies(piv, "654321"));
}

TEST_F(PinHistoryChange, FirstChangeWithAnEmptyNewPinWritesNothing) {
  PinCard piv("history-kind3");
  piv.card().putObject({0xD2}, bytes(tlvHex(0xD2, writeCsdFlag(true))));
  // The empty PIN is refused before the change command and before any object is written, yet the
  // storage application still ends up selected.
  EXPECT_EQ(piv.service().changePin(piv.pin(1), secret(pinHexText("123456")), secret("")), ServiceResult::GeneralError);
  EXPECT_FALSE(piv.sentAny("0024"));
  EXPECT_FALSE(piv.sentAny("00DB"));
  EXPECT_TRUE(piv.storageSelected());
}

TEST_F(PinHistoryChange, ARetiredPinIsRefused) {
  PinCard piv("history-kind3");
  EXPECT_EQ(piv.change(1, "123456", "654321"), ServiceResult::Success);
  const Bytes history = piv.object(0xD1);
  EXPECT_EQ(entries(history).size(), 1u);
  // Unlike the first change above, this ordinary change puts the PIN it replaces into the history.
  EXPECT_TRUE(recorded(history, "123456"));
  EXPECT_EQ(hexOf(piv.object(0xD2)), "A163637364A1626E63F4");

  // Cleared so that the checks below see only the second attempt; the first change did send 0024.
  piv.card().clearTrace();
  EXPECT_EQ(piv.change(1, "654321", "123456"), card::serviceResultFromCode(0xA002000E));
  EXPECT_FALSE(piv.sentAny("0024"));
  EXPECT_EQ(piv.commands().back(), "00A4040C0B" + hexOf(vcard::kStorageAid));
  EXPECT_TRUE(piv.storageSelected());
  // A refusal leaves the stored history byte for byte as it was.
  EXPECT_EQ(piv.object(0xD1), history);
  EXPECT_TRUE(verifies(piv, "654321"));
  EXPECT_EQ(warnings(kCorruptWarning), 0u);
}

TEST_F(PinHistoryChange, ACorruptHistoryIsReset) {
  PinCard piv("history-kind3");
  // A well-formed D1 object whose three value bytes are not a signed message, so the history fails
  // to verify.
  piv.card().putObject({0xD1}, bytes("D103010203"));
  EXPECT_EQ(piv.change(1, "123456", "654321"), ServiceResult::Success);
  EXPECT_EQ(warnings(kCorruptWarning), 1u);
  // The reset document went to D1 before the change, the new history after it.
  std::vector<Bytes> written;
  for (const std::string& command : piv.commands())
    if (command.rfind("00DB3FFF", 0) == 0 && command.find("D1") != std::string::npos) written.push_back(bytes(command));
  ASSERT_EQ(written.size(), 2u);
  // 00 DB 3F FF, Lc in the short or the extended form, then the D1 object.
  const auto valueOf = [](const Bytes& command) { return tlvValue(command, command.at(4) == 0 ? 7 : 5); };
  EXPECT_EQ(entries(valueOf(written[0])), nlohmann::json::array());
  EXPECT_EQ(valueOf(written[1]), piv.object(0xD1));
  const auto sent = piv.commands();
  const auto change = std::find_if(sent.begin(), sent.end(), [](const std::string& c) { return c.rfind("0024", 0) == 0; });
  const auto reset = std::find_if(sent.begin(), sent.end(), [](const std::string& c) { return c.rfind("00DB3FFF", 0) == 0; });
  // Both iterators point into the same list, so the smaller one is the earlier command.
  EXPECT_LT(reset, change);
  EXPECT_EQ(entries(piv.object(0xD1)).size(), 1u);
  EXPECT_TRUE(recorded(piv.object(0xD1), "123456"));
  EXPECT_TRUE(verifies(piv, "654321"));
}

TEST_F(PinHistoryChange, WithoutTheKeyAStoredHistoryIsLeftAlone) {
  PinCard piv("history-kind3");
  EXPECT_EQ(piv.change(1, "123456", "654321"), ServiceResult::Success);
  const Bytes history = piv.object(0xD1);
  removeKey();
  // The key is needed only for the history: without it the PIN still changes, no warning is logged
  // and 654321 is not recorded.
  EXPECT_EQ(piv.change(1, "654321", "111111"), ServiceResult::Success);
  EXPECT_EQ(warnings(kCorruptWarning), 0u);
  EXPECT_EQ(piv.object(0xD1), history);
  EXPECT_EQ(hexOf(piv.object(0xD2)), "A163637364A1626E63F4");
  EXPECT_TRUE(verifies(piv, "111111"));
}

TEST_F(PinHistoryChange, AHistoryTooLongToSignStaysAsItIs) {
  PinCard piv("history-kind3");
  card::Settings settings = piv.service().getSettings();
  // A limit of 100 leaves room by number of entries for the 98 below, so the length of the
  // document is what matters.
  settings.pinHistorySize = 100;
  piv.service().setSettings(settings);
  // 98 entries of 16 characters: checks skip them, the next document would exceed 2048 bytes.
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 98; ++i) list.push_back("BCDFGHJKLMNPQRST");
  // Dumped, this is 1906 characters: 98 quoted texts of 18 plus 97 commas make 1861, and 45
  // surround them. That stays under 2048 with 142 to spare.
  const nlohmann::json document = {{"phd", {{"lu", "2031-04-05T17:03:09Z"}, {"ph", list}}}};
  const Bytes stored = coseSign1Sign(kPinHistoryKeyId, piv_test::historyKey(), document.dump());
  ASSERT_FALSE(stored.empty());
  piv.card().putObject({0xD1}, bytes(tlvHex(0xD1, stored)));
  // Reading the object back first shows that it was stored whole, with its length in the 82 form.
  ASSERT_EQ(piv.object(0xD1), stored);
  EXPECT_EQ(piv.change(1, "123456", "654321"), ServiceResult::Success);
  EXPECT_EQ(piv.object(0xD1), stored);
  EXPECT_EQ(hexOf(piv.object(0xD2)), "A163637364A1626E63F4");
  EXPECT_EQ(warnings(kCorruptWarning), 0u);
}

TEST_F(PinHistoryChange, OtherPinsNeverTouchTheHistory) {
  PinCard piv("history-kind3");
  EXPECT_EQ(piv.change(3, "123456", "654321"), ServiceResult::Success);
  // The two reads ruled out here are GET DATA with the tag list 5C 01 and D1 or D2. PIN 80 neither
  // consults nor updates either object, and it still leaves the storage application selected.
  EXPECT_FALSE(piv.sentAny("00CB3FFF0000035C01D1"));
  EXPECT_FALSE(piv.sentAny("00CB3FFF0000035C01D2"));
  EXPECT_FALSE(piv.sentAny("00DB"));
  EXPECT_TRUE(piv.storageSelected());
}

}  // namespace
}  // namespace scframework::piv
