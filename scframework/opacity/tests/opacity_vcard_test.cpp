// The OPACITY functions against the virtual card's OPACITY presets, through the PC/SC reader over
// the in-process transport: suite from the FCI, the card-certificate check, the derivation and
// the key confirmation, then a protected pairing-code VERIFY and GET DATA.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/pcsc/winscard.h"
#include "scframework/framework-crypto/dhkey.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/iso7816/apdustacklayer.h"
#include "scframework/iso7816/fci.h"
#include "scframework/iso7816/scardreader.h"
#include "scframework/iso7816/tests/smtest.h"
#include "scframework/opacity/cardcertificatecheck.h"
#include "scframework/opacity/ciphersuite.h"
#include "scframework/opacity/sessionkeys.h"
#include "scframework/opacity/smpivencapsulationlayer.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"

namespace {

namespace crypto = scframework::crypto;
namespace iso7816 = scframework::iso7816;
namespace opacity = scframework::opacity;
namespace smtest = iso7816::smtest;
using iso7816::CommandApduBuffer;
using iso7816::ResponseApdu;
using iso7816::SmBytes;
using Bytes = std::vector<std::uint8_t>;
using scframework::core::IntBuffer;
using opacity::OpacitySessionKeys;

// Sends one command and returns its answer. Empty data leaves the data field unset, and ne 0 asks
// for no response data, as the VERIFY calls do. A transport error is recorded as a test failure
// but does not stop the test.
std::unique_ptr<ResponseApdu> send(iso7816::ApduStack& stack, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1,
                                   std::uint8_t p2, const Bytes& data, std::uint64_t ne) {
  CommandApduBuffer command;
  command.setCla(cla);
  command.setIns(ins);
  command.setP1(p1);
  command.setP2(p2);
  if (!data.empty()) command.setData(SmBytes(data));
  command.setNe(ne);
  std::unique_ptr<ResponseApdu> response;
  EXPECT_EQ(stack.transmit(command, response, false), 0u);
  return response;
}

// Copies one derived key out of its slot, as the MAC and cipher factories below take plain bytes.
Bytes keyOf(const OpacitySessionKeys& keys, OpacitySessionKeys::Slot slot) {
  Bytes value;
  keys.get(slot)->getValue(value);
  return value;
}

struct VcardRow {
  const char* preset;
  std::uint8_t suite;
  bool signerAbsent = false;  // GET DATA 5FC122 answers 6A82 once
};

class OpacityVirtualCard : public ::testing::TestWithParam<VcardRow> {};

INSTANTIATE_TEST_SUITE_P(Presets, OpacityVirtualCard,
                         ::testing::Values(VcardRow{"piv-opacity-27", 0x27}, VcardRow{"piv-opacity-2e-t0", 0x2E},
                                           VcardRow{"piv-opacity-2d-contact", 0x2D},
                                           VcardRow{"piv-opacity-27-contact-t0", 0x27, true}),
                         [](const auto& info) {
                           // GoogleTest allows just letters, digits and underscores in these
                           // names, so piv-opacity-27-contact-t0 becomes
                           // piv_opacity_27_contact_t0_signer_absent.
                           std::string name = info.param.preset;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name + (info.param.signerAbsent ? "_signer_absent" : "");
                         });

// Plays the host's side of the key establishment by hand, one step at a time, so that the suite,
// certificate and derivation functions are each checked against what the card computed on its own.
TEST_P(OpacityVirtualCard, EstablishesAndProtects) {
  const VcardRow& row = GetParam();
  vcard::VirtualCard card(vcard::preset(row.preset));
  if (row.signerAbsent) {
    vcard::FaultRule absent;
    absent.name = "no signer";
    // The GET DATA that fetches the signer's certificate, from the header through Lc 05 to the tag
    // list.
    absent.pattern = vcard::fromHex("00 CB 3F FF 05 5C 03 5F C1 22");
    absent.sw = 0x6A82;
    card.addFault(absent);
  }
  // The connection works on the card by reference, so the card is declared first and outlives it.
  vcard::InProcessConnection connection(card);
  ASSERT_TRUE(connection.connected());
  iso7816::SCardReader reader(connection.context, connection.handle, nullptr, 1, false);
  // Carries the unprotected commands up to the key confirmation; the protected layer further down
  // is built on the same reader, not on this one.
  iso7816::ResponseAggregationLayer plain(&reader);

  // The suite the card announces in its FCI.
  auto response = send(plain, 0x00, 0xA4, 0x04, 0x00, vcard::fromHex("A0 00 00 03 08 00 00 10 00 01 00"), 256);
  ASSERT_EQ(response->getSw(), 0x9000);
  const auto fci = iso7816::parseFci(response->getData());
  ASSERT_NE(fci, nullptr);
  const auto suite = opacity::createCipherSuiteFromIdentifier(fci->getFirstCryptoAlgorithm());
  ASSERT_NE(suite, nullptr);
  EXPECT_EQ(suite->suiteId(), row.suite);

  // GENERAL AUTHENTICATE 00 87 <suite> 04 7C { 81 CB_H ‖ ID_sH ‖ Q_eH, 82 00 }.
  const auto ephemeral = suite->generateEphemeralKey();
  const Bytes hostKey = ephemeral->getPublicKeyBytes();
  const Bytes hostId = vcard::fromHex("48 4F 53 54 30 30 30 31");
  // Control byte, host identifier and public key: 1 + 8 + 65 = 74 bytes for suite 27. The same
  // three values must go into OtherInfo later, or host and card derive different keys.
  const Bytes hostData = vcard::concat({{0x00}, hostId, hostKey});
  response = send(plain, 0x00, 0x87, row.suite, 0x04,
                  vcard::tlv({0x7C}, vcard::concat({vcard::tlv({0x81}, hostData), {0x82, 0x00}})), 256);
  ASSERT_EQ(response->getSw(), 0x9000);
  const Bytes answer = response->getData().toVector();
  std::optional<vcard::Tlv> outer = vcard::readTlv(answer);
  ASSERT_TRUE(outer);
  // The second read starts at the value of the outer 7C object and so finds the 82 object nested
  // in it.
  std::optional<vcard::Tlv> inner = vcard::readTlv(answer, outer->valueOffset);
  ASSERT_TRUE(inner && inner->tag == Bytes{0x82});
  // The value holds the card's control byte, the nonce, a 16-byte cryptogram and, up to its end,
  // the card certificate. With suite 27's 16-byte nonce these start at 0, 1, 17 and 33; with suite
  // 2E's 24-byte nonce at 0, 1, 25 and 41.
  const auto value = answer.begin() + static_cast<std::ptrdiff_t>(inner->valueOffset);
  const std::size_t nonceLength = static_cast<std::size_t>(suite->nonceLength());
  const std::uint8_t cardControl = value[0];
  const Bytes nonce(value + 1, value + 1 + static_cast<std::ptrdiff_t>(nonceLength));
  const Bytes cryptogram(value + 1 + static_cast<std::ptrdiff_t>(nonceLength),
                         value + 17 + static_cast<std::ptrdiff_t>(nonceLength));
  const Bytes cardCertificate(value + 17 + static_cast<std::ptrdiff_t>(nonceLength),
                              value + static_cast<std::ptrdiff_t>(inner->valueSize));

  Bytes cardKey;
  // The signer's certificate is read from the card through the callback, over the plain stack,
  // since no session exists yet.
  const bool checked = opacity::verifyCardCertificate(
      *suite, cardCertificate, [&](Bytes& data) { return opacity::readCertificateSigner(plain, 256, false, data); },
      cardKey);
  // The card's key is handed out even when the check fails, so a filled cardKey says nothing about
  // trust; the returned bool decides.
  EXPECT_FALSE(cardKey.empty());
  // Without its signer the card certificate cannot be verified, and the row ends here, before any
  // key is derived.
  if (row.signerAbsent) {
    EXPECT_FALSE(checked);
    return;
  }
  ASSERT_TRUE(checked);

  // Z, OtherInfo, the four keys, and the card's key confirmation.
  const IntBuffer<unsigned char> z = crypto::createEcdhKeyAgreement(*ephemeral)->agree(IntBuffer<unsigned char>(cardKey));
  // The card's identifier comes from its certificate, and both the derivation and the key
  // confirmation use it.
  const Bytes cardId = opacity::cardIdentifierFromCvc(cardCertificate);
  const Bytes otherInfo = suite->buildOtherInfo(hostId, 0x00, cardControl, hostKey, cardId, nonce);
  // The four bytes in front are the place of the counter that the SP 800-56A derivation hashes
  // before Z. For suite 27 the input is 4 + 32 + 61 = 97 bytes.
  IntBuffer<unsigned char> input(vcard::concat({Bytes(4), z.toVector(), otherInfo}));
  OpacitySessionKeys keys;
  opacity::deriveSessionKeys(suite->createHash(), input, static_cast<std::size_t>(suite->keyLength()), keys);
  // The confirmation key serves this one MAC, over a label, both identifiers and the host's point
  // without its leading 04. A match with the card's cryptogram proves that both sides derived the
  // same keys.
  const auto confirmation = crypto::createMac(suite->macAlgorithm(), SmBytes(keyOf(keys, OpacitySessionKeys::kConfirmation)));
  EXPECT_EQ(confirmation->digest(vcard::concat({vcard::fromHex("4B 43 5F 31 5F 56"), cardId, hostId,
                                                Bytes(hostKey.begin() + 1, hostKey.end())})),
            cryptogram);

  opacity::OpacityEncapsulationLayer layer(&reader);
  layer.activate();
  layer.setSessionKeys(smtest::makeCipher(suite->cipherKeyType(), keyOf(keys, OpacitySessionKeys::kEncryption)),
                       smtest::makeMac(suite->macAlgorithm(), keyOf(keys, OpacitySessionKeys::kMac)));
  // Answers are checked with a MAC key of their own, separate from the one for commands, so it is
  // set in addition to the session keys.
  layer.setResponseMac(smtest::makeMac(suite->macAlgorithm(), keyOf(keys, OpacitySessionKeys::kResponseMac)));

  // A pairing code has no retry counter: a wrong one answers 63 00 however often, a malformed
  // one 6A 80.
  for (int round = 0; round < 6; ++round) {
    response = send(layer, 0x00, 0x20, 0x00, 0x98, vcard::fromHex("31 32 33 34 35 36 37 30"), 0);
    EXPECT_EQ(response->getSw(), 0x6300);
  }
  // Seven bytes instead of eight: refused for its form, not as a wrong code.
  response = send(layer, 0x00, 0x20, 0x00, 0x98, vcard::fromHex("31 32 33 34 35 36 37"), 0);
  EXPECT_EQ(response->getSw(), 0x6A80);
  response = send(layer, 0x00, 0x20, 0x00, 0x98, vcard::kPairingCode, 0);
  EXPECT_EQ(response->getSw(), 0x9000);
  // Asks the card itself, so the 9000 is backed by the card's own state.
  EXPECT_TRUE(card.verified(0x98));
  response = send(layer, 0x00, 0xCB, 0x3F, 0xFF, vcard::fromHex("5C 03 5F C1 02"), 256);
  EXPECT_EQ(response->getSw(), 0x9000);
  // Comparing with the object stored on the card shows that the protected answer was decrypted and
  // unpadded to exactly the original bytes.
  EXPECT_EQ(response->getData().toVector(), card.object({0x5F, 0xC1, 0x02}).value());
}

}  // namespace
