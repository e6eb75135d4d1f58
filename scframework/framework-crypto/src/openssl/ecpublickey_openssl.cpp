// EC public keys read from a DER SubjectPublicKeyInfo.
#include "scframework/framework-crypto/src/openssl/ecpublickeyfromspki.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>

#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/src/openssl/pkeyutil.h"

namespace scframework::crypto {

namespace {

// One DER element of the given tag at the front of [p, end): definite, minimal length only.
bool derElement(const uint8_t*& p, const uint8_t* end, uint8_t tag, const uint8_t*& content, std::size_t& length) {
  if (end - p < 2 || p[0] != tag) return false;
  const uint8_t* q = p + 2;
  length = p[1];
  if (length == 0x81) {
    if (end - q < 1 || q[0] < 0x80) return false;
    length = q[0];
    q += 1;
  } else if (length == 0x82) {
    if (end - q < 2 || q[0] == 0) return false;
    length = static_cast<std::size_t>(q[0]) << 8 | q[1];
    q += 2;
  } else if (length >= 0x80) {
    return false;
  }
  if (static_cast<std::size_t>(end - q) < length) return false;
  content = q;
  p = q + length;
  return true;
}

const uint8_t kEcPublicKeyOid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};

enum class Shortcut { Taken, Declined };

// The common form of an EC key: a named curve of the built-in table and an uncompressed point
// with nothing after it, read without OpenSSL's decoder framework, which costs far more than the
// key import itself. Any other form is declined.
struct NamedCurvePoint {
  int nid = 0;
  const ECParameter* parameter = nullptr;
  const NamedCurve* curve = nullptr;  // the same curve, named
  const uint8_t* octets = nullptr;  // 04 X Y
  std::size_t length = 0;
};

Shortcut namedCurvePoint(const std::vector<uint8_t>& der, NamedCurvePoint& out) {
  const uint8_t* p = der.data();
  const uint8_t* const end = p + der.size();
  const uint8_t* spki = nullptr;
  const uint8_t* algorithm = nullptr;
  const uint8_t* oid = nullptr;
  const uint8_t* bits = nullptr;
  std::size_t length = 0;
  if (!derElement(p, end, 0x30, spki, length) || p != end) return Shortcut::Declined;
  const uint8_t* const spkiEnd = spki + length;
  if (!derElement(spki, spkiEnd, 0x30, algorithm, length)) return Shortcut::Declined;
  const uint8_t* const algorithmEnd = algorithm + length;
  if (!derElement(algorithm, algorithmEnd, 0x06, oid, length) || length != sizeof kEcPublicKeyOid ||
      std::memcmp(oid, kEcPublicKeyOid, length) != 0)
    return Shortcut::Declined;
  const uint8_t* const curveStart = algorithm;
  if (!derElement(algorithm, algorithmEnd, 0x06, oid, length) || algorithm != algorithmEnd || length == 0)
    return Shortcut::Declined;
  const uint8_t* curveTlv = curveStart;
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> curve(
      d2i_ASN1_OBJECT(nullptr, &curveTlv, static_cast<long>(algorithmEnd - curveStart)), &ASN1_OBJECT_free);
  if (!curve) return Shortcut::Declined;
  if (!derElement(spki, spkiEnd, 0x03, bits, length) || spki != spkiEnd) return Shortcut::Declined;
  if (length < 2 || bits[0] != 0x00 || bits[1] != 0x04) return Shortcut::Declined;
  out.nid = OBJ_obj2nid(curve.get());
  out.parameter = ecParameterFromNid(out.nid);
  out.curve = namedCurveFromNid(out.nid);
  if (out.parameter == nullptr || out.curve == nullptr) return Shortcut::Declined;
  out.octets = bits + 1;
  out.length = length - 1;
  return Shortcut::Taken;
}

// Whether the point has the field's length: 04 and two coordinates.
bool fieldSized(const NamedCurvePoint& read) {
  const auto fieldBytes = static_cast<std::size_t>(read.parameter->getCurve().getPrime().byteLength());
  return read.length == 1 + 2 * fieldBytes;
}

// The point gets the same checks as through d2i_PUBKEY: its length against the field, each
// coordinate below the prime and on the curve (EVP_PKEY_fromdata).
Shortcut namedCurveKey(const std::vector<uint8_t>& der, std::unique_ptr<ECPublicKey>& key) {
  NamedCurvePoint read;
  if (namedCurvePoint(der, read) == Shortcut::Declined) return Shortcut::Declined;
  key.reset();
  if (!fieldSized(read)) return Shortcut::Taken;
  const ECPoint point(core::IntBuffer<unsigned char>(read.octets, read.length));
  key = createEcPublicKey(*read.curve, point);
  if (key->isNull()) key.reset();
  return Shortcut::Taken;
}

// A string parameter of the key; empty when it has none.
std::string keyText(EVP_PKEY* key, const char* name) {
  std::array<char, 80> text{};
  if (EVP_PKEY_get_utf8_string_param(key, name, text.data(), text.size(), nullptr) != 1) return {};
  return text.data();
}

}  // namespace

std::unique_ptr<ECPublicKey> createEcPublicKeyFromSpkiByDecoder(const std::vector<uint8_t>& der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  EvpPkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_EC) return nullptr;
  std::unique_ptr<EC_KEY, decltype(&EC_KEY_free)> ecKey(EVP_PKEY_get1_EC_KEY(pkey.get()), &EC_KEY_free);
  if (!ecKey) return nullptr;
  const EC_GROUP* group = EC_KEY_get0_group(ecKey.get());
  const EC_POINT* point = EC_KEY_get0_public_key(ecKey.get());
  if (group == nullptr || point == nullptr) return nullptr;
  openssl::BnPtr x(BN_new()), y(BN_new());
  if (!x || !y || EC_POINT_get_affine_coordinates(group, point, x.get(), y.get(), nullptr) != 1) return nullptr;
  const int nid = EC_GROUP_get_curve_name(group);
  const ECParameter* parameter = ecParameterFromNid(nid);
  const NamedCurve* curve = namedCurveFromNid(nid);
  if (parameter == nullptr || curve == nullptr) return nullptr;  // a curve outside the built-in table
  const ECPoint publicPoint(openssl::bytesOfBn(x.get()), openssl::bytesOfBn(y.get()));
  // The key as it came: its curve named or given explicitly, its point in the form it was written.
  const bool named = keyText(pkey.get(), OSSL_PKEY_PARAM_EC_ENCODING) == OSSL_PKEY_EC_ENCODING_GROUP;
  std::unique_ptr<ECPublicKey> key =
      named ? createEcPublicKey(*curve, publicPoint) : createEcPublicKey(*parameter, publicPoint);
  if (key->isNull()) return nullptr;
  const std::string form = keyText(pkey.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT);
  if (!form.empty() && form != OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED &&
      EVP_PKEY_set_utf8_string_param(key->getEvpPkey(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, form.c_str()) != 1)
    return nullptr;
  return key;
}

std::unique_ptr<ECPublicKey> createEcPublicKeyFromSpki(const std::vector<uint8_t>& der) {
  std::unique_ptr<ECPublicKey> key;
  if (namedCurveKey(der, key) == Shortcut::Taken) return key;
  return createEcPublicKeyFromSpkiByDecoder(der);
}

int32_t ecPublicKeyBitsFromSpki(const std::vector<uint8_t>& der, std::string* curveName) {
  if (curveName != nullptr) curveName->clear();
  NamedCurvePoint read;
  if (namedCurvePoint(der, read) == Shortcut::Declined) {
    const auto key = createEcPublicKeyFromSpkiByDecoder(der);
    if (key && curveName != nullptr) *curveName = key->getCurveName();
    return key ? key->getOrderBitLength() : 0;
  }
  if (!fieldSized(read)) return 0;
  const EC_GROUP* group = namedEcGroup(read.nid);
  if (group == nullptr) return 0;
  if (!openssl::pointOnGroup(group, read.octets, read.length)) return 0;
  // The key's name: the built-in curve its parameters match.
  if (curveName != nullptr) {
    if (const std::optional<NamedCurve> named = findNamedCurve(*read.parameter)) *curveName = named->getName();
  }
  return EC_GROUP_order_bits(group);
}

}  // namespace scframework::crypto
