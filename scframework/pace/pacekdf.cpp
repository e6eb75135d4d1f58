/*
 * Turns a shared secret or a password into key octets by hashing it with a counter and cutting the
 * digest to the key length. The encryption, MAC and password keys all come from one routine and
 * differ only in the counter, so equal input still yields unrelated keys. The hash object is
 * shared by all calls on an instance and restarted for each, so derivations may run in any order
 * but not concurrently.
 */
#include "scframework/pace/pacekdf.h"

#include <stdexcept>
#include <utility>

#include "scframework/framework-crypto/cipherkey.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"

namespace scframework::pace {

PaceKdf::PaceKdf(int32_t hashId, int32_t cipherType, uint64_t keyBits)
    : m_keyBits(keyBits), m_cipherType(cipherType), m_hash(crypto::createHash(hashId)) {}

PaceKdf::~PaceKdf() = default;

core::IntBuffer<unsigned char> PaceKdf::derive(core::IntBuffer<unsigned char> secret, uint8_t counter,
                                               core::IntBuffer<unsigned char> nonce) {
  if (!m_hash) throw std::runtime_error("PaceKdf: no hash");
  // 112 bits would give 14 octets, so the floor raises it to the 16 that a two-key 3DES key
  // occupies; 192 bits give 24.
  const std::size_t length = m_keyBits / 8 >= 16 ? static_cast<std::size_t>(m_keyBits / 8) : 16;
  const std::size_t digestLength = static_cast<std::size_t>(m_hash->getDigestLength());
  // SHA-1 yields 20 octets, enough for a 16-octet key but not for the 24 of AES-192.
  if (length > digestLength) throw std::runtime_error("PaceKdf: key longer than the digest");
  const uint8_t counterBlock[4] = {0, 0, 0, counter};
  m_hash->reset();
  m_hash->update(secret.data(), secret.size());
  if (!nonce.empty()) m_hash->update(nonce.data(), nonce.size());
  m_hash->update(counterBlock, sizeof counterBlock);
  // The buffer must hold the whole digest, because final writes all of it; the cut to the key
  // length comes afterwards.
  core::IntBuffer<unsigned char> digest(digestLength);
  m_hash->final(digest.data());
  digest.resize(length, true);
  return digest;
}

core::IntBuffer<unsigned char> PaceKdf::deriveEncKey(core::IntBuffer<unsigned char> secret) {
  return derive(std::move(secret), m_encCounter, {});
}

core::IntBuffer<unsigned char> PaceKdf::deriveMacKey(core::IntBuffer<unsigned char> secret) {
  return derive(std::move(secret), m_macCounter, {});
}

// Family and AES key length are settled before anything is hashed, so an unsupported pair gives
// null even without a hash, while a supported one can still throw from derive.
std::unique_ptr<crypto::CipherKey> PaceKdf::derivePasswordKey(core::IntBuffer<unsigned char> password) {
  int32_t keyType = 0;
  std::size_t blockLength = 0;
  if (m_cipherType == kPaceCipherAes) {
    switch (m_keyBits) {
      case 128: keyType = crypto::CIPHER_KEY_AES128; break;
      case 192: keyType = crypto::CIPHER_KEY_AES192; break;
      case 256: keyType = crypto::CIPHER_KEY_AES256; break;
      default: return nullptr;
    }
    blockLength = 16;
  } else if (m_cipherType == kPaceCipher3Des) {
    keyType = crypto::CIPHER_KEY_TDES112;  // the 16 octets as they are, no parity adjustment
    blockLength = 8;
  } else {
    return nullptr;
  }
  const core::IntBuffer<unsigned char> key = derive(std::move(password), m_passwordCounter, {});
  std::unique_ptr<crypto::CipherKey> cipherKey = crypto::createCipherKey(keyType, crypto::CIPHER_MODE_CBC, key);
  if (cipherKey) cipherKey->setIv(core::IntBuffer<unsigned char>(blockLength));
  return cipherKey;
}

}  // namespace scframework::pace
