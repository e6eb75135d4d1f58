/*
 * Derives key bytes from a password and salt with OpenSSL's PBKDF2, the HMAC hash being picked by
 * the object's type.
 */
#include "scframework/framework-crypto/passwordhash.h"

#include <climits>

#include <openssl/evp.h>

#include "scframework/framework-crypto/crypto.h"

namespace scframework::crypto {

core::IntBuffer<unsigned char> PasswordHash::derive(std::string password, std::vector<uint8_t> salt,
                                                    std::size_t length, int32_t iterations) const {
  loadProviders();
  const EVP_MD* md = m_type == 1 ? EVP_sha256() : m_type == 2 ? EVP_sha384() : m_type == 3 ? EVP_sha512() : EVP_sha1();
  core::IntBuffer<unsigned char> key(length);
  int ok = 0;
  // OpenSSL takes these lengths as int, so a size above INT_MAX skips the call and leaves ok at 0.
  if (password.size() <= INT_MAX && salt.size() <= INT_MAX && length <= INT_MAX)
    ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), iterations, md, static_cast<int>(length), key.data());
  // Wiped before ok is tested, so a failed derivation clears both copies too.
  core::secureZero(password.data(), password.size());
  core::secureZero(salt.data(), salt.size());
  if (ok <= 0) return {};
  return key;
}

std::unique_ptr<PasswordHash> createPasswordHash(int32_t type) { return std::make_unique<PasswordHash>(type); }

}  // namespace scframework::crypto
