// The card object's fingerprint authentication over the in-process card bio-local, with the Skarn
// stand-in as the process's reader kit: the stand-in's minutiae are compared on the card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "minidriver/card/authenticatorservicecontainer.h"
#include "minidriver/card/tests/support/cardobjectfixture.h"
#include "platform/process.h"
#include "scframework/biometric/kitloader.h"
#include "scframework/biometric/skarnservice.h"
#include "scframework/core/protectedbuffer.h"
#include "scframework/datamodel/credential.h"
#include "tests/biokits/standins.h"
#include "tests/card/bytes.h"

namespace kelvane::minidriver::testing {
namespace {

namespace bio = scframework::biometric;

class BioLocalSkarnTest : public ModelCardFixture {
 protected:
  BioLocalSkarnTest() : ModelCardFixture("bio-local") {}
  void SetUp() override {
    ModelCardFixture::SetUp();
    biokits::useSkarnStandInForTheProcess(m_folder.path(), m_minutiae);
  }
  void TearDown() override {
    biokits::useNoKitsForTheProcess();
    ModelCardFixture::TearDown();
  }

  // The data of the last biometric VERIFY (00 21 00 00: the card picks its local finger).
  vcard::Bytes lastVerify() const {
    vcard::Bytes found;
    for (const std::string& line : m_card.trace()) {
      if (line.rfind("-> 00 21 00 00 ", 0) != 0) continue;
      const vcard::Bytes apdu = vcard::fromHex(line.substr(3));
      if (apdu.size() > 5 && apdu.size() >= 5u + apdu[4]) found.assign(apdu.begin() + 5, apdu.begin() + 5 + apdu[4]);
    }
    return found;
  }

  biokits::TempFolder m_folder;
  const std::vector<std::uint8_t> m_minutiae = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
};

TEST_F(BioLocalSkarnTest, TheStandInsMinutiaeAreVerifiedOnTheCard) {
  useSettings({{u"DisableSM", 1}, {u"EnableBiometric", 1}});
  auto card = createTavrinSmartcard(m_context, m_handle);
  ASSERT_TRUE(card->isValid());
  scframework::datamodel::Credential* finger = nullptr;
  for (const auto& [pinId, credential] : card->getCredentials(true))
    if (credential->getSecretType() == scframework::datamodel::kSecretBiometric) {
      if (finger == nullptr) finger = credential;
    }
  ASSERT_NE(finger, nullptr);

  // The card holds another finger: the stand-in's minutiae reach it and are refused.
  CaptureCancellation capture;
  int tries = -1;
  EXPECT_NE(card->authenticate(finger, nullptr, &tries, false, nullptr, &capture), 0u);
  const AuthenticatorServiceHolder holder = capture.holder();
  auto* container = dynamic_cast<SmartcardAuthenticatorBioServiceContainer*>(holder.get());
  ASSERT_NE(container, nullptr);
  EXPECT_NE(dynamic_cast<bio::SkarnBiometricService*>(container->service()), nullptr) << "the Skarn kit serves";
  const vcard::Bytes sent = lastVerify();
  ASSERT_GE(sent.size(), m_minutiae.size());
  EXPECT_EQ(vcard::Bytes(sent.end() - static_cast<long>(m_minutiae.size()), sent.end()), m_minutiae)
      << "the capture's minutiae, three bytes each in order";

  EXPECT_FALSE(m_card.verified(0x96));
  EXPECT_FALSE(m_card.verified(0x97));

  // With these minutiae enrolled as the right finger, the same capture verifies that finger.
  const std::uint8_t reference = 0x97;
  vcard::ReferenceData enrolled = *m_card.referenceData(reference);
  enrolled.value = sent;
  enrolled.triesLeft = enrolled.retryLimit;
  m_card.setReferenceData(reference, enrolled);
  scframework::core::ProtectedBuffer used;
  capture.reset();
  EXPECT_EQ(card->authenticate(finger, nullptr, &tries, false, &used, &capture), 0u);
  EXPECT_TRUE(m_card.verified(reference));
  std::vector<std::uint8_t> usedBytes;
  used.getValue(usedBytes);
  EXPECT_EQ(usedBytes, m_minutiae);
}

}  // namespace
}  // namespace kelvane::minidriver::testing
