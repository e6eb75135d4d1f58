// The fingerprint road end to end: CardAuthenticateEx for the fingerprint PIN id, asking for a
// session PIN, with the minidriver's groups linked in, the task-dialog prompts over the scripted
// UI, the Skarn stand-in as the process's reader kit and the in-process card bio-local.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "minidriver/entry/context/cardsigning.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/prompts.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/ui/localizedtexts.h"
#include "minidriver/ui/pinpadprompts.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/testing/scriptedui.h"
#include "platform/winerror.h"
#include "scframework/biometric/kitloader.h"
#include "scframework/core/textutils.h"
#include "tests/biokits/standins.h"
#include "tests/card/bytes.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/host/demo/linkedminidriver.h"
#include "tests/host/mdhost/libraryhost.h"

namespace kelvane::minidriver::testing {
namespace {

namespace bio = scframework::biometric;
using Bytes = std::vector<std::uint8_t>;
using platform::DialogInput;

constexpr DWORD kCancelled = static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER);

// bio-local with its PIV authentication key (9A) usable after a fingerprint only.
vcard::CardState fingerprintKeyCard() {
  vcard::CardState state = vcard::preset("bio-local");
  for (auto& application : state.applications)
    if (application.keys.count(0x9A) != 0) {
      application.keys[0x9A].rules = {0x0A, 0x06, 0x0A, 0x06};
      vcard::updateMakerObjects(application);
    }
  return state;
}

std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A worker released by the dialog's end may still be returning when the call does: give it up to
// ten seconds to be gone (a thread left behind, blocked in the kit, never is).
std::size_t threadCountOnceDown(std::size_t expected) {
  std::size_t count = threadCount();
  for (int i = 0; i < 1000 && count > expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = threadCount();
  }
  return count;
}

class FingerprintRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_sdk = biokits::useSkarnStandInForTheProcess(m_folder.path(), m_minutiae);

    ASSERT_TRUE(kelvane::testing::setDemoCardValue(u"EnableBiometric", 1));
    ASSERT_TRUE(kelvane::testing::setDemoCardValue(u"DisableSM", 1));
    provisionSessionPinKey();
    g_localizedTexts.reset(makeBuiltInLocalizedTextMap().release());
    installTaskDialogPrompts();
    m_pcsc.addCard(m_card, u"Virtual PCD 00 00");
    ASSERT_EQ(m_host.connect(u"Virtual PCD 00 00"), SCARD_S_SUCCESS) << m_host.error();
    ASSERT_EQ(m_host.acquireContext(), 0u);
    findFingerprintKey();
  }
  void TearDown() override {
    m_host.deleteContext();
    setPromptService(nullptr);
    g_localizedTexts.reset();
    biokits::useNoKitsForTheProcess();
    if (!m_keyFile.empty()) std::filesystem::remove(m_keyFile);
  }

  template <typename Fn>
  Fn sdk(const char* name) {
    return biokits::kitControl<Fn>(m_sdk, name);
  }

  void provisionSessionPinKey() {
    char pattern[] = "/tmp/md_fingerprint_sessionkey_XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    const std::vector<char> key(48, 0x3C);
    ASSERT_EQ(write(fd, key.data(), key.size()), 48);
    close(fd);
    chmod(pattern, 0600);
    m_keyFile = pattern;
    HKEY policy = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicyKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &policy,
                              nullptr),
              ERROR_SUCCESS);
    const std::u16string value = scframework::core::toWide(m_keyFile);
    RegSetValueExW(policy, u"SessionPinKeyFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * 2));
    RegCloseKey(policy);
  }

  // The container of the key the fingerprint unlocks, and its PIN id (a fingerprint one).
  void findFingerprintKey() {
    CARD_DATA& d = m_host.cardData();
    for (BYTE index = 0; index < 32 && m_pinId == 0; ++index) {
      PIN_ID pinId = 0;
      DWORD length = 0;
      if (d.pfnCardGetContainerProperty(&d, index, CCP_PIN_IDENTIFIER, reinterpret_cast<PBYTE>(&pinId),
                                        sizeof pinId, &length, 0) != 0 ||
          pinId == 0 || pinId > 7)
        continue;
      PIN_INFO info{};
      info.dwVersion = PIN_INFO_CURRENT_VERSION;
      if (d.pfnCardGetProperty(&d, CP_CARD_PIN_INFO, reinterpret_cast<PBYTE>(&info), sizeof info, &length, pinId) ==
              0 &&
          info.PinType == ExternalPinType) {
        m_pinId = pinId;
        m_container = index;
      }
    }
    ASSERT_NE(m_pinId, 0u) << "a key behind the fingerprint";
  }

  // CardAuthenticateEx for the fingerprint PIN id.
  DWORD authenticate(DWORD flags, Bytes* sessionPin, const Bytes* given = nullptr) {
    CARD_DATA& d = m_host.cardData();
    PBYTE session = nullptr;
    DWORD sessionLength = 0;
    DWORD attempts = 0;
    Bytes pin = given != nullptr ? *given : Bytes();
    const DWORD result = d.pfnCardAuthenticateEx(&d, m_pinId, flags, pin.empty() ? nullptr : pin.data(),
                                                 static_cast<DWORD>(pin.size()),
                                                 sessionPin != nullptr ? &session : nullptr,
                                                 sessionPin != nullptr ? &sessionLength : nullptr, &attempts);
    if (sessionPin != nullptr) sessionPin->assign(session, session + (session != nullptr ? sessionLength : 0));
    if (session != nullptr) d.pfnCspFree(session);
    return result;
  }

  DWORD sign() {
    CARD_DATA& d = m_host.cardData();
    Bytes digest(32, 0x5A);
    CARD_SIGNING_INFO info{};
    info.dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
    info.bContainerIndex = m_container;
    info.dwKeySpec = AT_ECDSA_P256;
    info.aiHashAlg = CALG_SHA_256;
    info.pbData = digest.data();
    info.cbData = static_cast<DWORD>(digest.size());
    const DWORD result = d.pfnCardSignData(&d, &info);
    if (info.pbSignedData != nullptr) d.pfnCspFree(info.pbSignedData);
    return result;
  }

  // The biometric VERIFY commands (00 21) sent so far, and the data of the last one.
  std::size_t verifies() const {
    std::size_t count = 0;
    for (const std::string& line : m_card.trace())
      if (line.rfind("-> 00 21 ", 0) == 0) ++count;
    return count;
  }
  Bytes lastVerifyData() const {
    Bytes found;
    for (const std::string& line : m_card.trace()) {
      if (line.rfind("-> 00 21 00 00 ", 0) != 0) continue;
      const Bytes apdu = vcard::fromHex(line.substr(3));
      if (apdu.size() > 5 && apdu.size() >= 5u + apdu[4]) found.assign(apdu.begin() + 5, apdu.begin() + 5 + apdu[4]);
    }
    return found;
  }

  // A capture of the stand-in's finger, which the card does not hold: what it sent is enrolled as
  // the right finger. The sensor enumerations of one authentication are counted.
  void enrolTheStandInsFinger() {
    const int before = sdk<int (*)()>("TarselTest_Enumerations")();
    Bytes session;
    ASSERT_EQ(authenticate(CARD_AUTHENTICATE_GENERATE_SESSION_PIN, &session), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_TRUE(session.empty());
    m_enumerationsPerAuthentication = sdk<int (*)()>("TarselTest_Enumerations")() - before;
    const Bytes sent = lastVerifyData();
    ASSERT_GE(sent.size(), m_minutiae.size());
    EXPECT_EQ(Bytes(sent.end() - static_cast<long>(m_minutiae.size()), sent.end()), m_minutiae);
    vcard::ReferenceData enrolled = *m_card.referenceData(0x97);
    enrolled.value = sent;
    enrolled.triesLeft = enrolled.retryLimit;
    m_card.setReferenceData(0x97, enrolled);
  }

  std::u16string text(const std::string& key) const { return g_localizedTexts->lookupText(key, kLanguageEnUs); }

  biokits::TempFolder m_folder;
  HMODULE m_sdk = nullptr;
  const Bytes m_minutiae = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
  std::string m_keyFile;
  vcard::VirtualCard m_card{fingerprintKeyCard()};
  vcard::InProcessCards m_pcsc;
  platform::pcsc::ScopedScardBackend m_installed{m_pcsc};
  kelvane::testing::LinkedMinidriver m_minidriver{m_card.atr()};
  kelvane::testing::LibraryHost m_host{&CardAcquireContext};
  platform::testing::ScriptedUi m_ui;
  PIN_ID m_pinId = 0;
  BYTE m_container = 0;
  int m_enumerationsPerAuthentication = 0;
};

TEST_F(FingerprintRoadTest, WrongFingerThenTheEnrolledOneWhoseSessionPinSigns) {
  enrolTheStandInsFinger();
  EXPECT_FALSE(m_card.verified(0x96) || m_card.verified(0x97)) << "the wrong finger";
  EXPECT_EQ(sign(), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));

  Bytes session;
  ASSERT_EQ(authenticate(CARD_AUTHENTICATE_GENERATE_SESSION_PIN, &session), 0u);
  EXPECT_TRUE(m_card.verified(0x97));
  EXPECT_FALSE(session.empty());
  const auto dialogs = m_ui.dialogs();
  ASSERT_EQ(dialogs.size(), 2u) << "one fingerprint dialog for each authentication";
  for (const auto& dialog : dialogs) {
    EXPECT_EQ(dialog.windowTitle, text("biometric_authentication"));
    EXPECT_TRUE(dialog.destroyed);
  }
  EXPECT_TRUE(m_ui.boxes().empty());

  // The session PIN in place of the finger: the carried minutiae are verified again, no dialog.
  m_card.setVerified(0x97, false);
  const std::size_t before = verifies();
  EXPECT_EQ(authenticate(CARD_AUTHENTICATE_SESSION_PIN, nullptr, &session), 0u);
  EXPECT_EQ(verifies(), before + 1);
  EXPECT_EQ(m_ui.dialogs().size(), 2u);
  EXPECT_EQ(sign(), 0u);
}

// Cancel at each point of the road: while the service gets ready (after the card attached it),
// once the capture has begun but before the kit captures, and while the kit captures.
TEST_F(FingerprintRoadTest, CancelledBeforeOrDuringTheCapture) {
  enrolTheStandInsFinger();
  struct Row {
    const char* name;
    const char* pauseAt;  // the stand-in waits there for the Cancel; nullptr: the kit's capture
    bool afterTheFirstCall;
  };
  const Row rows[] = {
      {"while the service gets ready", "enum", true},
      {"at the sensor's opening", "open", false},
      {"while the kit captures", nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::testing::ScriptedUi ui;
    std::function<void()> waitForTheRoad;
    if (row.pauseAt != nullptr) {
      sdk<void (*)(const char*, int)>("TarselTest_PauseAt")(row.pauseAt, row.afterTheFirstCall
                                                                              ? m_enumerationsPerAuthentication - 1
                                                                              : 0);
      waitForTheRoad = [this] { sdk<void (*)()>("TarselTest_WaitPaused")(); };
      ui.onDestroyed = [this](HWND) { sdk<void (*)()>("TarselTest_Release")(); };
    } else {
      sdk<void (*)(int)>("TarselTest_SetBlocking")(1);
      waitForTheRoad = [this] { sdk<void (*)()>("TarselTest_WaitCapturing")(); };
    }
    ui.scripts.push_back({{waitForTheRoad, {DialogInput::Button, IDCANCEL, 0}}});
    const std::size_t threads = threadCount();
    const std::size_t before = verifies();
    Bytes session;
    EXPECT_EQ(authenticate(CARD_AUTHENTICATE_GENERATE_SESSION_PIN, &session), kCancelled);
    sdk<void (*)(int)>("TarselTest_SetBlocking")(0);
    EXPECT_EQ(verifies(), before) << "no VERIFY after Cancel";
    EXPECT_TRUE(session.empty());
    // At most as many as before: a worker of an earlier call may end meanwhile.
    EXPECT_LE(threadCountOnceDown(threads), threads) << "no thread left";
    const auto boxes = ui.boxes();
    EXPECT_EQ(boxes.size(), 1u) << "the Cancel box only";
    if (!boxes.empty()) {
      EXPECT_EQ(boxes[0].text, text("pinpad_cancel"));
    }
    EXPECT_EQ(sign(), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION)) << "the PIN id is not authenticated";
  }
}

}  // namespace
}  // namespace kelvane::minidriver::testing
