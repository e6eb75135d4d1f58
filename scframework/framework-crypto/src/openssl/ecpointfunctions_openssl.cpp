/*
 * Calculates with EC points on a key's own group and takes ECDSA signatures apart. The point
 * functions borrow the EC_KEY inside the EVP_PKEY, check their input against its group and encode
 * the result through ecPointOctets, in the key's conversion form, before parsing it into an
 * ECPoint. The two that return an ECPoint throw on refused input, while the encoder returns an
 * empty buffer and the signature splitter returns false.
 */
#include <openssl/ec.h>

#include <stdexcept>

#include "scframework/framework-crypto/ecpointfunctions.h"
#include "scframework/framework-crypto/src/openssl/pkeyutil.h"

namespace scframework::crypto {

using openssl::PointPtr;

namespace {

using BnCtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

// The result is borrowed from the key: it must not be freed or used after the key is gone. A key
// that is not EC also gives null.
const EC_KEY* innerKey(const EVP_PKEY* key) {
  return key == nullptr ? nullptr : EVP_PKEY_get0_EC_KEY(key);
}

point_conversion_form_t conversionForm(const EC_KEY* ecKey) {
  return ecKey == nullptr ? POINT_CONVERSION_UNCOMPRESSED : EC_KEY_get_conv_form(ecKey);
}

[[noreturn]] void rejectPoint(const char* what) { throw std::runtime_error(what); }

}  // namespace

core::IntBuffer<unsigned char> ecPointOctets(const EVP_PKEY* key, const EC_POINT* point) {
  core::IntBuffer<unsigned char> out;
  const EC_KEY* ecKey = innerKey(key);
  const EC_GROUP* group = ecKey == nullptr ? nullptr : EC_KEY_get0_group(ecKey);
  if (group == nullptr || point == nullptr) return out;
  const point_conversion_form_t form = conversionForm(ecKey);
  // A null buffer asks only for the length; the second call must write exactly that many bytes or
  // the result is emptied.
  const std::size_t length = EC_POINT_point2oct(group, point, form, nullptr, 0, nullptr);
  if (length == 0) return out;
  out.resize(length, false);
  if (EC_POINT_point2oct(group, point, form, out.data(), out.size(), nullptr) != length) out.resize(0, false);
  return out;
}

ECPoint computeMappedGenerator(const ECKey& key, const std::vector<uint8_t>& s, const std::vector<uint8_t>& h) {
  const EC_KEY* ecKey = innerKey(key.getEvpPkey());
  const EC_GROUP* group = ecKey == nullptr ? nullptr : EC_KEY_get0_group(ecKey);
  if (group == nullptr) rejectPoint("EC key without group");
  BnCtxPtr bnCtx(BN_CTX_new(), &BN_CTX_free);
  PointPtr r(EC_POINT_new(group)), hPoint(EC_POINT_new(group));
  openssl::BnPtr scalar = openssl::bnFromBytes(s.data(), s.size());
  if (!bnCtx || !r || !hPoint || !scalar) throw std::bad_alloc();
  // oct2point refuses points off the curve and the point at infinity's single byte is accepted,
  // so infinity is refused separately: neither may become a generator.
  if (h.empty() || EC_POINT_oct2point(group, hPoint.get(), h.data(), h.size(), bnCtx.get()) != 1 ||
      EC_POINT_is_at_infinity(group, hPoint.get()) == 1)
    rejectPoint("mapping point is not on the curve");
  // Computes r = s * G + 1 * H in one call. With s = 2 that is G + G + H.
  if (EC_POINT_mul(group, r.get(), scalar.get(), hPoint.get(), BN_value_one(), bnCtx.get()) != 1)
    rejectPoint("mapped generator could not be computed");
  // Two valid inputs can still cancel out: this happens when H equals -(s * G).
  if (EC_POINT_is_at_infinity(group, r.get()) == 1) rejectPoint("mapped generator is the point at infinity");
  const core::IntBuffer<unsigned char> octets = ecPointOctets(key.getEvpPkey(), r.get());
  if (octets.size() < 3) rejectPoint("mapped generator could not be encoded");
  return ECPoint(octets);
}

ECPoint normalizeEcPoint(const ECKey& key, ECPoint point) {
  const EC_KEY* ecKey = innerKey(key.getEvpPkey());
  const EC_GROUP* group = ecKey == nullptr ? nullptr : EC_KEY_get0_group(ecKey);
  if (group == nullptr) rejectPoint("EC key without group");
  BnCtxPtr bnCtx(BN_CTX_new(), &BN_CTX_free);
  PointPtr p(EC_POINT_new(group));
  openssl::BnPtr x = openssl::bnFromBytes(point.getX().toBytes());
  openssl::BnPtr y = openssl::bnFromBytes(point.getY().toBytes());
  if (!bnCtx || !p || !x || !y) throw std::bad_alloc();
  // set_affine_coordinates refuses a point off the curve; (0, 0) is refused as infinity.
  if (point.isInfinity() || EC_POINT_set_affine_coordinates(group, p.get(), x.get(), y.get(), bnCtx.get()) != 1)
    rejectPoint("point is not on the curve");
  const core::IntBuffer<unsigned char> octets = ecPointOctets(key.getEvpPkey(), p.get());
  if (octets.size() < 3) rejectPoint("point could not be encoded");
  return ECPoint(octets);
}

// Both outputs are cleared first, so a failed parse leaves no old values in them.
bool splitEcdsaSignature(const std::vector<uint8_t>& der, std::vector<uint8_t>& r, std::vector<uint8_t>& s) {
  r.clear();
  s.clear();
  if (der.empty()) return false;
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())),
                                                            &ECDSA_SIG_free);
  if (!sig) return false;
  // These point into sig, which keeps ownership.
  const BIGNUM* rBn = nullptr;
  const BIGNUM* sBn = nullptr;
  ECDSA_SIG_get0(sig.get(), &rBn, &sBn);
  // Sizes are minimal, without padding: a 248-bit r gives 255 / 8 = 31 bytes while a 256-bit s
  // gives 32. Callers needing fixed-width halves must pad on the left.
  r.resize(static_cast<std::size_t>((BN_num_bits(rBn) + 7) / 8));
  s.resize(static_cast<std::size_t>((BN_num_bits(sBn) + 7) / 8));
  BN_bn2bin(rBn, r.data());
  BN_bn2bin(sBn, s.data());
  return true;
}

}  // namespace scframework::crypto
