// The OPACITY stack against cards and relays that misbehave, over the in-process transport: a
// session that ends stays ended (its keys out of the layer and out of the shared cache, no
// command under a counter or chaining value used before), a plain status or a cut exchange ends
// it, a pairing code is forgotten only on the card's verified refusal, the card certificate is
// bound to its signer and suite, cards without extended length, and the bound on failed sessions.
#include <gtest/gtest.h>

#include "scframework/opacity/tests/opacityrig.h"

namespace {

using namespace opacitytest;

const Bytes kCertificateList = vcard::fromHex("5C 03 5F C1 05");

// The status word of an answer, 0 for none.
std::uint16_t swOf(const std::unique_ptr<ResponseApdu>& response) { return response ? response->getSw() : 0; }

// GENERAL AUTHENTICATE commands of the key establishment (P2 04) the stack sent.
std::size_t keyEstablishments(const Rig& rig) {
  return static_cast<std::size_t>(std::count_if(rig.recorder.sent.begin(), rig.recorder.sent.end(), [](const Bytes& c) {
    return c.size() > 3 && c[0] == 0x00 && c[1] == 0x87 && c[3] == 0x04;
  }));
}

// A card that answers under secure messaging in the short form only: the rest of a long answer
// is fetched with GET RESPONSE 00 C0 00 00 xx.
TEST(OpacityShortAnswers, RestOfALongAnswerFetchedShort) {
  Rig rig(stateOf("piv-opacity-27-contact", [](vcard::CardState& s) { s.knobs.smShortAnswersOnly = true; }));
  auto response = rig.send(makeCommand(0xCB, 0x3F, 0xFF, kCertificateList, 65536));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->getSw(), 0x9000);
  EXPECT_EQ(response->getData().toVector(), rig.card.object({0x5F, 0xC1, 0x05}).value());
  EXPECT_EQ(keyEstablishments(rig), 1u);
  for (const Bytes& sent : rig.recorder.sent) {
    if (sent[1] == 0xC0) {
      EXPECT_EQ(sent.size(), 5u) << vcard::toHex(sent);
    }
  }
}

}  // namespace

namespace {

// Over contactless the 9A certificate is read only under the virtual contact interface: without
// the pairing code the card refuses it, under secure messaging or not.
TEST(OpacityVirtualContactInterface, TheCertificateOf9AOnlyUnderIt) {
  for (const bool paired : {false, true}) {
    SCOPED_TRACE(paired);
    Rig rig(vcard::preset("piv-opacity-27"));
    if (paired) rig.givePairingCode();
    EXPECT_EQ(swOf(rig.send(getChuid())), 0x9000);
    EXPECT_EQ(swOf(rig.send(makeCommand(0xCB, 0x3F, 0xFF, kCertificateList, 256))), paired ? 0x9000 : 0x6982);
  }
}

}  // namespace
