#include "scframework/framework-crypto/src/openssl/pkeyutil.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>

#include "scframework/framework-crypto/derlength.h"

namespace scframework::crypto::openssl {

namespace {

// The DER of an OpenSSL object through its i2d function (length first, then the bytes); empty
// when either pass fails.
template <typename Object>
core::IntBuffer<unsigned char> derOf(const Object* object, int (*i2d)(const Object*, unsigned char**)) {
  core::IntBuffer<unsigned char> out;
  const int length = i2d(object, nullptr);
  if (length <= 0) return out;
  out.resize(static_cast<std::size_t>(length), false);
  unsigned char* p = out.data();
  if (i2d(object, &p) != length) out.resize(0, false);
  return out;
}

}  // namespace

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
  return derOf(info.get(), &i2d_PKCS8_PRIV_KEY_INFO);
}

core::IntBuffer<unsigned char> namedCurveSpki(int curveNid, const unsigned char* point, std::size_t length) {
  core::IntBuffer<unsigned char> out;
  const ASN1_OBJECT* curve = OBJ_nid2obj(curveNid);
  const int curveLength = curve != nullptr ? OBJ_length(curve) : 0;
  const unsigned char* curveOid = curve != nullptr ? OBJ_get0_data(curve) : nullptr;
  if (curveLength <= 0 || curveOid == nullptr || point == nullptr || length == 0 || length > 0xFFFFFF) return out;
  // Written here as i2d_X509_PUBKEY writes it, without building the object first:
  // SEQUENCE { SEQUENCE { OID id-ecPublicKey, OID curve }, BIT STRING (no unused bits) point }.
  static constexpr unsigned char kEcPublicKey[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
  const auto oidLength = static_cast<std::size_t>(curveLength);
  const std::size_t algorithm = sizeof kEcPublicKey + 1 + derLengthFieldSize(oidLength) + oidLength;
  const std::size_t bits = length + 1;
  const std::size_t content = 1 + derLengthFieldSize(algorithm) + algorithm + 1 + derLengthFieldSize(bits) + bits;
  out.resize(1 + derLengthFieldSize(content) + content, false);
  std::size_t at = 0;
  out[at++] = 0x30;
  at += writeDerLength(out.data() + at, content);
  out[at++] = 0x30;
  at += writeDerLength(out.data() + at, algorithm);
  std::memcpy(out.data() + at, kEcPublicKey, sizeof kEcPublicKey);
  at += sizeof kEcPublicKey;
  out[at++] = 0x06;
  at += writeDerLength(out.data() + at, oidLength);
  std::memcpy(out.data() + at, curveOid, oidLength);
  at += oidLength;
  out[at++] = 0x03;
  at += writeDerLength(out.data() + at, bits);
  out[at++] = 0x00;
  std::memcpy(out.data() + at, point, length);
  return out;
}

bool pointOnGroup(const EC_GROUP* group, const unsigned char* octets, std::size_t length) {
  // The point last found on a named curve by this thread, by the curve and all of its octets: a
  // key operation checks its one public point several times (as read, in its SPKI, for its size).
  struct Found {
    int curve = NID_undef;
    std::size_t length = 0;
    unsigned char octets[1 + 2 * 66] = {};  // P-521 uncompressed: the longest point of a built-in curve
  };
  thread_local Found found;
  const int curve = group != nullptr ? EC_GROUP_get_curve_name(group) : NID_undef;
  if (curve != NID_undef && found.curve == curve && octets != nullptr && found.length == length &&
      std::memcmp(found.octets, octets, length) == 0)
    return true;
  const PointPtr point(EC_POINT_new(group));
  if (!point || EC_POINT_oct2point(group, point.get(), octets, length, nullptr) != 1) return false;
  if (curve != NID_undef && length <= sizeof found.octets) {
    found.curve = curve;
    found.length = length;
    std::memcpy(found.octets, octets, length);
  }
  return true;
}

namespace {

// An EC key on a named curve, written with the curve's identifier, as OpenSSL's encoder writes it
// (the point in the key's own conversion form); empty for every other key.
core::IntBuffer<unsigned char> namedCurveKeySpki(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "EC") != 1) return {};
  std::array<char, 32> encoding{};
  std::array<char, 80> group{};
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, encoding.data(), encoding.size(), nullptr) != 1 ||
      std::strcmp(encoding.data(), OSSL_PKEY_EC_ENCODING_GROUP) != 0 ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), nullptr) != 1)
    return {};
  const int nid = OBJ_txt2nid(group.data());
  if (nid == NID_undef) return {};
  std::array<unsigned char, 1 + 2 * 80> point{};
  std::size_t length = 0;
  // "pub" is the point in the key's conversion form; "encoded-pub-key" is always uncompressed.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1 ||
      length == 0)
    return {};
  return namedCurveSpki(nid, point.data(), length);
}

}  // namespace

core::IntBuffer<unsigned char> subjectPublicKeyInfoOf(const EVP_PKEY* key) {
  if (key == nullptr) return {};
  // OpenSSL's encoder framework looks up every encoder of every provider for each key; the
  // common EC form is written directly.
  core::IntBuffer<unsigned char> out = namedCurveKeySpki(key);
  if (!out.empty()) return out;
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
