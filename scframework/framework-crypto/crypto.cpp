/*
 * Turns the integer identifiers of the crypto namespace into concrete objects and supplies random
 * bytes. Each factory is a switch from identifier to class that hands the caller sole ownership,
 * and an identifier with no case gives an empty pointer instead of an exception. Cipher creation
 * takes two steps: createCipherKey builds the key, then createSymmetricCipher takes it over and
 * passes an empty key on as an empty cipher. The one state shared here is the once flag in
 * loadProviders, which fillRandomBytes runs before it asks OpenSSL for bytes.
 */
#include "scframework/framework-crypto/crypto.h"

#include <mutex>
#include <stdexcept>

#include <openssl/provider.h>
#include <openssl/rand.h>

#include "scframework/framework-crypto/cipherkey.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/mac.h"
#include "scframework/framework-crypto/symmetriccipher.h"

namespace scframework::crypto {

void loadProviders() {
  // The flag is shared by all callers, and a thread that arrives while another is still loading
  // waits in call_once, so no caller returns before the providers have been dealt with.
  static std::once_flag once;
  std::call_once(once, [] {
    // Loading one provider by hand turns off the automatic "default", so both are loaded.
    // Without "legacy", DES, RC2, RC4 and MD4 fail at their first update. The providers stay
    // loaded for the life of the process.
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
  });
}

// The cast to unsigned turns a negative id into a large number, so -1 becomes 0xFFFFFFFF and ends
// in default with the other unknown ids.
std::unique_ptr<Hash> createHash(int32_t hashId) {
  switch (static_cast<uint32_t>(hashId)) {
    case HASH_SHA1: return std::make_unique<Sha1>();
    case HASH_SHA224: return std::make_unique<Sha224>();
    case HASH_SHA256: return std::make_unique<Sha256>();
    case HASH_SHA384: return std::make_unique<Sha384>();
    case HASH_SHA512: return std::make_unique<Sha512>();
    case HASH_SHA3_224: return std::make_unique<Sha3_224>();
    case HASH_SHA3_256: return std::make_unique<Sha3_256>();
    case HASH_SHA3_384: return std::make_unique<Sha3_384>();
    case HASH_SHA3_512: return std::make_unique<Sha3_512>();
    case HASH_MD5: return std::make_unique<Md5>();
    case HASH_MD4: return std::make_unique<Md4>();
    case HASH_RIPEMD160: return std::make_unique<RipeMd160>();
    default: return nullptr;
  }
}

// MACs come back as Hash, so a caller feeds them through the same interface as a plain digest. An
// empty result can mean an unknown id or, for the two ISO 9797 ids, a key that is too short; the
// caller cannot tell which. The other ids pass key and length to the constructor without a check
// here.
std::unique_ptr<Hash> createMac(int32_t macId, const uint8_t* key, std::size_t keyLength) {
  switch (static_cast<uint32_t>(macId)) {
    // MAC algorithm 3 needs two DES keys: a shorter key is refused.
    case MAC_ISO9797_ALG3_M1:
      // Two 8-byte DES keys make 16 bytes, so a single 8-byte key gives an empty pointer.
      if (keyLength < 16) return nullptr;
      return std::make_unique<DesIso9797Alg3M1Mac>(key, keyLength);
    case MAC_ISO9797_ALG3:
      if (keyLength < 16) return nullptr;
      return std::make_unique<DesIso9797Alg3Mac>(key, keyLength);
    case MAC_DES_CMAC: return std::make_unique<DesCmac>(key, keyLength);
    case MAC_AES128_CMAC: return std::make_unique<Aes128Cmac>(key, keyLength);
    case MAC_AES192_CMAC: return std::make_unique<Aes192Cmac>(key, keyLength);
    case MAC_AES256_CMAC: return std::make_unique<Aes256Cmac>(key, keyLength);
    case MAC_HMAC_SHA1: return std::make_unique<HMac<Sha1>>(key, keyLength);
    case MAC_HMAC_SHA224: return std::make_unique<HMac<Sha224>>(key, keyLength);
    case MAC_HMAC_SHA256: return std::make_unique<HMac<Sha256>>(key, keyLength);
    case MAC_HMAC_SHA384: return std::make_unique<HMac<Sha384>>(key, keyLength);
    case MAC_HMAC_SHA512: return std::make_unique<HMac<Sha512>>(key, keyLength);
    case MAC_HMAC_MD5: return std::make_unique<HMac<Md5>>(key, keyLength);
    case MAC_HMAC_MD4: return std::make_unique<HMac<Md4>>(key, keyLength);
    case MAC_HMAC_RIPEMD160: return std::make_unique<HMac<RipeMd160>>(key, keyLength);
    default: return nullptr;
  }
}

std::unique_ptr<Hash> createMac(int32_t macId, const core::IntBuffer<unsigned char>& key) {
  return createMac(macId, key.data(), key.size());
}

// Only type is examined here; mode and padding go to the key's constructor as they came. The type
// is passed along too, in its signed form.
std::unique_ptr<CipherKey> createCipherKey(int32_t type, int32_t mode, int32_t padding,
                                           const core::IntBuffer<unsigned char>& key) {
  switch (static_cast<uint32_t>(type)) {
    case CIPHER_KEY_DES: return std::make_unique<DesCipherKey>(key, type, mode, padding);
    case CIPHER_KEY_TDES: return std::make_unique<TDesCipherKey>(key, type, mode, padding);
    case CIPHER_KEY_TDES112: return std::make_unique<TDes112CipherKey>(key, type, mode, padding);
    case CIPHER_KEY_AES128: return std::make_unique<Aes128CipherKey>(key, type, mode, padding);
    case CIPHER_KEY_AES192: return std::make_unique<Aes192CipherKey>(key, type, mode, padding);
    case CIPHER_KEY_AES256: return std::make_unique<Aes256CipherKey>(key, type, mode, padding);
    case CIPHER_KEY_RC2: return std::make_unique<Rc2CipherKey>(key, type, mode, padding);
    case CIPHER_KEY_RC4: return std::make_unique<Rc4CipherKey>(key, type, mode, padding);
    default: return nullptr;
  }
}

std::unique_ptr<CipherKey> createCipherKey(int32_t type, int32_t mode,
                                           const core::IntBuffer<unsigned char>& key) {
  // Padding 0 is what a caller gets when it names none.
  return createCipherKey(type, mode, 0, key);
}

std::unique_ptr<SymmetricCipher> createSymmetricCipher(std::unique_ptr<CipherKey> key, int32_t tag) {
  // Lets a caller chain the two factories and test once at the end: an unknown key type surfaces
  // here as an empty cipher.
  if (!key) return nullptr;
  return std::make_unique<SymmetricCipher>(std::move(key), tag);
}

core::IntBuffer<unsigned char> generateRandomBytes(int32_t count) {
  // Must come before the cast below, which would turn -1 into the largest size_t and ask for a
  // buffer of that size.
  if (count < 0) throw std::runtime_error("Random bytes error");
  core::IntBuffer<unsigned char> bytes(static_cast<std::size_t>(count));
  fillRandomBytes(bytes.data(), count);
  return bytes;
}

void fillRandomBytes(void* memory, int32_t count) {
  if (count < 0) throw std::runtime_error("Random bytes error");
  // A request for nothing succeeds without touching memory, so the pointer may be null in that
  // case.
  if (count == 0) return;
  loadProviders();
  // RAND_bytes reports success with 1 alone; 0 and -1 both mean the buffer must not be used as
  // random data.
  if (RAND_bytes(static_cast<unsigned char*>(memory), count) != 1) throw std::runtime_error("Random bytes error");
}

}  // namespace scframework::crypto
