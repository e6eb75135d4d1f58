// EC key pairs over OpenSSL 3: explicit or named groups, generated or given.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/src/openssl/pkeyutil.h"

namespace scframework::crypto {

using openssl::bnFromBytes;
using openssl::BnPtr;
using openssl::GroupPtr;
using openssl::ParamBldPtr;
using openssl::ParamPtr;
using openssl::PkeyCtxPtr;
using openssl::PointPtr;

// Gives back one reference; OpenSSL destroys the key only when the last reference is gone.
void EvpPkeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

BnPtr bnOf(const BigInteger& value) { return bnFromBytes(value.toBytes()); }

PkeyCtxPtr newEcContext() { return PkeyCtxPtr(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)); }

// OBJ_sn2nid turns an unknown short name into NID_undef, and namedEcGroup turns that into null, so
// callers need one null check. The group belongs to the cache and must not be freed.
const EC_GROUP* groupByName(const std::string& name) { return namedEcGroup(OBJ_sn2nid(name.c_str())); }

// Finds the group through the name the key reports, not through its parameters. A null key, or one
// that reports no group name, gives null. The result is the cached group and stays owned by the
// cache.
const EC_GROUP* ecGroupOfKey(const EVP_PKEY* key) {
  if (key == nullptr) return nullptr;
  std::array<char, 256> name{};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, name.data(), name.size(), &length) != 1) return nullptr;
  // OBJ_txt2nid takes a short name, a long name or a dotted OID, so it does not matter which form
  // the key reports.
  return namedEcGroup(OBJ_txt2nid(name.data()));
}

// What a parameter builder refers to (it copies nothing) until its list is made.
struct BuilderData {
  // Holds p, a and b. The order, cofactor and seed are not kept here: they stay inside the
  // EC_GROUP, which must therefore also live until OSSL_PARAM_BLD_to_param has run.
  std::vector<BnPtr> numbers;
  std::vector<unsigned char> generator;
};

// The explicit group as "p", "a", "b", "order", "field-type", "generator", "cofactor" (and "seed").
bool pushExplicitGroup(OSSL_PARAM_BLD* bld, const EC_GROUP* group, BN_CTX* bnCtx, BuilderData& keep) {
  // EC_GROUP_get_curve writes copies into these, so unlike the order and cofactor they need an
  // owner that outlasts this function.
  BnPtr p(BN_new()), a(BN_new()), b(BN_new());
  if (!p || !a || !b || EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), bnCtx) != 1) return false;
  const char* fieldType = EC_GROUP_get_field_type(group) == NID_X9_62_characteristic_two_field
                              ? SN_X9_62_characteristic_two_field
                              : SN_X9_62_prime_field;
  // EC_POINT_point2buf allocates this buffer. The bytes are moved into keep so that it can be
  // freed here while the builder still has something to point at.
  unsigned char* generator = nullptr;
  const std::size_t generatorLength = EC_POINT_point2buf(group, EC_GROUP_get0_generator(group),
                                                         EC_GROUP_get_point_conversion_form(group), &generator, bnCtx);
  if (generatorLength == 0) return false;
  keep.generator.assign(generator, generator + generatorLength);
  OPENSSL_free(generator);
  // The chain stops at the first failed push. The caller then drops the builder, so a partly
  // filled one is not turned into a list.
  bool ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_P, p.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_A, a.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_B, b.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_ORDER, EC_GROUP_get0_order(group)) == 1 &&
            OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_EC_FIELD_TYPE, fieldType, 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_EC_GENERATOR, keep.generator.data(),
                                             keep.generator.size()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_COFACTOR, EC_GROUP_get0_cofactor(group)) == 1;
  // The seed is optional: a length of 0 means the group has none, as with the groups toEcGroup
  // builds, and the parameter is left out.
  const std::size_t seedLength = EC_GROUP_get_seed_len(group);
  if (ok && seedLength != 0)
    ok = OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_EC_SEED, EC_GROUP_get0_seed(group), seedLength) == 1;
  // Moving hands over ownership only. The BIGNUMs stay at the addresses the builder already holds,
  // so the earlier pushes remain valid after this function returns.
  keep.numbers.push_back(std::move(p));
  keep.numbers.push_back(std::move(a));
  keep.numbers.push_back(std::move(b));
  return ok;
}

}  // namespace

// Making a group costs a Montgomery set-up, a large part of a key's making: each named one is made
// once. Never freed, as keys may still be made while the process ends.
const EC_GROUP* namedEcGroup(int nid) {
  if (nid == NID_undef) return nullptr;
  // Neither is destroyed at exit, so the groups stay reachable and usable to the end.
  static auto* const mutex = new std::mutex;
  static auto* const groups = new std::map<int, const EC_GROUP*>;
  // The lock spans lookup, creation and insertion, so two threads asking for the same new curve
  // cannot both build it.
  std::lock_guard<std::mutex> lock(*mutex);
  const auto found = groups->find(nid);
  if (found != groups->end()) return found->second;
  const EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
  // Only a success is stored; after a failure the next call for this nid tries again.
  if (group != nullptr) groups->emplace(nid, group);
  return group;
}

// Builds a fresh prime-field group from the parameters' numbers. The caller owns the result,
// unlike the shared groups of namedEcGroup. Null means a number could not be converted or OpenSSL
// refused the curve or its generator.
EC_GROUP* toEcGroup(const ECParameter& parameter) {
  const ECCurve& curve = parameter.getCurve();
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bnCtx(BN_CTX_new(), &BN_CTX_free);
  BnPtr p = bnOf(curve.getPrime()), a = bnOf(curve.getA()), b = bnOf(curve.getB());
  BnPtr x = bnOf(parameter.getGenerator().getX()), y = bnOf(parameter.getGenerator().getY());
  BnPtr order = bnOf(curve.getOrder());
  BnPtr cofactor(BN_new());
  if (!bnCtx || !p || !a || !b || !x || !y || !order || !cofactor) return nullptr;
  // The cofactor is tested for a negative value before the cast, which would otherwise turn -1
  // into a huge unsigned number.
  if (curve.getCofactor() < 0 || BN_set_word(cofactor.get(), static_cast<BN_ULONG>(curve.getCofactor())) != 1)
    return nullptr;
  GroupPtr group(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), bnCtx.get()));
  if (!group) return nullptr;
  PointPtr generator(EC_POINT_new(group.get()));
  // OpenSSL refuses coordinates that do not satisfy the curve equation, so a generator off the
  // curve ends here.
  if (!generator || EC_POINT_set_affine_coordinates(group.get(), generator.get(), x.get(), y.get(), bnCtx.get()) != 1)
    return nullptr;
  // The group takes its own copies of the generator, order and cofactor, so the local holders can
  // release theirs on return.
  if (EC_GROUP_set_generator(group.get(), generator.get(), order.get(), cofactor.get()) != 1) return nullptr;
  return group.release();
}

// Looks for a table entry with the same numbers and returns a copy of it, or nullopt. If several
// entries match, the first in the table's order wins.
std::optional<NamedCurve> findNamedCurve(const ECParameter& parameter) {
  const ECCurve& curve = parameter.getCurve();
  for (const auto& [name, named] : namedCurvesByName()) {
    // An object that is itself a table entry is recognised by its address, which saves comparing
    // big numbers.
    if (&named == &parameter) return named;
    const ECCurve& other = named.getCurve();
    if (other.getA() == curve.getA() && other.getB() == curve.getB() && other.getOrder() == curve.getOrder() &&
        other.getCofactor() == curve.getCofactor() && named.getGenerator() == parameter.getGenerator())
      return named;
  }
  return std::nullopt;
}

namespace {

// The built-in curve names by OpenSSL curve NID; null for other NIDs.
const char* builtInCurveName(int nid) {
  struct Row {
    int nid;
    const char* name;
  };
  // A curve missing from these rows is unknown to both lookups below, even when OpenSSL supports
  // it. A new curve needs a row here as well as an entry under the same name in the tables those
  // lookups read.
  static const Row kRows[] = {
      {NID_X9_62_prime192v1, "prime192v1"},     {NID_X9_62_prime256v1, "prime256v1"},
      {NID_secp224r1, "secp224r1"},             {NID_secp384r1, "secp384r1"},
      {NID_secp521r1, "secp521r1"},             {NID_brainpoolP192r1, "brainpoolP192r1"},
      {NID_brainpoolP192t1, "brainpoolP192t1"}, {NID_brainpoolP224r1, "brainpoolP224r1"},
      {NID_brainpoolP224t1, "brainpoolP224t1"}, {NID_brainpoolP256r1, "brainpoolP256r1"},
      {NID_brainpoolP256t1, "brainpoolP256t1"}, {NID_brainpoolP320r1, "brainpoolP320r1"},
      {NID_brainpoolP320t1, "brainpoolP320t1"}, {NID_brainpoolP384r1, "brainpoolP384r1"},
      {NID_brainpoolP384t1, "brainpoolP384t1"}, {NID_brainpoolP512r1, "brainpoolP512r1"},
      {NID_brainpoolP512t1, "brainpoolP512t1"},
  };
  for (const Row& row : kRows)
    if (row.nid == nid) return row.name;
  return nullptr;
}

}  // namespace

const ECParameter* ecParameterFromNid(int nid) {
  const char* name = builtInCurveName(nid);
  return name != nullptr ? standardEcParameter(name) : nullptr;
}

// The pointer refers to the table's own entry, so the caller must not free it. Null covers both a
// NID without a row and a name without an entry.
const NamedCurve* namedCurveFromNid(int nid) {
  const char* name = builtInCurveName(nid);
  if (name == nullptr) return nullptr;
  const auto& curves = namedCurvesByName();
  const auto found = curves.find(name);
  return found != curves.end() ? &found->second : nullptr;
}

// A null group leaves both sizes as they were, so callers may pass a failed lookup straight in.
void ECKey::setSizesFromGroup(const EC_GROUP* group) {
  if (group == nullptr) return;
  m_orderBitLength = EC_GROUP_order_bits(group);
  // Rounds the field's bits up to whole bytes: 256 bits give 263 / 8 = 32, and 521 bits give 528 /
  // 8 = 66. This is the width of one coordinate, which is separate from the order's width.
  m_fieldByteLength = (EC_GROUP_get_degree(group) + 7) / 8;
}

// Reads the group name from m_key, so it has an effect only after m_key is set.
void ECKey::setSizesFromKey() { setSizesFromGroup(ecGroupOfKey(m_key.get())); }

// The tag selects construction without key generation. m_key stays empty until the derived
// constructor imports a public point.
ECKey::ECKey(const ECParameter& parameter, PublicOnly) : m_parameter(parameter) {}

ECKey::ECKey(const NamedCurve& curve, PublicOnly) : m_curveName(curve.getName()), m_parameter(curve) {}

// Generates a key on explicitly given parameters. The constructor does not report errors itself:
// each failure returns early and leaves m_key empty, though the curve name and the sizes may
// already be set by then. Only the key tells whether it worked.
ECKey::ECKey(const ECParameter& parameter) : m_parameter(parameter) {
  PkeyCtxPtr ctx = newEcContext();
  // The context must be set up for key generation before it can take the group parameters, which
  // in turn must be set before EVP_PKEY_keygen.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return;
  GroupPtr group(toEcGroup(parameter));
  if (std::optional<NamedCurve> named = findNamedCurve(parameter)) m_curveName = named->getName();
  if (!group) return;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bnCtx(BN_CTX_new(), &BN_CTX_free);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  // Must outlive the call to OSSL_PARAM_BLD_to_param below, which reads the numbers and generator
  // bytes through the builder's pointers.
  BuilderData keep;
  if (!bnCtx || !bld || !pushExplicitGroup(bld.get(), group.get(), bnCtx.get(), keep)) return;
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params || EVP_PKEY_CTX_set_params(ctx.get(), params.get()) != 1) return;
  // Sizes come straight from the group at hand, so they do not depend on the key reporting a group
  // name.
  setSizesFromGroup(group.get());
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) == 1) m_key.reset(key);
}

// Generates a key on a group OpenSSL knows by name. Name and sizes are filled in last, so a failed
// generation leaves them unset, unlike in the constructor above.
ECKey::ECKey(const NamedCurve& curve) : m_parameter(curve) {
  PkeyCtxPtr ctx = newEcContext();
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return;
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.getName().c_str(), 0) != 1)
    return;
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params || EVP_PKEY_CTX_set_params(ctx.get(), params.get()) != 1) return;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) != 1) return;
  m_key.reset(key);
  m_curveName = curve.getName();
  setSizesFromKey();
}

namespace {

// Builds a key from "group", optionally "pub", "priv".
EVP_PKEY* keyFromData(const std::string& groupName, const core::IntBuffer<unsigned char>* publicOctets,
                      const BIGNUM* privateScalar, int selection) {
  PkeyCtxPtr ctx = newEcContext();
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName.c_str(), 0) != 1)
    return nullptr;
  // A null pointer leaves the public point out, and likewise the scalar below; the selection
  // passed by the caller must match what is given.
  if (publicOctets != nullptr &&
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, publicOctets->data(), publicOctets->size()) != 1)
    return nullptr;
  if (privateScalar != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, privateScalar) != 1)
    return nullptr;
  // Fixes the form in which the key writes its point: 04, then X and Y in full.
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                      OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED, 0) != 1)
    return nullptr;
  // The finished list holds copies of the pushed values, including the private scalar if there is
  // one, hence a different holder than the ParamPtr used for lists without a secret.
  openssl::ClearingParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) return nullptr;
  // Ownership passes to the caller, who puts it straight into m_key.
  return key;
}

// d * G on the group's generator, uncompressed; empty on failure.
core::IntBuffer<unsigned char> publicOctetsOf(const EC_GROUP* group, const BIGNUM* scalar, BN_CTX* bnCtx) {
  PointPtr q(EC_POINT_new(group));
  // The scalar goes in the generator's slot and the second point is null, so only scalar * G is
  // computed.
  if (!q || EC_POINT_mul(group, q.get(), scalar, nullptr, nullptr, bnCtx) != 1) return {};
  unsigned char* encoded = nullptr;
  // The buffer is allocated by OpenSSL and has to go back through OPENSSL_free. On a 256-bit field
  // the length is 1 + 2 * 32 = 65.
  const std::size_t length = EC_POINT_point2buf(group, q.get(), POINT_CONVERSION_UNCOMPRESSED, &encoded, bnCtx);
  if (length == 0) return {};
  core::IntBuffer<unsigned char> octets(encoded, length);
  OPENSSL_free(encoded);
  return octets;
}

}  // namespace

// Imports a pair whose two halves are both given; the public point is not derived here. The sizes
// are set before the point is encoded, because the encoding needs the field width, and so remain
// set even if the import fails.
ECKey::ECKey(const NamedCurve& curve, const ECPoint& publicPoint, const core::IntBuffer<unsigned char>& privateScalar)
    : m_parameter(curve) {
  // The sizes are the named group's, which the key is made on.
  const EC_GROUP* group = groupByName(curve.getName());
  setSizesFromGroup(group);
  if (group == nullptr) return;
  core::IntBuffer<unsigned char> octets;
  try {
    octets = publicPoint.toBuffer(static_cast<std::size_t>(m_fieldByteLength));
  } catch (const std::invalid_argument&) {
    return;  // a coordinate wider than the field is no point of this curve
  }
  BnPtr priv = bnFromBytes(privateScalar);
  if (!priv) return;
  m_key.reset(keyFromData(curve.getName(), &octets, priv.get(), EVP_PKEY_KEYPAIR));
  if (!m_key) return;
  m_curveName = curve.getName();
}

// Derives the public point from the scalar, so the caller needs only the private half. Name and
// sizes are set only once the key exists.
ECKey::ECKey(const NamedCurve& curve, const core::IntBuffer<unsigned char>& privateScalar) : m_parameter(curve) {
  const EC_GROUP* group = groupByName(curve.getName());
  BnPtr priv = bnFromBytes(privateScalar);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bnCtx(BN_CTX_new(), &BN_CTX_free);
  if (group == nullptr || !priv || !bnCtx) return;
  // Q = d * G, given to OpenSSL together with d.
  const core::IntBuffer<unsigned char> octets = publicOctetsOf(group, priv.get(), bnCtx.get());
  if (octets.empty()) return;
  m_key.reset(keyFromData(curve.getName(), &octets, priv.get(), EVP_PKEY_KEYPAIR));
  if (!m_key) return;
  m_curveName = curve.getName();
  setSizesFromGroup(group);
}

// Imports a scalar on explicit parameters. keyFromData cannot serve here because it identifies the
// group by name, so the list is built in place. Name and sizes are set early and do not show that
// the import succeeded.
ECKey::ECKey(const ECParameter& parameter, const core::IntBuffer<unsigned char>& privateScalar)
    : m_parameter(parameter) {
  if (std::optional<NamedCurve> named = findNamedCurve(parameter)) m_curveName = named->getName();
  GroupPtr group(toEcGroup(parameter));
  BnPtr priv = bnFromBytes(privateScalar);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bnCtx(BN_CTX_new(), &BN_CTX_free);
  if (!group || !priv || !bnCtx) return;
  setSizesFromGroup(group.get());
  // Q = d * G on the parameters' own generator, given to OpenSSL together with d.
  const core::IntBuffer<unsigned char> octets = publicOctetsOf(group.get(), priv.get(), bnCtx.get());
  if (octets.empty()) return;
  PkeyCtxPtr ctx = newEcContext();
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  BuilderData keep;
  if (!ctx || !bld || EVP_PKEY_fromdata_init(ctx.get()) != 1) return;
  // The group and keep both stay alive until the list is made below, since the builder only points
  // into them.
  if (!pushExplicitGroup(bld.get(), group.get(), bnCtx.get(), keep)) return;
  if (OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, octets.data(), octets.size()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1)
    return;
  openssl::ClearingParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  EVP_PKEY* key = nullptr;
  if (!params || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) return;
  m_key.reset(key);
}

// The base constructor sets the parameters and name and generates nothing; this body adds the
// sizes and the key. A coordinate that does not fit the field leaves m_key empty, as does a
// refused import.
ECPublicKey::ECPublicKey(const NamedCurve& curve, const ECPoint& publicPoint) : ECKey(curve, PublicOnly{}) {
  const EC_GROUP* group = groupByName(curve.getName());
  setSizesFromGroup(group);
  if (group == nullptr) return;
  core::IntBuffer<unsigned char> octets;
  try {
    octets = publicPoint.toBuffer(static_cast<std::size_t>(m_fieldByteLength));
  } catch (const std::invalid_argument&) {
    return;
  }
  // The null scalar and the public-key selection go together: the resulting key has no private
  // half.
  m_key.reset(keyFromData(curve.getName(), &octets, nullptr, EVP_PKEY_PUBLIC_KEY));
  if (!m_key) return;
  m_curveName = curve.getName();
}

// Encodes and checks a point without building an EVP_PKEY. Empty stands for each kind of failure:
// an unknown curve, a coordinate too wide for the field, or a point refused by the group check.
core::IntBuffer<unsigned char> ecPublicPointOctets(const NamedCurve& curve, const ECPoint& publicPoint) {
  const EC_GROUP* group = groupByName(curve.getName());
  if (group == nullptr) return {};
  core::IntBuffer<unsigned char> octets;
  try {
    octets = publicPoint.toBuffer(static_cast<std::size_t>((EC_GROUP_get_degree(group) + 7) / 8));
  } catch (const std::invalid_argument&) {
    return {};
  }
  if (!openssl::pointOnGroup(group, octets.data(), octets.size())) return {};
  return octets;
}

core::IntBuffer<unsigned char> ecSubjectPublicKeyInfo(const NamedCurve& curve, const ECPoint& publicPoint) {
  const core::IntBuffer<unsigned char> octets = ecPublicPointOctets(curve, publicPoint);
  if (octets.empty()) return {};
  // Non-empty octets prove the curve name was found, so the second lookup yields the cached group
  // and cannot be null. Its NID then identifies the curve in the output.
  return openssl::namedCurveSpki(EC_GROUP_get_curve_name(groupByName(curve.getName())), octets.data(), octets.size());
}

// Takes raw octets and accepts only the uncompressed form, returning false for anything else,
// including a null pointer.
bool isValidPeerPoint(const NamedCurve& curve, const uint8_t* octets, std::size_t length) {
  const EC_GROUP* group = groupByName(curve.getName());
  if (group == nullptr || octets == nullptr) return false;
  const auto fieldBytes = static_cast<std::size_t>((EC_GROUP_get_degree(group) + 7) / 8);
  // On a 256-bit field exactly 1 + 2 * 32 = 65 bytes starting with 04 pass. A 33-byte compressed
  // point and the single byte that encodes infinity are stopped before decoding.
  if (length != 1 + 2 * fieldBytes || octets[0] != POINT_CONVERSION_UNCOMPRESSED) return false;
  // The decoding refuses a coordinate not below the prime and a point off the curve.
  const PointPtr point(EC_POINT_new(group));
  return point && EC_POINT_oct2point(group, point.get(), octets, length, nullptr) == 1 &&
         EC_POINT_is_at_infinity(group, point.get()) == 0;
}

// Counterpart of the named constructor for explicit parameters. The group is built anew, and the
// sizes must be taken from it before toBuffer uses the field width.
ECPublicKey::ECPublicKey(const ECParameter& parameter, const ECPoint& publicPoint) : ECKey(parameter, PublicOnly{}) {
  if (std::optional<NamedCurve> named = findNamedCurve(parameter)) m_curveName = named->getName();
  GroupPtr group(toEcGroup(parameter));
  if (!group) return;
  setSizesFromGroup(group.get());
  core::IntBuffer<unsigned char> octets;
  try {
    octets = publicPoint.toBuffer(static_cast<std::size_t>(m_fieldByteLength));
  } catch (const std::invalid_argument&) {
    return;
  }
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bnCtx(BN_CTX_new(), &BN_CTX_free);
  PkeyCtxPtr ctx = newEcContext();
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  BuilderData keep;
  if (!bnCtx || !ctx || !bld || EVP_PKEY_fromdata_init(ctx.get()) != 1) return;
  if (!pushExplicitGroup(bld.get(), group.get(), bnCtx.get(), keep)) return;
  if (OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, octets.data(), octets.size()) != 1) return;
  // The list holds only public values, so the plain holder is enough. Once it is made, the
  // builder's sources are no longer needed.
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  EVP_PKEY* key = nullptr;
  if (!params || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return;
  m_key.reset(key);
}

core::IntBuffer<unsigned char> ECKey::getPrivateKeyInfo() const { return openssl::privateKeyInfoOf(m_key.get()); }

core::IntBuffer<unsigned char> ECKey::getSubjectPublicKeyInfo() const {
  return openssl::subjectPublicKeyInfoOf(m_key.get());
}

core::IntBuffer<unsigned char> ECKey::getPrivateKey() const {
  return openssl::bnParamBytes(m_key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
}

// Reads the encoded point from the key and parses it back. A missing key or point gives a default
// ECPoint, which getPublicKeyBytes then checks for with isInfinity.
ECPoint ECKey::getPublicPoint() const {
  if (!m_key) return ECPoint();
  std::size_t length = 0;
  // With a null buffer OpenSSL reports only the length needed; the second call fills a buffer of
  // that size.
  if (EVP_PKEY_get_octet_string_param(m_key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length) != 1 ||
      length == 0)
    return ECPoint();
  core::IntBuffer<unsigned char> octets(length);
  if (EVP_PKEY_get_octet_string_param(m_key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, octets.data(), octets.size(),
                                      &length) != 1)
    return ECPoint();
  // The second call stores the number of bytes written in length, and the buffer is cut to that.
  octets.resize(length, true);
  return ECPoint(octets);
}

// Encodes the point again at the field's width, so it relies on m_fieldByteLength having been set
// along with the key.
std::vector<uint8_t> ECKey::getPublicKeyBytes() const {
  const ECPoint point = getPublicPoint();
  if (point.isInfinity()) return {};  // no key, or no public point: no bytes rather than 04 00...00
  core::IntBuffer<unsigned char> encoded;
  try {
    encoded = point.toBuffer(static_cast<std::size_t>(m_fieldByteLength));
  } catch (const std::invalid_argument&) {
    return {};
  }
  // A single byte could only be the form byte, without coordinates.
  if (encoded.size() <= 1) return {};
  return encoded.toVector();
}

// The factories return an object even when the key could not be made. Callers must test the key
// itself, as the SPKI reader does with isNull, and not just the pointer.
std::unique_ptr<ECKey> createEcKey(const ECParameter& parameter) { return std::make_unique<ECKey>(parameter); }
std::unique_ptr<ECKey> createEcKey(const NamedCurve& curve) { return std::make_unique<ECKey>(curve); }
std::unique_ptr<ECKey> createEcKey(const ECParameter& parameter, const core::IntBuffer<unsigned char>& privateScalar) {
  return std::make_unique<ECKey>(parameter, privateScalar);
}
std::unique_ptr<ECKey> createEcKey(const NamedCurve& curve, const ECPoint& publicPoint,
                                   const core::IntBuffer<unsigned char>& privateScalar) {
  return std::make_unique<ECKey>(curve, publicPoint, privateScalar);
}
std::unique_ptr<ECPublicKey> createEcPublicKey(const NamedCurve& curve, const ECPoint& publicPoint) {
  return std::make_unique<ECPublicKey>(curve, publicPoint);
}
std::unique_ptr<ECPublicKey> createEcPublicKey(const ECParameter& parameter, const ECPoint& publicPoint) {
  return std::make_unique<ECPublicKey>(parameter, publicPoint);
}
std::unique_ptr<ECPrivateKey> createEcPrivateKey(const NamedCurve& curve,
                                                 const core::IntBuffer<unsigned char>& privateScalar) {
  return std::make_unique<ECPrivateKey>(curve, privateScalar);
}

}  // namespace scframework::crypto
