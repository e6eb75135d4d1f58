// Diffie-Hellman keys and the ECDH / DH agreements over EVP_PKEY_derive.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/dhkey.h"
#include "scframework/framework-crypto/ecpointfunctions.h"
#include "scframework/framework-crypto/src/openssl/pkeyutil.h"

namespace scframework::crypto {

using openssl::BnPtr;
using openssl::ParamBldPtr;
using openssl::ParamPtr;
using openssl::PkeyCtxPtr;

namespace {

// OpenSSL's name of a built-in group equal to the parameter; null for any other group.
const char* groupNameOf(const DHParameter& parameter) {
  // The address test comes first so that passing the built-in object itself skips the comparison
  // of its numbers.
  const DHParameter& g1 = dhGroup1024_160();
  const DHParameter& g2 = dhGroup2048_224();
  if (&parameter == &g1 || parameter == g1) return "dh_1024_160";
  if (&parameter == &g2 || parameter == g2) return "dh_2048_224";
  if (parameter == dhGroup2048_256()) return "dh_2048_256";
  return nullptr;
}

// What a parameter builder refers to until its list is made.
struct DhNumbers {
  // pub is filled only by DHKeyAgreement::agree; p and g stay null when the group goes in by name.
  BnPtr p, g, pub;
};

// "group", or "p" and "g" (q is not given).
bool pushGroup(OSSL_PARAM_BLD* bld, const DHParameter& parameter, DhNumbers& keep) {
  // A named group is pushed as text alone, so nothing has to be kept alive for it. Otherwise the
  // builder holds only pointers to the numbers, which is why they go into the caller's keep and
  // not into locals.
  if (const char* name = groupNameOf(parameter))
    return OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, name, 0) == 1;
  keep.p = openssl::bnFromBytes(parameter.getP().toBytes());
  keep.g = openssl::bnFromBytes(parameter.getG().toBytes());
  return keep.p && keep.g && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, keep.p.get()) == 1 &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, keep.g.get()) == 1;
}

// Own key and peer key to the shared secret; empty on any failure.
core::IntBuffer<unsigned char> derive(EVP_PKEY* own, EVP_PKEY* peer) {
  // Each failure path returns this buffer empty, so callers have one condition to test.
  core::IntBuffer<unsigned char> secret;
  if (own == nullptr || peer == nullptr) return secret;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own, nullptr));
  // Setting the peer also has OpenSSL check its public key and that both keys share the same
  // domain parameters, so a mismatch ends here.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) < 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) < 1) return secret;
  std::size_t length = 0;
  // With a null output the call only reports the room needed; the second call writes the secret
  // and sets the length really used.
  if (EVP_PKEY_derive(ctx.get(), nullptr, &length) < 1 || length == 0) return secret;
  secret.resize(length, false);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) < 1) {
    // Emptied so that a failed derivation cannot be mistaken for a secret of the full length.
    secret.resize(0, false);
    return secret;
  }
  // The final length can be smaller than the room asked for: DH without padding drops leading zero
  // bytes, so a 2048-bit group can give 255 bytes and not 256.
  secret.resize(length, true);
  return secret;
}

}  // namespace

// The own key's group parameters only (never its private scalar), then the peer's point.
EvpPkeyPtr createEcPeerKey(const ECKey& ownKey, const uint8_t* encodedPoint, std::size_t length) {
  if (ownKey.getEvpPkey() == nullptr || encodedPoint == nullptr || length == 0) return nullptr;
  EvpPkeyPtr peer(EVP_PKEY_new());
  // The order matters: the encoded point can be decoded only once the peer has its curve.
  if (!peer || EVP_PKEY_copy_parameters(peer.get(), ownKey.getEvpPkey()) != 1 ||
      EVP_PKEY_set1_encoded_public_key(peer.get(), encodedPoint, length) != 1)
    return nullptr;
  return peer;
}

// ---- DHKey ----

DHKey::DHKey(const DHParameter& parameter) : m_parameter(parameter) {
  loadProviders();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) < 1) return;
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  // Declared outside pushGroup because the numbers must live until OSSL_PARAM_BLD_to_param has
  // copied them into the list.
  DhNumbers keep;
  if (!bld || !pushGroup(bld.get(), m_parameter, keep)) return;
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return;
  EVP_PKEY* key = nullptr;
  if (groupNameOf(m_parameter) != nullptr) {
    // A named group is a setting of the generation context, so one context does the whole job.
    if (EVP_PKEY_CTX_set_params(ctx.get(), params.get()) != 1 || EVP_PKEY_generate(ctx.get(), &key) != 1) return;
  } else {
    // OpenSSL 3.0's DH key generation takes no "p" and "g": they go in as a parameter key that
    // the key pair is then generated on.
    PkeyCtxPtr fromData(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* domain = nullptr;
    if (!fromData || EVP_PKEY_fromdata_init(fromData.get()) < 1 ||
        EVP_PKEY_fromdata(fromData.get(), &domain, EVP_PKEY_KEY_PARAMETERS, params.get()) != 1)
      return;
    // Takes ownership at once, so the parameter key is freed on each path; the generated pair is a
    // separate object.
    EvpPkeyPtr domainKey(domain);
    PkeyCtxPtr keygen(EVP_PKEY_CTX_new_from_pkey(nullptr, domainKey.get(), nullptr));
    if (!keygen || EVP_PKEY_keygen_init(keygen.get()) < 1 || EVP_PKEY_generate(keygen.get(), &key) != 1) return;
  }
  m_key.reset(key);
  m_bitLength = EVP_PKEY_get_bits(key);
}

// Builds the pair from a given private value by computing the public one as g^x mod p. With p =
// 23, g = 5 and x = 6 that is 15625 mod 23 = 8. On failure m_key stays unset, as in the generating
// constructor.
DHKey::DHKey(const DHParameter& parameter, const core::IntBuffer<unsigned char>& privateValue)
    : m_parameter(parameter) {
  loadProviders();
  BnPtr x = openssl::bnFromBytes(privateValue);
  BnPtr p = openssl::bnFromBytes(m_parameter.getP().toBytes());
  BnPtr g = openssl::bnFromBytes(m_parameter.getG().toBytes());
  BnPtr pub(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bnCtx(BN_CTX_new(), &BN_CTX_free);
  // Checked before the exponentiation, which needs each of these numbers and a nonzero modulus.
  if (privateValue.empty() || !x || !p || !g || !pub || !bnCtx || BN_is_zero(p.get())) return;
  // Must be set before BN_mod_exp, which reads the flag to choose its constant-time method for the
  // secret exponent.
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp(pub.get(), g.get(), x.get(), p.get(), bnCtx.get()) != 1) return;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  DhNumbers keep;
  if (!x || !pub || !ctx || !bld || EVP_PKEY_fromdata_init(ctx.get()) < 1 || !pushGroup(bld.get(), m_parameter, keep) ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, x.get()) != 1)
    return;
  // This list carries the private value, unlike the group and peer lists, and is held by a
  // different pointer type.
  openssl::ClearingParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  EVP_PKEY* key = nullptr;
  if (!params || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) return;
  m_key.reset(key);
  m_bitLength = EVP_PKEY_get_bits(key);
}

core::IntBuffer<unsigned char> DHKey::getPrivateKeyInfo() const { return openssl::privateKeyInfoOf(m_key.get()); }

// A key that yields no public value gives a default BigInteger, so callers cannot tell the reason
// from the result.
BigInteger DHKey::getPublicValue() const {
  const core::IntBuffer<unsigned char> bytes = openssl::bnParamBytes(m_key.get(), OSSL_PKEY_PARAM_PUB_KEY);
  if (bytes.empty()) return BigInteger();
  return BigInteger(bytes, false);
}

// The bytes pass through BigInteger, so their length follows its toBytes and is not fixed to the
// size of p.
std::vector<uint8_t> DHKey::getPublicKeyBytes() const { return getPublicValue().toBytes().toVector(); }

// ---- DHKeyAgreement ----

core::IntBuffer<unsigned char> DHKeyAgreement::agree(core::IntBuffer<unsigned char> peerPublicKey) {
  loadProviders();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) < 1) return {};
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  DhNumbers keep;
  if (!bld || !pushGroup(bld.get(), m_key.getDomainParameter(), keep)) return {};
  if (!peerPublicKey.empty()) {
    keep.pub = openssl::bnFromBytes(peerPublicKey);
    if (!keep.pub || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, keep.pub.get()) != 1) return {};
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return {};
  EVP_PKEY* peer = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &peer, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return {};
  // Owned from here on, so the peer key is freed after derive returns.
  EvpPkeyPtr peerKey(peer);
  return derive(m_key.getEvpPkey(), peerKey.get());
}

core::IntBuffer<unsigned char> DHKeyAgreement::agreeWithKey(const Key* peer) {
  // The cast gives null both for a null peer and for a key of another type, so one test covers the
  // two.
  const auto* dhPeer = dynamic_cast<const DHKey*>(peer);
  if (m_key.getKeySize() == 0 || dhPeer == nullptr) return {};
  return derive(m_key.getEvpPkey(), dhPeer->getEvpPkey());
}

// ---- ECDHKeyAgreement ----

core::IntBuffer<unsigned char> ECDHKeyAgreement::agree(core::IntBuffer<unsigned char> peerPublicKey) {
  if (m_key.getKeySize() == 0) return {};
  // The bytes are an encoded curve point, read on the own key's curve; a point that cannot be
  // decoded gives null and so an empty secret.
  EvpPkeyPtr peer = createEcPeerKey(m_key, peerPublicKey.data(), peerPublicKey.size());
  if (!peer) return {};
  return derive(m_key.getEvpPkey(), peer.get());
}

core::IntBuffer<unsigned char> ECDHKeyAgreement::agreeWithKey(const Key* peer) {
  const auto* ecPeer = dynamic_cast<const ECKey*>(peer);
  if (m_key.getKeySize() == 0 || ecPeer == nullptr) return {};
  return derive(m_key.getEvpPkey(), ecPeer->getEvpPkey());
}

// Multiplies the points directly because EVP_PKEY_derive returns only the x coordinate, while this
// result is made from the whole shared point.
core::IntBuffer<unsigned char> ECDHKeyAgreement::computeSharedPointOctets(const std::vector<uint8_t>& peerPoint) const {
  EvpPkeyPtr peer = createEcPeerKey(m_key, peerPoint.data(), peerPoint.size());
  if (!peer) return {};
  // The get0 calls lend pointers owned by the two keys: they must not be freed, and peer has to
  // outlive peerEc and point.
  const EC_KEY* own = EVP_PKEY_get0_EC_KEY(m_key.getEvpPkey());
  const EC_KEY* peerEc = EVP_PKEY_get0_EC_KEY(peer.get());
  if (own == nullptr || peerEc == nullptr) return {};
  const EC_GROUP* group = EC_KEY_get0_group(own);
  const BIGNUM* scalar = EC_KEY_get0_private_key(own);
  const EC_POINT* point = EC_KEY_get0_public_key(peerEc);
  if (group == nullptr || scalar == nullptr || point == nullptr) return {};
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_clear_free)> shared(EC_POINT_new(group), &EC_POINT_clear_free);
  // The null third argument leaves out the generator term, so the result is just scalar times the
  // peer's point.
  if (!shared || EC_POINT_mul(group, shared.get(), nullptr, point, scalar, nullptr) != 1) return {};
  return ecPointOctets(m_key.getEvpPkey(), shared.get());
}

// The pointer is set even when no key could be generated, so callers have to test the key and not
// the pointer.
std::unique_ptr<DHKey> createDhKey(const DHParameter& parameter) { return std::make_unique<DHKey>(parameter); }
std::unique_ptr<DHKey> createDhKey(const DHParameter& parameter, const core::IntBuffer<unsigned char>& privateValue) {
  return std::make_unique<DHKey>(parameter, privateValue);
}

std::unique_ptr<ECDHKeyAgreement> createEcdhKeyAgreement(const ECKey& ownKey) {
  return std::make_unique<ECDHKeyAgreement>(ownKey);
}

std::unique_ptr<DHKeyAgreement> createDhKeyAgreement(const DHKey& ownKey) {
  return std::make_unique<DHKeyAgreement>(ownKey);
}

}  // namespace scframework::crypto
