// The challenge-response and the PIN change and unblock entry points over the scripted card
// object and the scripted prompts: the challenge state, the credentials each call uses, the
// secrets handed to the card, the authenticated PIN ids, the warning events and the attempts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "minidriver/card/capabilities.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/tests/entryfixture.h"
#include "minidriver/settings/eventlog.h"
#include "minidriver/settings/globals.h"
#include "platform/eventlog.h"
#include "scframework/datamodel/credential.h"
#include "tests/host/scriptedprompts.h"

namespace kelvane::minidriver::testing {
namespace {

namespace dm = scframework::datamodel;
using kelvane::testing::PromptAnswer;

// Copies the characters without the terminating zero, so the length handed to the entry points is
// that of the text: "1234" gives 4 bytes.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Writable as far as the entry points ask; read-only when told.
class TestCapabilities : public TavrinCapabilities {
 public:
  // Read again at every query, so a test can switch it after the object is installed and between
  // two entry point calls.
  bool readOnly = false;
  bool isReadOnly() override { return readOnly; }
};

// A card with the user PIN (1), the administrator key (2), the administrator's password (3, "SO
// PIN") and a second user PIN (4). Warning events are captured, debug lines logged.
class PinChangeTest : public EntryFixture {
 public:
  using EntryFixture::findLine;
  using EntryFixture::hasLineContaining;
  using EntryFixture::m_events;
  using EntryFixture::m_script;
  using EntryFixture::useSettings;
  // The base fixture is set up first, since the steps after it work on its script and card data.
  // The log level is 5 so that tests can look for debug lines as well as exit lines.
  void SetUp() override {
    EntryFixture::SetUp();
    useLogLevel(5);
    captureWarningEvents();
    // g_capabilities takes ownership in the next line. The raw pointer is kept because the global
    // has no readOnly member to set through its base type, and it is valid until TearDown resets
    // the global.
    m_capabilities = new TestCapabilities;
    g_capabilities.reset(m_capabilities);
    // The script holds the addresses of this fixture's own credential members, keyed by PIN id.
    // Tests can therefore tell by pointer comparison which credential an entry point picked.
    m_script.credentials = {{1, &m_user}, {2, &m_admin}, {3, &m_soPin}, {4, &m_second}};
    offerPinPadWhileSet();
    bindContext();
  }
  // The global outlives a single test, so the capabilities object is released here, before the
  // base takes its own state down. m_capabilities must not be used after this.
  void TearDown() override {
    g_capabilities.reset();
    EntryFixture::TearDown();
  }

  // Makes the shared fixture fresh for the next table row: recorded calls, scripted answers,
  // prompts, captured events and context marks all go. Settings, credentials and challengeLength
  // stay as they are, so a loop whose rows alter those has to set them again itself.
  void resetCall() {
    m_script.calls.clear();
    m_script.results.clear();
    m_script.authentications.clear();
    m_script.secretChanges.clear();
    m_script.deauthenticated.clear();
    m_script.challenges.clear();
    m_script.challengesAsked.clear();
    m_script.challengeResponses.clear();
    // A hook left from an earlier row would run inside the next row's authentication, with that
    // earlier row's expectations.
    m_script.duringAuthenticate = nullptr;
    m_script.tries = 0;
    m_events.clear();
    m_prompts.shown.clear();
    m_prompts.pinPad = {};
    m_capabilities->readOnly = false;
    m_pinPad = false;
    // State 0 means no challenge is outstanding; a row that wants one has to ask for it after this
    // reset.
    setContextState(&m_cardData, 0);
    setPinAuthenticated(&m_cardData, kAllPinIds, 0);
  }
  // The authenticated PIN ids of the context as a PIN_SET.
  PIN_SET authenticated() {
    // Each marked id contributes the bit CREATE_PIN_SET gives it, so ids 1 and 3 together yield
    // 0x0A. Comparing the whole set shows both that the expected id is marked and that no other id
    // from 1 to 7 is.
    PIN_SET set = 0;
    for (DWORD id = 1; id <= 7; ++id)
      if (isPinAuthenticated(&m_cardData, id)) set |= CREATE_PIN_SET(id);
    return set;
  }
  // authenticate answers the results in order, then 0.
  void authenticateAnswers(std::vector<DWORD> results) {
    m_script.duringAuthenticate = [this, results] {
      const std::size_t call = m_script.count("authenticate");  // this call not yet counted
      m_script.results["authenticate"] = call < results.size() ? results[call] : 0;
    };
  }
  // Asks for a challenge as the host would. With a challenge pointer the caller receives the
  // buffer and must release it with pfnCspFree; without one the buffer is freed here, which suits
  // rows that need just the context state.
  DWORD getChallenge(PBYTE* challenge = nullptr, DWORD* length = nullptr) {
    PBYTE data = nullptr;
    DWORD size = 0;
    const DWORD result = CardGetChallenge(&m_cardData, &data, &size);
    if (challenge != nullptr) *challenge = data;
    // The length is passed on even when the call fails, so a caller can look at it beside the
    // result.
    if (length != nullptr) *length = size;
    if (challenge == nullptr && data != nullptr) m_cardData.pfnCspFree(data);
    return result;
  }

  // The label matters to the tests: a wrong PIN met while authenticating through the Ex call is
  // reported as "PIN (PIN)", with this label in the brackets.
  dm::PasswordCredential m_user{dm::kPurposeUser, 1, 0x80, "PIN", true, lengths(4, 8)};
  // The one credential here that is verified by a response to a challenge. It shares its purpose
  // with m_soPin, so the name "admin" alone does not settle which is meant: the challenge-response
  // flag leads to this one, the PIN flag to m_soPin.
  dm::ChallengeResponseCredential m_admin{dm::kPurposeAdministration, 2, 0x9B, "Admin key"};
  dm::PasswordCredential m_soPin{dm::kPurposeAdministration, 3, 0x82, "SO PIN", true, lengths(8, 8)};
  dm::PasswordCredential m_second{dm::kPurposeUser, 4, 0x81, "Second PIN", true, lengths(4, 8)};
  // Not owned; it points at the object g_capabilities holds between SetUp and TearDown.
  TestCapabilities* m_capabilities = nullptr;
  kelvane::testing::ScriptedPrompts m_prompts;

  kelvane::testing::FakeSmartcardScript& script() { return m_script; }
  // The card data is not among the members re-exported by the using declarations above, so free
  // helpers such as respond go through this accessor.
  CARD_DATA& cardData() { return m_cardData; }
};

using ChallengeTest = PinChangeTest;

// One challenge-response scenario: what the card answers, the calls made, and what must come of
// the last of them.
struct ChallengeCase {
  const char* name;
  // May be empty. It runs after resetCall and after the default challenge length is set, so what
  // it scripts overrides both.
  std::function<void(PinChangeTest&)> arrange;
  // Makes the calls and returns the result of the one under test. attempts comes in as
  // kNoAttempts, so an act that does not pass it on leaves that value standing.
  std::function<DWORD(PinChangeTest&, DWORD& attempts)> act;
  DWORD expected;
  // kNoAttempts stands for no count, and the exit line then shows AttemptsRemaining -1.
  DWORD attempts;            // of the last call, when it has any
  // How often the card object is asked to authenticate. Zero means the entry point refused on its
  // own, before the response reached the card.
  std::size_t cardAuthentications;
  // The one warning event expected; nullptr means that no event at all may be written.
  const char* event;
  const char* exitLine;      // a line the log must hold, or nullptr
};

// The response bytes are arbitrary and unrelated to the challenge: the scripted card accepts or
// refuses by its results table, so the tests exercise the context state and the reporting, not the
// cryptography.
DWORD respond(ChallengeTest& t, DWORD& attempts, BYTE first = 0xA5) {
  BYTE response[8] = {first, 1, 2, 3, 4, 5, 6, 7};
  return CardAuthenticateChallenge(&t.cardData(), response, sizeof(response), &attempts);
}

// Each row drives the one-step challenge state of the context: a successful CardGetChallenge sets
// it to 1, and a response is passed to the card when that call came directly before. The same
// table checks the attempts, the PIN mark, the events and the exit line.
TEST_F(ChallengeTest, ChallengeResponse) {
  const ChallengeCase cases[] = {
      {"a challenge, then its response", nullptr,
       [](ChallengeTest& t, DWORD& a) {
         EXPECT_EQ(t.getChallenge(), 0u);
         return respond(t, a);
       },
       0, kNoAttempts, 1, nullptr, "<=== CardAuthenticateChallenge(0x00000000 : AttemptsRemaining -1)"},
      {"an intervening call clears the state", nullptr,
       [](ChallengeTest& t, DWORD& a) {
         EXPECT_EQ(t.getChallenge(), 0u);
         PBYTE data = nullptr;
         DWORD size = 0;
         // The result of the read is ignored on purpose. What counts is that another entry point
         // ran in between, which is enough for the following response to be refused with kWrongChv
         // without reaching the card.
         CardReadFile(&t.cardData(), nullptr, const_cast<LPSTR>("cardid"), 0, &data, &size);
         if (data != nullptr) t.cardData().pfnCspFree(data);
         return respond(t, a);
       },
       kWrongChv, kNoAttempts, 0, nullptr, nullptr},
      {"no challenge at all", nullptr, [](ChallengeTest& t, DWORD& a) { return respond(t, a); }, kWrongChv,
       kNoAttempts, 0, nullptr, "<=== CardAuthenticateChallenge(0x8010006B ERROR : AttemptsRemaining -1)"},
      {"two challenges: the second is answered",
       [](ChallengeTest& t) { t.script().challenges = {Bytes(8, 0x11), Bytes(8, 0x22)}; },
       [](ChallengeTest& t, DWORD& a) {
         // Both buffers are kept, so this row has to free them itself. The content of the second
         // shows that a new challenge was fetched rather than the first one handed out again.
         PBYTE first = nullptr;
         PBYTE second = nullptr;
         EXPECT_EQ(t.getChallenge(&first), 0u);
         EXPECT_EQ(t.getChallenge(&second), 0u);
         EXPECT_EQ(Bytes(second, second + 8), Bytes(8, 0x22));
         t.cardData().pfnCspFree(first);
         t.cardData().pfnCspFree(second);
         // The state is a flag, not a count: two challenges still leave it at 1, and one response
         // can follow.
         EXPECT_EQ(getContextState(&t.cardData()), 1);
         return respond(t, a);
       },
       0, kNoAttempts, 1, nullptr, nullptr},
      {"wrong response",
       [](ChallengeTest& t) {
         t.script().results["authenticate"] = kWrongChv;
         // The remaining tries of the card travel to the caller's attempts and into the exit line,
         // so 4 is expected in both places.
         t.script().tries = 4;
       },
       [](ChallengeTest& t, DWORD& a) {
         EXPECT_EQ(t.getChallenge(), 0u);
         return respond(t, a);
       },
       kWrongChv, 4, 1, "Authentication failed. A incorrect admin PIN was entered",
       "<=== CardAuthenticateChallenge(0x8010006B ERROR : AttemptsRemaining 4)"},
      {"blocked",
       [](ChallengeTest& t) {
         t.script().results["authenticate"] = kBlocked;
         // The card still reports 3 tries here, yet the row expects 0: for a blocked credential
         // the attempts are reported as 0 whatever the counter says.
         t.script().tries = 3;
       },
       [](ChallengeTest& t, DWORD& a) {
         EXPECT_EQ(t.getChallenge(), 0u);
         return respond(t, a);
       },
       kBlocked, 0, 1, "The admin PIN is blocked.", "<=== CardAuthenticateChallenge(0x8010006C ERROR : AttemptsRemaining 0)"},
      {"no attempts asked: the short exit line", nullptr,
       [](ChallengeTest& t, DWORD&) {
         EXPECT_EQ(t.getChallenge(), 0u);
         BYTE response[8] = {};
         // Without an attempts pointer the exit line has no AttemptsRemaining part. The local
         // attempts is not touched and still equals the kNoAttempts the row expects.
         return CardAuthenticateChallenge(&t.cardData(), response, sizeof(response), nullptr);
       },
       0, kNoAttempts, 1, nullptr, "<=== CardAuthenticateChallenge(0x00000000)"},
      {"no response", nullptr,
       [](ChallengeTest& t, DWORD& a) {
         // A valid challenge is obtained first, so that the refusal below can be blamed on the
         // zero length and not on a missing challenge.
         EXPECT_EQ(t.getChallenge(), 0u);
         BYTE response[1] = {};
         return CardAuthenticateChallenge(&t.cardData(), response, 0, &a);
       },
       kInvalidParameter, kNoAttempts, 0, nullptr, nullptr},
      {"the card refuses the challenge",
       [](ChallengeTest& t) {
         // The card announces 16 bytes but fails to deliver them, which separates the reported
         // length from the data.
         t.script().results["getChallenge"] = kCardFailure;
         t.script().challengeLength = 16;
       },
       [](ChallengeTest& t, DWORD&) {
         // A challenge handed out before is spent by the failed call too.
         setContextState(&t.cardData(), 1);
         // Starts as a non-null junk value, so the check for nullptr proves that the failing call
         // wrote the output and did not just leave it alone.
         PBYTE data = reinterpret_cast<PBYTE>(1);
         DWORD size = 0;
         const DWORD result = CardGetChallenge(&t.cardData(), &data, &size);
         EXPECT_EQ(data, nullptr);
         // The announced length is reported even though the call fails and no buffer is handed
         // out.
         EXPECT_EQ(size, 16u);
         EXPECT_EQ(getContextState(&t.cardData()), 0);
         return result;
       },
       kCardFailure, kNoAttempts, 0, nullptr, nullptr},
      {"a read-only card gives no challenge",
       [](ChallengeTest& t) { t.script().challengeLength = 8; },
       [](ChallengeTest& t, DWORD& a) {
         EXPECT_EQ(t.getChallenge(), 0u);  // the Tavrin card hands challenges out anyway
         g_capabilities->setService(nullptr);
         // Read-only is switched on after the challenge has succeeded, so the kUnsupported of this
         // row comes from the response call. The cast holds because SetUp installed a
         // TestCapabilities.
         static_cast<TestCapabilities*>(g_capabilities.get())->readOnly = true;
         return respond(t, a);
       },
       kUnsupported, kNoAttempts, 0, nullptr, nullptr},
      {"Ex for the administrator key", nullptr,
       [](ChallengeTest& t, DWORD&) {
         PBYTE data = nullptr;
         DWORD size = 0;
         const DWORD result = CardGetChallengeEx(&t.cardData(), 2, &data, &size, 0);
         EXPECT_EQ(size, 8u);
         if (data != nullptr) t.cardData().pfnCspFree(data);
         // The Ex variant sets the same context state as CardGetChallenge, so its challenge can be
         // answered in the same way.
         EXPECT_EQ(getContextState(&t.cardData()), 1);
         return result;
       },
       0, kNoAttempts, 0, nullptr, nullptr},
  };
  for (const ChallengeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one context, so without this a state or PIN mark left by one row could decide
    // the result of the next.
    resetCall();
    // resetCall leaves the length alone and one row raises it to 16. Setting it before arrange
    // lets a row still choose its own.
    m_script.challengeLength = 8;
    if (c.arrange) c.arrange(*this);
    DWORD attempts = kNoAttempts;
    EXPECT_EQ(c.act(*this, attempts), c.expected);
    // Attempts are compared when the card was asked or when the row names a count. For a call
    // refused earlier without a count, the value is left unchecked.
    if (c.attempts != kNoAttempts || c.cardAuthentications != 0) EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(m_script.count("authenticate"), c.cardAuthentications);
    if (c.cardAuthentications != 0) {
      // The size is asserted before back() is used, since back() on an empty list is undefined.
      ASSERT_EQ(m_script.authentications.size(), c.cardAuthentications);
      EXPECT_EQ(m_script.authentications.back().first, &m_admin);
      // Id 2, the administrator key, is marked after an accepted response; after a wrong or
      // blocked one the set must be empty.
      EXPECT_EQ(authenticated(), c.expected == 0 ? CREATE_PIN_SET(2) : 0u);
    }
    // The whole list is compared, so a second or unexpected event fails the row as surely as a
    // missing one.
    EXPECT_EQ(m_events, c.event ? std::vector<std::string>{c.event} : std::vector<std::string>{});
    if (c.exitLine) EXPECT_GE(findLine(c.exitLine), 0);
  }
}

// CardGetChallengeEx takes only a challenge-response credential: 8 and above before the context
// lock, a PIN or no credential after it.
TEST_F(ChallengeTest, ChallengeExRefusals) {
  struct Row {
    const char* name;
    PIN_ID pinId;
    DWORD flags;
    // Tells the two stages of refusal apart. Id 0 passes the first check and fails at the
    // credential lookup, while id 8 and non-zero flags are refused before the credentials are
    // read. The flags row uses the otherwise valid id 2, so that nothing but the flags can cause
    // its refusal.
    bool credentialsRead;
  } rows[] = {
      {"a PIN", 1, 0, true},
      {"PIN id 0", 0, 0, true},
      {"PIN id 8", 8, 0, false},
      {"flags", 2, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    resetCall();
    PBYTE data = nullptr;
    DWORD size = 0;
    EXPECT_EQ(CardGetChallengeEx(&m_cardData, row.pinId, &data, &size, row.flags), kInvalidParameter);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(m_script.count("getCredentials"), row.credentialsRead ? 1u : 0u);
    EXPECT_EQ(m_script.count("getChallenge"), 0u);
  }
}

// A card that answers a challenge of another length than it announced: the host gets what it
// answered, never bytes read past it.
TEST_F(ChallengeTest, ShortChallengeIsHandedOutAsAnswered) {
  // 16 bytes are announced and 8 answered, so the size handed to the host has to be 8; copying 16
  // would read beyond the card's answer.
  m_script.challengeLength = 16;
  m_script.challenges = {Bytes(8, 0x33)};
  PBYTE data = nullptr;
  DWORD size = 0;
  ASSERT_EQ(CardGetChallenge(&m_cardData, &data, &size), 0u);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(Bytes(data, data + size), Bytes(8, 0x33));
  m_cardData.pfnCspFree(data);
  // A host allocator that fails: no challenge, no state.
  resetCall();
  // The first host allocation from here on fails, and the call has to report kNoMemory.
  m_allocator.failCall(1);
  EXPECT_EQ(CardGetChallenge(&m_cardData, &data, &size), kNoMemory);
  m_allocator.failNothing();
  // resetCall had already put the state back to 0, so a 1 here could come from nothing but the
  // failed call, and would let a response through for a challenge the host never received.
  EXPECT_EQ(getContextState(&m_cardData), 0);
}

// One PIN change or unblock: the card's and prompts' answers, the call, its result and what the
// card, the context and the event log must show afterwards.
struct ChangeCase {
  const char* name;
  // May be empty. It runs after the reset and the default settings, so it can replace settings,
  // script failures or fetch the challenge that act then spends. Calls it makes stay in the
  // script's record.
  std::function<void(PinChangeTest&)> arrange;
  std::function<DWORD(PinChangeTest&)> act;
  DWORD expected;
  // Runs after the result has been compared. An ASSERT that fails inside it leaves just this
  // function, so the remaining rows still run.
  std::function<void(PinChangeTest&)> check;
};

// Calls CardChangeAuthenticator with copies of the texts, because the entry point takes writable
// buffers. The defaults describe a valid change by PIN with no retry count; rows override single
// arguments to provoke one refusal each.
DWORD changeWithPin(PinChangeTest& t, const char16_t* user, const std::string& current, const std::string& next,
                    DWORD* attempts = nullptr, DWORD flags = CARD_AUTHENTICATE_PIN_PIN, DWORD retries = 0) {
  Bytes a = bytesOf(current);
  Bytes b = bytesOf(next);
  return CardChangeAuthenticator(&t.cardData(), const_cast<LPWSTR>(user), a.data(), static_cast<DWORD>(a.size()),
                                 b.data(), static_cast<DWORD>(b.size()), retries, flags, attempts);
}

// A null text becomes a null pointer with length 0, which is how a host leaves the entry to the
// PIN pad. An empty string would instead pass as data of length 0.
DWORD changeEx(PinChangeTest& t, DWORD flags, PIN_ID from, const char* fromData, PIN_ID to, const char* toData,
               DWORD retries = 0, DWORD* attempts = nullptr) {
  Bytes a = fromData ? bytesOf(fromData) : Bytes();
  Bytes b = toData ? bytesOf(toData) : Bytes();
  return CardChangeAuthenticatorEx(&t.cardData(), flags, from, fromData ? a.data() : nullptr,
                                   static_cast<DWORD>(a.size()), to, toData ? b.data() : nullptr,
                                   static_cast<DWORD>(b.size()), retries, attempts);
}

// The retry count is fixed at 0, since any other value is refused; the row that tests this calls
// CardUnblockPin directly.
DWORD unblock(PinChangeTest& t, const char16_t* user, const std::string& authentication, const std::string& pin,
              DWORD flags = CARD_AUTHENTICATE_PIN_PIN) {
  Bytes a = bytesOf(authentication);
  Bytes b = bytesOf(pin);
  return CardUnblockPin(&t.cardData(), const_cast<LPWSTR>(user), a.data(), static_cast<DWORD>(a.size()), b.data(),
                        static_cast<DWORD>(b.size()), 0, flags);
}

void expectNoEvents(PinChangeTest& t) { EXPECT_TRUE(t.m_events.empty()); }

// The card work of the call, in order: authentications, secret changes, logouts and resets.
std::vector<std::string> cardWork(PinChangeTest& t) {
  // Calls of other names are dropped, so that a row can compare the exact order of the
  // security-relevant steps without depending on lookups in between.
  std::vector<std::string> work;
  for (const std::string& call : t.m_script.calls)
    if (call == "authenticate" || call == "changePin" || call == "unblockPin" || call == "deauthenticate" ||
        call == "resetCard")
      work.push_back(call);
  return work;
}

using Work = std::vector<std::string>;

// The rows pin down one sequence: authenticate if needed, change or unblock, end the status of the
// authenticating credential if it is not the one being changed, and verify the new secret after a
// change. A failure at any step decides what may follow and which result the host gets.
TEST_F(PinChangeTest, ChangeAndUnblock) {
  const ChangeCase cases[] = {
      {"admin with a PIN changes the administrator's password", nullptr,
       [](PinChangeTest& t) { return changeWithPin(t, u"admin", "12345678", "87654321"); }, 0,
       [](PinChangeTest& t) {
         ASSERT_EQ(t.m_script.secretChanges.size(), 1u);
         // The name "admin" with the PIN flag selects the password with id 3, not the
         // challenge-response key with id 2.
         EXPECT_EQ(t.m_script.secretChanges[0].credential, &t.m_soPin);
         EXPECT_EQ(t.m_script.secretChanges[0].current, bytesOf("12345678"));
         EXPECT_EQ(t.m_script.secretChanges[0].next, bytesOf("87654321"));
         // A single authentication takes place, and it uses the new password. The old one is not
         // verified on its own; it goes to the card as the current value of the change.
         ASSERT_EQ(t.m_script.authentications.size(), 1u);
         // The cast makes the deduced pair type match the recorded one, which holds the base
         // pointer.
         EXPECT_EQ(t.m_script.authentications[0], std::make_pair(static_cast<dm::Credential*>(&t.m_soPin), bytesOf("87654321")));
         // The PIN id of the credential verified, not the administrator key's.
         EXPECT_EQ(t.authenticated(), CREATE_PIN_SET(3));
       }},
      {"a failed change clears the PIN id",
       [](PinChangeTest& t) {
         // The id is marked beforehand, so the empty set in the check proves that the failed
         // change removed it.
         setPinAuthenticated(&t.cardData(), 1, 1);
         t.m_script.results["changePin"] = kWrongChv;
         t.m_script.tries = 2;
       },
       [](PinChangeTest& t) {
         DWORD attempts = 0;
         const DWORD result = changeWithPin(t, u"user", "1234", "4321", &attempts);
         EXPECT_EQ(attempts, 2u);
         return result;
       },
       kWrongChv,
       [](PinChangeTest& t) {
         EXPECT_EQ(t.authenticated(), 0u);
         // After a refused change the new PIN is not tried, which would use up another attempt on
         // the card.
         EXPECT_EQ(t.m_script.count("authenticate"), 0u);
         EXPECT_EQ(t.m_events, std::vector<std::string>{"Authentication failed. A incorrect user PIN was entered"});
         EXPECT_GE(t.findLine("<=== CardChangeAuthenticator(0x8010006B ERROR : AttemptsRemaining 2)"), 0);
       }},
      {"PIN policy on the old PIN first", [](PinChangeTest& t) { t.useSettings({{u"LogLevel", 5}, {u"PinPolicy", 2}}); },
       [](PinChangeTest& t) { return changeWithPin(t, u"user", "12a4", "4321"); }, kWrongChv,
       [](PinChangeTest& t) {
         // The new PIN 4321 meets the digits rule and the old 12a4 breaks it, so the refusal can
         // come from the old one alone. It reads as a wrong PIN to the host, but the card has seen
         // nothing and no event is written.
         EXPECT_TRUE(t.m_script.secretChanges.empty());
         EXPECT_TRUE(t.hasLineContaining("(onlyNumeric)"));
         expectNoEvents(t);
       }},
      {"a retry count", nullptr, [](PinChangeTest& t) { return changeWithPin(t, u"user", "1234", "4321", nullptr, 2, 1); },
       kInvalidParameter, [](PinChangeTest& t) { EXPECT_EQ(t.m_script.count("getCredentials"), 0u); }},
      {"flags 3 pass the checks only", nullptr,
       [](PinChangeTest& t) { return changeWithPin(t, u"user", "1234", "4321", nullptr, 3); }, kUnexpected,
       [](PinChangeTest& t) { EXPECT_TRUE(t.m_script.secretChanges.empty()); }},
      {"Ex: unblock with equal ids", nullptr,
       [](PinChangeTest& t) { return changeEx(t, PIN_CHANGE_FLAG_UNBLOCK, 1, "1234", 1, "4321"); }, kInvalidParameter,
       [](PinChangeTest& t) { EXPECT_EQ(t.m_script.count("getCredentials"), 0u); }},
      {"Ex: change with equal ids is the plain change", nullptr,
       [](PinChangeTest& t) { return changeEx(t, PIN_CHANGE_FLAG_CHANGEPIN, 1, "1234", 1, "4321"); }, 0,
       [](PinChangeTest& t) {
         ASSERT_EQ(t.m_script.secretChanges.size(), 1u);
         EXPECT_EQ(t.m_script.secretChanges[0].credential, &t.m_user);
         EXPECT_EQ(t.m_script.secretChanges[0].current, bytesOf("1234"));
         // The last authentication uses the new PIN; this is what earns the mark for id 1.
         EXPECT_EQ(t.m_script.authentications.back().second, bytesOf("4321"));
         EXPECT_EQ(t.authenticated(), CREATE_PIN_SET(1));
       }},
      {"Ex: a retry count", nullptr,
       [](PinChangeTest& t) { return changeEx(t, PIN_CHANGE_FLAG_CHANGEPIN, 1, "1234", 1, "4321", 1); },
       kInvalidParameter, [](PinChangeTest& t) { EXPECT_TRUE(t.m_script.calls.empty()); }},
      {"Ex: wrong authenticating PIN names its label",
       [](PinChangeTest& t) {
         t.m_script.results["authenticate"] = kWrongChv;
         t.m_script.tries = 1;
       },
       [](PinChangeTest& t) {
         DWORD attempts = 0;
         // PIN 1 authenticates and PIN 4 is to be set. As the first step fails, the change must
         // not start, and the attempts are those of PIN 1.
         const DWORD result = changeEx(t, PIN_CHANGE_FLAG_CHANGEPIN, 1, "1234", 4, "4321", 0, &attempts);
         EXPECT_EQ(attempts, 1u);
         return result;
       },
       kWrongChv,
       [](PinChangeTest& t) {
         EXPECT_TRUE(t.m_script.secretChanges.empty());
         EXPECT_EQ(t.m_events, std::vector<std::string>{"Authentication failed. A incorrect PIN (PIN) was entered"});
       }},
      {"Ex: unblock logs the authenticating credential out",
       [](PinChangeTest& t) { t.m_script.results["unblockPin"] = kCardFailure; },
       [](PinChangeTest& t) { return changeEx(t, PIN_CHANGE_FLAG_UNBLOCK, 3, "12345678", 1, "4321"); }, kCardFailure,
       [](PinChangeTest& t) {
         ASSERT_EQ(t.m_script.secretChanges.size(), 1u);
         // The unblock did reach the card and failed there. The password that authorised it is
         // still logged out and its mark removed, so a failure leaves no administrator status
         // behind.
         EXPECT_EQ(t.m_script.secretChanges[0].operation, "unblockPin");
         EXPECT_EQ(t.m_script.deauthenticated, std::vector<dm::Credential*>{&t.m_soPin});
         EXPECT_EQ(t.authenticated(), 0u);
       }},
      {"Ex: the administrator key needs a challenge", nullptr,
       [](PinChangeTest& t) { return changeEx(t, PIN_CHANGE_FLAG_CHANGEPIN, 2, "response", 2, "new key"); },
       kWrongChv, [](PinChangeTest& t) { EXPECT_EQ(t.m_script.count("authenticate"), 0u); }},
      {"unblock: the unblocking credential is logged out, the user not set", nullptr,
       [](PinChangeTest& t) { return unblock(t, u"user", "12345678", "4321"); }, 0,
       [](PinChangeTest& t) {
         // An unblock of the user PIN by PIN is authorised by the administrator's password, id 3,
         // though the call names the user.
         EXPECT_EQ(t.m_script.authentications.at(0).first, &t.m_soPin);
         ASSERT_EQ(t.m_script.secretChanges.size(), 1u);
         EXPECT_EQ(t.m_script.secretChanges[0].credential, &t.m_user);
         EXPECT_EQ(t.m_script.secretChanges[0].next, bytesOf("4321"));
         EXPECT_EQ(t.m_script.deauthenticated, std::vector<dm::Credential*>{&t.m_soPin});
         // Unlike a change, an unblock does not verify the new PIN, so the user is left
         // unauthenticated as well.
         EXPECT_EQ(t.authenticated(), 0u);
       }},
      {"unblock: a blocked unblocking PIN names the user of the call",
       [](PinChangeTest& t) { t.m_script.results["authenticate"] = kBlocked; },
       [](PinChangeTest& t) { return unblock(t, u"user", "12345678", "4321"); }, kBlocked,
       [](PinChangeTest& t) {
         // The blocked credential is the administrator's password, but the event takes its name
         // from the user passed to the call.
         EXPECT_EQ(t.m_events, std::vector<std::string>{"The user PIN is blocked."});
         EXPECT_TRUE(t.m_script.secretChanges.empty());
       }},
      {"unblock by challenge without one", nullptr,
       [](PinChangeTest& t) { return unblock(t, u"user", "response", "4321", CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE); },
       kWrongChv,
       [](PinChangeTest& t) {
         // The refusal is a check of the context state, so it is logged by its name and the card
         // is not asked.
         EXPECT_TRUE(t.hasLineContaining("(challengePerformed)"));
         EXPECT_EQ(t.m_script.count("authenticate"), 0u);
       }},
      {"unblock by challenge", [](PinChangeTest& t) { EXPECT_EQ(t.getChallenge(), 0u); },
       [](PinChangeTest& t) {
         // The state is spent before the card work: a second try needs a new challenge.
         t.m_script.duringAuthenticate = [&t] { EXPECT_EQ(getContextState(&t.cardData()), 0); };
         return unblock(t, u"user", "response", "4321", CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE);
       },
       0,
       [](PinChangeTest& t) {
         EXPECT_EQ(t.m_script.authentications.at(0).first, &t.m_admin);
         EXPECT_EQ(t.m_script.deauthenticated, std::vector<dm::Credential*>{&t.m_admin});
       }},
      {"unblock by challenge: where the logout cannot end the key's status, the card is reset",
       [](PinChangeTest& t) {
         EXPECT_EQ(t.getChallenge(), 0u);
         // A logout answered with kUnsupported leaves the key's status on the card, so a reset is
         // needed to end it.
         t.m_script.results["deauthenticate"] = kUnsupported;
       },
       [](PinChangeTest& t) { return unblock(t, u"user", "response", "4321", CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE); },
       0,
       [](PinChangeTest& t) {
         // The reset comes last and succeeds, so the call still returns 0: the missing logout
         // alone is no error.
         EXPECT_EQ(cardWork(t), (Work{"authenticate", "unblockPin", "deauthenticate", "resetCard"}));
         EXPECT_EQ(t.m_script.deauthenticated, std::vector<dm::Credential*>{&t.m_admin});
       }},
      {"unblock by challenge: a failed reset is no success",
       [](PinChangeTest& t) {
         EXPECT_EQ(t.getChallenge(), 0u);
         // The unblock itself succeeds here. As the administrator's status could not be ended by
         // either means, the result of the reset is returned in place of 0.
         t.m_script.results["deauthenticate"] = kUnsupported;
         t.m_script.results["resetCard"] = 0x80100069u;
       },
       [](PinChangeTest& t) { return unblock(t, u"user", "response", "4321", CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE); },
       0x80100069u,
       [](PinChangeTest& t) { EXPECT_EQ(cardWork(t), (Work{"authenticate", "unblockPin", "deauthenticate", "resetCard"})); }},
      {"unblock by challenge: a refused unblock keeps its code, the card is reset all the same",
       [](PinChangeTest& t) {
         EXPECT_EQ(t.getChallenge(), 0u);
         // Both the unblock and the reset fail. The earlier error wins, because it tells the host
         // that the PIN was not unblocked, yet the reset is still attempted.
         t.m_script.results["unblockPin"] = kCardFailure;
         t.m_script.results["deauthenticate"] = kUnsupported;
         t.m_script.results["resetCard"] = 0x80100069u;
       },
       [](PinChangeTest& t) { return unblock(t, u"user", "response", "4321", CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE); },
       kCardFailure,
       [](PinChangeTest& t) { EXPECT_EQ(cardWork(t), (Work{"authenticate", "unblockPin", "deauthenticate", "resetCard"})); }},
      {"Ex: unblock by the administrator key resets the card where its logout cannot",
       [](PinChangeTest& t) {
         EXPECT_EQ(t.getChallenge(), 0u);
         t.m_script.results["deauthenticate"] = kUnsupported;
       },
       [](PinChangeTest& t) { return changeEx(t, PIN_CHANGE_FLAG_UNBLOCK, 2, "response", 1, "4321"); }, 0,
       [](PinChangeTest& t) {
         EXPECT_EQ(cardWork(t), (Work{"authenticate", "unblockPin", "deauthenticate", "resetCard"}));
         EXPECT_EQ(t.authenticated(), 0u);
       }},
      {"Ex: a failed reset after the administrator's unblock is the result",
       [](PinChangeTest& t) {
         EXPECT_EQ(t.getChallenge(), 0u);
         // The same rule on the Ex path, with another reset code to show that the value is passed
         // through unchanged.
         t.m_script.results["deauthenticate"] = kUnsupported;
         t.m_script.results["resetCard"] = 0x80100017u;
       },
       [](PinChangeTest& t) { return changeEx(t, PIN_CHANGE_FLAG_UNBLOCK, 2, "response", 1, "4321"); }, 0x80100017u,
       [](PinChangeTest& t) { EXPECT_EQ(cardWork(t), (Work{"authenticate", "unblockPin", "deauthenticate", "resetCard"})); }},
      {"Ex: a refused administrator response is logged out, no reset",
       [](PinChangeTest& t) {
         EXPECT_EQ(t.getChallenge(), 0u);
         t.m_script.results["authenticate"] = kWrongChv;
         // The logout would call for a reset, but the response was refused, so the administrator
         // gained no status to end. The expected work stops after the logout.
         t.m_script.results["deauthenticate"] = kUnsupported;
       },
       [](PinChangeTest& t) { return changeEx(t, PIN_CHANGE_FLAG_UNBLOCK, 2, "response", 1, "4321"); }, kWrongChv,
       [](PinChangeTest& t) { EXPECT_EQ(cardWork(t), (Work{"authenticate", "deauthenticate"})); }},
      {"user PIN set after the administrator's response: the administrator leaves before the new PIN is verified",
       [](PinChangeTest& t) {
         EXPECT_EQ(t.getChallenge(), 0u);
         t.m_script.results["deauthenticate"] = kUnsupported;
       },
       [](PinChangeTest& t) {
         return changeWithPin(t, u"user", "response", "4321", nullptr, CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE);
       },
       0,
       [](PinChangeTest& t) {
         // The reset has to come before the second authenticate: a card reset drops every verified
         // status, so the other order would leave id 1 marked in the context while the card no
         // longer knew it.
         EXPECT_EQ(cardWork(t), (Work{"authenticate", "changePin", "deauthenticate", "resetCard", "authenticate"}));
         EXPECT_EQ(t.m_script.deauthenticated, std::vector<dm::Credential*>{&t.m_admin});
         EXPECT_EQ(t.authenticated(), CREATE_PIN_SET(1));
       }},
      {"user PIN set after the administrator's response: a failed reset ends the call",
       [](PinChangeTest& t) {
         EXPECT_EQ(t.getChallenge(), 0u);
         t.m_script.results["deauthenticate"] = kUnsupported;
         t.m_script.results["resetCard"] = 0x80100069u;
       },
       [](PinChangeTest& t) {
         return changeWithPin(t, u"user", "response", "4321", nullptr, CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE);
       },
       0x80100069u,
       [](PinChangeTest& t) {
         // The PIN has already been changed on the card, but the call ends with the reset's code,
         // and the new PIN is neither verified nor marked.
         EXPECT_EQ(cardWork(t), (Work{"authenticate", "changePin", "deauthenticate", "resetCard"}));
         EXPECT_EQ(t.authenticated(), 0u);
       }},
      {"admin key changed by name keeps the administrator: no logout",
       [](PinChangeTest& t) {
         // Two challenges are scripted because the key change uses both: the first for the host's
         // response, the second to verify the new key.
         t.m_script.challenges = {Bytes(8, 0x11), Bytes(8, 0x22)};
         EXPECT_EQ(t.getChallenge(), 0u);
         // Scripted as a trap: if the administrator were logged out here, a deauthenticate and a
         // reset would show up in the work below.
         t.m_script.results["deauthenticate"] = kUnsupported;
       },
       [](PinChangeTest& t) {
         return changeWithPin(t, u"admin", "response", "\x40new key", nullptr, CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE);
       },
       0,
       [](PinChangeTest& t) {
         EXPECT_EQ(cardWork(t), (Work{"authenticate", "changePin", "authenticate"}));
         EXPECT_EQ(t.authenticated(), CREATE_PIN_SET(2));
       }},
      {"unblock: checks in their order", nullptr,
       [](PinChangeTest& t) {
         // Every argument but the flags and the retry count is bad here; the null user name is the
         // complaint the log must hold. Each following call repairs the previous fault, so the
         // next check in line is reached.
         EXPECT_EQ(CardUnblockPin(&t.cardData(), nullptr, nullptr, 0, nullptr, 0, 0, 2), kInvalidParameter);
         BYTE pin[4] = {'1', '2', '3', '4'};
         // One buffer serves as both secrets; just the zero length of the authentication data is
         // wrong.
         EXPECT_EQ(CardUnblockPin(&t.cardData(), const_cast<LPWSTR>(u"user"), pin, 0, pin, 4, 0, 2), kInvalidParameter);
         EXPECT_EQ(CardUnblockPin(&t.cardData(), const_cast<LPWSTR>(u"user"), pin, 4, pin, 4, 1, 2), kInvalidParameter);
         // Both the user name and the flags are unusable. The log must hold the complaint about
         // the flags, and the card has not been called for any of the four.
         return CardUnblockPin(&t.cardData(), const_cast<LPWSTR>(u"nobody"), pin, 4, pin, 4, 0, 4);
       },
       kInvalidParameter,
       [](PinChangeTest& t) {
         EXPECT_TRUE(t.hasLineContaining("(pwszUserId BAD)"));
         EXPECT_TRUE(t.hasLineContaining("(cbAuthenticationData or cbNewPinData BAD)"));
         EXPECT_TRUE(t.hasLineContaining("(cRetryCount UNSUPPORTED)"));
         EXPECT_TRUE(t.hasLineContaining("(dwFlags BAD)"));
         EXPECT_TRUE(t.m_script.calls.empty());
       }},
      {"admin key: the response, the new key, a fresh challenge under it",
       [](PinChangeTest& t) {
         t.m_script.challenges = {Bytes(8, 0x11), Bytes(8, 0x22)};
         EXPECT_EQ(t.getChallenge(), 0u);
       },
       [](PinChangeTest& t) { return changeEx(t, PIN_CHANGE_FLAG_CHANGEPIN, 2, "response", 2, "\x40new key"); }, 0,
       [](PinChangeTest& t) {
         ASSERT_EQ(t.m_script.authentications.size(), 2u);
         EXPECT_EQ(t.m_script.authentications[0].second, bytesOf("response"));
         ASSERT_EQ(t.m_script.secretChanges.size(), 1u);
         // The key is replaced without sending an old one: the accepted response is what
         // authorises the change.
         EXPECT_FALSE(t.m_script.secretChanges[0].withCurrent);
         EXPECT_EQ(t.m_script.secretChanges[0].next, bytesOf("\x40new key"));
         ASSERT_EQ(t.m_script.challengeResponses.size(), 1u);
         // The response is computed with the new key over the second challenge, 0x22; the first,
         // 0x11, was spent by the host's response.
         EXPECT_EQ(t.m_script.challengeResponses[0], std::make_pair(bytesOf("\x40new key"), Bytes(8, 0x22)));
         // With 0x22 throughout the challenge and 0x40 leading the key, the scripted response is
         // 0x62 in each of the 8 bytes. Finding it here shows that the computed response went to
         // the card.
         EXPECT_EQ(t.m_script.authentications[1].second, Bytes(8, 0x62));
         EXPECT_EQ(t.authenticated(), CREATE_PIN_SET(2));
       }},
      {"admin key by name: the same through CardChangeAuthenticator",
       [](PinChangeTest& t) {
         t.m_script.challenges = {Bytes(8, 0x11), Bytes(8, 0x22)};
         EXPECT_EQ(t.getChallenge(), 0u);
       },
       [](PinChangeTest& t) {
         return changeWithPin(t, u"admin", "response", "\x40new key", nullptr, CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE);
       },
       0,
       [](PinChangeTest& t) {
         ASSERT_EQ(t.m_script.authentications.size(), 2u);
         EXPECT_EQ(t.m_script.authentications[0].first, &t.m_admin);
         EXPECT_EQ(t.m_script.authentications[1].second, Bytes(8, 0x62));
         EXPECT_EQ(t.authenticated(), CREATE_PIN_SET(2));
       }},
      {"user PIN set after the administrator's response is verified as a PIN",
       [](PinChangeTest& t) { EXPECT_EQ(t.getChallenge(), 0u); },
       [](PinChangeTest& t) {
         return changeWithPin(t, u"user", "response", "4321", nullptr, CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE);
       },
       0,
       [](PinChangeTest& t) {
         // The flag describes how the caller authenticated, not how the new secret is checked. The
         // user PIN is a password, so it is verified by sending 4321 itself and no challenge is
         // needed.
         EXPECT_EQ(t.m_script.count("authenticateChallenge"), 0u);
         ASSERT_EQ(t.m_script.authentications.size(), 2u);
         EXPECT_EQ(t.m_script.authentications[1], std::make_pair(static_cast<dm::Credential*>(&t.m_user), bytesOf("4321")));
         EXPECT_EQ(t.authenticated(), CREATE_PIN_SET(1));
       }},
      {"a wrong administrator response ends the change",
       [](PinChangeTest& t) {
         EXPECT_EQ(t.getChallenge(), 0u);
         t.m_script.results["authenticate"] = kWrongChv;
         t.m_script.tries = 3;
       },
       [](PinChangeTest& t) {
         DWORD attempts = 0;
         const DWORD result = changeWithPin(t, u"user", "response", "4321", &attempts,
                                            CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE);
         EXPECT_EQ(attempts, 3u);
         return result;
       },
       kWrongChv,
       [](PinChangeTest& t) {
         EXPECT_TRUE(t.m_script.secretChanges.empty());
         // The event names the administrator although the call names the user, because the
         // administrator's response is what was wrong. The attempts are likewise those of the
         // administrator key.
         EXPECT_EQ(t.m_events, std::vector<std::string>{"Authentication failed. A incorrect admin PIN was entered"});
       }},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    resetCall();
    // resetCall keeps the settings and one row turns the PIN policy on, so the defaults are
    // restored before each row. Doing it ahead of arrange lets a row override them.
    useSettings({{u"LogLevel", 5}, {u"PinPolicy", 0}, {u"EnablePinPad", 0}});
    if (c.arrange) c.arrange(*this);
    EXPECT_EQ(c.act(*this), c.expected);
    if (c.check) c.check(*this);
  }
}

// The PIN-pad paths: which operations run on which credentials, and what the context keeps.
struct PinPadCase {
  const char* name;
  DWORD flags;
  // The credential that authorises the operation; where it equals the target, the user changes
  // their own PIN.
  PIN_ID from;
  PIN_ID to;
  DWORD reauthenticate;  // "PinPadReauthenticationAfterChangePin"
  // The operation numbers as the rows use them: 0 verifies, 1 changes the own PIN, 2 sets another
  // PIN and 3 unblocks one. Operations 2 and 3 carry the target as second credential.
  std::vector<std::pair<int, int>> operations;  // operation, and the second credential's PIN id (0 none)
  // The complete set of marked ids after the call, so 0 means that nothing may be marked.
  PIN_SET after;
  bool loggedOut;
};

// With null data on both sides the entry goes through the prompts, and the rows fix their order.
// Setting PIN 1 under credential 3 with reauthentication shows three: verify 3, set 1 under 3,
// verify 1. The mark that remains is that of 3, not of the PIN just verified.
TEST_F(PinChangeTest, PinPad) {
  const PinPadCase cases[] = {
      {"own PIN, then verified", PIN_CHANGE_FLAG_CHANGEPIN, 1, 1, 1, {{1, 0}, {0, 0}}, CREATE_PIN_SET(1), false},
      {"own PIN, no verification", PIN_CHANGE_FLAG_CHANGEPIN, 1, 1, 0, {{1, 0}}, 0, false},
      {"another PIN set", PIN_CHANGE_FLAG_CHANGEPIN, 3, 1, 1, {{0, 0}, {2, 1}, {0, 0}}, CREATE_PIN_SET(3), false},
      {"another PIN set, no verification", PIN_CHANGE_FLAG_CHANGEPIN, 3, 1, 0, {{0, 0}, {2, 1}}, CREATE_PIN_SET(3),
       false},
      {"unblock", PIN_CHANGE_FLAG_UNBLOCK, 3, 1, 1, {{0, 0}, {3, 1}}, 0, true},
  };
  for (const PinPadCase& c : cases) {
    SCOPED_TRACE(c.name);
    resetCall();
    // The length rule applies to data handed in: a PIN pad hands in none.
    useSettings({{u"LogLevel", 5}, {u"EnablePinPad", 1}, {u"PinPolicy", 1},
                 {u"PinPadReauthenticationAfterChangePin", c.reauthenticate}});
    // Set after resetCall, which turns the PIN pad off again.
    m_pinPad = true;
    EXPECT_EQ(changeEx(*this, c.flags, c.from, nullptr, c.to, nullptr), 0u);
    // Checked by assertion, because the loop below indexes the prompts by the position of the
    // expected operation.
    ASSERT_EQ(m_prompts.shown.size(), c.operations.size());
    for (std::size_t i = 0; i < c.operations.size(); ++i) {
      const auto& shown = m_prompts.shown[i];
      EXPECT_EQ(shown.operation, c.operations[i].first) << i;
      EXPECT_TRUE(shown.allowUI);
      EXPECT_EQ(shown.hCard, m_hCard);
      // Picks out the closing verification, which runs on the target instead of the authorising
      // credential. For three operations from 3 to 1, index 0 is also a verification but not the
      // last, so it belongs to 3, while index 2 belongs to 1.
      const bool last = c.operations[i].first == 0 && i == c.operations.size() - 1 && i != 0;
      dm::Credential* expected = (c.from == c.to || last) ? m_script.credentials[static_cast<BYTE>(c.to)]
                                                          : m_script.credentials[static_cast<BYTE>(c.from)];
      EXPECT_EQ(shown.credential, expected) << i;
      // A second credential is expected just for operations that name one; for the others the
      // prompt must be given null.
      EXPECT_EQ(shown.secondCredential,
                c.operations[i].second != 0 ? m_script.credentials[static_cast<BYTE>(c.operations[i].second)] : nullptr)
          << i;
    }
    // The secrets are entered at the reader, so the card object's own change and unblock calls
    // stay unused.
    EXPECT_TRUE(m_script.secretChanges.empty());
    EXPECT_EQ(authenticated(), c.after);
    EXPECT_EQ(m_script.deauthenticated.size(), c.loggedOut ? 1u : 0u);
  }
  // Without the reader's PIN pad the data must be there.
  resetCall();
  useSettings({{u"LogLevel", 5}, {u"EnablePinPad", 1}});
  // The setting alone is not enough: it is enabled here, but the reader offers no PIN pad, so null
  // data is refused and no prompt appears.
  EXPECT_EQ(changeEx(*this, PIN_CHANGE_FLAG_CHANGEPIN, 1, nullptr, 1, nullptr), kInvalidParameter);
  EXPECT_TRUE(m_prompts.shown.empty());
  // A cancelled prompt is the result; nothing is marked.
  resetCall();
  useSettings({{u"LogLevel", 5}, {u"EnablePinPad", 1}});
  m_pinPad = true;
  // The first prompt is answered with a cancel, and its code is handed to the host as it is.
  m_prompts.pinPad = {PromptAnswer::Cancel};
  EXPECT_EQ(changeEx(*this, PIN_CHANGE_FLAG_CHANGEPIN, 1, nullptr, 1, nullptr), 0x8010006Eu);
  // One prompt shown means that no verification follows a cancelled change.
  EXPECT_EQ(m_prompts.shown.size(), 1u);
  EXPECT_EQ(authenticated(), 0u);
}

}  // namespace
}  // namespace kelvane::minidriver::testing
