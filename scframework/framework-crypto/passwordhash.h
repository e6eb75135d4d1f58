// PBKDF2 (RFC 8018) with HMAC over a hash chosen by type: 1 SHA-256, 2 SHA-384, 3 SHA-512,
// any other value SHA-1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/core/intbuffer.h"

namespace scframework::crypto {

class PasswordHash {
 public:
  explicit PasswordHash(int32_t type) : m_type(type) {}
  virtual ~PasswordHash() = default;

  // Password and salt are taken over and wiped. The derived key comes back in a wiping buffer;
  // a failed derivation gives an empty one.
  core::IntBuffer<unsigned char> derive(std::string password, std::vector<uint8_t> salt, std::size_t length,
                                        int32_t iterations) const;

 private:
  int32_t m_type;
};

std::unique_ptr<PasswordHash> createPasswordHash(int32_t type);

}  // namespace scframework::crypto
