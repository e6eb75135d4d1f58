#include "scframework/framework-crypto/src/openssl/pkeyutil.h"

#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/x509.h>

namespace scframework::crypto::openssl {

BnPtr bnFromBytes(const unsigned char* data, std::size_t length) {
  static const unsigned char kZero = 0;
  if (data == nullptr || length == 0) return BnPtr(BN_bin2bn(&kZero, 1, nullptr));
  return BnPtr(BN_bin2bn(data, static_cast<int>(length), nullptr));
}

core::IntBuffer<unsigned char> bytesOfBn(const BIGNUM* bn) {
  core::IntBuffer<unsigned char> out;
  if (bn == nullptr || BN_is_zero(bn)) return out;
  out.resize(static_cast<std::size_t>(BN_num_bytes(bn)), false);
  BN_bn2bin(bn, out.data());
  return out;
}

core::IntBuffer<unsigned char> bnParamBytes(const EVP_PKEY* key, const char* name) {
  if (key == nullptr) return {};
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
  BnPtr value(raw);
  return bytesOfBn(value.get());
}

core::IntBuffer<unsigned char> privateKeyInfoOf(const EVP_PKEY* key) {
  core::IntBuffer<unsigned char> out;
  if (key == nullptr) return out;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> copy(EVP_PKEY_dup(const_cast<EVP_PKEY*>(key)), &EVP_PKEY_free);
  if (!copy) return out;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(copy.get()),
                                                                                  &PKCS8_PRIV_KEY_INFO_free);
  if (!info) return out;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (length <= 0) return out;
  out.resize(static_cast<std::size_t>(length), false);
  unsigned char* p = out.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) != length) out.resize(0, false);
  return out;
}

core::IntBuffer<unsigned char> subjectPublicKeyInfoOf(const EVP_PKEY* key) {
  core::IntBuffer<unsigned char> out;
  if (key == nullptr) return out;
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "DER", "SubjectPublicKeyInfo", nullptr),
      &OSSL_ENCODER_CTX_free);
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) < 1) return out;
  // OpenSSL allocates the block; its length comes back with it.
  std::size_t length = 0;
  unsigned char* data = nullptr;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1 || data == nullptr) return out;
  out.assign(data, length);
  OPENSSL_free(data);
  return out;
}

}  // namespace scframework::crypto::openssl
