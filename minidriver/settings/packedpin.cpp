/*
 * Recognises framed PIN texts and extracts the PIN from them. decodePackedPin first has
 * parsePackedPinFrame check the shape and checksum, then either copies the payload as it stands
 * or, for a biometric frame, base64-decodes it and passes it to decipherPackedPin, which reads its
 * key file on each call. Whenever decoding returns false, the PIN buffer is left empty.
 */
#include "minidriver/settings/packedpin.h"

#include <cctype>

#include "platform/files.h"
#include "scframework/core/registryutils.h"
#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/cipherkey.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/symmetriccipher.h"

namespace kelvane::minidriver {
namespace {

using scframework::core::IntBuffer;

constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kIvLength = 16;

// Both ranges give ids 1 to 7, and the kind of character carries the mode: 'C' is id 2 with
// biometric set, '2' is id 2 without. 'A' and '0' are refused, so no id is 0.
int idFromCharacter(char c, bool* biometric) {
  if (c >= 'B' && c <= 'H') {
    if (biometric) *biometric = true;
    return c - 'A';
  }
  if (c >= '1' && c <= '7') {
    if (biometric) *biometric = false;
    return c - '0';
  }
  return -1;
}

}  // namespace

bool readCipherKeyFile(const std::string& path, IntBuffer<unsigned char>& key, IntBuffer<unsigned char>& iv) {
  IntBuffer<unsigned char> material(kKeyLength + kIvLength);
  std::size_t length = 0;
  if (!platform::readOwnerOnlyFile(path, material.data(), material.size(), length) || length != material.size())
    return false;
  // Both outputs are written only after the full 48 bytes have been read, so a failure leaves the
  // caller's buffers as they were.
  key.assign(material.data(), kKeyLength);
  iv.assign(material.data() + kKeyLength, kIvLength);
  return true;
}

std::string packedPinKeyFile() {
  return scframework::core::policyFilePath(u"PackedPinKeyFile", kDefaultPackedPinKeyFile);
}

uint16_t packedPinChecksum(const char* text, std::size_t length) {
  uint16_t crc = 0xFFFF;
  auto feed = [&crc](uint8_t byte) {
    crc ^= static_cast<uint16_t>(byte) << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  };
  for (std::size_t i = 0; i < length; ++i) {
    // The zero byte makes "A" count as 00 41, so the result differs from a checksum over the plain
    // characters.
    feed(0x00);
    feed(static_cast<uint8_t>(text[i]));
  }
  return crc;
}

bool parsePackedPinFrame(const std::string& text, int& pinId, int& alternativePinId, bool& biometricMode) {
  pinId = -1;
  alternativePinId = -1;
  biometricMode = false;
  const std::size_t L = text.size();
  // The frame takes 16 characters, 11 before the payload and 5 after it, so this demands at least
  // one payload character. The length test comes first because it keeps the index checks in range.
  if (L <= 16 || text[0] != 'I' || text[1] != 'I' || text[2] != '{' || text[5] != '|' || text[10] != '|' ||
      text[L - 5] != '}')
    return false;
  for (std::size_t i = L - 4; i < L; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  // Covers everything from '{' through '}'. For a text of 20 characters that is 14, at positions 2
  // to 15.
  const uint16_t checksum = packedPinChecksum(text.data() + 2, L - 6);
  if (static_cast<uint32_t>(scframework::core::parseHexNumber(text.substr(L - 4))) != checksum) return false;
  bool biometric = false;
  const int id = idFromCharacter(text[3], &biometric);
  if (id < 0) return false;
  pinId = id;
  // An unusable second id does not fail the frame; it is reported as -1. Its letter or digit has
  // no say in the mode.
  alternativePinId = idFromCharacter(text[4], nullptr);
  biometricMode = biometric;
  return true;
}

bool isPackedPin(const std::string& text) {
  int pinId, alternativePinId;
  bool biometricMode;
  return parsePackedPinFrame(text, pinId, alternativePinId, biometricMode);
}

bool decodePackedPin(const std::string& text, int& pinId, int& alternativePinId, IntBuffer<unsigned char>& pin,
                     bool& biometricMode) {
  pinId = -1;
  alternativePinId = -1;
  biometricMode = false;
  pin.resize(0, false);
  if (!parsePackedPinFrame(text, pinId, alternativePinId, biometricMode)) return false;
  const std::size_t payloadLength = text.size() - 16;
  const auto* payload = reinterpret_cast<const unsigned char*>(text.data() + 11);
  if (biometricMode) {
    IntBuffer<unsigned char> encoded(payload, payloadLength);
    std::vector<uint8_t> decoded = scframework::core::base64DecodeBytes(encoded.toVector());
    IntBuffer<unsigned char> ciphertext;
    ciphertext.assign(std::move(decoded));
    return decipherPackedPin(ciphertext, pin);
  }
  pin.assign(payload, payloadLength);
  return true;
}

bool decipherPackedPin(const IntBuffer<unsigned char>& ciphertext, IntBuffer<unsigned char>& output) {
  auto refuse = [&output] {
    output.resize(0, false);
    return false;
  };
  // The ciphertext must be whole 16-byte blocks; anything else is refused before the key file is
  // opened.
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return refuse();
  std::unique_ptr<scframework::crypto::CipherKey> key;
  IntBuffer<unsigned char> iv;
  {
    // The inner scope ends the life of the raw key bytes as soon as the key object is built.
    IntBuffer<unsigned char> keyBytes;
    if (!readCipherKeyFile(packedPinKeyFile(), keyBytes, iv)) return refuse();  // not provisioned: no deciphering
    key = scframework::crypto::createCipherKey(5, 1, 5, keyBytes);
  }
  if (!key) return refuse();
  // The IV has to be set before the key is moved into the cipher below.
  key->setIv(iv);
  iv.wipe();
  auto cipher = scframework::crypto::createSymmetricCipher(std::move(key), 0);
  if (!cipher) return refuse();
  // If this throws, output is untouched: decodePackedPin has already emptied it, but a direct
  // caller still finds its old content.
  std::vector<uint8_t> clear = cipher->decrypt(ciphertext.data(), ciphertext.size());
  output.assign(std::move(clear));
  return !output.empty();
}

}  // namespace kelvane::minidriver
