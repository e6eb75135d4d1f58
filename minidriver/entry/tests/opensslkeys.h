// OpenSSL keys and the host's key blobs written from them, for the entry-point tests.
#pragma once

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "platform/wintypes.h"

namespace kelvane::minidriver::testing {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// A new RSA-2048 key (curve null) or a key on the named curve.
inline Pkey generateKey(const char* algorithm, const char* curve) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  if (curve != nullptr) {
    EVP_PKEY_CTX_set_group_name(ctx, curve);
  } else {
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
  }
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return Pkey(key);
}

// One RSA-2048 key for the whole test binary: generation is slow.
inline EVP_PKEY* sharedRsaKey() {
  static Pkey key = generateKey("RSA", nullptr);
  return key.get();
}

inline std::vector<BYTE> spkiOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  std::vector<BYTE> out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

// What one of OpenSSL's blob writers (i2b_PublicKey_bio, i2b_PrivateKey_bio) gives for the key.
inline std::vector<BYTE> bioBytes(int (*write)(BIO*, const EVP_PKEY*), EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, key);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::vector<BYTE> out(data, data + length);
  BIO_free(bio);
  return out;
}

// A big-number parameter of the key, big-endian, left-padded to width when given.
inline std::vector<BYTE> bnParam(EVP_PKEY* key, const char* name, std::size_t width = 0) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  std::vector<BYTE> out(width != 0 ? width : static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

// dwMagic and cbKey, then the parts of the key named (each cbKey bytes, big-endian).
inline std::vector<BYTE> eccBlob(EVP_PKEY* key, DWORD magic, std::size_t cbKey, std::initializer_list<const char*> parts) {
  std::vector<BYTE> blob(8);
  for (int i = 0; i < 4; ++i) {
    blob[i] = static_cast<BYTE>(magic >> (8 * i));
    blob[4 + i] = static_cast<BYTE>(cbKey >> (8 * i));
  }
  for (const char* name : parts) {
    const std::vector<BYTE> part = bnParam(key, name, cbKey);
    blob.insert(blob.end(), part.begin(), part.end());
  }
  return blob;
}

// The CNG private blob of an EC key: X, Y and d.
inline std::vector<BYTE> eccPrivateBlob(EVP_PKEY* key, DWORD magic, std::size_t cbKey) {
  return eccBlob(key, magic, cbKey, {OSSL_PKEY_PARAM_EC_PUB_X, OSSL_PKEY_PARAM_EC_PUB_Y, OSSL_PKEY_PARAM_PRIV_KEY});
}

// The CNG public blob of an EC key: X and Y.
inline std::vector<BYTE> eccPublicBlob(EVP_PKEY* key, DWORD magic, std::size_t cbKey) {
  return eccBlob(key, magic, cbKey, {OSSL_PKEY_PARAM_EC_PUB_X, OSSL_PKEY_PARAM_EC_PUB_Y});
}

}  // namespace kelvane::minidriver::testing
