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

constexpr DWORD kCardFailure = 0x80100014u;



Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Writable as far as the entry points ask; read-only when told.
class TestCapabilities : public TavrinCapabilities {
 public:
  bool readOnly = false;
  bool isReadOnly() override { return readOnly; }
};

// A card with the user PIN (1), the administrator key (2), the administrator's password (3, "SO
// PIN") and a second user PIN (4). Warning events are captured, debug lines logged.
class PinChangeTest : public EntryFixture {
 public:
  void SetUp() override {
    EntryFixture::SetUp();
    useLogLevel(5);
    captureWarningEvents();
    m_capabilities = new TestCapabilities;
    g_capabilities.reset(m_capabilities);
    m_script.credentials = {{1, &m_user}, {2, &m_admin}, {3, &m_soPin}, {4, &m_second}};
    offerPinPadWhileSet();
    bindContext();
  }
  void TearDown() override {
    g_capabilities.reset();
    EntryFixture::TearDown();
  }

  void resetCall() {
    m_script.calls.clear();
    m_script.results.clear();
    m_script.authentications.clear();
    m_script.secretChanges.clear();
    m_script.deauthenticated.clear();
    m_script.challenges.clear();
    m_script.challengesAsked.clear();
    m_script.challengeResponses.clear();
    m_script.duringAuthenticate = nullptr;
    m_script.tries = 0;
    m_events.clear();
    m_prompts.shown.clear();
    m_prompts.pinPad = {};
    m_capabilities->readOnly = false;
    m_pinPad = false;
    setContextState(&m_cardData, 0);
    setPinAuthenticated(&m_cardData, kAllPinIds, 0);
  }
  // The authenticated PIN ids of the context as a PIN_SET.
  PIN_SET authenticated() {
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
  DWORD getChallenge(PBYTE* challenge = nullptr, DWORD* length = nullptr) {
    PBYTE data = nullptr;
    DWORD size = 0;
    const DWORD result = CardGetChallenge(&m_cardData, &data, &size);
    if (challenge != nullptr) *challenge = data;
    if (length != nullptr) *length = size;
    if (challenge == nullptr && data != nullptr) m_cardData.pfnCspFree(data);
    return result;
  }

  dm::PasswordCredential m_user{dm::kPurposeUser, 1, 0x80, "PIN", true, lengths(4, 8)};
  dm::ChallengeResponseCredential m_admin{dm::kPurposeAdministration, 2, 0x9B, "Admin key"};
  dm::PasswordCredential m_soPin{dm::kPurposeAdministration, 3, 0x82, "SO PIN", true, lengths(8, 8)};
  dm::PasswordCredential m_second{dm::kPurposeUser, 4, 0x81, "Second PIN", true, lengths(4, 8)};
  TestCapabilities* m_capabilities = nullptr;
  kelvane::testing::ScriptedPrompts m_prompts;

  kelvane::testing::FakeSmartcardScript& script() { return m_script; }
  CARD_DATA& cardData() { return m_cardData; }
};

using ChallengeTest = PinChangeTest;

// One challenge-response scenario: what the card answers, the calls made, and what must come of
// the last of them.
struct ChallengeCase {
  const char* name;
  std::function<void(PinChangeTest&)> arrange;
  std::function<DWORD(PinChangeTest&, DWORD& attempts)> act;
  DWORD expected;
  DWORD attempts;            // of the last call, when it has any
  std::size_t cardAuthentications;
  const char* event;
  const char* exitLine;      // a line the log must hold, or nullptr
};


DWORD respond(ChallengeTest& t, DWORD& attempts, BYTE first = 0xA5) {
  BYTE response[8] = {first, 1, 2, 3, 4, 5, 6, 7};
  return CardAuthenticateChallenge(&t.cardData(), response, sizeof(response), &attempts);
}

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
         PBYTE first = nullptr;
         PBYTE second = nullptr;
         EXPECT_EQ(t.getChallenge(&first), 0u);
         EXPECT_EQ(t.getChallenge(&second), 0u);
         EXPECT_EQ(Bytes(second, second + 8), Bytes(8, 0x22));
         t.cardData().pfnCspFree(first);
         t.cardData().pfnCspFree(second);
         EXPECT_EQ(getContextState(&t.cardData()), 1);
         return respond(t, a);
       },
       0, kNoAttempts, 1, nullptr, nullptr},
      {"wrong response",
       [](ChallengeTest& t) {
         t.script().results["authenticate"] = kWrongChv;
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
         return CardAuthenticateChallenge(&t.cardData(), response, sizeof(response), nullptr);
       },
       0, kNoAttempts, 1, nullptr, "<=== CardAuthenticateChallenge(0x00000000)"},
      {"no response", nullptr,
       [](ChallengeTest& t, DWORD& a) {
         EXPECT_EQ(t.getChallenge(), 0u);
         BYTE response[1] = {};
         return CardAuthenticateChallenge(&t.cardData(), response, 0, &a);
       },
       kInvalidParameter, kNoAttempts, 0, nullptr, nullptr},
      {"the card refuses the challenge",
       [](ChallengeTest& t) {
         t.script().results["getChallenge"] = kCardFailure;
         t.script().challengeLength = 16;
       },
       [](ChallengeTest& t, DWORD&) {
         PBYTE data = reinterpret_cast<PBYTE>(1);
         DWORD size = 0;
         const DWORD result = CardGetChallenge(&t.cardData(), &data, &size);
         EXPECT_EQ(data, nullptr);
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
         EXPECT_EQ(getContextState(&t.cardData()), 1);
         return result;
       },
       0, kNoAttempts, 0, nullptr, nullptr},
  };
  for (const ChallengeCase& c : cases) {
    SCOPED_TRACE(c.name);
    resetCall();
    m_script.challengeLength = 8;
    if (c.arrange) c.arrange(*this);
    DWORD attempts = kNoAttempts;
    EXPECT_EQ(c.act(*this, attempts), c.expected);
    if (c.attempts != kNoAttempts || c.cardAuthentications != 0) EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(m_script.count("authenticate"), c.cardAuthentications);
    if (c.cardAuthentications != 0) {
      EXPECT_EQ(m_script.authentications.back().first, &m_admin);
      EXPECT_EQ(authenticated(), c.expected == 0 ? CREATE_PIN_SET(2) : 0u);
    }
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
  m_allocator.failCall(1);
  EXPECT_EQ(CardGetChallenge(&m_cardData, &data, &size), kNoMemory);
  m_allocator.failNothing();
  EXPECT_EQ(getContextState(&m_cardData), 0);
}

}  // namespace
}  // namespace kelvane::minidriver::testing
