// Helpers of the PIV card application: the public-key data object 7F49, object identifiers to
// DER, the issuer data of the ATR's historical bytes, minimal big-endian integers and the curve
// name of an EC key. None keeps state, none throws on bad input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scframework/core/intbuffer.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/rsakey.h"
#include "scframework/iso7816/dataelement.h"

namespace scframework::piv {

// A decoded 7F49 object: modulus (81) and public exponent (82) of an RSA key, or the EC point
// (86). Only decoded: its encoding is empty.
class PublicKeyElement : public iso7816::DataElement {
 public:
  PublicKeyElement(std::unique_ptr<core::IntBuffer<unsigned char>> modulus,
                   std::unique_ptr<core::IntBuffer<unsigned char>> publicExponent,
                   std::unique_ptr<core::IntBuffer<unsigned char>> ecPoint);
  ~PublicKeyElement() override = default;
  std::size_t size() const override { return 0; }
  std::size_t write(std::uint8_t*) const override { return 0; }

  // Null unless both modulus and exponent are held and make a key.
  std::unique_ptr<crypto::RSAPublicKey> getRsaPublicKey() const;
  // The curve follows from the point's length: 57 P-224, 65 P-256, 97 P-384, 127/129/131/133
  // P-521; null for any other length, a point not in the uncompressed form 04 X Y, or one that
  // is not on the curve.
  std::unique_ptr<crypto::ECPublicKey> getEcPublicKey() const;
  // That key's public point (getPublicKeyBytes), checked without making the key; empty where
  // getEcPublicKey gives none.
  core::IntBuffer<unsigned char> getEcPublicPoint() const;

  const core::IntBuffer<unsigned char>* getModulus() const { return m_modulus.get(); }
  const core::IntBuffer<unsigned char>* getPublicExponent() const { return m_publicExponent.get(); }
  const core::IntBuffer<unsigned char>* getEcPoint() const { return m_ecPoint.get(); }

 private:
  std::optional<crypto::NamedCurve> ecCurve() const;

  std::unique_ptr<core::IntBuffer<unsigned char>> m_modulus;
  std::unique_ptr<core::IntBuffer<unsigned char>> m_publicExponent;
  std::unique_ptr<core::IntBuffer<unsigned char>> m_ecPoint;
};

// Template 7F49 holding either 81 and 82 (RSA) or 86 alone (EC); null for anything else.
std::unique_ptr<PublicKeyElement> parsePublicKeyElement(const std::uint8_t* bytes, std::size_t length);
std::unique_ptr<PublicKeyElement> parsePublicKeyElement(const core::IntBuffer<unsigned char>& bytes);

// The whole TLV (06, length, content) of a dotted identifier or an OpenSSL object name; empty
// when OpenSSL does not take the text.
std::vector<std::uint8_t> oidToDer(const std::string& text);

// What the historical bytes of the ATR tell about the card product.
struct IssuerDataRecord {
  std::uint8_t categoryIndicator = 0;
  std::uint8_t cardServiceData = 0;
  std::vector<std::uint8_t> issuerData;

  // -1 to 4; 2 for issuer data shorter than 2 bytes. Never reads past issuerData.
  int cardKind() const;
};

// Null for empty historical bytes.
std::unique_ptr<IssuerDataRecord> parseIssuerData(const core::IntBuffer<unsigned char>& historicalBytes);

// The low 8, 16 or 24 bits big-endian: 3 bytes when forced or above 0xFFFF, 1 below 256, else 2.
// Negative values take the one-byte form.
core::IntBuffer<unsigned char> encodeMinimalInteger(std::int32_t value, bool forceThreeBytes);

// The value of a 53 (discretionary data) object; empty when the bytes are none or its value is
// empty.
std::vector<std::uint8_t> discretionaryValue(const std::vector<std::uint8_t>& bytes);

// The curve name of the EC key ("prime256v1", ...); empty when it matches no built-in curve.
std::string copyStringMember(const crypto::ECKey& key);

}  // namespace scframework::piv
