// The PACE key derivation KDF(K, [r], c) = H(K || r || c) of BSI TR-03110 and ICAO Doc 9303-11.
#pragma once

#include <cstdint>
#include <memory>

#include "scframework/core/intbuffer.h"

namespace scframework::crypto {
class CipherKey;
class Hash;
}  // namespace scframework::crypto

namespace scframework::pace {

// Cipher families of the PACE cipher suites (not createCipherKey key types).
inline constexpr int32_t kPaceCipherAes = 3;
inline constexpr int32_t kPaceCipher3Des = 4;

// One hash, one cipher family and one key length. Every derived octet stays in wiping buffers.
class PaceKdf {
 public:
  // hashId as createHash takes it (0 SHA-1, 2 SHA-256); keyBits 112 for 3DES, 128/192/256 for AES.
  PaceKdf(int32_t hashId, int32_t cipherType, uint64_t keyBits);
  ~PaceKdf();
  PaceKdf(const PaceKdf&) = delete;
  PaceKdf& operator=(const PaceKdf&) = delete;

  // The first max(keyBits / 8, 16) octets of H(secret || nonce || 00 00 00 counter). Without a hash,
  // or when the key is longer than the digest, raises std::runtime_error.
  core::IntBuffer<unsigned char> derive(core::IntBuffer<unsigned char> secret, uint8_t counter,
                                        core::IntBuffer<unsigned char> nonce);
  core::IntBuffer<unsigned char> deriveEncKey(core::IntBuffer<unsigned char> secret);
  core::IntBuffer<unsigned char> deriveMacKey(core::IntBuffer<unsigned char> secret);
  // A CBC key with a zero IV that deciphers the card's nonce; null for AES with a key length other
  // than 128, 192 or 256 bits and for a cipher family other than AES and 3DES.
  std::unique_ptr<crypto::CipherKey> derivePasswordKey(core::IntBuffer<unsigned char> password);

 private:
  uint8_t m_encCounter = 1;
  uint8_t m_macCounter = 2;
  uint8_t m_passwordCounter = 3;
  uint64_t m_keyBits;
  int32_t m_cipherType;
  std::unique_ptr<crypto::Hash> m_hash;
};

}  // namespace scframework::pace
