#include "scframework/card/keymaterial.h"

#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "scframework/core/intbuffer.h"
#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/rsakey.h"
#include "scframework/framework-openssl-asn1/asn1tools.h"

namespace scframework::card::keymaterial {

namespace {
using Buffer = core::IntBuffer<unsigned char>;
Buffer buffer(const Bytes& bytes) { return Buffer(bytes.data(), bytes.size()); }
}  // namespace

namespace {

// The identifier of DER-encoded EC parameters; those that gave one are kept (the same few
// parameters come with every key operation, and decoding them takes longer than the lookup).
std::string oidOf(const Bytes& ecParams) {
  constexpr std::size_t kKept = 16;
  static std::mutex mutex;
  static std::vector<std::pair<Bytes, std::string>> kept;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [params, oid] : kept)
      if (params == ecParams) return oid;
  }
  std::string oid = decodeOid(ecParams);
  if (oid.empty()) return oid;
  std::lock_guard<std::mutex> lock(mutex);
  if (kept.size() < kKept) kept.emplace_back(ecParams, oid);
  return oid;
}

}  // namespace

std::optional<crypto::NamedCurve> curveOf(const Bytes& ecParams) {
  const std::string oid = oidOf(ecParams);
  if (oid.empty()) return std::nullopt;
  return crypto::namedCurveFromName(oid);
}

Bytes exponentOrDefault(const Bytes& exponent) {
  return exponent.empty() ? core::hexToBytes("010001") : exponent;
}

Bytes ecSpki(const crypto::NamedCurve& curve, const Bytes& point) {
  return crypto::ecSubjectPublicKeyInfo(curve, crypto::ECPoint(buffer(point))).toVector();
}

Bytes ecSpkiOfPrivateValue(const crypto::NamedCurve& curve, const Bytes& value) {
  const auto key = crypto::createEcPrivateKey(curve, buffer(value));
  if (!key || key->isNull()) return {};
  return key->getSubjectPublicKeyInfo().toVector();
}

Bytes rsaSpki(const Bytes& modulus, const Bytes& exponent) {
  const auto key = crypto::createRsaPublicKey(buffer(modulus), buffer(exponent));
  if (!key || key->isNull()) return {};
  return key->getSubjectPublicKeyInfo().toVector();
}

Bytes publicValue(const Bytes& spki) {
  if (spki.empty()) return {};
  try {
    if (const auto rsa = crypto::createRsaPublicKeyFromSpki(spki)) return rsa->getModulus().toVector();
    if (const auto ec = crypto::createEcPublicKeyFromSpki(spki)) return ec->getPublicKeyBytes();
  } catch (const std::exception&) {
  }
  return {};
}

Bytes keyIdentifier(const Bytes& spki) {
  const auto sha1 = crypto::createHash(crypto::HASH_SHA1);
  if (!sha1) return {};
  return sha1->digest(spki.data(), spki.size());
}

Bytes firstPathElement(const datamodel::ObjectPath& path) {
  return path.adfList.empty() ? Bytes() : path.adfList.front();
}

}  // namespace scframework::card::keymaterial
