// Packed PINs: framed texts that the companion program hands in place of a typed PIN,
// "II{<id><alt>|xxxx|<payload>}<crc16>".
#pragma once

#include <cstddef>
#include <string>

#include "scframework/core/intbuffer.h"

namespace kelvane::minidriver {

// The file that holds the packed-PIN key (32 bytes) and IV (16 bytes), named by the policy value
// "PackedPinKeyFile"; it must be a regular file that only its owner can read.
inline constexpr const char* kDefaultPackedPinKeyFile = "/etc/kelvane/packed-pin.key";
std::string packedPinKeyFile();

// Reads an AES-256 key (32 bytes) and IV (16 bytes) from a provisioned file of exactly 48 bytes
// that no one but its owner (the process user or root) can read or write; anything else gives false.
bool readCipherKeyFile(const std::string& path, scframework::core::IntBuffer<unsigned char>& key,
                       scframework::core::IntBuffer<unsigned char>& iv);

bool parsePackedPinFrame(const std::string& text, int& pinId, int& alternativePinId, bool& biometricMode);
bool isPackedPin(const std::string& text);
// Throws std::runtime_error "EVP_DecryptFinal_ex error" for a payload enciphered under another key.
bool decodePackedPin(const std::string& text, int& pinId, int& alternativePinId,
                     scframework::core::IntBuffer<unsigned char>& pin, bool& biometricMode);
bool decipherPackedPin(const scframework::core::IntBuffer<unsigned char>& ciphertext,
                       scframework::core::IntBuffer<unsigned char>& output);

// CRC-16/CCITT-FALSE of the text, each character fed as 00 xx.
uint16_t packedPinChecksum(const char* text, std::size_t length);

}  // namespace kelvane::minidriver
