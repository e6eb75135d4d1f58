/*
 * Decodes the public-key template 7F49 into key objects and converts object identifiers,
 * historical bytes, integers and discretionary data for the PIV code. parsePublicKeyElement moves
 * the values out of a TemplateBuilder into a PublicKeyElement, which then owns them. Keys are
 * built only when asked for, so an element that parsed may still give no key. Both EC getters rest
 * on curveOfPoint, which goes by the first byte and the length of the point.
 */
#include "scframework/piv/pivhelpers.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/objects.h>

#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-crypto/ecpoint.h"
#include "scframework/iso7816/smallelements.h"
#include "scframework/iso7816/templatebuilder.h"

namespace scframework::piv {
namespace {

const iso7816::BerTag kTag7F49(0x7F49);
const iso7816::BerTag kTag81(0x81);
const iso7816::BerTag kTag82(0x82);
const iso7816::BerTag kTag86(0x86);

// An uncompressed point is 04 and two coordinates of equal width, so 65 = 1 + 32 + 32 is a 256-bit
// curve. 521 bits need 66 bytes a coordinate, hence 133; 127, 129 and 131 are coordinates of 63,
// 64 and 65 bytes and go to the same curve.
const char* curveForPointLength(std::size_t length) {
  switch (length) {
    case 57: return "secp224r1";
    case 65: return "prime256v1";
    case 97: return "secp384r1";
    case 127:
    case 129:
    case 131:
    case 133: return "secp521r1";
    default: return nullptr;
  }
}

// The built-in curve of an uncompressed point (04 X Y) by its length, as the registry holds it;
// null for any other point.
const crypto::NamedCurve* curveOfPoint(const core::IntBuffer<unsigned char>* point) {
  if (point == nullptr || point->empty() || (*point)[0] != 0x04) return nullptr;
  const char* curveName = curveForPointLength(point->size());
  if (curveName == nullptr) return nullptr;
  const auto& curves = crypto::namedCurvesByName();
  const auto curve = curves.find(curveName);
  return curve != curves.end() ? &curve->second : nullptr;
}

std::unique_ptr<core::IntBuffer<unsigned char>> takeValue(iso7816::TemplateBuilder& builder,
                                                          const iso7816::BerTag& tag) {
  std::unique_ptr<iso7816::OctetString> element = builder.takeOctetString(tag);
  if (!element) return nullptr;
  // The cast picks the buffer base of the element, so its bytes are moved out rather than copied.
  // Null is thus left to mean that the builder gave no element for the tag.
  return std::make_unique<core::IntBuffer<unsigned char>>(std::move(static_cast<core::IntBuffer<unsigned char>&>(*element)));
}

}  // namespace

// Takes ownership without checking; each part may be null, and the getters test for that.
PublicKeyElement::PublicKeyElement(std::unique_ptr<core::IntBuffer<unsigned char>> modulus,
                                   std::unique_ptr<core::IntBuffer<unsigned char>> publicExponent,
                                   std::unique_ptr<core::IntBuffer<unsigned char>> ecPoint)
    : m_modulus(std::move(modulus)), m_publicExponent(std::move(publicExponent)), m_ecPoint(std::move(ecPoint)) {}

std::unique_ptr<crypto::RSAPublicKey> PublicKeyElement::getRsaPublicKey() const {
  if (!m_modulus || !m_publicExponent) return nullptr;
  std::unique_ptr<crypto::RSAPublicKey> key = crypto::createRsaPublicKey(*m_modulus, *m_publicExponent);
  // A key object can exist and still hold no key, so both cases are turned into null.
  if (!key || key->isNull()) return nullptr;
  return key;
}

std::optional<crypto::NamedCurve> PublicKeyElement::ecCurve() const {
  // Only the uncompressed form 04 X Y is taken.
  const crypto::NamedCurve* curve = curveOfPoint(m_ecPoint.get());
  if (curve == nullptr) return std::nullopt;
  return *curve;
}

std::unique_ptr<crypto::ECPublicKey> PublicKeyElement::getEcPublicKey() const {
  const std::optional<crypto::NamedCurve> curve = ecCurve();
  if (!curve) return nullptr;
  // A curve was found, so m_ecPoint is neither null nor empty here.
  std::unique_ptr<crypto::ECPublicKey> key = crypto::createEcPublicKey(*curve, crypto::ECPoint(*m_ecPoint));
  if (!key || key->isNull()) return nullptr;
  return key;
}

core::IntBuffer<unsigned char> PublicKeyElement::getEcPublicPoint() const {
  // The registry's curve itself rather than a copy of it.
  const crypto::NamedCurve* curve = curveOfPoint(m_ecPoint.get());
  if (curve == nullptr) return {};
  return crypto::ecPublicPointOctets(*curve, crypto::ECPoint(*m_ecPoint));
}

std::unique_ptr<PublicKeyElement> parsePublicKeyElement(const std::uint8_t* bytes, std::size_t length) {
  iso7816::TemplateBuilder builder;
  builder.setTemplateTag(kTag7F49);
  // All three are optional to the builder; which combinations make a key is decided after the
  // parse.
  builder.addOptionalElement(kTag81, &iso7816::makeOctetStringElement);
  builder.addOptionalElement(kTag82, &iso7816::makeOctetStringElement);
  builder.addOptionalElement(kTag86, &iso7816::makeOctetStringElement);
  if (bytes == nullptr || !builder.parse(bytes, length)) return nullptr;
  auto modulus = takeValue(builder, kTag81);
  auto exponent = takeValue(builder, kTag82);
  auto point = takeValue(builder, kTag86);
  // Presence decides, not length: 81 without 82, or 86 beside either of them, is refused.
  const bool rsa = modulus && exponent && !point;
  const bool ec = point && !modulus && !exponent;
  if (!rsa && !ec) return nullptr;
  return std::make_unique<PublicKeyElement>(std::move(modulus), std::move(exponent), std::move(point));
}

std::unique_ptr<PublicKeyElement> parsePublicKeyElement(const core::IntBuffer<unsigned char>& bytes) {
  return parsePublicKeyElement(bytes.data(), bytes.size());
}

std::vector<std::uint8_t> oidToDer(const std::string& text) {
  std::vector<std::uint8_t> der;
  // The 0 lets OpenSSL take object names as well as dotted numbers. "1.2.840.10045.3.1.7" gives 06
  // 08 2A 86 48 CE 3D 03 01 07.
  ASN1_OBJECT* object = OBJ_txt2obj(text.c_str(), 0);
  if (object == nullptr) return der;
  // Null makes i2d_ASN1_OBJECT allocate the output itself, which is why it is released with
  // OPENSSL_free.
  unsigned char* encoded = nullptr;
  const int length = i2d_ASN1_OBJECT(object, &encoded);
  if (length > 0 && encoded != nullptr) der.assign(encoded, encoded + length);
  OPENSSL_free(encoded);
  ASN1_OBJECT_free(object);
  return der;
}

int IssuerDataRecord::cardKind() const {
  const std::vector<std::uint8_t>& d = issuerData;
  if (d.size() < 2) return 2;
  const int high = d[1] >> 4;
  if (high == 1) {
    // Only bits 2 and 3 count: second bytes 10 to 13 and 1C to 1F give 0. For 14, a third and last
    // byte 40 gives 3, anything else 1.
    switch (d[1] & 0x0C) {
      case 0x00:
      case 0x0C: return 0;
      case 0x04: return d.size() == 3 && d[2] == 0x40 ? 3 : 1;
      default: return 2;
    }
  }
  if (high == 2) {
    if (d.size() < 3) return -1;  // the byte that would tell is missing
    const int low = d[2] & 0x0F;
    switch (low) {
      case 0: return 4;
      case 1: return 2;
      case 2:
      case 15: return 0;
      case 3: return 1;
      default: return -1;
    }
  }
  return 2;
}

std::unique_ptr<IssuerDataRecord> parseIssuerData(const core::IntBuffer<unsigned char>& historicalBytes) {
  const std::size_t n = historicalBytes.size();
  if (n == 0) return nullptr;
  const unsigned char* h = historicalBytes.data();
  auto record = std::make_unique<IssuerDataRecord>();
  record->categoryIndicator = h[0];
  if (n > 2 && h[1] == 0x31) record->cardServiceData = h[2];
  if (n >= 4) {
    const int high = h[3] >> 4;
    if ((high == 5 && n >= 5) || high == 6) {
      const std::size_t count = h[3] & 0x0F;
      // The low nibble is a length that may promise more than is there: with h[3] = 53 and n = 6,
      // end is min(6, 7) = 6 and two bytes are kept.
      const std::size_t end = std::min(n, 4 + count);
      record->issuerData.assign(h + 4, h + end);
    }
  }
  return record;
}

core::IntBuffer<unsigned char> encodeMinimalInteger(std::int32_t value, bool forceThreeBytes) {
  std::size_t length = 2;
  if (forceThreeBytes || value > 0xFFFF) length = 3;
  else if (value < 256) length = 1;
  const auto bits = static_cast<std::uint32_t>(value);
  core::IntBuffer<unsigned char> bytes(length);
  // Highest byte first: 0x1234 is shifted by 8, then 0, giving 12 34. A forced 5 gives 00 00 05,
  // and 0x01020304 loses its top byte and gives 02 03 04.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * (length - 1 - i)));
  return bytes;
}

std::vector<std::uint8_t> discretionaryValue(const std::vector<std::uint8_t>& bytes) {
  const auto object = iso7816::parseDiscretionaryDo(core::ByteBuffer(bytes));
  // The caller cannot tell a failed parse from an object with an empty value.
  if (!object) return {};
  const core::ByteBuffer value = object->getValueBytes();
  return std::vector<std::uint8_t>(value.begin(), value.end());
}

std::string copyStringMember(const crypto::ECKey& key) { return key.getCurveName(); }

}  // namespace scframework::piv
