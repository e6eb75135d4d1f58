// The card's answers to an OPACITY establishment, step by step as the stack runs it: the SELECT
// answer with the FCI that names the suite, GET DATA 7E (the discovery object), GENERAL
// AUTHENTICATE with its 7C { 82 CB_ICC ‖ N_ICC ‖ cryptogram ‖ C_ICC }, the check of C_ICC against
// the signer object of GET DATA 5FC122 (its certificate, compressed or not, and an intermediate
// CVC), the shared secret with C_ICC's point, the derivation and the key confirmation.
// Input: a selector byte (bit 0: T=0 with GET RESPONSE, else T=1; bits 1-2: the suite, 0 taken
// from the FCI), then the answers of fuzz/answeringstack.h. The seeds are a virtual card's answers.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "fuzz/answeringstack.h"
#include "fuzz/fuzzsupport.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/opacity/ciphersuite.h"
#include "scframework/opacity/opacitystack.h"
#include "scframework/opacity/cardcertificate.h"
#include "scframework/opacity/sessionkeys.h"
#include "scframework/piv/pivdataelements.h"

namespace {

namespace opacity = scframework::opacity;
using Bytes = std::vector<std::uint8_t>;

const Bytes kPivAid = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
const int kSuites[] = {0, 0x27, 0x2E, 0x2D};

void establish(opacity::OpacityContext& context) {
  Bytes discovery;
  if (context.readDiscoveryObject(discovery)) (void)scframework::piv::parseDiscoveryObject(discovery.data(), discovery.size());
  std::unique_ptr<scframework::crypto::ECKey> ephemeral = context.generateEphemeralKey();
  if (!ephemeral) return;
  const Bytes hostKey = ephemeral->getPublicKeyBytes();
  opacity::CardAuthentication card;
  if (!context.generalAuthenticate(hostKey, card)) return;
  fuzz::check(card.nonce.size() == static_cast<std::size_t>(context.cipherSuite()->nonceLength()), "nonce length");
  Bytes cardPublicKey;
  bool verified = false;
  try {
    verified = context.verifyCardCertificate(card.certificate, cardPublicKey);
  } catch (const std::exception&) {
    return;  // a signer key the crypto layer cannot build: the stack refuses the establishment
  }
  if (!verified) return;
  scframework::core::IntBuffer<unsigned char> z = context.computeSharedSecret(*ephemeral, cardPublicKey);
  if (z.empty()) return;
  const Bytes cardId = opacity::cardIdentifierFromCvc(card.certificate);
  opacity::OpacitySessionKeys keys;
  context.deriveSessionKeys(z, hostKey, cardId, card.nonce, keys);
  (void)context.confirmKeys(keys, hostKey, cardId, card.cryptogram);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scframework::crypto::loadProviders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  fuzzing::AnsweringStack card(data + 1, size - 1);
  card.setProtocol((selector & 0x01) != 0 ? 1 : 2);
  opacity::OpacityContext context(&card);
  context.selectApplication(kPivAid);
  const int suite = kSuites[(selector >> 1) & 3];
  if (suite != 0) context.setCipherSuite(opacity::createCipherSuite(suite));
  if (!context.hasCipherSuite()) return 0;
  establish(context);
  return 0;
}
