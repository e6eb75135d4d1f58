// The Tavrin capability answers: read-only follows the service set (none, or an NPIVP card), and
// a withdrawn service no longer counts.
#include "minidriver/card/capabilities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "scframework/piv/pivservice.h"
#include "scframework/piv/pivtables.h"

namespace kelvane::minidriver {
namespace {

using scframework::piv::PivService;

// Puts a capability object through the service states none, Tavrin and NPIVP and checks the
// answers it gives in each. serviceOfType builds a service with no connection, so the answers can
// rest only on the card type and on which service is set. The capability object is handed a raw
// pointer from get(); the unique_ptr in the test stays the owner and has to live as long as the
// object is asked. The remaining tests pin answers given with no service set, for the Tavrin
// object and for its generic base.
std::unique_ptr<PivService> serviceOfType(std::int32_t cardType) {
  const scframework::iso7816::Aid aid(scframework::piv::kPivAid.data(), scframework::piv::kPivAid.size());
  return std::make_unique<PivService>(nullptr, aid, scframework::iso7816::Aid(), cardType);
}

// Every answer that follows the read-only state, for one state.
void expectReadOnlyAnswers(TavrinCapabilities& caps, bool readOnly) {
  EXPECT_EQ(caps.isReadOnly(), readOnly);
  EXPECT_EQ(caps.supportsChallengeAuthentication(), !readOnly);
  EXPECT_EQ(caps.supportsKeyGeneration(), !readOnly);
  EXPECT_EQ(caps.supportsKeyImport(), !readOnly);
  EXPECT_EQ(caps.supportsX509Enrollment(), !readOnly);
  EXPECT_EQ(caps.supportsEcdh(), !readOnly);
  EXPECT_EQ(caps.supportsEcdsa(), !readOnly);
  // These two stay the same in both states, so they are not compared with readOnly.
  EXPECT_TRUE(caps.supportsGetChallenge());
  EXPECT_FALSE(caps.supportsContainerPinId(2));
}

TEST(TavrinCapabilities, ReadOnlyFollowsTheServiceSet) {
  TavrinCapabilities caps;
  {
    SCOPED_TRACE("no service yet");
    expectReadOnlyAnswers(caps, true);
  }
  const auto tavrin = serviceOfType(7);  // kind 0
  const auto npivp = serviceOfType(11);  // kind 2
  caps.setService(tavrin.get());
  {
    SCOPED_TRACE("Tavrin card");
    expectReadOnlyAnswers(caps, false);
  }
  // The second service is set straight over the first with no withdrawal between, so the latest
  // one set decides: the object goes from writable back to read-only.
  caps.setService(npivp.get());
  {
    SCOPED_TRACE("NPIVP card");
    expectReadOnlyAnswers(caps, true);
  }
}

TEST(TavrinCapabilities, WithdrawClearsOnlyTheServiceSet) {
  TavrinCapabilities caps;
  const auto first = serviceOfType(7);
  const auto second = serviceOfType(5);
  caps.setService(second.get());
  // Withdrawing a service that is not the current one must change nothing. Otherwise an old card
  // object that goes away late would turn the newer card read-only.
  caps.withdrawService(first.get());  // an older card object going away
  EXPECT_EQ(caps.getService(), second.get());
  EXPECT_FALSE(caps.isReadOnly());
  caps.withdrawService(second.get());
  EXPECT_EQ(caps.getService(), nullptr);
  EXPECT_TRUE(caps.isReadOnly());
}

TEST(TavrinCapabilities, FixedAnswers) {
  TavrinCapabilities caps;
  EXPECT_EQ(caps.getMaxContainers(), 32u);
  EXPECT_EQ(caps.getMaxFileSize(), 0xFFFFu);
  EXPECT_EQ(caps.getAsymmetricPaddingSchemes(), 14u);
  EXPECT_EQ(caps.getSymmetricPaddingSchemes(), 1u);
  EXPECT_FALSE(caps.handlesPadding(0));
  EXPECT_TRUE(caps.supportsUnblockPin());
  EXPECT_TRUE(caps.supportsEcKeys());
  EXPECT_TRUE(caps.supportsRsaDecrypt());
  EXPECT_TRUE(caps.supportsDhAgreement());
  EXPECT_TRUE(caps.supportsCertificateCompression());
  EXPECT_TRUE(caps.signingOption());
  EXPECT_TRUE(caps.getSymmetricAlgorithms().empty());
  EXPECT_TRUE(caps.getChainingModes().empty());

  const std::u16string algorithms = caps.getAsymmetricAlgorithms();
  ASSERT_EQ(algorithms.size(), 3u);
  // Three UTF-16 units make 6 bytes; the terminator is not counted in size().
  EXPECT_EQ(algorithms.size() * sizeof(char16_t), 6u);
  const std::uint8_t expected[] = {'R', 0, 'S', 0, 'A', 0};  // UTF-16LE as the host copies it
  EXPECT_EQ(std::memcmp(algorithms.data(), expected, sizeof expected), 0);
}

TEST(Capabilities, GenericAnswersDifferWhereTavrinReplacesThem) {
  // With no service the generic object is read-only, as the Tavrin one is. The other answers
  // differ: 20 containers against 32, no GET CHALLENGE, and padding 0 handled.
  Capabilities generic;
  EXPECT_TRUE(generic.isReadOnly());
  EXPECT_FALSE(generic.supportsGetChallenge());
  EXPECT_EQ(generic.getMaxContainers(), 20u);
  EXPECT_TRUE(generic.handlesPadding(0));
}

}  // namespace
}  // namespace kelvane::minidriver
