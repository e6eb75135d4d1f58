// Common base of every key object, and the public-key view of EC and DH keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scframework/core/intbuffer.h"

namespace scframework::crypto {

// Key kinds answered by Key::getKeyType.
enum KeyKind : int32_t {
  KEY_KIND_RSA = 0,
  KEY_KIND_EC = 1,
  KEY_KIND_DH = 2,
  KEY_KIND_AES = 3,
  KEY_KIND_DES = 4,
  KEY_KIND_RC2 = 5,
  KEY_KIND_RC4 = 6,
};

class Key {
 public:
  virtual ~Key() = default;
  virtual std::string getName() const { return "Key"; }
  virtual int32_t getKeyType() const = 0;
  virtual int32_t getKeySize() const = 0;
  // DER PKCS #8 PrivateKeyInfo; empty for keys that export nothing.
  virtual core::IntBuffer<unsigned char> getPrivateKeyInfo() const { return {}; }
};

class PublicKey : public Key {
 public:
  virtual std::vector<uint8_t> getPublicKeyBytes() const = 0;
};

}  // namespace scframework::crypto
