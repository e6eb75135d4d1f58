// The PACE generic mappings against raw OpenSSL doing the same arithmetic on the same values:
// GM-DH on the standardized group 2 (2048-bit p, 256-bit q) beside BN_mod_exp and BN_mod_mul, and
// GM-ECDH on P-256 beside EC_POINT_mul. Outputs are checked equal before anything is timed.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/pairbench.h"
#include "bench/rawbn.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/pace/mapping.h"
#include "scframework/pace/pacedomainparameters.h"

namespace {

using pairbench::Bytes;
using pairbench::Pair;
using pairbench::Side;
namespace crypto = scframework::crypto;
namespace pace = scframework::pace;
using Buffer = scframework::core::IntBuffer<unsigned char>;

// A fixed 16-byte nonce s, as an AES-128 suite gives it.
const Bytes kNonce = {0x3F, 0x00, 0xC4, 0xD3, 0x9D, 0x15, 0x3F, 0x2B, 0x2A, 0x21, 0x4A, 0x07, 0x8D, 0x89, 0x9B, 0x22};

using rawbn::bnBytes;
using rawbn::bnFrom;
using rawbn::BnPtr;

// Sets just the two record fields named here and leaves the rest at their defaults; the object
// identifier and the parameter id together have to name the same group as the raw side computes
// on.
std::unique_ptr<pace::Mapping> mappingFor(const char* protocol, int32_t id) {
  pace::PaceInfoRecord record;
  record.protocol = protocol;
  record.parameterId = id;
  return pace::newMapping(record);
}

// --- GM-DH ----------------------------------------------------------------------------------------

struct DhValues {
  // Kept as byte strings so that each side builds its own number objects from identical input.
  Bytes p, g, h;
};

DhValues dhValues() {
  const auto parameters = pace::createStandardDomainParameter(2);
  // The reference points into the object that parameters owns, so it is valid only in this
  // function; the cast throws std::bad_cast if the id gives something other than a DH group.
  const auto& group = dynamic_cast<const crypto::DHParameter&>(*parameters);
  DhValues v{group.getP().toBytes().toVector(), group.getG().toBytes().toVector(), {}};
  // h = g^k for a fixed k: a value of the group, as the mapping agreement gives it.
  const BnPtr k = bnFrom(Bytes(32, 0x5A)), p = bnFrom(v.p), g = bnFrom(v.g), h(BN_new(), BN_clear_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  BN_mod_exp(h.get(), g.get(), k.get(), p.get(), ctx.get());
  v.h = bnBytes(h.get());
  return v;
}

// Returns two callables: the first does one mapping, the second hands out the result of the latest
// one. Both capture by value, so the mapping and the output sit behind shared pointers: a
// unique_ptr could not be copied into the closures, and a plain vector would give each callable
// its own copy.
Side oursGenericDh(DhValues v) {
  auto mapping = std::shared_ptr<pace::Mapping>(mappingFor("0.4.0.127.0.7.2.2.4.1.2", 2));
  auto out = std::make_shared<Bytes>();
  return {[=] {
            const auto mapped = mapping->map(Buffer(kNonce), Buffer(v.h));
            *out = dynamic_cast<const crypto::DHParameter&>(*mapped).getG().toBytes().toVector();
          },
          [=] { return *out; }};
}

// Computes g^s * h mod p. The numbers are parsed once here and one BN_CTX is reused, so a run is
// only the two modular operations; the conversion to bytes waits for the second callable.
Side rawGenericDh(DhValues v) {
  auto p = bnFrom(v.p), g = bnFrom(v.g), h = bnFrom(v.h), s = bnFrom(kNonce);
  auto r = BnPtr(BN_new(), BN_clear_free);
  auto ctx = std::shared_ptr<BN_CTX>(BN_CTX_new(), BN_CTX_free);
  return {[=] {
            // The exponent is short: the nonce starts with 0x3F, so s has 126 bits.
            BN_mod_exp(r.get(), g.get(), s.get(), p.get(), ctx.get());
            BN_mod_mul(r.get(), r.get(), h.get(), p.get(), ctx.get());
          },
          [=] { return bnBytes(r.get()); }};
}

// --- GM-ECDH --------------------------------------------------------------------------------------

using GroupPtr = std::shared_ptr<EC_GROUP>;
using PointPtr = std::shared_ptr<EC_POINT>;

// H = k * G on P-256 for a fixed k, uncompressed.
Bytes p256Point() {
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), EC_GROUP_free);
  PointPtr point(EC_POINT_new(group.get()), EC_POINT_free);
  const BnPtr k = bnFrom(Bytes(32, 0x3C));
  // EC_POINT_mul computes n*G + m*Q; with Q and m null only k*G is left.
  EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, nullptr);
  // Uncompressed form: one format byte, then x and y of 32 bytes each, 1 + 32 + 32 = 65.
  Bytes out(65);
  EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
  return out;
}

Side oursGenericEcdh(Bytes h) {
  auto mapping = std::shared_ptr<pace::Mapping>(mappingFor("0.4.0.127.0.7.2.2.4.2.2", 12));
  auto out = std::make_shared<Bytes>();
  return {[=] {
            // 32 is the byte length of a P-256 coordinate.
            const auto mapped = mapping->map(Buffer(kNonce), Buffer(h));
            *out = dynamic_cast<const crypto::ECParameter&>(*mapped).getGenerator().toBuffer(32).toVector();
          },
          [=] { return *out; }};
}

// Computes s*G + H. Unlike the DH version, a run also decodes H and encodes the result, as our
// side starts from bytes and ends in bytes too.
Side rawGenericEcdh(Bytes h) {
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), EC_GROUP_free);
  auto s = bnFrom(kNonce);
  auto ctx = std::shared_ptr<BN_CTX>(BN_CTX_new(), BN_CTX_free);
  auto out = std::make_shared<Bytes>(65);
  return {[=] {
            PointPtr hPoint(EC_POINT_new(group.get()), EC_POINT_free), r(EC_POINT_new(group.get()), EC_POINT_free);
            EC_POINT_oct2point(group.get(), hPoint.get(), h.data(), h.size(), ctx.get());
            // Multiplying H by one lets a single call do both the multiplication by s and the
            // addition.
            EC_POINT_mul(group.get(), r.get(), s.get(), hPoint.get(), BN_value_one(), ctx.get());
            EC_POINT_point2oct(group.get(), r.get(), POINT_CONVERSION_UNCOMPRESSED, out->data(), out->size(), ctx.get());
          },
          [=] { return *out; }};
}

// The inputs are computed once and copied into the factories, so both sides of a pair start from
// the same values and each factory call builds new state.
std::vector<Pair> pairs() {
  const DhValues dh = dhValues();
  const Bytes h = p256Point();
  return {
      {"GM-DH map, group 2 (2048-bit p)", [=] { return oursGenericDh(dh); }, [=] { return rawGenericDh(dh); }},
      {"GM-ECDH map, P-256", [=] { return oursGenericEcdh(h); }, [=] { return rawGenericEcdh(h); }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before pairs(), which already runs library and OpenSSL code while building the inputs.
  crypto::loadProviders();
  return pairbench::runAll(pairs(), argc, argv);
}
