// The single-sign-on state property on the in-process virtual card with the minidriver's groups
// linked in and a real cache manager that keeps single sign-on credentials: the PIN typed once is
// verified again silently when the card has forgotten it, and only while single sign-on is on.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "minidriver/cache/cachemanager.h"
#include "minidriver/cache/testing/processcaches.h"
#include "minidriver/cache/testing/recordingcachemanager.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/registry.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"
#include "tests/host/demo/linkedminidriver.h"
#include "tests/host/mdhost/libraryhost.h"

namespace kelvane::testing {
namespace {

constexpr char16_t kSsoReader[] = u"Virtual PCD 00 00";
constexpr char kSsoReaderName[] = "Virtual PCD 00 00";
constexpr std::uint8_t kPinReference = 0x80;
// Keeps the single sign-on credentials it is given (the logon hosts' mode).
constexpr int kSsoStoringMode = 4;

void setSingleSignOn(DWORD on) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, minidriver::kPolicyKeyPath, 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"EnableSSO", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof(on)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

class SsoStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_installed = std::make_unique<platform::pcsc::ScopedScardBackend>(m_pcsc);
    m_pcsc.addCard(m_card, kSsoReader);
    m_minidriver.useSharedCache(kSsoReaderName);
    setSingleSignOn(1);
    m_sso = std::make_unique<minidriver::CacheManager>(nullptr, kSsoStoringMode, false, true,
                                                       m_minidriver.processCaches()->options());
    m_sso->addReader(kSsoReaderName);
    ASSERT_TRUE(m_sso->hasSsoCache());
    g_cacheManagerEx.reset(new minidriver::testing::RecordingCacheManagerEx(m_sso.get(), false));
    ASSERT_EQ(m_host.connect(kSsoReader), SCARD_S_SUCCESS);
    ASSERT_EQ(m_host.acquireContext(), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(m_host.deleteContext(), 0u);
    g_cacheManagerEx.reset();
    m_sso.reset();
  }

  DWORD ssoState(DWORD pinId, DWORD& pins) {
    CARD_DATA& d = m_host.cardData();
    DWORD size = 0;
    pins = 0;
    return d.pfnCardGetProperty(&d, CP_KELVANE_PIN_AUTHENTICATED_STATE_SSO, reinterpret_cast<PBYTE>(&pins),
                                sizeof(pins), &size, pinId);
  }

  vcard::VirtualCard m_card{vcard::preset("tavrin-0242")};
  vcard::InProcessCards m_pcsc;
  std::unique_ptr<platform::pcsc::ScopedScardBackend> m_installed;
  LinkedMinidriver m_minidriver{m_card.atr()};
  std::unique_ptr<minidriver::CacheManager> m_sso;
  LibraryHost m_host{&CardAcquireContext};
};

TEST_F(SsoStateTest, TheTypedPinLogsTheUserInAgainOnlyWhileSingleSignOnIsOn) {
  CARD_DATA& d = m_host.cardData();
  std::string pin = "123456";
  DWORD attempts = 0;
  ASSERT_EQ(d.pfnCardAuthenticateEx(&d, ROLE_USER, 0, reinterpret_cast<PBYTE>(pin.data()),
                                    static_cast<DWORD>(pin.size()), nullptr, nullptr, &attempts),
            0u);
  DWORD pins = 0;
  ASSERT_EQ(ssoState(ROLE_USER, pins), 0u);
  EXPECT_EQ(pins, CREATE_PIN_SET(ROLE_USER)) << "still logged in";

  // The card forgets the PIN (another application's session, say): the kept credential logs the
  // user in again, without a prompt.
  m_card.setVerified(kPinReference, false);
  m_card.resetCounters();
  ASSERT_EQ(ssoState(ROLE_USER, pins), 0u);
  EXPECT_EQ(pins, CREATE_PIN_SET(ROLE_USER));
  EXPECT_TRUE(m_card.verified(kPinReference));

  // With single sign-on off the property is not offered and nothing is verified.
  setSingleSignOn(0);
  m_card.setVerified(kPinReference, false);
  m_card.resetCounters();
  EXPECT_EQ(ssoState(ROLE_USER, pins), 0x80100004u);
  EXPECT_FALSE(m_card.verified(kPinReference));
  EXPECT_EQ(m_card.apduCount(), 0u);
}

}  // namespace
}  // namespace kelvane::testing
