// Algorithm identifiers, factories and random bytes of the crypto namespace.
//
// Every factory takes a small integer identifier and returns a uniquely owned object, or an
// empty owner for an identifier outside its table. OpenSSL failures inside the hash, MAC,
// cipher-key, symmetric-cipher and random-byte classes are raised as std::runtime_error with a
// fixed text naming the failed operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "scframework/core/intbuffer.h"

namespace scframework::crypto {

class Hash;
class CipherKey;
class SymmetricCipher;

// Hash identifiers (createHash; also the hash argument of the RSA paddings).
enum HashId : int32_t {
  HASH_SHA1 = 0,
  HASH_SHA224 = 1,
  HASH_SHA256 = 2,
  HASH_SHA384 = 3,
  HASH_SHA512 = 4,
  HASH_SHA3_224 = 5,
  HASH_SHA3_256 = 6,
  HASH_SHA3_384 = 7,
  HASH_SHA3_512 = 8,
  HASH_MD5 = 9,
  HASH_MD4 = 10,
  HASH_RIPEMD160 = 11,
};

// MAC identifiers (createMac); they continue the hash numbering.
enum MacId : int32_t {
  MAC_ISO9797_ALG3_M1 = 12,
  MAC_ISO9797_ALG3 = 13,
  MAC_DES_CMAC = 14,
  MAC_AES128_CMAC = 15,
  MAC_AES192_CMAC = 16,
  MAC_AES256_CMAC = 17,
  MAC_HMAC_SHA1 = 18,
  MAC_HMAC_SHA224 = 19,
  MAC_HMAC_SHA256 = 20,
  MAC_HMAC_SHA384 = 21,
  MAC_HMAC_SHA512 = 22,
  MAC_HMAC_MD5 = 23,
  MAC_HMAC_MD4 = 24,
  MAC_HMAC_RIPEMD160 = 25,
};

// Cipher-key types (createCipherKey, Cipher::getAlgorithm).
enum CipherKeyType : int32_t {
  CIPHER_KEY_DES = 0,
  CIPHER_KEY_TDES = 1,
  CIPHER_KEY_TDES112 = 2,
  CIPHER_KEY_AES128 = 3,
  CIPHER_KEY_AES192 = 4,
  CIPHER_KEY_AES256 = 5,
  CIPHER_KEY_RC2 = 6,
  CIPHER_KEY_RC4 = 7,
  CIPHER_KEY_NONE = 8,  // a cipher that holds no key yet
};

// Cipher modes (createCipherKey, CipherKey::getMode).
enum CipherMode : int32_t {
  CIPHER_MODE_ECB = 0,
  CIPHER_MODE_CBC = 1,
  CIPHER_MODE_CFB = 2,
  CIPHER_MODE_OFB = 3,
  CIPHER_MODE_GCM = 4,
  CIPHER_MODE_WRAP = 5,
};

// Loads OpenSSL's "default" and "legacy" providers into the default library context, once.
// Every class of the namespace calls it before its first OpenSSL use.
void loadProviders();

std::unique_ptr<Hash> createHash(int32_t hashId);
std::unique_ptr<Hash> createMac(int32_t macId, const uint8_t* key, std::size_t keyLength);
std::unique_ptr<Hash> createMac(int32_t macId, const core::IntBuffer<unsigned char>& key);

std::unique_ptr<CipherKey> createCipherKey(int32_t type, int32_t mode, int32_t padding,
                                           const core::IntBuffer<unsigned char>& key);
std::unique_ptr<CipherKey> createCipherKey(int32_t type, int32_t mode,
                                           const core::IntBuffer<unsigned char>& key);

// Takes the key over; an empty key gives an empty result. The tag is stored and never read.
std::unique_ptr<SymmetricCipher> createSymmetricCipher(std::unique_ptr<CipherKey> key, int32_t tag);

// Throw std::runtime_error "Random bytes error" when the generator fails or count is negative.
core::IntBuffer<unsigned char> generateRandomBytes(int32_t count);
void fillRandomBytes(void* memory, int32_t count);

}  // namespace scframework::crypto
