// Authentication of the card object over the in-process virtual card with hand-built card
// content: PIN ids, PINs, the unblock code, single sign-on, the PIN pad through the reader's
// control channel, fingerprint captures from a fake service, PIN change and unblock, the
// administrator challenge, logout and packed PINs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "minidriver/card/smartcardauth.h"
#include "minidriver/card/tests/support/cardobjectfixture.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/pcsc/winscard.h"
#include "platform/registry.h"
#include "platform/winerror.h"
#include "scframework/core/intbuffer.h"
#include "scframework/datamodel/cardcontent.h"
#include "scframework/datamodel/keyobject.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"

namespace kelvane::minidriver::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using scframework::core::ProtectedBuffer;
namespace dm = scframework::datamodel;
namespace bio = scframework::biometric;

const Bytes kPivAidBytes = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
// The same eight bytes three times over, so the three DES subkeys are equal. The virtual card of
// the default preset accepts this value as its administration key, and the 3DES row of the
// challenge test computes its expected response with it.
const Bytes kAdminKey = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
ProtectedBuffer secret(const std::string& s) { return ProtectedBuffer(text(s)); }
// Returns an ordinary vector that nothing wipes, which is good enough for comparing test values.
// getValue hands the content out through its parameter, so an empty buffer gives an empty vector.
Bytes clearOf(const ProtectedBuffer& buffer) {
  Bytes out;
  buffer.getValue(out);
  return out;
}

// The minimum is the one size the tests vary: the user PIN is built with 0, the PUK with 8 and the
// extra PINs with the default 4. The 0 matters to the PIN pad tests, where the verify structure
// raises it to 4 and the modify structure carries it unchanged.
dm::PinAttribute pinAttribute(std::uint8_t minSize = 4) {
  dm::PinAttribute attribute;
  attribute.minSize = minSize;
  attribute.maxSize = 8;
  attribute.reservedSize = 8;
  attribute.padded = true;
  return attribute;
}

// What a hand-built content holds besides the PIN (1, reference 80).
struct ContentOptions {
  bool adminKey = true;         // challenge-response 9B as credential 2 with its secret key
  // 3 gives the secret key object type 3 with 128 bits, and any other value gives type 4 with 192
  // bits. The credential itself takes the number as it is, so a value other than 3 or 4 would make
  // the credential and its key disagree.
  std::int32_t adminAlgorithm = 4;
  bool puk = true;              // PUK 81 as credential 5
  bool fingerprint = false;     // the global fingerprint 16 as credential 8
  int extraPins = 0;            // further PINs from credential 10 on
  // Turned off together with adminKey and puk, and with no fingerprint or extra PIN asked for, it
  // leaves an application without a single credential; the reference lookup answers that case with
  // an error.
  bool pin = true;
  bool localFingerprint = false;  // the fingers 96 and 97 the card picks from (00) as credential 9
};

// Insertion order is not PIN id order: a fingerprint goes in before the extra PINs here, yet the
// PIN id test expects the extra PINs to be numbered ahead of it. Credential ids are fixed by kind
// (1, 2, 5, 8, 9, then 10 and up), so a test can fetch a credential by its id whatever else the
// content holds.
std::unique_ptr<dm::CardContent> handBuiltContent(const ContentOptions& o) {
  auto application = std::make_unique<dm::Application>("PIV");
  application->setAid(kPivAidBytes);
  if (o.pin)
    application->addLocalCredential(
        std::make_unique<dm::PasswordCredential>(dm::kPurposeUser, 1, 0x80, "PIN", false, pinAttribute(0)));
  if (o.adminKey) {
    auto admin = std::make_unique<dm::ChallengeResponseCredential>(dm::kPurposeAdministration, 2, 0x9B,
                                                                   "Admin SOKEY", false);
    admin->setKeyAlgoId(o.adminAlgorithm);
    application->addLocalCredential(std::move(admin));
    // The key object carries 9B as its id, the same value as the reference of the credential
    // above. Both are derived from adminAlgorithm, so changing one without the other would leave a
    // credential whose key uses a different cipher.
    auto key = std::make_unique<dm::SecretKeyObject>("Admin SOKEY", true, false, false, false);
    key->setId({0x9B});
    key->setKeyType(o.adminAlgorithm == 3 ? 3 : 4);
    key->setKeySize(o.adminAlgorithm == 3 ? 128 : 192);
    application->addSecretKey(std::move(key));
  }
  if (o.puk) {
    application->addLocalCredential(
        std::make_unique<dm::PasswordCredential>(dm::kPurposeUnblock, 5, 0x81, "PUK", false, pinAttribute(8)));
  }
  if (o.fingerprint) {
    application->addLocalCredential(
        std::make_unique<dm::BiometricCredential>(dm::kSecretBiometric, dm::kPurposeUser, 8, 0x16, "Biometric", false));
  }
  if (o.localFingerprint) {
    auto finger =
        std::make_unique<dm::BiometricCredential>(dm::kSecretBiometric, dm::kPurposeUser, 9, 0x00, "Biometric", true);
    // The credential's own reference is 00, and the real fingers stand in this list. The logout
    // test relies on that: it expects commands for 96 and 97 and none for 00, which there stands
    // for a verified global PIN.
    finger->setBioInfoList({{0x96, 8, 5}, {0x97, 8, 6}});
    application->addLocalCredential(std::move(finger));
  }
  // Credential ids run from 10, so seven extra PINs get 10 to 16. All of them share reference 80
  // with the user PIN and differ from it by credential id and purpose alone.
  for (int i = 0; i < o.extraPins; ++i) {
    application->addLocalCredential(std::make_unique<dm::PasswordCredential>(
        dm::kPurposeSignature, static_cast<std::uint8_t>(10 + i), 0x80, "Extra PIN", false, pinAttribute()));
  }
  auto content = std::make_unique<dm::CardContent>("Tavrin SmartCard");
  content->addApplication(std::move(application), false);
  return content;
}

// A fingerprint service whose capture is scripted; it may block until cancelled.
struct FakeCapture {
  // When false, initialize reports failure after it has been counted and its hook has run, so the
  // counter shows attempts and not successes.
  bool initializes = true;
  std::uint32_t result = 0;
  bio::MinutiaeList minutiae;
  bool block = false;
  // The counters are atomic because a blocked capture runs on a worker thread while the test
  // thread cancels it and reads them.
  std::atomic<int> initializations{0};
  std::atomic<int> finalizations{0};
  std::atomic<int> cancels{0};
  // Fulfilled when a blocking capture begins, which lets a test wait until the worker is really
  // inside getMinutiae. A promise can be fulfilled once, so one FakeCapture serves one blocking
  // capture; a second would throw std::future_error.
  std::promise<void> capturing;
  std::mutex mutex;
  std::condition_variable cancelled;
  // Run inside initialize, and inside a capture that does not block once it has its minutiae.
  std::function<void()> duringInitialize;
  std::function<void()> afterCapture;
};

class FakeBiometricService : public bio::BiometricService {
 public:
  // Keeps a reference to the script and no copy, so the test can change the script between calls
  // and read the counters afterwards. The FakeCapture therefore has to outlive every call made on
  // the service.
  explicit FakeBiometricService(FakeCapture& capture) : m_capture(capture) {}
  bool initialize() override {
    ++m_capture.initializations;
    if (m_capture.duringInitialize) m_capture.duringInitialize();
    return m_capture.initializes;
  }
  bool initializeDevice(const std::string&, const std::string&) override { return true; }
  void finalize() override { ++m_capture.finalizations; }
  std::uint32_t countBioDevice() override { return 1; }
  std::uint32_t getMinutiae(std::unique_ptr<bio::MinutiaeList>& minutiae, std::uintptr_t, std::uint8_t, std::int32_t,
                            std::int32_t, void*, bio::BioStatusCallback) override {
    // The blocking path returns the scripted result without minutiae and without running
    // afterCapture. The wait tests the cancel counter under the mutex, so a cancel that arrived
    // before the wait began ends it at once instead of being lost.
    if (m_capture.block) {
      m_capture.capturing.set_value();
      std::unique_lock lock(m_capture.mutex);
      m_capture.cancelled.wait(lock, [this] { return m_capture.cancels > 0; });
      return m_capture.result;
    }
    // With no scripted minutiae the caller's pointer stays untouched, so a capture can report
    // result 0 and still deliver nothing.
    if (!m_capture.minutiae.empty()) minutiae = std::make_unique<bio::MinutiaeList>(m_capture.minutiae);
    // Runs after the minutiae were handed over, so a cancel issued from this hook meets a capture
    // that has already succeeded. That is the case in which the caller has to notice the cancel by
    // itself before it sends a VERIFY.
    if (m_capture.afterCapture) m_capture.afterCapture();
    return m_capture.result;
  }
  void cancel() override {
    // The counter is raised under the mutex the capture waits with. Otherwise the notification
    // could fall between the waiter's look at the counter and its going to sleep, and the capture
    // would never wake.
    std::lock_guard lock(m_capture.mutex);
    ++m_capture.cancels;
    m_capture.cancelled.notify_all();
  }
  std::string getKitFolder() override { return {}; }

 private:
  FakeCapture& m_capture;
};

// The card object with a settable secure-messaging state and the fake fingerprint service.
class AuthCard : public TavrinSmartcard {
 public:
  using TavrinSmartcard::TavrinSmartcard;
  bool isSecureMessagingActive() override { return smActive; }
  AuthenticatorServiceHolder createAuthenticatorServiceContainer(const std::string&, const std::string&, bool,
                                                                 FileLogger*) override {
    // Without a script there is no fingerprint service at all, so a test has to set capture before
    // it authenticates a fingerprint by capturing. The holder made here is also kept in
    // lastHolder, which lets tests check that the cancellation link was given this very object.
    if (capture == nullptr) return nullptr;
    lastHolder = std::make_shared<SmartcardAuthenticatorBioServiceContainer>(
        std::make_unique<FakeBiometricService>(*capture));
    return lastHolder;
  }
  // The pointer does not own the credential, which belongs to the card service's content. Fetch it
  // again after setCardContent has replaced that content. An id the content lacks makes at()
  // throw.
  dm::Credential* credential(std::uint8_t id) { return getCardService()->getCredentials().at(id).get(); }

  bool smActive = false;
  FakeCapture* capture = nullptr;
  AuthenticatorServiceHolder lastHolder;
};

// The PIN pad of the reader: it lists VERIFY_PIN_DIRECT and MODIFY_PIN_DIRECT, keeps every
// structure it is given and, unless it is told to answer itself, writes the typed PIN into the
// command and sends it to the card.
struct PinPad {
  std::string typed = "123456";
  // When set, the pad returns this status word and the card never sees the command, so neither the
  // PIN state nor the tries counter on the card moves.
  std::optional<WORD> answer;  // e.g. 6400 for a cancelled entry
  std::vector<Bytes> structures;
  // Filled only for commands that went to the card, whereas structures also records the requests
  // the pad answered itself.
  std::vector<Bytes> forwarded;
};

class AuthTest : public CardObjectFixture {
 protected:
  void SetUp() override {
    CardObjectFixture::SetUp();
    // cardState is virtual and is called from SetUp, not from the constructor, so a derived
    // fixture's override is in effect and can supply another card. The card has to be in the
    // reader before connect opens it.
    m_card = std::make_unique<vcard::VirtualCard>(cardState());
    m_readerIndex = m_pcsc.addCard(*m_card, kReader);
    connect(kReader);
  }
  virtual vcard::CardState cardState() { return vcard::preset("tavrin-0242"); }

  std::unique_ptr<AuthCard> build(const ContentOptions& options = {}) {
    auto card = std::make_unique<AuthCard>(m_context, m_handle);
    // The content of the card service is replaced by the hand-built one, so credentials and keys
    // are known exactly. The counters are reset last, which lets tests compare commands() with
    // absolute numbers, as commands sent while the object was built no longer count.
    card->getCardService()->setCardContent(handBuiltContent(options));
    m_card->resetCounters();
    return card;
  }

  void installPinPad() {
    m_pcsc.setControlHandler(m_readerIndex, [this](DWORD code, const std::vector<BYTE>& in, std::vector<BYTE>& out) {
      // The card object learns from this answer which control codes the reader supports. Of the
      // other codes, just the two listed there are handled below, and anything else is refused as
      // an unsupported feature.
      if (code == CM_IOCTL_GET_FEATURE_REQUEST) {
        out = pinPadFeatureList();
        return static_cast<LONG>(SCARD_S_SUCCESS);
      }
      if (code != kVerifyDirectCode && code != kModifyDirectCode) return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
      m_pad.structures.push_back(in);
      if (m_pad.answer) {
        // The status word goes out high byte first: an answer of 0x6400 becomes the bytes 64 00.
        out = {static_cast<BYTE>(*m_pad.answer >> 8), static_cast<BYTE>(*m_pad.answer)};
        return static_cast<LONG>(SCARD_S_SUCCESS);
      }
      // In a verify structure the APDU starts after 19 bytes. In a modify structure it starts at
      // 24, so this forwarding fits VERIFY alone, and the test for change and unblock sets an
      // answer so as not to get here.
      Bytes apdu(in.begin() + 19, in.end());
      // The PIN overwrites the template from byte 5 on, behind CLA, INS, P1, P2 and the length.
      // Typing 123456 replaces six of the eight FF bytes and leaves two as padding. The typed text
      // may not be longer than the template's data field.
      std::copy(m_pad.typed.begin(), m_pad.typed.end(), apdu.begin() + 5);
      m_pad.forwarded.push_back(apdu);
      out = m_card->transmit(apdu);
      return static_cast<LONG>(SCARD_S_SUCCESS);
    });
  }

  std::uint64_t commands(std::uint8_t ins) const { return m_card->apduCount(ins); }
  // The card commands of the trace, as hexadecimal text ("00 20 00 80 00").
  std::vector<std::string> sent() const {
    std::vector<std::string> lines;
    // The trace holds other lines besides commands; those starting with the arrow are kept,
    // without its three characters, so the result can be compared with plain hexadecimal text.
    for (const std::string& line : m_card->trace())
      if (line.compare(0, 3, "-> ") == 0) lines.push_back(line.substr(3));
    return lines;
  }
  // VERIFY commands of the trace that present a secret: the status query carries no data.
  std::size_t presentations() const {
    std::size_t count = 0;
    // Five bytes print as 14 characters, so a longer VERIFY line carries data: "00 20 00 80 08 31
    // ..." counts, the status query does not. The logout form "00 20 FF 80 00" has the same length
    // as the query and is not counted either.
    for (const std::string& command : sent())
      if (command.compare(0, 5, "00 20") == 0 && command.size() > std::string("00 20 00 80 00").size()) ++count;
    return count;
  }

  // EnableSSO is machine policy; the settings object is made again over it.
  void enableSso() {
    HKEY key = nullptr;
    // A fatal assertion leaves this helper but not the test that called it. If the key cannot be
    // made, the test runs on without the policy and with ssoValid as it was.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicyKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // A REG_DWORD is stored low byte first, so these four bytes are the value 1.
    const BYTE one[4] = {1, 0, 0, 0};
    ASSERT_EQ(RegSetValueExW(key, u"EnableSSO", 0, REG_DWORD, one, sizeof(one)), ERROR_SUCCESS);
    RegCloseKey(key);
    m_cache.ssoValid = true;
  }

  // Members are destroyed in reverse order: the installed backend goes first, then the reader
  // simulation, then the card that was added to it. Moving m_card below m_pcsc, or m_installed
  // above it, would break that order and the initialization of m_installed from m_pcsc.
  std::unique_ptr<vcard::VirtualCard> m_card;
  vcard::InProcessCards m_pcsc;
  platform::pcsc::ScopedScardBackend m_installed{m_pcsc};
  std::size_t m_readerIndex = 0;
  PinPad m_pad;
};

// The card's own view of a credential, through the PIN information and the authenticated state.
void expectVerified(AuthCard& card, dm::Credential* credential, bool verified) {
  scframework::card::CredentialStatus state;
  EXPECT_EQ(card.getPinInfoExtended(credential, state), 0u);
  EXPECT_EQ(state.verified != 0, verified);
  // Starts as the opposite of what is expected, so a call that returns 0 without writing its
  // output fails the check below.
  bool authenticated = !verified;
  EXPECT_EQ(card.getAuthenticatedStateSso(credential, authenticated, true), 0u);
  EXPECT_EQ(authenticated, verified);
}

TEST_F(AuthTest, PinIdsFollowTheCredentialKindsAndStopAtEight) {
  struct Row {
    const char* name;
    ContentOptions content;
    bool includeBiometric;
    std::map<std::uint8_t, std::uint8_t> expected;  // PIN id -> credential id
  };
  // Numbering starts at 1 and has no gaps: PIN, administration key, PUK, further PINs, and
  // fingerprints last. In the final row the seven extra PINs are credentials 10 to 16, of which 10
  // to 14 take PIN ids 4 to 8; 15, 16 and the fingerprint get none, although the fingerprint was
  // asked for.
  const Row rows[] = {
      {"PIN, admin key, PUK", {}, false, {{1, 1}, {2, 2}, {3, 5}}},
      {"fingerprint asked for", {.fingerprint = true}, true, {{1, 1}, {2, 2}, {3, 5}, {4, 8}}},
      {"fingerprint not asked for", {.fingerprint = true}, false, {{1, 1}, {2, 2}, {3, 5}}},
      {"no admin key: the PUK is PIN id 2", {.adminKey = false}, false, {{1, 1}, {2, 5}}},
      {"many PINs", {.fingerprint = true, .extraPins = 7},
       true, {{1, 1}, {2, 2}, {3, 5}, {4, 10}, {5, 11}, {6, 12}, {7, 13}, {8, 14}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto card = build(row.content);
    std::map<std::uint8_t, std::uint8_t> ids;
    for (const auto& [pinId, credential] : card->getCredentials(row.includeBiometric))
      ids[pinId] = credential->getCredentialId();
    EXPECT_EQ(ids, row.expected);
  }

  auto card = build({.fingerprint = true});
  BYTE credentialId = 0xEE;
  BYTE second = 0xEE;
  EXPECT_EQ(card->getCredentialReference(4, credentialId, second), 0u);
  EXPECT_EQ(credentialId, 8) << "the reference map includes fingerprints";
  // An unassigned PIN id on a card with credentials is no error: the call succeeds and sets both
  // outputs to 0. Both started as EE or held 8, so the zeros are really written. A content without
  // credentials, tested next, fails instead.
  EXPECT_EQ(card->getCredentialReference(7, credentialId, second), 0u);
  EXPECT_EQ(credentialId, 0);
  EXPECT_EQ(second, 0);
  auto empty = build({.adminKey = false, .puk = false, .pin = false});
  EXPECT_EQ(empty->getCredentialReference(1, credentialId, second), static_cast<DWORD>(SCARD_E_UNEXPECTED));
}

TEST_F(AuthTest, PinVerifiesAndReportsTheCardsCounter) {
  auto card = build();
  dm::Credential* pin = card->credential(1);
  int tries = -1;
  // Filled beforehand so that the check after the wrong PIN shows the buffer was emptied by the
  // call and not merely left alone.
  ProtectedBuffer used = secret("left over");
  EXPECT_EQ(card->authenticate(pin, nullptr, &tries, false, nullptr, nullptr), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER))
      << "no PIN pad: a missing PIN is refused after one re-select";
  const ProtectedBuffer wrong = secret("111111");
  EXPECT_EQ(card->authenticate(pin, &wrong, &tries, false, &used, nullptr), static_cast<DWORD>(SCARD_W_WRONG_CHV));
  EXPECT_EQ(tries, 2);
  EXPECT_TRUE(used.empty());
  const ProtectedBuffer right = secret("123456");
  EXPECT_EQ(card->authenticate(pin, &right, &tries, false, nullptr, nullptr), 0u);
  EXPECT_EQ(tries, 0xFF) << "the card counts no tries for a verified PIN";

  expectVerified(*card, pin, true);
}

TEST_F(AuthTest, ThePukIsOnlyCachedAndStaysUnverified) {
  auto card = build();
  m_card->clearTrace();
  dm::Credential* puk = card->credential(5);
  // Not the unblock code this card takes, which other tests give as 12345678. The call still
  // returns 0, because nothing is compared at this point; a wrong code can show up no earlier than
  // the unblock itself.
  const ProtectedBuffer code = secret("00000000");
  EXPECT_EQ(card->authenticate(puk, &code, nullptr, false, nullptr, nullptr), 0u);
  // What the card is asked is whether a PIN is verified, for the data cache's sake.
  EXPECT_EQ(presentations(), 0u) << "the unblock code waits for the unblock: " << ::testing::PrintToString(sent());
  expectVerified(*card, puk, false);
}

// What the card said of its PIN holds while the card is held, for one call: the card is asked
// once before the values it gives go to the data cache, and again once the call let the card go
// (another application may have presented the PIN meanwhile).
TEST_F(AuthTest, WhatTheCardSaidOfThePinEndsWithTheCall) {
  auto card = build();
  Bytes value;
  // The maker's status object of PIN 80: no object every card gives without a credential.
  const auto read = [&] { return card->getCardService()->readDataObject(0x7F72, value, false, true); };
  ASSERT_EQ(read(), ServiceResult::Success);
  const std::uint64_t asked = commands(0x20);
  EXPECT_GE(asked, 1u);
  ASSERT_EQ(read(), ServiceResult::Success);
  EXPECT_EQ(commands(0x20), asked) << "asked once while the card is held";
  // Sets the state directly on the virtual card, as if another application had presented the PIN.
  // The card object gets no notice of it and can find out only by asking again.
  m_card->setVerified(0x80, true);
  card->endCall(0);
  ASSERT_EQ(read(), ServiceResult::Success);
  EXPECT_GT(commands(0x20), asked) << "asked again after the call let the card go";
}

TEST_F(AuthTest, LocalCredentialSelectFailureIsReturnedUnmapped) {
  auto card = build();
  // Without the administration key and the PUK the PIN is the application's sole credential, so
  // front() below is certain to be it.
  auto content = handBuiltContent({.adminKey = false, .puk = false});
  dm::Application& application = *content->applications().front();
  // A local credential needs its application selected first. The path set next names an
  // application this card does not have, so that SELECT is refused and both calls below have to
  // stop there.
  application.localCredentials().front()->setLocal(true);
  application.setPath(dm::ObjectPath{{{0xA0, 0x00, 0x00, 0x09, 0x99}}, 0});
  card->getCardService()->setCardContent(std::move(content));
  // Each call ends at the refused SELECT of the credential's application: the credential is
  // neither asked for nor presented.
  const std::string refusedSelect = "00 A4 04 0C 05 A0 00 00 09 99";
  m_card->clearTrace();
  scframework::card::CredentialStatus state;
  const DWORD result = card->getPinInfoExtended(card->credential(1), state);
  // The lower half of the code is left open here, but the authentication further down has to
  // return exactly the same value. Together the checks show that the failure is passed on and not
  // turned into a smart card error such as a wrong PIN.
  EXPECT_EQ(result & 0xFFFF0000u, 0xA0020000u) << std::hex << result;
  ASSERT_FALSE(sent().empty());
  EXPECT_EQ(sent().back(), refusedSelect);
  EXPECT_EQ(commands(0x20), 0u);
  m_card->clearTrace();
  const ProtectedBuffer pin = secret("123456");
  EXPECT_EQ(card->authenticate(card->credential(1), &pin, nullptr, false, nullptr, nullptr), result);
  ASSERT_FALSE(sent().empty());
  EXPECT_EQ(sent().back(), refusedSelect);
  EXPECT_EQ(presentations(), 0u) << ::testing::PrintToString(sent());
}

// Single sign-on on, over a card object with the hand-built content.
class SsoTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    // The order counts: the policy value has to be in the registry before useSettings makes the
    // settings object again, and the card object is built after both so that it works with single
    // sign-on switched on.
    enableSso();
    useSettings({});
    card = build();
    pin = card->credential(1);
    std::string guid;
    card->getCardGuid(guid);
    // The single sign-on cache is flat, so reader, card GUID and credential name all go into the
    // key, separated by bars. The per-reader cache is looked up by reader first and needs the name
    // SSO_GLOBAL_PIN alone.
    ssoKey = std::string(kReaderName) + "|" + guid + "|SSO_GLOBAL_PIN";
  }
  std::unique_ptr<AuthCard> card;
  dm::Credential* pin = nullptr;
  std::string ssoKey;  // the single sign-on cache's key of the user PIN
};

TEST_F(AuthTest, NoSilentSignOnWithoutSingleSignOn) {
  // The right PIN waits in both caches, but single sign-on is off: the state is only read.
  auto card = build();
  dm::Credential* pin = card->credential(1);
  // The cache is marked valid by hand while the EnableSSO policy is not written. The setting is
  // thus what keeps the PIN from being used, and the last check shows that the cache is not even
  // asked.
  m_cache.ssoValid = true;
  m_cache.reader(kReaderName).credentials["SSO_GLOBAL_PIN"] = text("123456");
  bool authenticated = true;
  EXPECT_EQ(card->getAuthenticatedStateSso(pin, authenticated, true), 0u);
  EXPECT_FALSE(authenticated);
  EXPECT_FALSE(m_card->verified(0x80));
  EXPECT_TRUE(m_cache.callsOf("getCredential SSO_GLOBAL_PIN").empty());
}

TEST_F(SsoTest, TheAcceptedPinIsKeptAndReverifiedSilently) {

  const ProtectedBuffer right = secret("123456");
  ASSERT_EQ(card->authenticate(pin, &right, nullptr, false, nullptr, nullptr), 0u);
  EXPECT_EQ(m_cache.reader(kReaderName).credentials["SSO_GLOBAL_PIN"], text("123456"));
  EXPECT_EQ(m_cache.ssoCredentials[ssoKey], text("123456"));

  // The card forgets the PIN; the cached copy logs the user in again without a prompt.
  ASSERT_EQ(card->deauthenticate(pin), 0u);
  bool authenticated = true;
  EXPECT_EQ(card->getAuthenticatedStateSso(pin, authenticated, false), 0u);
  EXPECT_FALSE(authenticated) << "no single sign-on asked";
  // Reset so that the following checks concern the silent sign-on alone. One lookup in the
  // per-reader cache is enough there, since the copy found is the right PIN.
  m_card->resetCounters();
  EXPECT_EQ(card->getAuthenticatedStateSso(pin, authenticated, true), 0u);
  EXPECT_TRUE(authenticated);
  EXPECT_EQ(m_cache.callsOf("getCredential SSO_GLOBAL_PIN").size(), 1u);
  scframework::card::CredentialStatus state;
  ASSERT_EQ(card->getPinInfoExtended(pin, state), 0u);
  EXPECT_EQ(state.verified, 1);

  // Only the user's PIN is kept: the PUK is not.
  const ProtectedBuffer code = secret("12345678");
  ASSERT_EQ(card->authenticate(card->credential(5), &code, nullptr, false, nullptr, nullptr), 0u);
  EXPECT_EQ(m_cache.reader(kReaderName).credentials.size(), 1u);

  const ProtectedBuffer wrong = secret("111111");
  // The rejected value differs from the cached 123456, and still both cached copies go. A refusal
  // makes the card object forget what it held for this PIN, whichever value was presented.
  EXPECT_EQ(card->authenticate(pin, &wrong, nullptr, false, nullptr, nullptr), static_cast<DWORD>(SCARD_W_WRONG_CHV));
  EXPECT_EQ(m_cache.reader(kReaderName).credentials.count("SSO_GLOBAL_PIN"), 0u);
  EXPECT_EQ(m_cache.ssoCredentials.count(ssoKey), 0u);
}

TEST_F(SsoTest, FallsBackToTheSsoCacheAndDropsARejectedCopy) {

  // The per-reader cache stays empty, so the sign-on can succeed only through this second cache.
  m_cache.ssoCredentials[ssoKey] = text("123456");
  bool authenticated = false;
  EXPECT_EQ(card->getAuthenticatedStateSso(pin, authenticated, true), 0u);
  EXPECT_TRUE(authenticated);
  EXPECT_EQ(m_cache.callsOf("addSsoCredential").size(), 1u) << "stored again after it worked";

  ASSERT_EQ(card->deauthenticate(pin), 0u);
  // Both caches get the same wrong copy, so neither can stand in for the other. The state query
  // then returns the card's refusal as its own result, and both caches have to be empty
  // afterwards, or the next query would spend another try.
  m_cache.reader(kReaderName).credentials["SSO_GLOBAL_PIN"] = text("999999");
  m_cache.ssoCredentials[ssoKey] = text("999999");
  EXPECT_EQ(card->getAuthenticatedStateSso(pin, authenticated, true), static_cast<DWORD>(SCARD_W_WRONG_CHV));
  EXPECT_FALSE(authenticated);
  EXPECT_TRUE(m_cache.reader(kReaderName).credentials.empty());
  EXPECT_TRUE(m_cache.ssoCredentials.empty());
}

// After the card took a new PIN (a change, or an unblock with the unblock code) neither cache
// offers the old one: a silent sign-on with it would spend a try.
TEST_F(SsoTest, ANewPinLeavesNoOldCopyToTry) {
  const ProtectedBuffer current = secret("123456");
  const ProtectedBuffer changed = secret("24680135");
  const ProtectedBuffer code = secret("12345678");
  struct Row {
    const char* name;
    std::function<DWORD()> newPin;
  } rows[] = {
      {"change", [&] { return card->changePin(pin, &current, &changed, nullptr); }},
      {"unblock",
       [&] {
         // The first failure is handed back, and the unblock runs only once the code has been
         // accepted. ASSERT macros cannot be used inside this lambda because it returns a value,
         // so the loop below checks the result.
         const DWORD unblockCode = card->authenticate(card->credential(5), &code, nullptr, false, nullptr, nullptr);
         return unblockCode != 0 ? unblockCode : card->unblockPin(pin, &changed, nullptr);
       }},
  };
  // A copy and not a reference: both rows change the PIN on the card, and each has to start again
  // from 123456 with its tries unspent.
  const vcard::ReferenceData original = *m_card->referenceData(0x80);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_card->setReferenceData(0x80, original);
    // Puts the old PIN into the caches, without which the checks below would pass for nothing. The
    // logout after the new PIN matters as well: with the PIN still verified the state query would
    // have no reason to try a cached copy.
    ASSERT_EQ(card->authenticate(pin, &current, nullptr, false, nullptr, nullptr), 0u);
    ASSERT_EQ(m_cache.ssoCredentials[ssoKey], text("123456"));
    ASSERT_EQ(row.newPin(), 0u);
    ASSERT_EQ(card->deauthenticate(pin), 0u);

    const std::size_t before = presentations();
    bool authenticated = true;
    EXPECT_EQ(card->getAuthenticatedStateSso(pin, authenticated, true), 0u);
    EXPECT_FALSE(authenticated);
    EXPECT_EQ(presentations(), before) << "the old PIN was tried";
    EXPECT_EQ(m_cache.reader(kReaderName).credentials.count("SSO_GLOBAL_PIN"), 0u);
    EXPECT_EQ(m_cache.ssoCredentials.count(ssoKey), 0u);
    scframework::card::CredentialStatus state;
    ASSERT_EQ(card->getPinInfoExtended(pin, state), 0u);
    // The second proof that no old copy was tried: one silent attempt with 123456 would have left
    // 2.
    EXPECT_EQ(state.triesRemaining, 3);
  }
}

TEST_F(AuthTest, PinPadVerifiesWithThePaddedTemplate) {
  useSettings({{u"EnablePinPad", 1}});
  installPinPad();
  auto card = build();
  dm::Credential* pin = card->credential(1);
  int tries = -1;
  EXPECT_EQ(card->authenticate(pin, nullptr, &tries, false, nullptr, nullptr), 0u);
  EXPECT_EQ(tries, 0xFF) << "the status word's tries byte, which 9000 leaves unknown";
  ASSERT_EQ(m_pad.structures.size(), 1u);
  const Bytes& s = m_pad.structures[0];
  // The 19 bytes of the structure are followed by a 13-byte APDU: five header bytes and an
  // eight-byte data field filled with FF, into which the reader writes the digits.
  ASSERT_EQ(s.size(), 19u + 13u);
  EXPECT_EQ(Bytes(s.begin() + 19, s.end()),
            (Bytes{0x00, 0x20, 0x00, 0x80, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(s[0], 0x1E);
  EXPECT_EQ(s[1], 0x1E);
  EXPECT_EQ(s[2], 0x82);
  EXPECT_EQ(s[5], 8) << "maximum";
  EXPECT_EQ(s[6], 4) << "a minimum of 0 is raised to 4";
  const WORD language = pinPadLanguageId(g_settings->getLanguage());
  // The language id is stored low byte first, so 0x0409 would arrive as 09 04.
  EXPECT_EQ(s[9] | (s[10] << 8), language);
  scframework::card::CredentialStatus state;
  ASSERT_EQ(card->getPinInfoExtended(pin, state), 0u);
  EXPECT_EQ(state.verified, 1) << "the reader's VERIFY reached the card";

  m_pad.typed = "111111";
  EXPECT_EQ(card->authenticate(pin, nullptr, &tries, false, nullptr, nullptr), static_cast<DWORD>(SCARD_W_WRONG_CHV));
  EXPECT_EQ(tries, 2);
  // From here the pad answers by itself and the card is not asked. The output is set back to -1
  // first, so the FF checked below was written by the cancelled call and is not left from an
  // earlier one.
  m_pad.answer = 0x6400;
  tries = -1;
  EXPECT_EQ(card->authenticate(pin, nullptr, &tries, false, nullptr, nullptr),
            static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER));
  EXPECT_EQ(tries, 0xFF);

  // With secure messaging on the pad is not used: the missing PIN goes to the card service.
  m_pad.structures.clear();
  card->smActive = true;
  const std::uint64_t selects = commands(0xA4);
  EXPECT_EQ(card->authenticate(pin, nullptr, nullptr, false, nullptr, nullptr),
            static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_TRUE(m_pad.structures.empty());
  // Counted as a difference because the earlier calls of this test may have sent SELECTs too. The
  // single re-select is the one the card service does before it refuses a missing PIN.
  EXPECT_EQ(commands(0xA4) - selects, 1u);
}

TEST_F(AuthTest, PinPadChangesAndUnblocksWithTheirTemplates) {
  useSettings({{u"EnablePinPad", 1}});
  installPinPad();
  // A fixed answer keeps the modify structures away from the forwarding code, which expects the
  // APDU at the offset of a verify structure. The card's PIN is therefore unchanged, and its
  // counter still stands at 3.
  m_pad.answer = 0x9000;
  auto card = build();
  const ProtectedBuffer newPin = secret("654321");
  int tries = -1;
  EXPECT_EQ(card->changePin(card->credential(1), nullptr, &newPin, &tries), 0u);
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(card->unblockPin(card->credential(1), nullptr, nullptr), 0u);
  ASSERT_EQ(m_pad.structures.size(), 2u);
  // A modify structure is five bytes longer than a verify structure, so its APDU begins at 24. For
  // a change the data field is 16 bytes, the old and the new PIN of eight each; the reset below
  // has 8, for the new PIN alone.
  const Bytes change(m_pad.structures[0].begin() + 24, m_pad.structures[0].end());
  EXPECT_EQ(Bytes(change.begin(), change.begin() + 5), (Bytes{0x00, 0x24, 0x00, 0x80, 0x10}));
  EXPECT_EQ(change.size(), 5u + 16u);
  EXPECT_EQ(m_pad.structures[0][8], 0) << "the minimum is taken as it is";
  const Bytes reset(m_pad.structures[1].begin() + 24, m_pad.structures[1].end());
  EXPECT_EQ(Bytes(reset.begin(), reset.begin() + 5), (Bytes{0x00, 0x2C, 0x02, 0x80, 0x08}));
  // 63Cx is the status for a failed check with x tries left. Coming from the pad, it has to be
  // reported as a wrong PIN just as it would be coming from the card.
  m_pad.answer = 0x63C1;
  EXPECT_EQ(card->changePin(card->credential(1), nullptr, &newPin, &tries), static_cast<DWORD>(SCARD_W_WRONG_CHV));
}

TEST_F(AuthTest, PinChangeAndUnblockWithTheUnblockCode) {
  auto card = build();
  dm::Credential* pin = card->credential(1);
  const ProtectedBuffer current = secret("123456");
  const ProtectedBuffer changed = secret("24680135");
  int tries = -1;
  EXPECT_EQ(card->changePin(pin, &current, &changed, &tries), 0u);
  EXPECT_EQ(tries, 3);
  const ProtectedBuffer wrong = secret("999999");
  EXPECT_EQ(card->changePin(pin, &wrong, &changed, &tries), static_cast<DWORD>(SCARD_W_WRONG_CHV));
  EXPECT_EQ(tries, 2);

  const ProtectedBuffer code = secret("12345678");
  // Has to come before the unblock: this call stores the code in the card object, and unblockPin,
  // which has no parameter for it, takes it from there.
  ASSERT_EQ(card->authenticate(card->credential(5), &code, nullptr, false, nullptr, nullptr), 0u);
  const ProtectedBuffer unblocked = secret("13572468");
  EXPECT_EQ(card->unblockPin(pin, &unblocked, &tries), 0u);
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(card->authenticate(pin, &unblocked, nullptr, false, nullptr, nullptr), 0u);
}

// A logout ends the status on the card with VERIFY P1 FF and spends no try; where no command
// ends it (the administration key), or the card does not answer 9000, the answer is
// SCARD_E_UNSUPPORTED_FEATURE, on which the host resets the card.
TEST_F(AuthTest, LogoutEndsTheStatusOnTheCardOrAsksForAReset) {
  auto card = build({.fingerprint = true, .localFingerprint = true});
  for (std::uint8_t reference : {0x16, 0x96, 0x97}) m_card->setReferenceData(reference, {Bytes(12, 0x05), 5, 5, {}, false});
  const DWORD unsupported = static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE);
  struct Row {
    const char* name;
    std::uint8_t credential;
    std::vector<std::uint8_t> verified;  // on the card before
    std::optional<std::uint16_t> answer;  // the card's answer to the first command, else its own
    DWORD result;
    std::vector<std::string> commands;
    std::vector<std::uint8_t> stillVerified;
  };
  // The first row verifies 00 beside 80 to show that logout addresses the credential's own
  // reference and leaves the other alone. In the rows with a faked answer the card keeps its
  // status, which is why the caller must be told that the logout did not work, even for the
  // warning 6200.
  const Row rows[] = {
      {"PIN", 1, {0x80, 0x00}, {}, 0, {"00 20 FF 80 00"}, {0x00}},
      {"PIN, P1 FF refused", 1, {0x80}, 0x6A86, unsupported, {"00 20 FF 80 00"}, {0x80}},
      {"PIN, a warning is no 9000", 1, {0x80}, 0x6200, unsupported, {"00 20 FF 80 00"}, {0x80}},
      {"unblock code: only the host has it", 5, {}, {}, 0, {}, {}},
      {"administration key", 2, {0x9B, 0x80}, {}, unsupported, {}, {0x9B, 0x80}},
      {"fingerprint", 8, {0x16, 0x80}, {}, 0, {"00 20 FF 16 00"}, {0x80}},
      {"fingerprint refused", 8, {0x16}, 0x6982, unsupported, {"00 20 FF 16 00"}, {0x16}},
      {"the fingers the card picks from, never the global PIN 00", 9, {0x96, 0x97, 0x00}, {}, 0,
       {"00 20 FF 96 00", "00 20 FF 97 00"}, {0x00}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes the rule of the row before, which would otherwise answer this row's logout as well.
    m_card->clearFaults();
    if (row.answer) {
      vcard::FaultRule rule;
      rule.name = "logout";
      // P1 FF is part of the pattern, so the rule catches the logout alone; a status query, sent
      // with P1 00, still gets the card's own answer.
      rule.pattern = {0x00, 0x20, 0xFF};
      rule.sw = *row.answer;
      m_card->addFault(rule);
    }
    // All six references are cleared first because a refused logout leaves some verified, and
    // those would show up in the next row's result.
    for (std::uint8_t reference : {0x00, 0x80, 0x9B, 0x16, 0x96, 0x97}) m_card->setVerified(reference, false);
    for (std::uint8_t reference : row.verified) m_card->setVerified(reference, true);
    const unsigned triesBefore = m_card->referenceData(0x80)->triesLeft;
    m_card->clearTrace();
    EXPECT_EQ(card->deauthenticate(card->credential(row.credential)), row.result);
    EXPECT_EQ(sent(), row.commands);
    std::vector<std::uint8_t> still;
    for (std::uint8_t reference : {0x00, 0x80, 0x9B, 0x16, 0x96, 0x97})
      if (m_card->verified(reference)) still.push_back(reference);
    // Both lists are sorted before the comparison, so a row may name its references in any order,
    // as the administration key row does with 9B before 80.
    std::sort(still.begin(), still.end());
    std::vector<std::uint8_t> expected = row.stillVerified;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(still, expected);
    EXPECT_EQ(m_card->referenceData(0x80)->triesLeft, triesBefore);
  }
  m_card->clearFaults();
}

// Published vector: FIPS-197 Appendix C.1 (AES-128).
// 3DES vector: openssl enc -des-ede3 -nopad -K 0102030405060708 0102030405060708 0102030405060708
//   over 00 11 22 33 44 55 66 77.
TEST_F(AuthTest, ChallengeResponseUsesTheKeysOwnCipher) {
  struct Row {
    const char* name;
    std::int32_t algorithm;
    Bytes key;
    Bytes challenge;
    Bytes response;
    // Equals the block size of the cipher: 8 bytes for 3DES, 16 for AES. The card object has to
    // derive it from the key, as the two rows differ in nothing else it is given when built.
    BYTE challengeLength;
  };
  const Row rows[] = {
      {"3DES", 4, kAdminKey, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
       {0x26, 0x60, 0x4d, 0x88, 0xe5, 0x5b, 0xd3, 0xe7}, 8},
      {"AES-128", 3, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f},
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
       {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a}, 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto card = build({.adminAlgorithm = row.algorithm});
    EXPECT_EQ(card->getChallengeLength(), row.challengeLength);
    Bytes response;
    EXPECT_EQ(card->authenticateChallenge(ProtectedBuffer(row.key), row.challenge, response), 0u);
    EXPECT_EQ(response, row.response);
    // The response is computed on the host. The total can be compared with 0 because build reset
    // the counters after the card object was made.
    EXPECT_EQ(m_card->apduCount(), 0u) << "no card command";
  }

  auto card = build();
  Bytes response;
  // An empty key and a key of the wrong length are told apart: the first gives a code of the card
  // service's own range, the second, here five bytes, an invalid parameter.
  EXPECT_EQ(card->authenticateChallenge(ProtectedBuffer(), {1, 2, 3, 4, 5, 6, 7, 8}, response), 0xA002000Au);
  EXPECT_EQ(card->authenticateChallenge(ProtectedBuffer(Bytes(5, 1)), {1, 2, 3, 4, 5, 6, 7, 8}, response),
            static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  // Without an administration key the length falls back to 8, but a response cannot be computed,
  // even with a key of the right size. Fetching random bytes from the card does not depend on that
  // key and still works below.
  auto noAdmin = build({.adminKey = false, .puk = false});
  EXPECT_EQ(noAdmin->getChallengeLength(), 8);
  EXPECT_EQ(noAdmin->authenticateChallenge(ProtectedBuffer(kAdminKey), {1, 2, 3, 4, 5, 6, 7, 8}, response),
            static_cast<DWORD>(SCARD_E_UNEXPECTED));
  // The size of the vector is the number of bytes asked for, so 24 have to come back. That genuine
  // random data leaves all of them zero is too unlikely to matter.
  Bytes random(24, 0);
  EXPECT_EQ(noAdmin->getChallenge(random), 0u);
  EXPECT_EQ(random.size(), 24u);
  EXPECT_NE(random, Bytes(24, 0));
}

TEST_F(AuthTest, TheVirtualCardAcceptsTheAdministrationResponse) {
  auto card = build();
  dm::Credential* admin = card->credential(2);
  Bytes challenge(8, 0);
  ASSERT_EQ(card->getChallenge(challenge), 0u);
  ASSERT_EQ(challenge.size(), 8u);
  Bytes response;
  ASSERT_EQ(card->authenticateChallenge(ProtectedBuffer(kAdminKey), challenge, response), 0u);
  const ProtectedBuffer answer(response);
  int tries = -1;
  EXPECT_EQ(card->authenticate(admin, &answer, &tries, false, nullptr, nullptr), 0u);

  // A fresh challenge is fetched for the second attempt, so the refusal is due to the changed key
  // and not to an answer given to an old challenge.
  ASSERT_EQ(card->getChallenge(challenge), 0u);
  Bytes otherKey = kAdminKey;
  // DES ignores the lowest bit of each key byte, so this flip, 01 to 00, changes nothing in the
  // effective key. The next one, 02 to 00, alters a bit the cipher uses; without it the card would
  // accept the response.
  otherKey[0] ^= 0x01;
  otherKey[1] ^= 0x02;
  ASSERT_EQ(card->authenticateChallenge(ProtectedBuffer(otherKey), challenge, response), 0u);
  const ProtectedBuffer wrong(response);
  EXPECT_EQ(card->authenticate(admin, &wrong, &tries, false, nullptr, nullptr), static_cast<DWORD>(SCARD_W_WRONG_CHV));
}

TEST(PinPadLanguage, WindowsLanguageIds) {
  EXPECT_EQ(pinPadLanguageId(0), 0x0409);   // EN_US
  EXPECT_EQ(pinPadLanguageId(4), 0x0C0A);   // ES_ES
  EXPECT_EQ(pinPadLanguageId(6), 0x0416);   // PT_BR
  EXPECT_EQ(pinPadLanguageId(12), 0);       // JA_JP
  EXPECT_EQ(pinPadLanguageId(16), 0x0437);  // KA_GE
  // A language that has no id here gives 0, the same as a number outside the range, so callers can
  // pass the setting on without checking it first.
  EXPECT_EQ(pinPadLanguageId(17), 0);       // HY_AM
  EXPECT_EQ(pinPadLanguageId(-1), 0);
  EXPECT_EQ(pinPadLanguageId(99), 0);
}

// A global fingerprint reference of two minutiae on the card.
class FingerprintTest : public AuthTest {
 protected:
  vcard::CardState cardState() override {
    vcard::CardState state = vcard::preset("bio-global");
    // Replaces the stored template in whichever application holds reference 16. Its last six bytes
    // are the two minutiae the tests script, 11 22 33 and 44 55 66, so a capture of exactly these
    // matches.
    for (auto& application : state.applications)
      if (application.references.count(0x16))
        application.references[0x16].value = {0x7F, 0x2E, 0x08, 0x81, 0x06, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    return state;
  }
  void SetUp() override {
    AuthTest::SetUp();
    // Written before useSettings for the same reason as in the single sign-on fixture. The card
    // object is left to the tests here, since each of them also has to attach a capture script to
    // it.
    enableSso();
    useSettings({{u"EnableBiometric", 1}});
  }
  FakeCapture m_capture;
};

TEST_F(FingerprintTest, MinutiaeArePackedAndVerified) {
  auto card = build({.fingerprint = true});
  card->capture = &m_capture;
  m_capture.minutiae = {{0x11, 0x22, 0x33}, {0x44, 0x55, 0x66}};
  CaptureCancellation capture;
  ProtectedBuffer used;
  int tries = -1;
  EXPECT_EQ(card->authenticate(card->credential(8), nullptr, &tries, false, &used, &capture), 0u);
  EXPECT_EQ(capture.holder(), card->lastHolder);
  // The packed form is the minutiae one after the other, three bytes each and with nothing in
  // between. It is also the value that goes into the cache.
  EXPECT_EQ(clearOf(used), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  EXPECT_EQ(m_capture.finalizations, 1);
  EXPECT_EQ(m_cache.reader(kReaderName).credentials["SSO_GLOBAL_BIO_FINGERPRINT"], clearOf(used));

  // One byte differs from the stored template, 34 instead of 33, and that is enough for the card
  // to refuse. The link is reset before it serves a second operation.
  m_capture.minutiae = {{0x11, 0x22, 0x34}, {0x44, 0x55, 0x66}};
  capture.reset();
  EXPECT_EQ(card->authenticate(card->credential(8), nullptr, &tries, false, &used, &capture),
            static_cast<DWORD>(SCARD_W_WRONG_CHV));
  EXPECT_TRUE(used.empty());
  // This is where a fingerprint differs from a PIN, whose refusal removes the cached copies. The
  // cached template was not the one presented, and it stays usable for a silent sign-on.
  EXPECT_EQ(m_cache.reader(kReaderName).credentials.count("SSO_GLOBAL_BIO_FINGERPRINT"), 1u)
      << "a rejected capture leaves the cached template";

  // A template handed in with verifyGivenSecret is verified as it is, without a capture.
  const int captures = m_capture.initializations;
  const ProtectedBuffer given(Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  EXPECT_EQ(card->authenticate(card->credential(8), &given, nullptr, true, nullptr, nullptr), 0u);
  EXPECT_EQ(m_capture.initializations, captures);
}

TEST_F(FingerprintTest, ACachedTemplateLogsInSilently) {
  auto card = build({.fingerprint = true});
  card->capture = &m_capture;
  m_cache.reader(kReaderName).credentials["SSO_GLOBAL_BIO_FINGERPRINT"] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  bool authenticated = false;
  EXPECT_EQ(card->getAuthenticatedStateSso(card->credential(8), authenticated, true), 0u);
  EXPECT_TRUE(authenticated);
  EXPECT_EQ(m_capture.initializations, 0) << "no capture";
  // Fingerprints are verified with instruction 21 and PINs with 20, so this count is not disturbed
  // by PIN status queries.
  EXPECT_EQ(commands(0x21), 1u) << "the VERIFY of the cached template";
}

TEST_F(FingerprintTest, CapturesWithoutMinutiae) {
  struct Row {
    const char* name;
    bool initializes;
    std::uint32_t result;
    std::size_t minutiae;
    DWORD expected;
    int finalizations;
  };
  // The first three rows give the caller the same error and differ in the clean-up: code 7 ends
  // without finalize, while another failure, and even a failed initialize, is finalized once. The
  // last row has one minutia more than the limit, so its capture succeeds and the refusal comes
  // from packing it.
  const Row rows[] = {
      {"code 7: no finalisation", true, 7, 0, static_cast<DWORD>(SCARD_E_UNEXPECTED), 0},
      {"another failure", true, 3, 0, static_cast<DWORD>(SCARD_E_UNEXPECTED), 1},
      {"no device", false, 0, 0, static_cast<DWORD>(SCARD_E_UNEXPECTED), 1},
      {"more than the template holds", true, 0, kMaxPackedMinutiae + 1, static_cast<DWORD>(SCARD_E_INVALID_PARAMETER),
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new script for each row starts the counters at zero. It is declared before the card, so it
    // is destroyed after the card that points to it.
    FakeCapture capture;
    capture.initializes = row.initializes;
    capture.result = row.result;
    capture.minutiae.assign(row.minutiae, {0x11, 0x22, 0x33});
    auto card = build({.fingerprint = true});
    card->capture = &capture;
    EXPECT_EQ(card->authenticate(card->credential(8), nullptr, nullptr, false, nullptr, nullptr), row.expected);
    EXPECT_EQ(capture.finalizations, row.finalizations);
    EXPECT_EQ(commands(0x21), 0u);
  }
}

TEST_F(FingerprintTest, ThePromptCancelsABlockedCaptureFromItsThread) {
  auto card = build({.fingerprint = true});
  card->capture = &m_capture;
  m_capture.block = true;
  // In the table above the same code 7 leads to SCARD_E_UNEXPECTED. Here the operation was
  // cancelled through the link, and the result is SCARD_W_CANCELLED_BY_USER.
  m_capture.result = 7;
  std::future<void> capturing = m_capture.capturing.get_future();
  CaptureCancellation link;
  // Written by the worker and read by the test only after join, which orders the two accesses; the
  // variable therefore needs no lock.
  DWORD result = 0;
  std::thread worker([&] { result = card->authenticate(card->credential(8), nullptr, nullptr, false, nullptr, &link); });
  // Returns once the worker is inside the capture. By then the holder has been attached to the
  // link, so the check that follows does not race with the worker.
  capturing.wait();
  EXPECT_EQ(link.holder(), card->lastHolder);
  // The dialog thread cancels through the link and lets go of the holder.
  link.cancel(true);
  worker.join();
  EXPECT_EQ(result, static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER));
  EXPECT_EQ(m_capture.cancels, 1);
  EXPECT_EQ(link.holder(), nullptr);
  EXPECT_EQ(commands(0x21), 0u);
}

TEST_F(FingerprintTest, ACancelBeforeTheCaptureLeavesTheSensorAlone) {
  // The dialog was cancelled (or timed out) before the worker's card operation got to the
  // fingerprint service: the service is cancelled as it is attached and never captures.
  auto card = build({.fingerprint = true});
  card->capture = &m_capture;
  m_capture.block = true;
  CaptureCancellation link;
  // No holder is attached yet, so there is nothing to cancel at this moment. The link has to
  // remember the request and pass it on when the service arrives; the one cancel counted below is
  // that delivery.
  link.cancel(true);
  int tries = -1;
  EXPECT_EQ(card->authenticate(card->credential(8), nullptr, &tries, false, nullptr, &link),
            static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER));
  EXPECT_EQ(m_capture.initializations, 0);
  EXPECT_EQ(m_capture.cancels, 1);
  EXPECT_EQ(link.holder(), nullptr);
  EXPECT_EQ(commands(0x21), 0u);

  // A new operation on the same link starts afresh.
  m_capture.block = false;
  m_capture.minutiae = {{0x11, 0x22, 0x33}, {0x44, 0x55, 0x66}};
  // Clears the remembered cancel. Without it this second authentication would end like the first,
  // before the service is initialized.
  link.reset();
  EXPECT_EQ(card->authenticate(card->credential(8), nullptr, &tries, false, nullptr, &link), 0u);
  EXPECT_EQ(m_capture.initializations, 1);
}

TEST_F(FingerprintTest, ACancelBetweenTheStepsEndsTheAuthenticationWithoutVerify) {
  // The prompt cancels after the holder was attached: while the service initializes (a service
  // that is not capturing yet), or once the capture has its minutiae. Nothing is sent to the card.
  struct Row {
    const char* name;
    bool duringInitialize;
    int captures;  // the captures begun
  };
  for (const Row& row : {Row{"while the service initializes", true, 0}, Row{"after the capture", false, 1}}) {
    SCOPED_TRACE(row.name);
    auto card = build({.fingerprint = true});
    FakeCapture capture;
    card->capture = &capture;
    capture.minutiae = {{0x11, 0x22, 0x33}, {0x44, 0x55, 0x66}};
    CaptureCancellation link;
    int captures = 0;
    (row.duringInitialize ? capture.duringInitialize : capture.afterCapture) = [&] { link.cancel(false); };
    // The hook chosen above is copied before it is replaced by one that counts. The new lambda
    // holds the copy by value; calling capture.afterCapture from inside it would call itself
    // without end. In the first row the copy is empty, hence the test before the call.
    const auto counted = capture.afterCapture;
    capture.afterCapture = [&, counted] {
      ++captures;
      if (counted) counted();
    };
    int tries = -1;
    ProtectedBuffer used;
    EXPECT_EQ(card->authenticate(card->credential(8), nullptr, &tries, false, &used, &link),
              static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER));
    EXPECT_EQ(captures, row.captures);
    EXPECT_EQ(commands(0x21), 0u) << "no VERIFY after Cancel";
    EXPECT_TRUE(used.empty());
    // A capture that began has to be finalized even though it was cancelled. For a cancel during
    // initialize the bound is 0, so the test leaves open whether finalize runs then.
    EXPECT_GE(capture.finalizations, row.captures);
  }
}

// Every wiping block released on the PIN, single sign-on, fingerprint and challenge paths was
// zeroed first.
std::atomic<int> g_dirty{0};
// Looks at a block just before it is released and counts it once, at its first byte that is not
// zero. The hook is a plain function pointer and cannot carry state, which is why the count is a
// global; it is atomic in case blocks are released on other threads.
void recordDirty(const void* storage, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(storage);
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) {
      ++g_dirty;
      return;
    }
  }
}

TEST_F(FingerprintTest, SecretCopiesAreWiped) {
  auto card = build({.fingerprint = true});
  card->capture = &m_capture;
  m_capture.minutiae = {{0x11, 0x22, 0x33}, {0x44, 0x55, 0x66}};
  g_dirty = 0;
  scframework::core::setReleaseHook(&recordDirty);
  {
    // The inner block ends before the hook is removed, so the protected buffers declared in it are
    // released while recordDirty still watches. Declared outside, they would go unchecked.
    const ProtectedBuffer pin = secret("123456");
    ProtectedBuffer used;
    EXPECT_EQ(card->authenticate(card->credential(1), &pin, nullptr, false, nullptr, nullptr), 0u);
    EXPECT_EQ(card->authenticate(card->credential(8), nullptr, nullptr, false, &used, nullptr), 0u);
    Bytes response;
    EXPECT_EQ(card->authenticateChallenge(ProtectedBuffer(kAdminKey), Bytes(8, 0x5A), response), 0u);
    const ProtectedBuffer newPin = secret("654321");
    EXPECT_EQ(card->changePin(card->credential(1), &pin, &newPin, nullptr), 0u);
  }
  scframework::core::setReleaseHook(nullptr);
  EXPECT_EQ(g_dirty, 0);
}

TEST_F(AuthTest, PackedPins) {
  auto card = build();
  const std::string packed = "II{10|abcd|1234}F405";
  const auto* bytes = reinterpret_cast<const BYTE*>(packed.data());
  EXPECT_TRUE(card->isKelvanePackedPin(bytes, static_cast<DWORD>(packed.size())));
  // The same text without its last character has to be refused, so the length passed in decides
  // and the data is not read up to a terminator.
  EXPECT_FALSE(card->isKelvanePackedPin(bytes, static_cast<DWORD>(packed.size() - 1)));
  EXPECT_FALSE(card->isKelvanePackedPin(nullptr, 0));

  int pinId = 0;
  int secondPinId = 0;
  ProtectedBuffer pin;
  // A value the call would not produce here, so the 0 expected afterwards shows that the mode was
  // written. It is set again before the failing call.
  BYTE mode = 7;
  EXPECT_TRUE(card->extractKelvanePackedPin(bytes, static_cast<DWORD>(packed.size()), pinId, secondPinId, pin, mode));
  EXPECT_EQ(pinId, 1);
  EXPECT_EQ(secondPinId, -1);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(clearOf(pin), text("1234"));

  // Differs from the accepted text in its last digit alone, so the refusal comes from the four
  // characters after the brace. The outputs still hold the results of the good call, 1 and 1234,
  // and the checks show that a failure overwrites them with -1 and an empty PIN.
  const std::string broken = "II{10|abcd|1234}F406";
  mode = 7;
  EXPECT_FALSE(card->extractKelvanePackedPin(reinterpret_cast<const BYTE*>(broken.data()),
                                             static_cast<DWORD>(broken.size()), pinId, secondPinId, pin, mode));
  EXPECT_EQ(pinId, -1);
  EXPECT_EQ(mode, 0);
  EXPECT_TRUE(pin.empty());
}

}  // namespace
}  // namespace kelvane::minidriver::testing

namespace kelvane::minidriver::testing {
namespace {

// The card object over tavrin-0242 with the PIV service's own card model.
using ModelAuthTest = ModelCardFixture;

TEST_F(ModelAuthTest, PinAndAdministrationKeyOfTheLoadedModel) {
  useSettings({{u"DisableSM", 1}});
  auto card = createTavrinSmartcard(m_context, m_handle);
  ASSERT_TRUE(card->isValid());
  const PinIdMap map = card->getCredentials(false);
  // Fatal on purpose: the lookups with at() below would throw if either PIN id were missing.
  ASSERT_TRUE(map.count(1) && map.count(2));
  EXPECT_EQ(map.at(1)->getLabel(), "PIN");
  EXPECT_EQ(map.at(2)->getLabel(), "Admin SOKEY");
  // The limit of eight PIN ids has to hold for the loaded model too, where the number of
  // credentials is not set by the test.
  for (const auto& [pinId, credential] : map) EXPECT_LE(pinId, 8);

  int tries = -1;
  const ProtectedBuffer wrong = secret("111111");
  EXPECT_EQ(card->authenticate(map.at(1), &wrong, &tries, false, nullptr, nullptr),
            static_cast<DWORD>(SCARD_W_WRONG_CHV));
  EXPECT_EQ(tries, 2);
  const ProtectedBuffer right = secret("123456");
  EXPECT_EQ(card->authenticate(map.at(1), &right, &tries, false, nullptr, nullptr), 0u);
  scframework::card::CredentialStatus state;
  EXPECT_EQ(card->getPinInfoExtended(map.at(1), state), 0u);
  EXPECT_EQ(state.verified, 1);

  // 8 is also the answer when there is no administration key, so this line alone proves little.
  // That the card accepts the computed response at the end shows that the loaded model found the
  // key and its cipher.
  EXPECT_EQ(card->getChallengeLength(), 8);
  Bytes challenge(8, 0);
  ASSERT_EQ(card->getChallenge(challenge), 0u);
  Bytes response;
  ASSERT_EQ(card->authenticateChallenge(ProtectedBuffer(kAdminKey), challenge, response), 0u);
  const ProtectedBuffer answer(response);
  EXPECT_EQ(card->authenticate(map.at(2), &answer, nullptr, false, nullptr, nullptr), 0u);
}

}  // namespace
}  // namespace kelvane::minidriver::testing
