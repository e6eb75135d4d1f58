/*
 * Sends one SELECT through the PACE layer to a scripted lower stack that expects exact protected
 * bytes and replies with a protected answer. Keys and start counter are fixed by the test, so the
 * command bytes are fully determined.
 */
#include <gtest/gtest.h>

#include <memory>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/symmetriccipher.h"
#include "scframework/iso7816/testing/memorysessionstore.h"
#include "scframework/iso7816/testing/scriptedapdustack.h"
#include "scframework/pace/paceencapsulationlayer.h"

namespace {

namespace crypto = scframework::crypto;
using scframework::iso7816::CommandApduBuffer;
using scframework::iso7816::ResponseApdu;
using scframework::iso7816::SmBytes;

// The PACE layer protects as the ISO layer does: ICAO Doc 9303 Part 11 (8th edition), appendix
// D.4, SELECT EF.COM under two-key triple DES with SSC 88 70 22 12 0C 06 C2 26.
TEST(PaceEncapsulationLayer, ProtectsInTheIsoForm) {
  scframework::iso7816::testing::ScriptedApduStack next;
  // The length octet 15 is 21: 87 09 with an indicator and one 8-octet cipher block makes 11, and
  // 8E 08 with the 8-octet checksum makes 10. The two data octets 01 1E fill that block only after
  // padding.
  next.expect("0CA4020C158709016375432908C044F68E08BF8B92D635FF24F800", "9942385050ADB0938F334234B560F306");
  scframework::pace::PaceEncapsulationLayer layer(&next);
  layer.activate();
  layer.setSessionKeys(
      crypto::createSymmetricCipher(crypto::createCipherKey(crypto::CIPHER_KEY_TDES112, crypto::CIPHER_MODE_CBC,
                                                            SmBytes("979EC13B1CBFE9DCD01AB0FED307EAE5")),
                                    0),
      crypto::createMac(crypto::MAC_ISO9797_ALG3, SmBytes("F1CB1F1FB5ADF208806B89DC579DC1F8")));
  // The store holds the session at the counter after BAC.
  scframework::iso7816::testing::MemorySessionStore inStore;
  inStore.record = inStore.named(SmBytes("887022120C06C226"));
  inStore.share(layer);

  CommandApduBuffer select;
  select.setIns(0xA4);
  select.setP1(0x02);
  select.setP2(0x0C);
  select.setData(SmBytes("011E"));
  std::unique_ptr<ResponseApdu> response;
  ASSERT_EQ(layer.transmit(select, response, false), 0u);
  // The streamed text is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(next.mismatches().empty()) << next.mismatches().front();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->getSw(), 0x9000);
  // The counter moves once for the command and once for the response, from C226 to C228.
  EXPECT_EQ(scframework::core::bytesToHex(layer.getSendSequenceCounter().toVector()), "887022120C06C228");
}

}  // namespace
