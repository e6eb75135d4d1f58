// The card object with the library's own fingerprint service choice over the in-process card
// bio-local (on-card comparison, local references 96 and 97): on Linux no reader kit is usable,
// so the fingerprint path gets the null service.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "minidriver/card/authenticatorservicecontainer.h"
#include "minidriver/card/tests/support/cardobjectfixture.h"
#include "platform/winerror.h"
#include "scframework/biometric/biometricservice.h"
#include "scframework/core/protectedbuffer.h"
#include "scframework/datamodel/credential.h"

namespace kelvane::minidriver::testing {
namespace {

// Runs the card object's constructor and its fingerprint authentication against a model card. The
// settings go in before the card object is created, because its constructor reads the biometric
// switch and the capture timeout from them.
class BioLocalCardTest : public ModelCardFixture {
 protected:
  BioLocalCardTest() : ModelCardFixture("bio-local") {}
  // The capture timeout outlives the card object that set it, so it is put back to 10 here;
  // otherwise the 20 of the last test would carry over into later ones.
  void TearDown() override {
    scframework::biometric::setBioCaptureTimeout(10);
    ModelCardFixture::TearDown();
  }

  // The VERIFY commands (00 21) of the card's trace.
  std::size_t verifies() const {
    const std::vector<std::string> lines = m_card.trace();
    // rfind from position 0 matches only at the start of a line, so 00 21 inside other data is not
    // counted.
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("-> 00 21", 0) == 0; }));
  }
};

TEST_F(BioLocalCardTest, TheFingerprintPathGetsTheNullServiceAndFailsCleanly) {
  // With secure messaging the class byte would not be 00, and verifies() would miss the command.
  useSettings({{u"DisableSM", 1}, {u"EnableBiometric", 1}});
  auto card = createTavrinSmartcard(m_context, m_handle);
  ASSERT_TRUE(card->isValid());
  std::vector<scframework::datamodel::Credential*> fingerprints;
  for (const auto& [pinId, credential] : card->getCredentials(true))
    if (credential->getSecretType() == scframework::datamodel::kSecretBiometric) fingerprints.push_back(credential);
  // Without a fingerprint reference the loop below would check nothing and still pass.
  ASSERT_FALSE(fingerprints.empty()) << "the card's fingerprint references";

  for (scframework::datamodel::Credential* credential : fingerprints) {
    SCOPED_TRACE(credential->getLabel());
    CaptureCancellation capture;
    // Filled beforehand, so that finding it empty afterwards proves the call cleared it.
    scframework::core::ProtectedBuffer used(std::vector<std::uint8_t>{1, 2, 3});
    int tries = -1;
    // Counted anew for each credential, so only commands sent by this authenticate call make a
    // difference.
    const std::size_t before = verifies();
    EXPECT_EQ(card->authenticate(credential, nullptr, &tries, false, &used, &capture), 0x8010001Fu);
    const AuthenticatorServiceHolder holder = capture.holder();
    EXPECT_EQ(verifies(), before) << "nothing was sent to the card to compare";
    EXPECT_TRUE(used.empty());
    auto* container = dynamic_cast<SmartcardAuthenticatorBioServiceContainer*>(holder.get());
    ASSERT_NE(container, nullptr) << "the prompt got the holder to cancel through";
    EXPECT_NE(dynamic_cast<scframework::biometric::NoBiometricService*>(container->service()), nullptr);
    // The call has already returned, so this cancel comes with no capture running.
    holder->cancel();
  }
}

TEST_F(BioLocalCardTest, ACaptureTimeOutOfZeroLeavesTheOneSetBefore) {
  useSettings({{u"DisableSM", 1}, {u"EnableBiometric", 1}, {u"BioDeviceCaptureTimeout", 20}});
  EXPECT_TRUE(createTavrinSmartcard(m_context, m_handle)->isValid());
  EXPECT_EQ(scframework::biometric::getBioCaptureTimeout(), 20u);
  // The constructor passes on only a nonzero timeout, so the 20 from the first card object stays.
  useSettings({{u"DisableSM", 1}, {u"EnableBiometric", 1}, {u"BioDeviceCaptureTimeout", 0}});
  EXPECT_TRUE(createTavrinSmartcard(m_context, m_handle)->isValid());
  EXPECT_EQ(scframework::biometric::getBioCaptureTimeout(), 20u);
}

}  // namespace
}  // namespace kelvane::minidriver::testing
