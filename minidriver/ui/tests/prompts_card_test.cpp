// The prompts over real card objects on the in-process virtual card: CardAuthenticateEx with the
// PIN typed on the reader's keypad (the minidriver's groups linked in, the task-dialog prompts
// installed as at start-up), and a fingerprint prompt under the headless UI engine.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "minidriver/card/authenticatorservicecontainer.h"
#include "minidriver/card/tests/support/cardobjectfixture.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/entry/prompts.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/ui/localizedtexts.h"
#include "minidriver/ui/pinpadprompts.h"
#include "platform/pcsc/winscard.h"
#include "platform/registry.h"
#include "platform/testing/scriptedui.h"
#include "platform/userinterface.h"
#include "platform/winerror.h"
#include "scframework/core/textutils.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"
#include "tests/host/demo/linkedminidriver.h"
#include "tests/host/mdhost/libraryhost.h"

namespace kelvane::minidriver::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The header of a PIN_VERIFY_STRUCTURE in front of its APDU.
constexpr std::size_t kVerifyStructureHeader = 19;

// One keypad session: what the user types at each keypad operation, and what comes of it.
struct KeypadCase {
  const char* name;
  std::vector<std::string> typed;
  DWORD result;
  std::vector<std::string> boxes;  // "retries:N", "blocked" (naming the user PIN) or a text key
  DWORD attempts;
  bool verified;
};

std::ostream& operator<<(std::ostream& out, const KeypadCase& c) { return out << c.name; }

const KeypadCase kKeypadCases[] = {
    {"right PIN", {"123456"}, 0, {}, 3, true},
    {"wrong, then right", {"000000", "123456"}, 0, {"retries:2"}, 3, true},
    // The card answers the last wrong entry as a blocked PIN.
    {"wrong until the PIN is blocked",
     {"000000", "000000", "000000"},
     static_cast<DWORD>(SCARD_W_CHV_BLOCKED),
     {"retries:2", "retries:1", "blocked"},
     0,
     false},
};

// CardAuthenticateEx for the user PIN with no PIN data: the PIN comes from the keypad of the
// reader, which the control-handler hook of the in-process connection plays.
class PinPadEndToEndPromptTest : public ::testing::TestWithParam<KeypadCase> {
 protected:
  void SetUp() override {
    m_reader = m_pcsc.addCard(m_card, u"Virtual PCD 00 00");
    m_pcsc.setControlHandler(m_reader, [this](DWORD code, const std::vector<BYTE>& in, std::vector<BYTE>& out) {
      if (code == CM_IOCTL_GET_FEATURE_REQUEST) {
        out = pinPadFeatureList();
        return static_cast<LONG>(SCARD_S_SUCCESS);
      }
      if (code != kVerifyDirectCode || in.size() <= kVerifyStructureHeader + 5 || m_typed.empty())
        return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
      // The reader writes the typed digits into the VERIFY's PIN block and sends it on.
      Bytes apdu(in.begin() + kVerifyStructureHeader, in.end());
      const std::string typed = m_typed.front();
      m_typed.erase(m_typed.begin());
      std::copy(typed.begin(), typed.end(), apdu.begin() + 5);
      ++m_keypadEntries;
      out = m_card.transmit(apdu);
      return static_cast<LONG>(SCARD_S_SUCCESS);
    });
    const std::u16string cardKey = std::u16string(kCardKeyPrefix) + kelvane::testing::kDemoCardName;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, cardKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD on = 1;
    ASSERT_EQ(RegSetValueExW(key, u"EnablePinPad", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof(on)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    g_localizedTexts.reset(makeBuiltInLocalizedTextMap().release());
    installTaskDialogPrompts();
    ASSERT_EQ(m_host.connect(u"Virtual PCD 00 00"), SCARD_S_SUCCESS) << m_host.error();
    ASSERT_EQ(m_host.acquireContext(), 0u);
  }
  void TearDown() override {
    m_host.deleteContext();
    setPromptService(nullptr);
    g_localizedTexts.reset();
  }

  static std::u16string text(const std::string& key) { return g_localizedTexts->lookupText(key, kLanguageEnUs); }

  vcard::VirtualCard m_card{vcard::preset("tavrin-0242")};
  vcard::InProcessCards m_pcsc;
  platform::pcsc::ScopedScardBackend m_installed{m_pcsc};
  std::size_t m_reader = 0;
  std::vector<std::string> m_typed;  // one entry per keypad operation
  int m_keypadEntries = 0;
  kelvane::testing::LinkedMinidriver m_minidriver{m_card.atr()};
  kelvane::testing::LibraryHost m_host{&CardAcquireContext};
  platform::testing::ScriptedUi m_ui;
};

TEST_P(PinPadEndToEndPromptTest, TheKeypadEntryDecidesAndWrongEntriesAreExplained) {
  const KeypadCase& c = GetParam();
  m_typed = c.typed;
  CARD_DATA& cardData = m_host.cardData();
  DWORD attempts = 0xDEAD;
  EXPECT_EQ(cardData.pfnCardAuthenticateEx(&cardData, ROLE_USER, 0, nullptr, 0, nullptr, nullptr, &attempts),
            c.result);
  EXPECT_EQ(m_keypadEntries, static_cast<int>(c.typed.size())) << "one keypad entry per dialog pass";
  EXPECT_EQ(m_card.verified(0x80), c.verified);
  if (c.result != 0) EXPECT_EQ(attempts, c.attempts);

  const auto dialogs = m_ui.dialogs();
  ASSERT_EQ(dialogs.size(), c.typed.size());
  for (const auto& dialog : dialogs) {
    EXPECT_EQ(dialog.windowTitle, text("pinpad_dlg_title"));
    EXPECT_TRUE(dialog.destroyed);
  }
  std::vector<std::u16string> expected;
  for (const std::string& box : c.boxes) {
    if (box.rfind("retries:", 0) == 0)
      expected.push_back(
          scframework::core::formatString(text("pin_wrong_retries_left").c_str(), std::stoi(box.substr(8))));
    else if (box == "blocked")
      expected.push_back(scframework::core::formatString(text("pin_blocked").c_str(), text("pin").c_str()));
    else
      expected.push_back(text(box));
  }
  std::vector<std::u16string> shown;
  for (const auto& box : m_ui.boxes()) {
    shown.push_back(box.text);
    EXPECT_EQ(box.caption, text("authentication_failed"));
  }
  EXPECT_EQ(shown, expected);
}

INSTANTIATE_TEST_SUITE_P(Keypad, PinPadEndToEndPromptTest, ::testing::ValuesIn(kKeypadCases));

// A fingerprint service whose capture runs until it is cancelled, as a sensor nobody touches.
class UntouchedSensor final : public SmartcardAuthenticatorServiceContainerInterface {
 public:
  void cancel() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++cancels;
    m_changed.notify_all();
  }
  bool initialize() override {
    ++initializations;
    return true;
  }
  void finalize() override {}
  std::uint32_t getMinutiae(std::unique_ptr<scframework::biometric::MinutiaeList>&, std::uintptr_t, std::uint8_t,
                            std::int32_t, std::int32_t, void*, scframework::biometric::BioStatusCallback) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return cancels > 0; });
    return 3;
  }
  int cancels = 0;
  std::atomic<int> initializations{0};

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
};

class SensorCard : public TavrinSmartcard {
 public:
  using TavrinSmartcard::TavrinSmartcard;
  AuthenticatorServiceHolder createAuthenticatorServiceContainer(const std::string&, const std::string&, bool,
                                                                 FileLogger*) override {
    return sensor;
  }
  std::shared_ptr<UntouchedSensor> sensor = std::make_shared<UntouchedSensor>();
};

class HeadlessFingerprintPromptTest : public ModelCardFixture {
 protected:
  HeadlessFingerprintPromptTest() : ModelCardFixture("bio-global") {}
};

TEST_F(HeadlessFingerprintPromptTest, EndsCancelledWithoutTouchingTheCard) {
  useSettings({{u"DisableSM", 1}, {u"EnableBiometric", 1}});
  platform::setUiEngine(nullptr);
  SensorCard card(m_context, m_handle);
  ASSERT_TRUE(card.isValid());
  scframework::datamodel::Credential* finger = nullptr;
  for (const auto& [pinId, credential] : card.getCredentials(true))
    if (credential->getSecretType() == scframework::datamodel::kSecretBiometric && finger == nullptr)
      finger = credential;
  ASSERT_NE(finger, nullptr);
  m_card.resetCounters();

  // Nobody sees the dialog, so nobody touches the sensor: the headless Cancel stops the capture,
  // whether it came before the card got to the sensor or while the capture ran.
  DWORD attempts = 0;
  scframework::core::ProtectedBuffer captured;
  EXPECT_EQ(prompts::promptBiometric(&card, finger, true, nullptr, &attempts, &captured),
            static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER));
  EXPECT_GE(card.sensor->cancels, 1);
  EXPECT_TRUE(captured.empty());
  EXPECT_EQ(m_card.apduCount(0x21), 0u) << "nothing was verified";
}

}  // namespace
}  // namespace kelvane::minidriver::testing
