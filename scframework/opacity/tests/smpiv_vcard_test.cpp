// The PIV secure-messaging layer against the virtual card's own SP 800-73-4 engine, through the
// PC/SC reader over the in-process transport.
#include <gtest/gtest.h>

#include <memory>

#include "platform/pcsc/winscard.h"
#include "scframework/iso7816/scardreader.h"
#include "scframework/iso7816/testing/recordinglayer.h"
#include "scframework/iso7816/tests/smtest.h"
#include "scframework/opacity/smpivencapsulationlayer.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"

namespace {

namespace crypto = scframework::crypto;
namespace iso7816 = scframework::iso7816;
namespace smtest = iso7816::smtest;
using iso7816::CommandApduBuffer;
using iso7816::ResponseApdu;
using iso7816::SmBytes;

// Protected bytes of 87 01 ‖ cryptogram of n plain bytes (16-byte blocks), without 97 and 8E.
std::size_t cryptogramObjectBytes(std::size_t n) {
  const std::size_t value = 1 + (n / 16 + 1) * 16;
  return 1 + (value > 255 ? 3 : value > 127 ? 2 : 1) + value;
}

// APDUs of one protected exchange: the pieces of 255 bytes (when chained) and the GET RESPONSEs
// of the 256-byte chunks of the answer. On T=0 a command with data goes without Le, so the card
// answers 61xx at once and the reader asks one GET RESPONSE more.
std::uint64_t predictedApdus(DWORD protocol, std::size_t protectedCommand, bool chained, std::size_t protectedAnswer) {
  const std::uint64_t pieces = chained ? (protectedCommand + 254) / 255 : 1;
  const std::uint64_t chunks = (protectedAnswer + 255) / 256;
  return pieces + chunks - 1 + (protocol == 1 ? 1 : 0);
}

// Plain SELECT of the PIV application, sent while no channel is active.
void selectPiv(iso7816::ApduStack& layer) {
  std::unique_ptr<ResponseApdu> response;
  ASSERT_EQ(layer.transmit(iso7816::testing::makeCommand(0xA4, 0x04, 0x00, vcard::kPivAid, 256), response, false), 0u);
  ASSERT_EQ(response->getSw(), 0x9000);
}

CommandApduBuffer getDataOf(const char* tagList) {
  return iso7816::testing::makeCommand(0xCB, 0x3F, 0xFF, vcard::fromHex(tagList), 256);
}

TEST(SmPivEncapsulationLayerVirtualCard, ProtectedGetAndChainedPutData) {
  const vcard::Bytes certificateTag = {0x5F, 0xC1, 0x05};
  struct Row {
    const char* preset;
    DWORD protocol;
    std::size_t keyBytes;
  };
  for (const Row row : {Row{"tavrin-0242", 2, 16}, Row{"t0", 1, 32}}) {
    SCOPED_TRACE(row.preset);
    vcard::VirtualCard card(vcard::preset(row.preset));
    vcard::InProcessConnection connection(card);
    ASSERT_TRUE(connection.connected());
    {
      iso7816::SCardReader reader(connection.context, connection.handle, nullptr, 1, false);
      ASSERT_EQ(reader.getProtocol(true), row.protocol);
      scframework::opacity::OpacityEncapsulationLayer layer(&reader);

      selectPiv(layer);
      std::unique_ptr<ResponseApdu> response;

      const smtest::Bytes kEnc(row.keyBytes, 0x4B), kMac(row.keyBytes, 0x4D), kRmac(row.keyBytes, 0x52);
      ASSERT_TRUE(card.startSecureMessaging(kEnc, kMac, kRmac));
      const std::int32_t cipher = row.keyBytes == 16 ? crypto::CIPHER_KEY_AES128 : crypto::CIPHER_KEY_AES256;
      const std::int32_t mac = row.keyBytes == 16 ? crypto::MAC_AES128_CMAC : crypto::MAC_AES256_CMAC;
      layer.activate();
      layer.setSessionKeys(smtest::makeCipher(cipher, kEnc), smtest::makeMac(mac, kMac));
      layer.setResponseMac(smtest::makeMac(mac, kRmac));

      // GET DATA 5FC105: 5C 03 5F C1 05 in 87, 97 01 00, 8E.
      const vcard::Bytes object = card.object(certificateTag).value();
      const CommandApduBuffer getData = getDataOf("5C 03 5F C1 05");
      card.resetCounters();
      ASSERT_EQ(layer.transmit(getData, response, false), 0u);
      ASSERT_TRUE(response);
      EXPECT_EQ(response->getSw(), 0x9000);
      EXPECT_EQ(smtest::hexOf(response->getData()), smtest::hexOf(object));
      EXPECT_EQ(card.apduCount(), predictedApdus(row.protocol, 0, false, cryptogramObjectBytes(object.size()) + 14));

      // PUT DATA of 1,200 bytes: chained on both protocols.
      card.setVerified(0x9B, true);
      smtest::Bytes value(1200);
      for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 7);
      const smtest::Bytes plain =
          smtest::concat({smtest::hex("5C 03 5F C1 0D 53 82 04 B0"), value});
      CommandApduBuffer putData;
      putData.setIns(0xDB);
      putData.setP1(0x3F);
      putData.setP2(0xFF);
      putData.setData(SmBytes(plain));
      card.resetCounters();
      ASSERT_EQ(layer.transmit(putData, response, false), 0u);
      ASSERT_TRUE(response);
      EXPECT_EQ(response->getSw(), 0x9000);
      EXPECT_EQ(card.apduCount(), predictedApdus(row.protocol, cryptogramObjectBytes(plain.size()) + 10, true, 14));
      EXPECT_EQ(card.object({0x5F, 0xC1, 0x0D}).value_or(vcard::Bytes()), smtest::concat({{0x53, 0x82, 0x04, 0xB0}, value}));

      // The session is volatile card state: a reset ends it, and the card refuses the next
      // protected command with its plain secure-messaging error (it did not run it).
      card.reset();
      EXPECT_FALSE(card.secureMessagingActive());
      ASSERT_EQ(layer.transmit(getData, response, false), 0u);
      EXPECT_EQ(response->getSw(), 0x6988);
      EXPECT_EQ(layer.lastAnswer(), scframework::opacity::SmPivEncapsulationLayer::Answer::kSmError);
      EXPECT_EQ(layer.lastPlainStatus(), 0x6882);
    }
  }
}

// The card takes the protected command only in the short form: the same command with an
// extended Le is refused with a plain 6988, which ends the session on both sides.
class ExtendedLeLayer : public scframework::opacity::OpacityEncapsulationLayer {
 public:
  using OpacityEncapsulationLayer::OpacityEncapsulationLayer;
  std::unique_ptr<iso7816::CommandApdu> wrapCommand(const iso7816::CommandApdu& command) override {
    auto wrapped = OpacityEncapsulationLayer::wrapCommand(command);
    auto extended = std::make_unique<CommandApduBuffer>(*wrapped);
    if (extendedLe) extended->setNe(65536);
    return extended;
  }
  bool extendedLe = false;
};

TEST(SmPivEncapsulationLayerVirtualCard, ExtendedProtectedCommandRefused) {
  vcard::VirtualCard card(vcard::preset("tavrin-0242"));
  vcard::InProcessConnection connection(card);
  ASSERT_TRUE(connection.connected());
  iso7816::SCardReader reader(connection.context, connection.handle, nullptr, 1, false);
  ExtendedLeLayer layer(&reader);
  selectPiv(layer);
  const smtest::Bytes key(16, 0x4B);
  ASSERT_TRUE(card.startSecureMessaging(key, key, key));
  layer.openChannel();
  layer.setSessionKeys(smtest::makeCipher(crypto::CIPHER_KEY_AES128, key), smtest::makeMac(crypto::MAC_AES128_CMAC, key));
  layer.setResponseMac(smtest::makeMac(crypto::MAC_AES128_CMAC, key));
  const CommandApduBuffer getData = getDataOf("5C 03 5F C1 02");
  std::unique_ptr<ResponseApdu> response;
  ASSERT_EQ(layer.transmit(getData, response, false), 0u);
  EXPECT_EQ(response->getSw(), 0x9000);
  layer.extendedLe = true;
  ASSERT_EQ(layer.transmit(getData, response, false), 0u);
  EXPECT_EQ(response->getSw(), 0x6988);
  EXPECT_FALSE(card.secureMessagingActive());
  EXPECT_FALSE(layer.isSecureMessagingActive());
}

}  // namespace
