/*
 * Splits a card-verifiable certificate into signed bytes, signature and public key, and converts
 * the latter two into forms that general signature code can use. A caller first runs splitCvc,
 * then passes the signature value to decodeCvcSignature and the key value to cvcPublicKeyToSpki.
 * The element walks go through one bounds-checked reader, and results are mostly gathered in
 * locals and handed out at the end, so that failures leave those outputs alone. A separate helper
 * inflates a compressed signer certificate.
 */
#include "scframework/opacity/cardcertificate.h"

#include <optional>
#include <string>
#include <utility>

#include "asn-incl.h"
#include "authenticationframework.h"
#include "digitalsignature.h"
#include "scframework/core/byteutils.h"
#include "scframework/framework-openssl-asn1/asn1tools.h"
#include "scframework/piv/offcardcertificates.h"

namespace scframework::opacity {

namespace {

// Tags are compared as numbers with the first byte high, so the bytes 5F 37 are 0x5F37.
constexpr std::uint32_t kSignatureTag = 0x5F37;
constexpr std::uint32_t kPublicKeyTag = 0x7F49;
constexpr std::uint32_t kCurveTag = 0x06;
constexpr std::uint32_t kPointTag = 0x86;
const char* const kEcPublicKey = "1.2.840.10045.2.1";

// One element at p whose header and value both lie before end.
struct Element {
  std::uint32_t tag = 0;
  std::size_t headerLength = 0;
  std::size_t valueLength = 0;
  std::size_t size() const { return headerLength + valueLength; }
};

// A tag length of 0 is how the header parser reports that it could not read a header. The element
// is written only on success.
bool readElement(const std::uint8_t* p, const std::uint8_t* end, Element& element) {
  std::size_t tagLength = 0, lengthField = 0, valueLength = 0;
  const std::uint32_t tag = core::parseTlvHeader(p, end, tagLength, valueLength, lengthField);
  if (tagLength == 0) return false;
  // This relies on the parsed header ending at or before end; otherwise the unsigned difference
  // would wrap.
  const std::size_t left = static_cast<std::size_t>(end - p) - tagLength - lengthField;
  // Comparing lengths avoids forming p + valueLength, which could pass the end of the buffer for a
  // huge announced length.
  if (valueLength > left) return false;
  element = Element{tag, tagLength + lengthField, valueLength};
  return true;
}

}  // namespace

// For 42 01 AA, 5F37 01 BB, 7F49 01 CC without an outer header, signedData becomes 42 01 AA 7F49
// 01 CC, signature BB and publicKey CC. On failure signedData may hold the elements walked so far.
bool splitCvc(const std::vector<std::uint8_t>& cvc, std::vector<std::uint8_t>& signedData,
              std::vector<std::uint8_t>& signature, std::vector<std::uint8_t>& publicKey, bool skipOuterHeader) {
  signedData.clear();
  const std::uint8_t* p = cvc.data();
  const std::uint8_t* end = cvc.data() + cvc.size();
  if (skipOuterHeader) {
    Element outer;
    if (!readElement(p, end, outer)) return false;
    p += outer.headerLength;
    // The walk ends with the outer element's value; bytes after it are not looked at.
    end = p + outer.valueLength;
  }
  // Optionals tell an absent element from one with an empty value, and keep the caller's vectors
  // unchanged until the walk has succeeded.
  std::optional<std::vector<std::uint8_t>> signatureValue;
  std::optional<std::vector<std::uint8_t>> publicKeyValue;
  while (p < end) {
    Element element;
    if (!readElement(p, end, element)) return false;
    const std::uint8_t* value = p + element.headerLength;
    if (element.tag == kSignatureTag) {
      // A repeated 5F37 is passed over: it replaces nothing and does not join the signed bytes.
      if (!signatureValue) signatureValue.emplace(value, value + element.valueLength);
    } else {
      // Only the first 7F49 gives the key, but a repeated one still counts as signed data.
      if (element.tag == kPublicKeyTag && !publicKeyValue) publicKeyValue.emplace(value, value + element.valueLength);
      signedData.insert(signedData.end(), p, p + element.size());
    }
    // An element is at least one byte long, since its tag length is not 0, so the loop always
    // advances.
    p += element.size();
  }
  if (!signatureValue) return false;
  signature = std::move(*signatureValue);
  // Without a 7F49 the result is still true and publicKey keeps its earlier content.
  if (publicKeyValue) publicKey = std::move(*publicKeyValue);
  return true;
}

bool decodeCvcSignature(const std::vector<std::uint8_t>& content, std::vector<std::uint8_t>& signature,
                        CvcSignatureAlgorithm* algorithm) {
  try {
    asn1::DigitalSignature decoded;
    SNACC::AsnBuf buffer(reinterpret_cast<const char*>(content.data()), content.size());
    SNACC::AsnLen used = 0;
    decoded.BDec(buffer, used);
    // Rounds up to whole octets: 512 bits give 64, 9 bits give 2.
    const std::size_t octets = (decoded.signatureValue.BitLen() + 7) / 8;
    const unsigned char* bits = decoded.signatureValue.data();
    // With no data pointer the range is empty, so the signature is cleared rather than read from
    // null.
    signature.assign(bits, bits + (bits != nullptr ? octets : 0));
    if (algorithm != nullptr) {
      static const std::pair<SNACC::AsnOid, CvcSignatureAlgorithm> kKnown[] = {
          {SNACC::AsnOid("1.2.840.10045.4.3.2"), CvcSignatureAlgorithm::kEcdsaSha256},
          {SNACC::AsnOid("1.2.840.10045.4.3.3"), CvcSignatureAlgorithm::kEcdsaSha384},
          {SNACC::AsnOid("1.2.840.10045.4.3.4"), CvcSignatureAlgorithm::kEcdsaSha512},
          {SNACC::AsnOid("1.2.840.113549.1.1.11"), CvcSignatureAlgorithm::kRsaPkcs1Sha256}};
      const SNACC::AsnOid& named = decoded.signatureAlgorithm.algorithm;
      *algorithm = CvcSignatureAlgorithm::kOther;
      // An identifier that matches no entry leaves kOther, and decoding still succeeds; judging
      // the algorithm is up to the caller.
      for (const auto& [oid, known] : kKnown)
        if (named == oid) *algorithm = known;
    }
    return true;
  } catch (const SNACC::SnaccException&) {
    return false;
  }
}

// The order is fixed, curve first and point second, each checked before p moves on.
bool cvcPublicKeyToSpki(const std::vector<std::uint8_t>& content, std::vector<std::uint8_t>& spki) {
  const std::uint8_t* p = content.data();
  const std::uint8_t* end = content.data() + content.size();
  Element curve;
  if (!readElement(p, end, curve) || curve.tag != kCurveTag || curve.valueLength == 0) return false;
  // The copy includes the tag and length, not just the value, as decodeOid gets the whole element.
  const std::vector<std::uint8_t> curveElement(p, p + curve.size());
  p += curve.size();
  Element point;
  if (!readElement(p, end, point) || point.tag != kPointTag || point.valueLength == 0) return false;
  const std::uint8_t* pointValue = p + point.headerLength;

  // An identifier without dotted text, or with text the run time cannot build one from, is no
  // key (the run time's own text parser throws, and leaks, on such text: encodeOid checks first).
  const std::string dotted = decodeOid(curveElement);
  if (dotted.empty()) return false;
  std::vector<std::uint8_t> parameters;
  try {
    parameters = encodeOid(dotted);
  } catch (const SNACC::SnaccException&) {
    return false;
  }

  asn1::SubjectPublicKeyInfo info;
  info.algorithm.algorithm = SNACC::AsnOid(kEcPublicKey);
  info.algorithm.parameters = new scframework::AsnAnyDefinedBy;
  info.algorithm.parameters->anyBuf = new SNACC::AsnBuf(reinterpret_cast<const char*>(parameters.data()), parameters.size());
  // The length is given in bits: a 65-byte uncompressed P-256 point becomes 520.
  info.subjectPublicKey.Set(pointValue, 8 * point.valueLength);
  SNACC::AsnBuf encoding;
  const SNACC::AsnLen length = info.BEnc(encoding);
  // The buffer was just written by BEnc and must be reset before its bytes are read back.
  encoding.ResetMode();
  std::vector<std::uint8_t> der(length);
  if (length != 0) encoding.GetUSeg(der.data(), static_cast<long>(length));
  spki = std::move(der);
  return true;
}

std::unique_ptr<core::IntBuffer<unsigned char>> inflateIfCompressed(
    std::unique_ptr<core::IntBuffer<unsigned char>> buffer) {
  if (!buffer) return buffer;
  // Only a gzip (1F 8B) or zlib (deflate method, header check multiple of 31) header can start a
  // stream: anything else, such as the 30 of a DER certificate, is not tried.
  const std::size_t size = buffer->size();
  const unsigned char* head = buffer->data();
  const bool gzip = size >= 2 && head[0] == 0x1F && head[1] == 0x8B;
  // For 78 9C the low nibble of the first byte is 8 and 0x789C = 30876 = 31 * 996, so it passes;
  // the 30 of a DER certificate fails on its low nibble 0.
  const bool zlib = size >= 2 && (head[0] & 0x0F) == 8 && ((head[0] << 8) | head[1]) % 31 == 0;
  if (!gzip && !zlib) return buffer;
  std::vector<std::uint8_t> inflated;
  // A matching header is only a hint: if inflating fails, the original buffer is returned
  // unchanged.
  if (!piv::inflateBuffer(buffer->toVector(), inflated)) return buffer;
  return std::make_unique<core::IntBuffer<unsigned char>>(inflated);
}

}  // namespace scframework::opacity
