// The PIN entry points through the delivered libraries on the real PC/SC stack: pcscd, vpcd and a
// virtual PIV card of the test's own in the second slot.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/pcsc/winscard.h"
#include "tests/card/presets.h"
#include "tests/card/virtualcard.h"
#include "tests/card/vpcdcard.h"
#include "tests/host/mdhost/libraryhost.h"

namespace {

using kelvane::testing::LibraryHost;
using kelvane::testing::connectWhenPresent;

constexpr DWORD kWrongChv = 0x8010006Bu;
constexpr std::uint8_t kPinReference = 0x80;

class PinOnTheStack : public ::testing::Test {
 protected:
  void SetUp() override {
    m_card = std::make_unique<vcard::VirtualCard>(vcard::preset("piv"));
    m_vpcd = std::make_unique<vcard::VpcdCard>(*m_card, vcard::VpcdCard::portForSlot(1));
    m_vpcd->insert();
    ASSERT_TRUE(m_vpcd->waitConnected(std::chrono::seconds(10)));
    std::string error;
    m_host = connectWhenPresent(MD_SHIM_LIBRARY, u"Virtual PCD 00 01", std::chrono::seconds(10), error);
    ASSERT_TRUE(m_host) << error;
    ASSERT_EQ(m_host->acquireContext(), 0u);
  }
  void TearDown() override {
    if (m_host) {
      EXPECT_EQ(m_host->deleteContext(), 0u);
      EXPECT_EQ(m_host->allocator().liveBlocks(), 0u);
      EXPECT_EQ(m_host->allocator().badFrees(), 0u);
      m_host.reset();
    }
    if (m_vpcd) {
      m_vpcd->remove();
      // The next card must not come in before pcscd has seen this one go.
      EXPECT_TRUE(kelvane::testing::waitCardAbsent(u"Virtual PCD 00 01", std::chrono::seconds(10)));
    }
  }

  DWORD authenticatePin(const std::string& pin, DWORD& attempts) {
    CARD_DATA& d = m_host->cardData();
    std::string bytes = pin;
    return d.pfnCardAuthenticatePin(&d, const_cast<LPWSTR>(u"user"), reinterpret_cast<PBYTE>(bytes.data()),
                                    static_cast<DWORD>(bytes.size()), &attempts);
  }
  unsigned triesLeft() const { return m_card->referenceData(kPinReference)->triesLeft; }
  bool traced(const std::string& prefix) const {
    for (const auto& line : m_card->trace())
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

  std::unique_ptr<vcard::VirtualCard> m_card;
  std::unique_ptr<vcard::VpcdCard> m_vpcd;
  std::unique_ptr<LibraryHost> m_host;
};

TEST_F(PinOnTheStack, RightPinWrongPinAndLogout) {
  DWORD attempts = 0;
  ASSERT_EQ(authenticatePin("123456", attempts), 0u);
  EXPECT_EQ(attempts, 0xFFFFFFFFu);
  EXPECT_TRUE(m_card->verified(kPinReference));

  ASSERT_EQ(authenticatePin("654321", attempts), kWrongChv);
  EXPECT_EQ(triesLeft(), 2u);
  EXPECT_EQ(attempts, triesLeft());
  EXPECT_FALSE(m_card->verified(kPinReference));

  ASSERT_EQ(authenticatePin("123456", attempts), 0u);
  EXPECT_EQ(triesLeft(), 3u);
  CARD_DATA& d = m_host->cardData();
  m_card->clearTrace();
  EXPECT_EQ(d.pfnCardDeauthenticateEx(&d, 0x02, 0), 0u);
  EXPECT_TRUE(traced("-> 00 20 FF 80")) << "no VERIFY with P1 FF";
  EXPECT_FALSE(m_card->verified(kPinReference));

  // A typed PIN through CardAuthenticateEx, and the logout by user name.
  std::string pin = "123456";
  ASSERT_EQ(d.pfnCardAuthenticateEx(&d, ROLE_USER, 0, reinterpret_cast<PBYTE>(pin.data()),
                                    static_cast<DWORD>(pin.size()), nullptr, nullptr, &attempts),
            0u);
  EXPECT_TRUE(m_card->verified(kPinReference));
  m_card->clearTrace();
  EXPECT_EQ(d.pfnCardDeauthenticate(&d, const_cast<LPWSTR>(u"user"), 0), 0u);
  EXPECT_TRUE(traced("-> 00 20 FF 80"));
  EXPECT_FALSE(m_card->verified(kPinReference));
}

}  // namespace
