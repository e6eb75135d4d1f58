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
#include "tests/host/tests/secondslotcard.h"

namespace {

// Calls travel through the function pointers of CARD_DATA down the stack to a card object that
// lives in the test process. The test can therefore check each result twice: by what the entry
// point returns, and by the card's own verified state, try counter and APDU trace.
constexpr DWORD kWrongChv = 0x8010006Bu;
constexpr std::uint8_t kPinReference = 0x80;

class PinOnTheStack : public kelvane::testing::SecondSlotCardTest<> {
 protected:
  void SetUp() override { insertCard(vcard::preset("piv")); }

  // The entry point takes a non-const buffer, so it gets a copy of the PIN, with a length that
  // leaves out the terminator.
  DWORD authenticatePin(const std::string& pin, DWORD& attempts) {
    CARD_DATA& d = m_host->cardData();
    std::string bytes = pin;
    return d.pfnCardAuthenticatePin(&d, const_cast<LPWSTR>(u"user"), reinterpret_cast<PBYTE>(bytes.data()),
                                    static_cast<DWORD>(bytes.size()), &attempts);
  }
  // Read from the card object, not through the library, so it is an independent value to compare
  // the reported attempts with.
  unsigned triesLeft() const { return m_card->referenceData(kPinReference)->triesLeft; }
};

TEST_F(PinOnTheStack, RightPinWrongPinAndLogout) {
  DWORD attempts = 0;
  ASSERT_EQ(authenticatePin("123456", attempts), 0u);
  EXPECT_EQ(attempts, 0xFFFFFFFFu);
  EXPECT_TRUE(m_card->verified(kPinReference));

  // One wrong PIN takes the counter from 3 to 2 and also ends the verified state that the right
  // PIN had set.
  ASSERT_EQ(authenticatePin("654321", attempts), kWrongChv);
  EXPECT_EQ(triesLeft(), 2u);
  EXPECT_EQ(attempts, triesLeft());
  EXPECT_FALSE(m_card->verified(kPinReference));

  ASSERT_EQ(authenticatePin("123456", attempts), 0u);
  EXPECT_EQ(triesLeft(), 3u);
  CARD_DATA& d = m_host->cardData();
  // Empties the trace so that a matching VERIFY can only come from the logout that follows.
  m_card->clearTrace();
  // This argument is a set with one bit per role: ROLE_USER is 1, so its bit is 1 << 1 = 0x02.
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
