#include "scframework/card/keymaterial.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "scframework/core/intbuffer.h"
#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/derlength.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/rsakey.h"
#include "scframework/framework-crypto/src/openssl/opensslcertificatehelper.h"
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

namespace {

using View = std::span<const std::uint8_t>;

// rsaEncryption, 1.2.840.113549.1.1.1.
constexpr std::uint8_t kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

// The modulus of an rsaEncryption SubjectPublicKeyInfo, read through its frame: SEQUENCE {
// SEQUENCE { OID, parameters }, BIT STRING (no unused bits) of SEQUENCE { INTEGER modulus,
// INTEGER exponent } }, without the modulus's leading zero bytes; empty for anything else and for
// a modulus that is no positive integer.
View rsaModulus(View spki) {
  using crypto::DerElement;
  const std::uint8_t* p = spki.data();
  const std::uint8_t* end = p + spki.size();
  DerElement info, algorithm, oid, key, sequence, modulus;
  if (!crypto::nextDerElement(p, end, 0x30, info) || p != end) return {};
  p = info.value;
  if (!crypto::nextDerElement(p, info.end, 0x30, algorithm) || !crypto::nextDerElement(p, info.end, 0x03, key) ||
      p != info.end)
    return {};
  const std::uint8_t* q = algorithm.value;
  if (!crypto::nextDerElement(q, algorithm.end, 0x06, oid) ||
      !std::equal(oid.value, oid.end, std::begin(kRsaEncryption), std::end(kRsaEncryption)))
    return {};
  if (key.value == key.end || key.value[0] != 0) return {};
  q = key.value + 1;
  if (!crypto::nextDerElement(q, key.end, 0x30, sequence) || q != key.end) return {};
  q = sequence.value;
  if (!crypto::nextDerElement(q, sequence.end, 0x02, modulus) || modulus.value == modulus.end ||
      (modulus.value[0] & 0x80) != 0)
    return {};
  const std::uint8_t* first = modulus.value;
  while (first != modulus.end && *first == 0) ++first;
  return {first, modulus.end};
}

// The key bytes tell the answer without decoding anything when they agree: the certificate holds
// the key's own encoding, or the same RSA modulus (another exponent, leading zeros).
bool sameKeyBytes(View certified, View held) {
  if (certified.empty()) return false;
  if (std::ranges::equal(certified, held)) return true;
  const View modulus = rsaModulus(certified);
  return !modulus.empty() && std::ranges::equal(modulus, rsaModulus(held));
}

}  // namespace

bool certifiesKey(const Bytes& certificate, const Bytes& spki) {
  if (spki.empty()) return true;
  if (sameKeyBytes(crypto::framedPublicKeyInfo(certificate), spki)) return true;
  // Bytes that differ may still encode the same key (an EC point compressed in one of them).
  const Bytes certified = publicValue(crypto::CertificateHandle(certificate).getPublicKeyInfo());
  if (certified.empty()) return true;
  const Bytes held = publicValue(spki);
  return held.empty() || held == certified;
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
