// The OPACITY card identifier and the derivation of the four session keys from the shared secret
// (the single-step concatenation KDF of NIST SP 800-56A with a 32-bit big-endian counter first).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "scframework/core/intbuffer.h"
#include "scframework/core/protectedbuffer.h"

namespace scframework::crypto {
class Hash;
}  // namespace scframework::crypto

namespace scframework::opacity {

// The session keys of one OPACITY channel, each slot an owned key or empty.
class OpacitySessionKeys {
 public:
  enum Slot : std::size_t {
    kConfirmation = 0,  // SK_CFRM: checks the card's authentication cryptogram
    kMac = 1,           // SK_MAC
    kEncryption = 2,    // SK_ENC
    kResponseMac = 3,   // SK_RMAC: checks the MAC of protected responses
  };
  static constexpr std::size_t kSlots = 4;

  // Null when the slot is empty.
  const core::ProtectedBuffer* get(Slot slot) const { return m_keys[slot].get(); }
  // The key that was in the slot is destroyed.
  void set(Slot slot, std::unique_ptr<core::ProtectedBuffer> key) { m_keys[slot] = std::move(key); }
  void clear() {
    for (auto& key : m_keys) key.reset();
  }

 private:
  std::array<std::unique_ptr<core::ProtectedBuffer>, kSlots> m_keys;
};

// The first 8 bytes of the SHA-256 of the card's whole 7F21 element, whatever the cipher suite.
std::vector<std::uint8_t> cardIdentifierFromCvc(const std::vector<std::uint8_t>& cvc);

// input is 00 00 00 00 ‖ Z ‖ OtherInfo; the counter (its first four bytes) runs from 1 in a copy,
// the caller's bytes stay as they are. The hash is taken over and destroyed; 4 × keyLength bytes
// of hash(counter ‖ Z ‖ OtherInfo) blocks fill the slots in the order confirmation, MAC,
// encryption, response MAC. The copy, the blocks and the key material are wiped. A missing hash
// or an input shorter than the counter raises std::invalid_argument.
void deriveSessionKeys(std::unique_ptr<crypto::Hash> hash, const core::IntBuffer<unsigned char>& input,
                       std::size_t keyLength, OpacitySessionKeys& keys);

}  // namespace scframework::opacity
