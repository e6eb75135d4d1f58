/*
 * Cuts a card identifier and four session keys out of hash output. deriveSessionKeys hashes its
 * own copy of the input once per block, with a counter in front, and slices the joined digests
 * into the slots of OpacitySessionKeys; cardIdentifierFromCvc works apart from it, and neither
 * keeps state between calls.
 */
#include "scframework/opacity/sessionkeys.h"

#include <stdexcept>
#include <utility>

#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"

namespace scframework::opacity {

namespace {

constexpr std::size_t kCounterBytes = 4;
constexpr std::size_t kCardIdentifierBytes = 8;

// Adds one to the big-endian counter at the start of the block.
void incrementCounter(core::IntBuffer<unsigned char>& block) {
  // The carry runs from byte 3 towards byte 0 and stops at the first byte that did not wrap: 00 00
  // 00 FF becomes 00 00 01 00.
  for (std::size_t i = kCounterBytes; i-- > 0;)
    if (++block[i] != 0) return;
}

}  // namespace

std::vector<std::uint8_t> cardIdentifierFromCvc(const std::vector<std::uint8_t>& cvc) {
  const std::unique_ptr<crypto::Hash> hash = crypto::createHash(crypto::HASH_SHA256);
  if (!hash) throw std::runtime_error("cardIdentifierFromCvc: no SHA-256");
  std::vector<std::uint8_t> digest = hash->digest(cvc.data(), cvc.size());
  digest.resize(kCardIdentifierBytes);
  return digest;
}

void deriveSessionKeys(std::unique_ptr<crypto::Hash> hash, const core::IntBuffer<unsigned char>& input,
                       std::size_t keyLength, OpacitySessionKeys& keys) {
  if (!hash) throw std::invalid_argument("deriveSessionKeys: no hash");
  if (input.size() < kCounterBytes) throw std::invalid_argument("deriveSessionKeys: input shorter than the counter");
  const std::size_t digestLength = static_cast<std::size_t>(hash->getDigestLength());
  if (digestLength == 0) throw std::invalid_argument("deriveSessionKeys: empty digest");
  const std::size_t needed = OpacitySessionKeys::kSlots * keyLength;
  // Rounded up to whole digests: 16-byte keys need 64 bytes, two blocks of a 32-byte digest;
  // 32-byte keys need 128, three blocks of a 48-byte digest with 16 bytes left over.
  const std::size_t blocks = needed == 0 ? 1 : (needed + digestLength - 1) / digestLength;

  core::IntBuffer<unsigned char> counted(input);
  // Zero here, because the loop increments before it hashes.
  for (std::size_t i = 0; i < kCounterBytes; ++i) counted[i] = 0;
  core::IntBuffer<unsigned char> material(blocks * digestLength);
  for (std::size_t block = 0; block < blocks; ++block) {
    incrementCounter(counted);
    hash->update(counted.data(), counted.size());
    hash->final(material.data() + block * digestLength);
  }
  hash.reset();

  for (std::size_t slot = 0; slot < OpacitySessionKeys::kSlots; ++slot)
    keys.set(static_cast<OpacitySessionKeys::Slot>(slot),
             std::make_unique<core::ProtectedBuffer>(material.data() + slot * keyLength, keyLength));
}

}  // namespace scframework::opacity
