// The card's answers to a PACE establishment and to the reading of EF.CardAccess: the 7C
// templates of the four GENERAL AUTHENTICATE steps with their 80, 82, 84 and 86 values, and the
// SELECT and READ BINARY answers. Input: a selector byte (the PACE variant), then the answers of
// fuzz/answeringstack.h.
#include <cstdint>
#include <cstdlib>

#include "fuzz/answeringstack.h"
#include "fuzz/fuzzsupport.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/symmetriccipher.h"
#include "scframework/pace/pace.h"

namespace {

using Bytes = scframework::core::IntBuffer<unsigned char>;
namespace pace = scframework::pace;

struct Variant {
  const char* protocol;
  int32_t parameterId;
};

const Variant kVariants[] = {
    {"0.4.0.127.0.7.2.2.4.2.2", 12},  // generic ECDH, P-256
    {"0.4.0.127.0.7.2.2.4.1.1", 0},   // generic DH, 3DES
    {"0.4.0.127.0.7.2.2.4.4.2", 13},  // integrated ECDH, brainpoolP256r1
};

void establish(pace::PACE& protocol) {
  Bytes z, secret, cardKey, cardToken;
  if (!protocol.requestEncryptedNonce(2, z)) return;
  // Empty for a nonce that is no whole number of blocks.
  const Bytes s = protocol.decryptNonce(pace::kPacePasswordCan, Bytes(std::string("313233343536")), z);
  if (s.empty()) return;
  if (!protocol.exchangeMappingData(secret)) return;
  const auto mapped = protocol.mapNonce(s, secret);
  const auto key = protocol.createEphemeralKeyPair(mapped.get());
  if (!key) return;
  const Bytes shared = protocol.exchangeEphemeralKeys(*key, cardKey);
  if (shared.empty()) return;
  const auto mapping = pace::newMapping(protocol.getPaceInfo());
  fuzz::check(mapping->isValidPublicKey(*mapped, cardKey), "an agreed card key is a key of the mapped group");
  fuzz::check(cardKey.toVector() != key->getPublicKeyBytes(), "the card's key differs from the terminal's");
  auto mac = protocol.deriveMacKey(shared);
  if (!protocol.exchangeTokens(*mac, cardKey, cardToken)) return;
  (void)protocol.verifyCardToken(*mac, *key, cardToken);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Variant& variant = kVariants[data[0] % (sizeof kVariants / sizeof kVariants[0])];
  const bool cardAccess = (data[0] & 0x80) != 0;
  fuzzing::AnsweringStack card(data + 1, size - 1);
  card.setProtocol((data[0] & 0x40) != 0 ? 2 : 1);
  pace::PACE protocol(card);
  if (cardAccess) {
    const Bytes content = protocol.readCardAccess(Bytes(std::string("A000000308")));
    fuzz::check(content.size() <= pace::kCardAccessMaxSize, "EF.CardAccess within its bound");
    return 0;
  }
  pace::PaceInfoRecord record;
  record.protocol = variant.protocol;
  record.parameterId = variant.parameterId;
  protocol.setPaceInfo(record);
  establish(protocol);
  return 0;
}
