// The PIN entry points over the scripted card object and the scripted prompts: argument checks,
// the choice of how the secret is obtained, the PIN policy, the authenticated PIN ids, the
// warning events, the attempts and the exit lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/sessionpin.h"
#include "minidriver/entry/tests/entryfixture.h"
#include "minidriver/settings/eventlog.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/eventlog.h"
#include "platform/registry.h"
#include "platform/threads.h"
#include "scframework/core/textutils.h"
#include "scframework/datamodel/credential.h"
#include "tests/host/scriptedprompts.h"

namespace kelvane::minidriver::testing {
namespace {

namespace dm = scframework::datamodel;
using kelvane::testing::PromptAnswer;

// The tests hand these codes to the scripted card or expect them from the prompts. kResetCard is
// treated in two ways: an authentication returns it unchanged, while the logout calls turn it into
// kUnexpected and drop every authenticated PIN id.
constexpr DWORD kCancelled = 0x8010006Eu;
constexpr DWORD kTimeout = 0x8010000Au;
constexpr DWORD kResetCard = 0x80100068u;
constexpr DWORD kSilent = CARD_PIN_SILENT_CONTEXT;
constexpr DWORD kGenerate = CARD_AUTHENTICATE_GENERATE_SESSION_PIN;
constexpr DWORD kSession = CARD_AUTHENTICATE_SESSION_PIN;

// Card credential ids, not PIN ids: m_user is PIN id 1 with card id 0x80, m_finger is PIN id 4
// with card id 0x96. Session PINs are bound to the card id, so tokens are made with these values.
constexpr BYTE kUserCardId = 0x80;
constexpr BYTE kFingerCardId = 0x96;



// A card with the user PIN (1), the administrator key (2), a PIN without maximum length (3), a
// fingerprint (4), a credential that needs no card work (5) and a second PIN (6); none under 7.
// Warning events are captured, debug lines logged, the prompts scripted, the session-PIN key
// provisioned.
class PinAuthenticationTest : public EntryFixture {
 protected:
  void SetUp() override {
    EntryFixture::SetUp();
    useLogLevel(5);
    captureWarningEvents();
    // The script keeps addresses of fixture members, so a credential put in here must live as long
    // as the script uses it. A test that adds a local one has to erase it before it returns.
    m_script.credentials = {{1, &m_user}, {2, &m_admin}, {3, &m_unbounded},
                            {4, &m_finger}, {5, &m_free},  {6, &m_second}};
    // token() seals its session PINs with this same card id, which is why they verify against the
    // scripted card.
    m_script.cardId = Bytes(16, 0x5C);
    m_script.packedPinAccepted = true;
    offerPinPadWhileSet();
    provisionSessionPinKey();
    // With the clock held at one instant, no time passes between making a session PIN and checking
    // it, however slowly the test runs.
    setSessionPinClock([] { return int64_t{1'800'000'000}; });
    bindContext();
  }
  void TearDown() override {
    // The clock override outlives the fixture object unless it is taken back, and an empty
    // function does that.
    setSessionPinClock({});
    EntryFixture::TearDown();
    std::filesystem::remove(m_keyFile);
  }

  void provisionSessionPinKey() {
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array.
    // After the call it holds the real path that chmod and m_keyFile use.
    char pattern[] = "/tmp/md_sessionkey_XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    const std::vector<char> key(48, 0x2A);
    ASSERT_EQ(write(fd, key.data(), key.size()), 48);
    close(fd);
    // Sets read and write for the owner only, whatever the umask was.
    chmod(pattern, 0600);
    m_keyFile = pattern;
    setSessionPinKeyFile(m_keyFile);
  }
  // Points the policy value at a key file. The table calls it a second time with a path that does
  // not exist, to run a case without a session-PIN key.
  static void setSessionPinKeyFile(const std::string& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicyKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string value = scframework::core::toWide(path);
    // The size is in bytes and includes the terminating null: the 25 characters of the temporary
    // path give (25 + 1) * 2 = 52.
    RegSetValueExW(key, u"SessionPinKeyFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * 2));
    RegCloseKey(key);
  }

  // The authenticated PIN ids of the context as a PIN_SET.
  PIN_SET authenticated() const {
    const MinidriverContext* context = contextOf(const_cast<PCARD_DATA>(&m_cardData));
    PIN_SET set = 0;
    // PIN ids run from 1 to 7, so bit 0 is never set. With ids 1 and 6 authenticated the result is
    // 0x02 | 0x40 = 0x42.
    for (DWORD id = 1; id <= 7; ++id)
      if (context->m_abAuthenticated[id] != 0) set |= CREATE_PIN_SET(id);
    return set;
  }
  void setAuthenticated(PIN_SET set) {
    // Everything is cleared first, so the context ends up with exactly the given set and nothing
    // from an earlier row. The ids are then marked one at a time; a test that needs two linked ids
    // calls setPinPairAuthenticated itself.
    setPinAuthenticated(&m_cardData, kAllPinIds, 0);
    for (DWORD id = 1; id <= 7; ++id)
      if ((set & CREATE_PIN_SET(id)) != 0) setPinAuthenticated(&m_cardData, id, 1);
  }
  // The log lines written since the given count.
  std::vector<std::string> linesSince(std::size_t count) const {
    const std::vector<std::string> lines = logLines();
    // The min keeps the start inside the vector: with a count of 10 and only 4 lines in the log
    // the result is empty instead of a range past the end.
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(count, lines.size())),
                                    lines.end());
  }
  // A case-sensitive search for a part of a line, so the tables can give a fragment without the
  // prefix, and "(Invalid PinId)" and "(invalid PinId)" count as different messages.
  static bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // An empty fingerprint gives a session PIN that carries no template. The credential id is the
  // card's, such as kUserCardId, not the PIN id.
  Bytes token(BYTE credentialId, const Bytes& fingerprint = {}) {
    scframework::core::ProtectedBuffer buffer(fingerprint);
    return makeSessionPin(credentialId, m_script.cardId, buffer);
  }
  // Drops what the last call recorded as well as the scripted results, so a card answer of one row
  // cannot decide the next. Credentials, card id, settings, prompt answers and authenticated PIN
  // ids stay and have to be set by the row itself.
  void resetCall() {
    m_script.calls.clear();
    m_script.results.clear();
    m_script.authenticatedSecret.clear();
    m_script.authenticatedTemplate = false;
    m_script.authenticatedCredential = nullptr;
    m_script.deauthenticated.clear();
    m_script.tries = 0;
    m_events.clear();
    m_prompts.shown.clear();
  }

  // The limits 4 and 8 are what the policy cases probe: "123" is too short, "12345678" just fits
  // and "123456789" is too long.
  dm::PasswordCredential m_user{dm::kPurposeUser, 1, kUserCardId, "PIN", true, lengths(4, 8)};
  dm::ChallengeResponseCredential m_admin{dm::kPurposeAdministration, 2, 0x9B, "Admin key"};
  // Under the length policy a maximum of 0 is a real limit, so even "1" is refused. With the
  // policy off the same PIN reaches the card.
  dm::PasswordCredential m_unbounded{dm::kPurposeSignature, 3, 0x81, "Signature PIN", true, lengths(0, 0)};
  dm::BiometricCredential m_finger{dm::kSecretBiometric, dm::kPurposeUser, 4, kFingerCardId, "Finger"};
  dm::Credential m_free{5, dm::kPurposeUser, 5, 0x20, "Free"};
  dm::PasswordCredential m_second{dm::kPurposeUser, 6, 0x82, "Second PIN", true, lengths(4, 8)};
  // Left out of the map in SetUp so that id 7 is in range but has no credential. DeauthenticateEx
  // adds it when it needs all seven ids.
  dm::PasswordCredential m_seventh{dm::kPurposeUser, 7, 0x83, "Seventh PIN", true, lengths(4, 8)};
  kelvane::testing::ScriptedPrompts m_prompts;
  std::string m_keyFile;
};

// One CardAuthenticatePin call. cardResult is what the scripted card answers, expected is what the
// entry point must return; they differ where the call ends before the card is asked.
struct PinCase {
  const char* name;
  const char16_t* user;
  // nullopt passes a null pointer, an empty string passes a valid pointer with length 0. The two
  // are refused with different codes, kInvalidParameter and kWrongChv.
  std::optional<std::string> pin;
  DWORD policy;
  DWORD cardResult;
  DWORD expected;
  DWORD attempts;
  bool cardWork;
  // The loop starts each row with PIN id 1 authenticated (0x02). After a refusal without card work
  // 0x02 therefore means that the mark was left alone, and 0 means that a card failure took it
  // away.
  PIN_SET after;
  const char* event;
};

TEST_F(PinAuthenticationTest, AuthenticatePin) {
  // Policy value 2 asks for digits only, 1 for the length limits and 3 for both. The admin row
  // keeps 0x02 because its failure concerns id 2 and leaves the user's mark in place. User names
  // are matched with their case, so "User" is an invalid parameter.
  const PinCase cases[] = {
      {"user, right PIN", u"user", "123456", 0, 0, 0, kNoAttempts, true, 0x02, nullptr},
      {"admin, wrong PIN", u"admin", "123456", 0, kWrongChv, kWrongChv, 2, true, 0x02,
       "Authentication failed. A incorrect admin PIN was entered"},
      {"user, blocked", u"user", "123456", 0, kBlocked, kBlocked, 0, true, 0, "The user PIN is blocked."},
      {"other card result", u"user", "123456", 0, kResetCard, kResetCard, kNoAttempts, true, 0, nullptr},
      {"name with another case", u"User", "123456", 0, 0, kInvalidParameter, kNoAttempts, false, 0x02, nullptr},
      {"no user name", nullptr, "123456", 0, 0, kInvalidParameter, kNoAttempts, false, 0x02, nullptr},
      {"no PIN", u"user", std::nullopt, 0, 0, kInvalidParameter, kNoAttempts, false, 0x02, nullptr},
      {"control character", u"user", std::string("12\t456"), 0, 0, kInvalidParameter, kNoAttempts, false, 0x02, nullptr},
      {"empty PIN", u"user", "", 0, 0, kWrongChv, kNoAttempts, false, 0x02, nullptr},
      {"digits only", u"user", "12a456", 2, 0, kWrongChv, kNoAttempts, false, 0x02, nullptr},
      {"shorter than minSize", u"user", "123", 1, 0, kWrongChv, kNoAttempts, false, 0x02, nullptr},
      {"within the limits", u"user", "12345678", 3, 0, 0, kNoAttempts, true, 0x02, nullptr},
  };
  for (const PinCase& c : cases) {
    resetCall();
    useSettings({{u"LogLevel", 4}, {u"PinPolicy", c.policy}});
    setAuthenticated(0x02);
    m_script.results["authenticate"] = c.cardResult;
    // The card offers 2 remaining tries in every row, yet only a wrong PIN passes that number on.
    // A blocked PIN reports 0 and any other outcome kNoAttempts.
    m_script.tries = 2;
    const std::string typed = c.pin.value_or("");
    std::vector<BYTE> pin(typed.begin(), typed.end());
    // data() of an empty vector may be null, which would turn the empty PIN row into the missing
    // PIN row. The address of this byte keeps them apart.
    BYTE none = 0;
    // Starts at 0 so that a row expecting kNoAttempts proves the entry point wrote the value, even
    // when it refused the call early.
    DWORD attempts = 0;
    const DWORD result = CardAuthenticatePin(&m_cardData, const_cast<LPWSTR>(c.user), c.pin ? (pin.empty() ? &none : pin.data()) : nullptr,
                                             static_cast<DWORD>(pin.size()), &attempts);
    EXPECT_EQ(result, c.expected) << c.name;
    EXPECT_EQ(attempts, c.attempts) << c.name;
    EXPECT_EQ(m_script.count("authenticate"), c.cardWork ? 1u : 0u) << c.name;
    if (c.cardWork) {
      EXPECT_EQ(m_script.authenticatedSecret, pin) << c.name;
      // Comparing c.user with a string reads through the pointer. That holds here because the row
      // with a null name has no card work and does not get this far.
      EXPECT_EQ(m_script.authenticatedCredential, c.user == std::u16string(u"admin") ? static_cast<dm::Credential*>(&m_admin)
                                                                                     : &m_user)
          << c.name;
    }
    EXPECT_EQ(authenticated(), c.after) << c.name;
    EXPECT_EQ(m_events, c.event ? std::vector<std::string>{c.event} : std::vector<std::string>{}) << c.name;
  }
}

TEST_F(PinAuthenticationTest, AuthenticatePinWithoutTheCredential) {
  // The name "admin" is valid but nothing stands under id 2, so the answer is kUnexpected and not
  // kInvalidParameter.
  m_script.credentials.erase(2);
  BYTE pin[] = {'1', '2', '3', '4'};
  DWORD attempts = 0;
  EXPECT_EQ(CardAuthenticatePin(&m_cardData, const_cast<LPWSTR>(u"admin"), pin, 4, &attempts), kUnexpected);
  m_script.credentials.clear();
  EXPECT_EQ(CardAuthenticatePin(&m_cardData, const_cast<LPWSTR>(u"user"), pin, 4, &attempts), kUnexpected);
  EXPECT_EQ(m_script.count("authenticate"), 0u);
}

// The exit line carries the attempts for a wrong or blocked PIN, also when the policy found it.
TEST_F(PinAuthenticationTest, ExitLineShowsTheAttempts) {
  BYTE pin[] = {'1', '2', '3', '4'};
  DWORD attempts = 0;
  m_script.results["authenticate"] = kWrongChv;
  m_script.tries = 1;
  CardAuthenticatePin(&m_cardData, const_cast<LPWSTR>(u"user"), pin, 4, &attempts);
  EXPECT_GE(findLine("<=== CardAuthenticatePin(0x8010006B ERROR : AttemptsRemaining 1)"), 0);
  // Policy 1 with a length of 3 is below the minimum of 4, so the wrong PIN is found without the
  // card. The attempts are then kNoAttempts, which the exit line prints as -1.
  useSettings({{u"LogLevel", 4}, {u"PinPolicy", 1}});
  CardAuthenticateEx(&m_cardData, 1, 0, pin, 3, nullptr, nullptr, &attempts);
  EXPECT_GE(findLine("<=== CardAuthenticateEx(0x8010006B ERROR : AttemptsRemaining -1)"), 0);
  // The same failure without an attempts pointer: the exit line leaves the attempts part out.
  CardAuthenticateEx(&m_cardData, 1, 0, pin, 3, nullptr, nullptr, nullptr);
  EXPECT_GE(findLine("<=== CardAuthenticateEx(0x8010006B ERROR)"), 0);
  // The length policy is still on, and the next call passes it with 4 characters. A success shows
  // no attempts even though the caller gave a pointer for them.
  m_script.results["authenticate"] = 0;
  CardAuthenticatePin(&m_cardData, const_cast<LPWSTR>(u"user"), pin, 4, &attempts);
  EXPECT_GE(findLine("<=== CardAuthenticatePin(0x00000000)"), 0);
}

// One CardAuthenticateEx call: how it is made and what it must do.
struct ExCase {
  // The defaults describe a typed PIN "1234" for id 1 that succeeds, so a row names just what
  // differs. Designated initializers must follow the order of declaration; moving a member here
  // stops rows that use it from compiling.
  const char* name;
  PIN_ID pinId = 1;
  DWORD flags = 0;
  std::optional<std::string> data = "1234";  // nullopt: NULL; "": a pointer with length 0
  int token = 0;                             // data is a session PIN: 1 without, 2 with a template
  // The card id the token is made for. Giving 0x81 while pinId stays 1, whose card id is 0x80,
  // yields a genuine token for the wrong credential.
  BYTE tokenCredential = kUserCardId;
  // Settings and reader.
  DWORD policy = 0;
  // The setting and the reader must both offer the PIN pad. With either one off, a call without
  // data ends as an invalid parameter and shows no prompt.
  bool pinPadSetting = false;
  bool pinPadReader = false;
  DWORD allowUI = 1;
  bool keyProvisioned = true;
  // When false, both session-PIN pointers are null and the checks on them are skipped.
  bool sessionOutputs = true;
  // Card object.
  bool secureMessaging = false;
  bool biometric = false;
  bool packed = false;
  bool extracts = true;
  int packedPinId = -1;
  int packedSecondPinId = -1;
  DWORD cardIdResult = 0;
  // Goes into the context state: 1 means a challenge is pending and the response is sent to the
  // card, 0 makes the response a wrong PIN without card work.
  BYTE challenge = 0;
  DWORD cardResult = 0;
  // Prompts.
  PromptAnswer pinPadAnswer{};
  // The last member is the captured template. It has to come back out of the generated session PIN
  // byte for byte.
  PromptAnswer fingerAnswer{};
  // Expected.
  DWORD expected = 0;
  DWORD attempts = kNoAttempts;
  // Null leaves the log unchecked.
  const char* debugLine = nullptr;
  // nullopt is a check too: the card's authenticate must then not be called at all.
  std::optional<std::string> cardSecret = std::nullopt;  // authenticate called with this clear secret
  bool templateFlag = false;
  // Null means that no prompt may appear.
  const char* prompt = nullptr;  // "pin pad" or "finger"
  bool promptAllowsUI = true;
  // A row that should show a mark being dropped has to set this. With 0 before and 0 after, the
  // case says nothing about clearing.
  PIN_SET before = 0;
  PIN_SET after = 0;
  std::vector<std::string> events = {};
  // 0 also demands that the session-PIN pointer comes back null.
  DWORD sessionPinLength = 0;
  // The default -1 leaves the number of reads unchecked.
  int credentialsRead = -1;  // 0: the call ends before the credentials, 1: after reading them
};

// GoogleTest finds this through the argument's namespace and prints the row name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const ExCase& c, std::ostream* os) { *os << c.name; }

// Events are compared as whole strings, so the wording has to match the logged text exactly, "A
// incorrect" included.
const std::string kWrongPin1 = "Authentication failed. A incorrect PIN 1 was entered";

std::vector<ExCase> exCases() {
  std::vector<ExCase> cases;
  auto add = [&cases](ExCase c) { cases.push_back(std::move(c)); };
  // Flags, before the context.
  add({.name = "unknown flag", .flags = 0x00000001, .expected = 0x80100004, .debugLine = "(invalid flags)",
       .credentialsRead = 0});
  add({.name = "flag outside the mask", .flags = 0x80000000, .expected = 0x80100004, .debugLine = "(invalid flags)",
       .credentialsRead = 0});
  // The value combines the generate, session and silent flags. Generating and presenting a session
  // PIN exclude each other, and the call ends before the credentials are read.
  add({.name = "both session flags", .flags = 0x30000040, .expected = 0x80100004,
       .debugLine = "(conflict flags sessionPin)", .credentialsRead = 0});
  add({.name = "generate without outputs", .flags = kGenerate, .sessionOutputs = false, .expected = 0x80100004,
       .debugLine = "(no Data for sessionPin)", .credentialsRead = 0});
  // PIN ids, after the credential read.
  add({.name = "PinId 0", .pinId = 0, .expected = 0x80100004, .debugLine = "(invalid PinId)", .credentialsRead = 1});
  add({.name = "PinId 8", .pinId = 8, .expected = 0x80100004, .debugLine = "(invalid PinId)", .credentialsRead = 1});
  // Id 7 passes the range check and fails at the lookup, so the debug line differs from the one
  // for ids 0 and 8.
  add({.name = "no credential under 7", .pinId = 7, .expected = 0x80100004, .debugLine = "(credential not found)"});
  // Typed PINs.
  add({.name = "typed, right", .cardSecret = "1234", .after = 0x02});
  // Once the card has refused, id 1 loses the mark it had before the call.
  add({.name = "typed, wrong", .cardResult = kWrongChv, .expected = kWrongChv, .attempts = 2, .cardSecret = "1234",
       .before = 0x02, .events = {kWrongPin1}});
  add({.name = "typed, blocked", .cardResult = kBlocked, .expected = kBlocked, .attempts = 0, .cardSecret = "1234",
       .before = 0x02, .events = {"The PIN 1 is blocked."}});
  // A result that says nothing about the PIN still drops the mark, but writes no event and reports
  // no attempts.
  add({.name = "typed, other result", .cardResult = kResetCard, .expected = kResetCard, .cardSecret = "1234",
       .before = 0x02});
  // Without data the card is never asked, so the earlier authentication of id 1 stands. The same
  // holds for length 0 below, which differs only in its result code.
  add({.name = "typed, no data", .data = std::nullopt, .expected = 0x80100004, .before = 0x02, .after = 0x02});
  add({.name = "typed, length 0", .data = "", .expected = kWrongChv, .before = 0x02, .after = 0x02});
  add({.name = "silent, no data", .flags = kSilent, .data = std::nullopt, .expected = 0x80100004,
       .debugLine = "(error with Silent Flag)"});
  add({.name = "silent, length 0", .flags = kSilent, .data = "", .expected = 0x80100004,
       .debugLine = "(error with Silent Flag)"});
  // The silent flag refuses a call that has nothing to present; with a typed PIN it changes
  // nothing.
  add({.name = "silent, typed", .flags = kSilent, .cardSecret = "1234", .after = 0x02});
  // PIN policy: no card work, no event, attempts -1, ids untouched.
  add({.name = "policy 2, a letter", .data = "12a4", .policy = 2, .expected = kWrongChv,
       .debugLine = "(onlyNumeric)", .before = 0x02, .after = 0x02});
  add({.name = "policy 2, digits", .data = "1234", .policy = 2, .cardSecret = "1234", .after = 0x02});
  add({.name = "policy 1, below minSize", .data = "123", .policy = 1, .expected = kWrongChv,
       .debugLine = "(checkPinLengh)", .before = 0x02, .after = 0x02});
  add({.name = "policy 1, above maxSize", .data = "123456789", .policy = 1, .expected = kWrongChv,
       .debugLine = "(checkPinLengh)"});
  add({.name = "policy 1, at maxSize", .data = "12345678", .policy = 1, .cardSecret = "12345678", .after = 0x02});
  add({.name = "policy 1, maxSize 0", .pinId = 3, .data = "1", .policy = 1, .expected = kWrongChv,
       .debugLine = "(checkPinLengh)"});
  // "1a" breaks both rules, a letter and 2 characters where 4 are needed. The expected line names
  // the digits rule, so that check comes first.
  add({.name = "policy 3, a letter first", .data = "1a", .policy = 3, .expected = kWrongChv,
       .debugLine = "(onlyNumeric)"});
  add({.name = "policy off, maxSize 0", .pinId = 3, .data = "1", .cardSecret = "1", .after = 0x08});
  // Packed PINs.
  add({.name = "packed, second id linked", .pinId = 6, .data = "II{16|....|1234}ABCD", .packed = true,
       .packedPinId = 1, .packedSecondPinId = 6, .cardSecret = "1234", .after = 0x42});
  // The one card PIN stands for ids 1 and 6, so a single failed authenticate writes two events, id
  // 1 before id 6.
  add({.name = "packed, wrong: both ids reported", .pinId = 6, .data = "II{16|....|1234}ABCD", .packed = true,
       .packedPinId = 1, .packedSecondPinId = 6, .cardResult = kWrongChv, .expected = kWrongChv, .attempts = 2,
       .cardSecret = "1234", .events = {kWrongPin1, "Authentication failed. A incorrect PIN 6 was entered"}});
  // The packed PIN names ids 1 and 6 and the host asks for 3. The secret must not be sent for an
  // id it was not packed for.
  add({.name = "packed, PinId neither", .pinId = 3, .data = "II{16|....|1234}ABCD", .packed = true,
       .packedPinId = 1, .packedSecondPinId = 6, .expected = 0x80100004, .debugLine = "(Invalid PinId)"});
  add({.name = "packed, second id out of range", .pinId = 1, .data = "II{1I|....|1234}ABCD", .packed = true,
       .packedPinId = 1, .packedSecondPinId = 9, .expected = 0x80100004, .debugLine = "(invalid PinId)"});
  // Once the data is recognised as packed, a failed extraction ends the call. It is not tried as a
  // typed PIN.
  add({.name = "packed, does not extract", .data = "II{1-|....|1234}ABCD", .packed = true, .extracts = false,
       .expected = 0x80100004, .debugLine = "(failed to extract Kelvane Packet Pin)"});
  // Challenge-response.
  add({.name = "response, challenge pending", .pinId = 2, .data = "RESPONSE", .challenge = 1,
       .cardSecret = "RESPONSE", .after = 0x04});
  // A response without a pending challenge counts as wrong but is not sent to the card, so there
  // are no attempts, no event and the mark stays.
  add({.name = "response, no challenge", .pinId = 2, .data = "RESPONSE", .expected = kWrongChv, .before = 0x04,
       .after = 0x04});
  add({.name = "response, no data", .pinId = 2, .data = std::nullopt, .challenge = 1, .expected = 0x80100004,
       .before = 0x04, .after = 0x04});
  // Secret type 5.
  add({.name = "no card work needed", .pinId = 5, .data = std::nullopt, .after = 0x20});
  // Fingerprint credential.
  add({.name = "finger, template given", .pinId = 4, .data = "TEMPLATE", .biometric = true,
       .debugLine = "authenticate bio template", .cardSecret = "TEMPLATE", .templateFlag = true, .after = 0x10});
  // Without the generate flag a missing template does not lead to a finger prompt.
  add({.name = "finger, no data", .pinId = 4, .data = std::nullopt, .biometric = true, .expected = 0x80100004,
       .debugLine = "(no autheticate action selected", .before = 0x10});
  add({.name = "finger, biometrics off", .pinId = 4, .data = "TEMPLATE", .expected = 0x80100004,
       .debugLine = "(no autheticate action selected"});
  // PIN pad.
  add({.name = "PIN pad", .data = std::nullopt, .pinPadSetting = true, .pinPadReader = true,
       .pinPadAnswer = {PromptAnswer::Ok, 0, 3}, .prompt = "pin pad", .after = 0x02});
  // Result and attempts come from the prompt, not from the scripted card: the answer says 1 try
  // left and 1 is reported, although m_script.tries is 2.
  add({.name = "PIN pad, wrong PIN", .data = std::nullopt, .pinPadSetting = true, .pinPadReader = true,
       .pinPadAnswer = {PromptAnswer::Ok, kWrongChv, 1}, .expected = kWrongChv, .attempts = 1, .prompt = "pin pad",
       .before = 0x02, .events = {kWrongPin1}});
  // A cancelled entry writes no event, but the earlier mark of id 1 is gone afterwards.
  add({.name = "PIN pad, cancelled", .data = std::nullopt, .pinPadSetting = true, .pinPadReader = true,
       .pinPadAnswer = {PromptAnswer::Cancel}, .expected = kCancelled, .prompt = "pin pad", .before = 0x02});
  add({.name = "PIN pad, timed out", .data = std::nullopt, .pinPadSetting = true, .pinPadReader = true,
       .pinPadAnswer = {PromptAnswer::Timeout}, .expected = kTimeout, .prompt = "pin pad"});
  // Unlike the silent call without a PIN pad, this one goes ahead, since the secret is entered on
  // the reader. The flag only keeps the prompt from showing a window.
  add({.name = "PIN pad, silent", .flags = kSilent, .data = std::nullopt, .pinPadSetting = true,
       .pinPadReader = true, .prompt = "pin pad", .promptAllowsUI = false, .after = 0x02});
  add({.name = "PIN pad, AllowUI off", .data = std::nullopt, .pinPadSetting = true, .pinPadReader = true,
       .allowUI = 0, .prompt = "pin pad", .promptAllowsUI = false, .after = 0x02});
  add({.name = "PIN pad setting off", .data = std::nullopt, .pinPadReader = true, .expected = 0x80100004});
  // Setting and reader both allow the PIN pad here; active secure messaging alone rules it out.
  add({.name = "PIN pad under secure messaging", .data = std::nullopt, .pinPadSetting = true, .pinPadReader = true,
       .secureMessaging = true, .expected = 0x80100004});
  add({.name = "reader without PIN pad", .data = std::nullopt, .pinPadSetting = true, .expected = 0x80100004});
  // Generating a session PIN.
  add({.name = "generate, typed PIN", .flags = kGenerate, .expected = 0x80100022});
  // A PIN pad entry captures no template, so the token has its shortest length, 48 bytes. With the
  // 40 template bytes of the finger case it grows to 80.
  add({.name = "generate, PIN pad", .flags = kGenerate, .data = std::nullopt, .pinPadSetting = true,
       .pinPadReader = true, .prompt = "pin pad", .after = 0x02, .sessionPinLength = 48});
  add({.name = "generate, PIN pad silent", .flags = kGenerate | kSilent, .data = std::nullopt,
       .pinPadSetting = true, .pinPadReader = true, .prompt = "pin pad", .promptAllowsUI = false, .after = 0x02,
       .sessionPinLength = 48});
  add({.name = "generate, PIN pad cancelled", .flags = kGenerate, .data = std::nullopt, .pinPadSetting = true,
       .pinPadReader = true, .pinPadAnswer = {PromptAnswer::Cancel}, .expected = kCancelled, .prompt = "pin pad",
       .before = 0x02});
  add({.name = "generate, finger", .pinId = 4, .flags = kGenerate, .data = std::nullopt, .biometric = true,
       .fingerAnswer = {PromptAnswer::Ok, 0, 0, std::vector<uint8_t>(40, 0x77)}, .prompt = "finger", .after = 0x10,
       .sessionPinLength = 80});
  add({.name = "generate, finger wrong", .pinId = 4, .flags = kGenerate, .data = std::nullopt, .biometric = true,
       .fingerAnswer = {PromptAnswer::Ok, kWrongChv, 4}, .expected = kWrongChv, .attempts = 4, .prompt = "finger",
       .events = {"Authentication failed. A incorrect PIN 4 was entered"}});
  add({.name = "generate, finger timed out", .pinId = 4, .flags = kGenerate, .data = std::nullopt,
       .biometric = true, .fingerAnswer = {PromptAnswer::Timeout}, .expected = kTimeout, .prompt = "finger"});
  // The missing card id is noticed before any prompt appears, so the user is not asked in vain and
  // id 1 keeps its mark. The case without a session-PIN key works the same way with another result
  // code.
  add({.name = "generate, no card id", .flags = kGenerate, .data = std::nullopt, .pinPadSetting = true,
       .pinPadReader = true, .cardIdResult = 0x80100014, .expected = kUnexpected, .before = 0x02, .after = 0x02});
  add({.name = "generate, no session-PIN key", .flags = kGenerate, .data = std::nullopt, .pinPadSetting = true,
       .pinPadReader = true, .keyProvisioned = false, .expected = 0x80100022, .before = 0x02, .after = 0x02});
  // Presenting a session PIN.
  add({.name = "session PIN without template", .flags = kSession, .token = 1, .after = 0x02});
  // The template inside the token goes to the card as a template, and no finger prompt is shown.
  add({.name = "session PIN with template", .pinId = 4, .flags = kSession, .token = 2,
       .tokenCredential = kFingerCardId, .cardSecret = "FINGER", .templateFlag = true, .after = 0x10});
  add({.name = "session PIN, template refused", .pinId = 4, .flags = kSession, .token = 2,
       .tokenCredential = kFingerCardId, .cardResult = kWrongChv, .expected = kWrongChv, .attempts = 2,
       .cardSecret = "FINGER", .templateFlag = true,
       .events = {"Authentication failed. A incorrect PIN 4 was entered"}});
  // A token that does not verify is reported like a wrong PIN with 0 attempts, though the card was
  // never asked. It writes the event and drops the mark.
  add({.name = "session PIN of another credential", .flags = kSession, .token = 1, .tokenCredential = 0x81,
       .expected = kWrongChv, .attempts = 0, .before = 0x02, .events = {kWrongPin1}});
  add({.name = "session PIN, not a token", .flags = kSession, .data = "123456", .expected = kWrongChv,
       .attempts = 0, .events = {kWrongPin1}});
  add({.name = "session PIN, no data: typed branch", .flags = kSession, .data = std::nullopt,
       .expected = 0x80100004});
  // The session flag takes precedence over the packed form: the data is checked as a token and
  // fails, instead of being unpacked.
  add({.name = "session PIN, packed form not read", .flags = kSession, .data = "II{1-|....|1234}ABCD",
       .packed = true, .packedPinId = 3, .expected = kWrongChv, .attempts = 0, .events = {kWrongPin1}});
  // Without a card id the token cannot be judged, so this is kUnexpected rather than a wrong PIN,
  // and the mark stays.
  add({.name = "session PIN, no card id", .flags = kSession, .token = 1, .cardIdResult = 0x80100014,
       .expected = kUnexpected, .before = 0x02, .after = 0x02});
  return cases;
}

class AuthenticateExTable : public PinAuthenticationTest, public ::testing::WithParamInterface<ExCase> {};

TEST_P(AuthenticateExTable, Case) {
  const ExCase& c = GetParam();
  useSettings({{u"LogLevel", 4},
               {u"PinPolicy", c.policy},
               {u"EnablePinPad", c.pinPadSetting ? 1u : 0u},
               {u"AllowUI", c.allowUI}});
  // No file exists under this name, so the policy value is set but leads to no key.
  if (!c.keyProvisioned) setSessionPinKeyFile(m_keyFile + ".missing");
  m_pinPad = c.pinPadReader;
  // The window handle is just a recognisable value, compared later with the parent the prompt
  // received.
  setContextParentWindow(&m_cardData, reinterpret_cast<HWND>(0x1234));
  m_script.results = {{"isSecureMessagingActive", c.secureMessaging ? 1u : 0u},
                      {"isBiometricEnabled", c.biometric ? 1u : 0u},
                      {"isKelvanePackedPin", c.packed ? 1u : 0u},
                      {"extractKelvanePackedPin", c.extracts ? 1u : 0u},
                      {"getCardId", c.cardIdResult},
                      {"authenticate", c.cardResult}};
  m_script.tries = 2;
  m_script.packedPinId = c.packedPinId;
  m_script.packedSecondPinId = c.packedSecondPinId;
  m_script.packedSecret = {'1', '2', '3', '4'};
  m_prompts.pinPad = c.pinPadAnswer;
  m_prompts.biometric = c.fingerAnswer;
  setAuthenticated(c.before);
  setContextState(&m_cardData, c.challenge);

  const std::string given = c.data.value_or("");
  Bytes data(given.begin(), given.end());
  // A token replaces whatever c.data holds, including its default "1234".
  if (c.token != 0) data = token(c.tokenCredential, c.token == 2 ? Bytes{'F', 'I', 'N', 'G', 'E', 'R'} : Bytes{});
  // Counted after the token is made, so lines written while preparing the call cannot satisfy the
  // debug line check.
  const std::size_t logged = logLines().size();
  // The non-null pointer and the 7 below are markers: a failing call must overwrite them with null
  // and 0, and leaving them untouched fails the checks at the end.
  PBYTE sessionPin = reinterpret_cast<PBYTE>(1);
  DWORD sessionPinLength = 7;
  DWORD attempts = 0;
  BYTE none = 0;
  const DWORD result =
      CardAuthenticateEx(&m_cardData, c.pinId, c.flags, c.data || c.token ? (data.empty() ? &none : data.data()) : nullptr,
                         static_cast<DWORD>(data.size()), c.sessionOutputs ? &sessionPin : nullptr,
                         c.sessionOutputs ? &sessionPinLength : nullptr, &attempts);

  EXPECT_EQ(result, c.expected);
  EXPECT_EQ(attempts, c.attempts);
  const std::vector<std::string> lines = linesSince(logged);
  if (c.debugLine) {
    EXPECT_TRUE(contains(lines, c.debugLine)) << c.debugLine;
  }
  if (c.cardSecret) {
    EXPECT_EQ(m_script.count("authenticate"), 1u);
    EXPECT_EQ(m_script.authenticatedSecret, Bytes(c.cardSecret->begin(), c.cardSecret->end()));
    EXPECT_EQ(m_script.authenticatedTemplate, c.templateFlag);
  } else {
    EXPECT_EQ(m_script.count("authenticate"), 0u);
  }
  if (c.prompt) {
    ASSERT_EQ(m_prompts.shown.size(), 1u);
    const auto& shown = m_prompts.shown[0];
    EXPECT_EQ(shown.biometric, std::string(c.prompt) == "finger");
    // The operation is checked for the PIN pad prompt only.
    if (!shown.biometric) {
      EXPECT_EQ(shown.operation, 0);
    }
    EXPECT_EQ(shown.credential, m_script.credentials[static_cast<std::uint8_t>(c.pinId)]);
    EXPECT_EQ(shown.secondCredential, nullptr);
    EXPECT_EQ(shown.allowUI, c.promptAllowsUI);
    EXPECT_EQ(shown.hCard, m_hCard);
    EXPECT_EQ(shown.parent, reinterpret_cast<HWND>(0x1234));
  } else {
    EXPECT_TRUE(m_prompts.shown.empty());
  }
  EXPECT_EQ(authenticated(), c.after);
  EXPECT_EQ(m_events, c.events);
  if (c.credentialsRead >= 0) {
    EXPECT_EQ(m_script.count("getCredentials"), static_cast<std::size_t>(c.credentialsRead));
  }
  if (c.sessionOutputs) {
    EXPECT_EQ(sessionPinLength, c.sessionPinLength);
    if (c.sessionPinLength == 0) {
      EXPECT_EQ(sessionPin, nullptr);
    } else {
      ASSERT_NE(sessionPin, nullptr);
      // The token is the host's and checks again in the next call.
      const Bytes handed(sessionPin, sessionPin + sessionPinLength);
      // The buffer belongs to the host and is released with the host's own function, so its bytes
      // are copied first for the check that follows.
      m_cardData.pfnCspFree(sessionPin);
      scframework::core::ProtectedBuffer carried;
      EXPECT_EQ(verifySessionPin(m_script.credentials[static_cast<std::uint8_t>(c.pinId)]->getCardCredentialId(),
                                 m_script.cardId, handed, carried),
                0u);
      std::vector<uint8_t> captured;
      carried.getValue(captured);
      // For a PIN pad case both sides are empty; for the finger case these are the 40 captured
      // bytes.
      EXPECT_EQ(captured, c.fingerAnswer.captured);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PinAuthentication, AuthenticateExTable, ::testing::ValuesIn(exCases()),
                         [](const ::testing::TestParamInfo<ExCase>& info) {
                           std::string name;
                           // Test names may not contain spaces or punctuation, so "PinId 0"
                           // becomes "PinId_0". Row names must therefore differ in more than
                           // punctuation, or two cases end up with the same name. The cast keeps a
                           // negative char out of isalnum.
                           for (const char* p = info.param.name; *p != '\0'; ++p)
                             name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                           return name;
                         });

TEST_F(PinAuthenticationTest, AuthenticateExWithoutPinDataLogsNoPCardData) {
  useLogLevel(5);
  PBYTE sessionPin = reinterpret_cast<PBYTE>(1);
  DWORD length = 7, attempts = 0;
  // The outputs are cleared and the attempts set even though there is no card data, so a host that
  // ignores the result finds no stale pointer.
  EXPECT_EQ(CardAuthenticateEx(nullptr, 1, 0, nullptr, 0, &sessionPin, &length, &attempts), kInvalidParameter);
  EXPECT_TRUE(hasLineContaining("\t\t =>> SCARD_E_INVALID_PARAMETER (no pCardData)"));
  EXPECT_EQ(sessionPin, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(attempts, kNoAttempts);
}

TEST_F(PinAuthenticationTest, AuthenticateExWithoutAContext) {
  // Works on a copy so that the fixture's own card data stays bound to its context for TearDown.
  CARD_DATA bare = m_cardData;
  bare.pvVendorSpecific = nullptr;
  BYTE pin[] = {'1', '2', '3', '4'};
  EXPECT_EQ(CardAuthenticateEx(&bare, 1, 0, pin, 4, nullptr, nullptr, nullptr), kInvalidParameter);
  EXPECT_TRUE(hasLineContaining("\t\t =>> SCARD_E_INVALID_PARAMETER (lock error)"));
  EXPECT_EQ(m_script.count("authenticate"), 0u);
}

TEST_F(PinAuthenticationTest, SessionPinBufferNotAllocated) {
  useSettings({{u"LogLevel", 4}, {u"EnablePinPad", 1}});
  m_pinPad = true;
  // Makes the buffer for the host fail while the PIN pad path is otherwise set up to succeed. The
  // call must then leave no id authenticated, because the host never received its token.
  m_allocator.failCall(1);
  PBYTE sessionPin = reinterpret_cast<PBYTE>(1);
  DWORD length = 7;
  EXPECT_EQ(CardAuthenticateEx(&m_cardData, 1, kGenerate, nullptr, 0, &sessionPin, &length, nullptr), kNoMemory);
  m_allocator.failNothing();
  EXPECT_EQ(sessionPin, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(authenticated(), 0u);
}

// A packed PIN that links PIN id 1 with another: logging the user out logs out both.
TEST_F(PinAuthenticationTest, LinkedPinsLogOutTogether) {
  m_script.results = {{"isKelvanePackedPin", 1}, {"extractKelvanePackedPin", 1}};
  // The ids and the secret come from the script; the text below only has to be handed over as the
  // PIN data.
  m_script.packedPinId = 1;
  m_script.packedSecondPinId = 6;
  m_script.packedSecret = {'1', '2', '3', '4'};
  std::string packed = "II{16|....|1234}ABCD";
  ASSERT_EQ(CardAuthenticateEx(&m_cardData, 6, 0, reinterpret_cast<PBYTE>(packed.data()),
                               static_cast<DWORD>(packed.size()), nullptr, nullptr, nullptr),
            0u);
  EXPECT_TRUE(isPinAuthenticated(&m_cardData, 1));
  EXPECT_TRUE(isPinAuthenticated(&m_cardData, 6));
  // The host names only the user, id 1. Id 6 follows through the link, and the card is told in the
  // order 1, then 6.
  ASSERT_EQ(CardDeauthenticate(&m_cardData, const_cast<LPWSTR>(u"user"), 0), 0u);
  EXPECT_EQ(m_script.deauthenticated, (std::vector<dm::Credential*>{&m_user, &m_second}));
  EXPECT_EQ(authenticated(), 0u);
}

TEST_F(PinAuthenticationTest, Deauthenticate) {
  struct Row {
    const char* name;
    const char16_t* user;
    DWORD flags;
    bool withAdmin;
    DWORD cardResult;
    DWORD expected;
    std::vector<dm::Credential*> loggedOut;
    PIN_SET after;
  };
  // Each row starts with ids 1 and 2 authenticated (0x06). A card refusal is returned but the
  // named id is still forgotten, leaving 0x04; after a card reset no mark survives. A missing
  // administrator credential alone is no error and leaves both marks.
  const Row rows[] = {
      {"user", u"user", 0, true, 0, 0, {&m_user}, 0x04},
      {"admin", u"admin", 0, true, 0, 0, {&m_admin}, 0x02},
      {"admin without credential", u"admin", 0, false, 0, 0, {}, 0x06},
      {"flags", u"user", 1, true, 0, kInvalidParameter, {}, 0x06},
      {"other name", u"users", 0, true, 0, kInvalidParameter, {}, 0x06},
      {"card refuses", u"user", 0, true, 0x80100014, 0x80100014, {&m_user}, 0x04},
      {"card was reset", u"user", 0, true, kResetCard, kUnexpected, {&m_user}, 0},
  };
  for (const Row& row : rows) {
    resetCall();
    if (!row.withAdmin) m_script.credentials.erase(2);
    setAuthenticated(0x06);
    m_script.results["deauthenticate"] = row.cardResult;
    EXPECT_EQ(CardDeauthenticate(&m_cardData, const_cast<LPWSTR>(row.user), row.flags), row.expected) << row.name;
    EXPECT_EQ(m_script.deauthenticated, row.loggedOut) << row.name;
    EXPECT_EQ(authenticated(), row.after) << row.name;
    // Puts the administrator back for the next row, since resetCall does not restore credentials.
    m_script.credentials[2] = &m_admin;
  }
  resetCall();
  m_script.credentials.erase(1);
  EXPECT_EQ(CardDeauthenticate(&m_cardData, const_cast<LPWSTR>(u"user"), 0), kUnexpected);
  // With no credentials at all the admin logout fails, in contrast to the row above where only id
  // 2 was missing.
  m_script.credentials.clear();
  EXPECT_EQ(CardDeauthenticate(&m_cardData, const_cast<LPWSTR>(u"admin"), 0), kUnexpected);
}

TEST_F(PinAuthenticationTest, DeauthenticateEx) {
  struct Row {
    const char* name;
    PIN_SET set;
    DWORD flags;
    DWORD cardResult;
    DWORD expected;
    std::vector<dm::Credential*> loggedOut;
    PIN_SET after;
  };
  // Each row starts from 0xFE, ids 1 to 7. The set 0x12 names ids 1 and 4 and leaves 0xFE & ~0x12
  // = 0xEC. In the row with set 0x06 the card refuses id 1, yet id 2 is still logged out, and both
  // are forgotten.
  const Row rows[] = {
      {"user", 0x02, 0, 0, 0, {&m_user}, 0xFC},
      {"bit 0 ignored", 0x81, 0, 0, 0, {&m_seventh}, 0x7E},
      {"user and fingerprint", 0x12, 0, 0, 0, {&m_user, &m_finger}, 0xEC},
      {"set above 0xFF", 0x100, 0, 0, kInvalidParameter, {}, 0xFE},
      {"empty set", 0, 0, 0, kInvalidParameter, {}, 0xFE},
      {"flags", 0x02, 1, 0, kInvalidParameter, {}, 0xFE},
      {"first failure kept", 0x06, 0, 0x80100014, 0x80100014, {&m_user, &m_admin}, 0xF8},
      {"card was reset", 0x02, 0, kResetCard, kUnexpected, {&m_user}, 0},
  };
  m_script.credentials[7] = &m_seventh;
  for (const Row& row : rows) {
    resetCall();
    setAuthenticated(0xFE);
    m_script.results["deauthenticate"] = row.cardResult;
    EXPECT_EQ(CardDeauthenticateEx(&m_cardData, row.set, row.flags), row.expected) << row.name;
    EXPECT_EQ(m_script.deauthenticated, row.loggedOut) << row.name;
    EXPECT_EQ(authenticated(), row.after) << row.name;
  }
  // A linked id goes with the one asked for.
  resetCall();
  setAuthenticated(0);
  // Links ids 1 and 6 directly in the context, without a packed PIN, so that the set 0x02 has to
  // take id 6 along.
  setPinPairAuthenticated(&m_cardData, 1, 6, 1);
  EXPECT_EQ(CardDeauthenticateEx(&m_cardData, 0x02, 0), 0u);
  EXPECT_EQ(m_script.deauthenticated, (std::vector<dm::Credential*>{&m_user, &m_second}));
  EXPECT_EQ(authenticated(), 0u);
}

// Two PIN ids of one card PIN (the signature PIN is PIN 80 again): a logout on the card ends
// only what the host named. Where ending it would end a PIN id this context holds authenticated
// and the host did not name, the answer is SCARD_E_UNSUPPORTED_FEATURE (the host resets the
// card) and nothing is sent; the PIN ids named are forgotten either way.
TEST_F(PinAuthenticationTest, ALogoutEndsNoPinIdTheHostDidNotName) {
  // Shares card id 0x80 with m_user, so on the card there is one PIN behind PIN ids 1 and 7.
  dm::PasswordCredential signature{dm::kPurposeSignature, 7, kUserCardId, "Signature PIN", true, lengths(4, 8)};
  m_script.credentials[7] = &signature;
  struct Row {
    const char* name;
    PIN_SET authenticatedBefore;
    bool linked;                 // 1 and 7 authenticated together (a packed PIN)
    std::optional<PIN_SET> set;  // CardDeauthenticateEx, else CardDeauthenticate of "user"
    DWORD expected;
    std::vector<dm::Credential*> loggedOut;
    PIN_SET after;
  };
  // 0x82 stands for ids 1 and 7. Naming just one of them gives kUnsupported and no card call, and
  // the other keeps its mark: 0x02 named leaves 0x80. The last row holds id 2 authenticated, which
  // has its own card id and so does not stand in the way.
  const Row rows[] = {
      {"user, the signature PIN not authenticated here", 0x02, false, 0x02, 0, {&m_user}, 0},
      {"user while the signature PIN is", 0x82, false, 0x02, kUnsupported, {}, 0x80},
      {"signature PIN while the user is", 0x82, false, 0x80, kUnsupported, {}, 0x02},
      {"both named", 0x82, false, 0x82, 0, {&m_user, &signature}, 0},
      {"CardDeauthenticate while the signature PIN is", 0x82, false, std::nullopt, kUnsupported, {}, 0x80},
      {"linked to the user: named with it", 0, true, std::nullopt, 0, {&m_user, &signature}, 0},
      {"another card PIN stays", 0x06, false, 0x02, 0, {&m_user}, 0x04},
  };
  for (const Row& row : rows) {
    resetCall();
    setAuthenticated(row.authenticatedBefore);
    if (row.linked) setPinPairAuthenticated(&m_cardData, 1, 7, 1);
    const DWORD result = row.set ? CardDeauthenticateEx(&m_cardData, *row.set, 0)
                                 : CardDeauthenticate(&m_cardData, const_cast<LPWSTR>(u"user"), 0);
    EXPECT_EQ(result, row.expected) << row.name;
    EXPECT_EQ(m_script.deauthenticated, row.loggedOut) << row.name;
    EXPECT_EQ(authenticated(), row.after) << row.name;
  }
  // The script would otherwise keep the address of a local variable after the test returns.
  m_script.credentials.erase(7);
}

// The threads of CreateThread not yet ended, counted from their start to the end of their routine:
// the minidriver's own, not every thread of the process (a sanitizer's runtime has its own).
class CountedThreads {
 public:
  // Every thread started through the platform hook is counted while this object lives; the
  // destructor puts the default start back.
  CountedThreads() { platform::setSystemThreadStart(&start); }
  ~CountedThreads() { platform::setSystemThreadStart(nullptr); }
  CountedThreads(const CountedThreads&) = delete;
  CountedThreads& operator=(const CountedThreads&) = delete;
  static long running() { return s_running.load(); }

 private:
  // Carries the original routine and its argument to run, which accepts a single pointer.
  struct Routine {
    void* (*routine)(void*);
    void* argument;
  };
  static std::unique_ptr<platform::SystemThread> start(void* (*routine)(void*), void* argument) {
    auto* counted = new Routine{routine, argument};
    ++s_running;  // before the thread runs: the count holds as soon as CreateThread returns
    std::unique_ptr<platform::SystemThread> thread = platform::startPosixThread(&run, counted);
    // If no thread was started, run will never execute, so the count and the allocation are taken
    // back here. Otherwise run owns the Routine.
    if (!thread) {
      --s_running;
      delete counted;
    }
    return thread;
  }
  static void* run(void* parameter) {
    const std::unique_ptr<Routine> counted(static_cast<Routine*>(parameter));
    void* result = counted->routine(counted->argument);
    --s_running;  // before the thread is gone, so a join of it sees the count down
    return result;
  }
  // Static because the hook is a plain function without an object, and atomic because the caller
  // counts up while the new thread counts down.
  static inline std::atomic<long> s_running{0};
};

// The card is polled while the call waits for the card, and no longer once it has returned.
TEST_F(PinAuthenticationTest, KeepAlivePollsOnlyWhileTheCallRuns) {
  const CountedThreads threads;
  auto ownThreads = [] { return CountedThreads::running(); };
  // Counts status calls on the host's card handle only, so calls on other handles do not pass for
  // polling.
  auto statusCalls = [this] {
    std::size_t n = 0;
    for (const auto& call : m_pcsc.calls(platform::pcsc::ScardFunction::Status))
      if (call.card == m_hCard) ++n;
    return n;
  };
  const auto threadsBefore = ownThreads();
  const std::size_t polledBefore = statusCalls();
  std::size_t polledDuringCall = 0;
  long threadsDuringCall = 0;
  m_script.duringAuthenticate = [&] {
    // Waits inside the card call until the first poll is seen, at most 400 * 25 ms = 10 seconds,
    // so the test does not depend on the polling interval.
    for (int i = 0; i < 400 && statusCalls() == polledBefore; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    polledDuringCall = statusCalls() - polledBefore;
    threadsDuringCall = ownThreads();
  };
  BYTE pin[] = {'1', '2', '3', '4'};
  ASSERT_EQ(CardAuthenticatePin(&m_cardData, const_cast<LPWSTR>(u"user"), pin, 4, nullptr), 0u);
  EXPECT_GT(polledDuringCall, 0u);
  // Exactly one thread is added for the call, and the next check shows that it has ended by the
  // time the call returns.
  EXPECT_EQ(threadsDuringCall, threadsBefore + 1);
  EXPECT_EQ(ownThreads(), threadsBefore);

  // Replaces the waiting hook, as the thread count is enough for the second entry point.
  m_script.duringAuthenticate = [&] { threadsDuringCall = ownThreads(); };
  ASSERT_EQ(CardAuthenticateEx(&m_cardData, 1, 0, pin, 4, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(threadsDuringCall, threadsBefore + 1);
  EXPECT_EQ(ownThreads(), threadsBefore);
  // Without the host's card handle nothing polls.
  const std::size_t polledAfter = statusCalls();
  // The hook still runs and records the thread count again, which must now equal the count before
  // any call.
  m_cardData.hScard = 0;
  ASSERT_EQ(CardAuthenticateEx(&m_cardData, 1, 0, pin, 4, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(threadsDuringCall, threadsBefore);
  // The handle is restored so that the fixture tears down with the card data it set up.
  m_cardData.hScard = m_hCard;
  // No status call was added since the count was taken, so the earlier calls left no polling
  // behind either.
  EXPECT_EQ(statusCalls(), polledAfter);
}

}  // namespace
}  // namespace kelvane::minidriver::testing
