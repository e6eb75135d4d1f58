// The PACE session keys in the ISO 7816-4 encapsulation layer against the virtual card's own
// ISO-form engine, through the PC/SC reader over the in-process transport.
#include <gtest/gtest.h>

#include <memory>

#include "platform/pcsc/winscard.h"
#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/symmetriccipher.h"
#include "scframework/iso7816/apdustacklayer.h"
#include "scframework/iso7816/scardreader.h"
#include "scframework/pace/pace.h"
#include "scframework/pace/paceencapsulationlayer.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"

namespace {

namespace iso7816 = scframework::iso7816;
using iso7816::CommandApduBuffer;
using iso7816::ResponseApdu;
using iso7816::SmBytes;

// Both overloads use the same hex form, so the layer's buffers and the card's can be compared as
// text.
std::string smHex(const SmBytes& b) { return scframework::core::bytesToHex(b.data(), b.size(), true); }
std::string smHex(const vcard::Bytes& b) { return scframework::core::bytesToHex(b.data(), b.size(), true); }

// No PACE exchange with the card takes place. The keys come from a fixed shared secret and are
// given to both ends, so the test isolates the protection of the commands that follow.
TEST(PaceSecureMessagingVirtualCard, SessionKeysProtectTheNextCommands) {
  // The shared secret of ICAO Doc 9303-11 G.1; the suites differ in the keys derived from it.
  const SmBytes sharedSecret("287E67647473022BDA9C65830675538EAC89D97535983CC23FF61896A6269915");
  for (const char* protocol : {"0.4.0.127.0.7.2.2.4.2.2", "0.4.0.127.0.7.2.2.4.2.4", "0.4.0.127.0.7.2.2.4.4.2"}) {
    SCOPED_TRACE(protocol);
    // A fresh card for each protocol keeps the ended session of one round from affecting the next.
    vcard::VirtualCard card(vcard::preset("tavrin-0242"));
    vcard::InProcessConnection connection(card);
    ASSERT_TRUE(connection.connected());
    iso7816::SCardReader reader(connection.context, connection.handle, nullptr, 1, false);
    // The protected answers longer than 256 bytes come in 61xx pieces.
    iso7816::ResponseAggregationLayer aggregation(&reader);
    scframework::pace::PaceEncapsulationLayer layer(&aggregation);

    CommandApduBuffer select;
    select.setIns(0xA4);
    select.setP1(0x04);
    select.setData(SmBytes("A000000308000010000100"));
    select.setNe(256);
    std::unique_ptr<ResponseApdu> response;
    // Sent before the layer is activated, so the application is selected in the clear.
    ASSERT_EQ(layer.transmit(select, response, false), 0u);
    ASSERT_EQ(response->getSw(), 0x9000);

    scframework::pace::PACE pace(reader);
    scframework::pace::PaceInfoRecord record;
    record.protocol = protocol;
    record.parameterId = 13;
    pace.setPaceInfo(record);
    SmBytes encKey, macKey;
    // Has to be set before the derive calls, which deliver the key octets through it. Matching the
    // kinds against the record keeps the cipher key and the MAC key apart.
    pace.setKeyHandler([&](int cipherKind, const SmBytes& cipher, int macKind, const SmBytes& mac) {
      if (cipherKind == record.cipherKeyType()) encKey = cipher;
      if (macKind == record.macType()) macKey = mac;
    });
    auto mac = pace.deriveMacKey(sharedSecret);
    auto cipher = pace.deriveEncryptionKey(sharedSecret);
    // Also catches a handler that never ran, as encKey would then be empty. A 128-bit suite needs
    // 16 octets here.
    ASSERT_EQ(encKey.size(), record.keyLengthBits() / 8);
    ASSERT_TRUE(card.startIsoSecureMessaging(encKey.toVector(), macKey.toVector()));
    layer.activate();
    layer.setSessionKeys(std::move(cipher), std::move(mac));

    // Two reads in one session show that the counters of card and layer advance together; with a
    // single read a missing step could go unseen.
    for (const vcard::Bytes& tag : {vcard::Bytes{0x5F, 0xC1, 0x02}, vcard::Bytes{0x5F, 0xC1, 0x05}}) {
      CommandApduBuffer getData;
      getData.setIns(0xCB);
      getData.setP1(0x3F);
      getData.setP2(0xFF);
      // 5C 03 introduces a tag list holding the three octets of the wanted object's tag.
      getData.setData(SmBytes(std::vector<uint8_t>{0x5C, 0x03, tag[0], tag[1], tag[2]}));
      getData.setNe(256);
      ASSERT_EQ(layer.transmit(getData, response, false), 0u);
      ASSERT_TRUE(response);
      EXPECT_EQ(response->getSw(), 0x9000);
      // If the card lacks the object, the expected text is empty and not an error of its own.
      EXPECT_EQ(smHex(response->getData()), smHex(card.object(tag).value_or(vcard::Bytes())));
    }
    EXPECT_TRUE(card.secureMessagingActive());
    // A counter out of step is a fault: the card ends the session.
    layer.resetSession();
    layer.activate();
    CommandApduBuffer getData;
    getData.setIns(0xCB);
    getData.setP1(0x3F);
    getData.setP2(0xFF);
    // Asks for the object that was read successfully above, so the refusal is due to the session
    // and not to the command.
    getData.setData(SmBytes("5C035FC102"));
    getData.setNe(256);
    // The transport still succeeds; the refusal shows in the status word and in the card having
    // left secure messaging.
    ASSERT_EQ(layer.transmit(getData, response, false), 0u);
    EXPECT_NE(response->getSw(), 0x9000);
    EXPECT_FALSE(card.secureMessagingActive());
  }
}

}  // namespace
