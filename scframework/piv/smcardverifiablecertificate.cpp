/*
 * Turns the bytes of a 7F21 certificate into an object with one field per element, in two passes.
 * The first pass splits the outer template and keeps the public key element 7F49 as raw content.
 * The second pass splits that content into curve identifier and public point. A failure in either
 * pass gives null, so no partly filled object gets out.
 */
#include "scframework/piv/smcardverifiablecertificate.h"

#include "scframework/iso7816/templatebuilder.h"

namespace scframework::piv {

namespace {

namespace iso = scframework::iso7816;
using CvcBytes = SMCardVerifiableCertificate::Bytes;

constexpr std::uint32_t kCardVerifiableCertificate = 0x7F21;
constexpr std::uint32_t kProfileIdentifier = 0x5F29;
constexpr std::uint32_t kIssuerIdentificationNumber = 0x42;
constexpr std::uint32_t kSubjectIdentifier = 0x5F20;
constexpr std::uint32_t kPublicKey = 0x7F49;
constexpr std::uint32_t kRoleIdentifier = 0x5F4C;
constexpr std::uint32_t kSignature = 0x5F37;
// This tag and the next belong inside 7F49 and are used only in the second pass.
constexpr std::uint32_t kCurveIdentifier = 0x06;
constexpr std::uint32_t kPublicPoint = 0x86;

}  // namespace

// Curve and point come before role and signature here, unlike the member order. Five parameters
// share the type Bytes, so the compiler won't notice two that are swapped.
SMCardVerifiableCertificate::SMCardVerifiableCertificate(std::uint8_t profileIdentifier,
                                                         const Bytes& issuerIdentificationNumber,
                                                         const Bytes& subjectIdentifier, const Bytes& curveIdentifier,
                                                         const Bytes& publicPoint, std::uint8_t roleIdentifier,
                                                         const Bytes& signature)
    : m_profileIdentifier(profileIdentifier),
      m_issuerIdentificationNumber(issuerIdentificationNumber),
      m_subjectIdentifier(subjectIdentifier),
      m_roleIdentifier(roleIdentifier),
      m_signature(signature),
      m_curveIdentifier(curveIdentifier),
      m_publicPoint(publicPoint) {}

SMCardVerifiableCertificate::~SMCardVerifiableCertificate() = default;

std::unique_ptr<SMCardVerifiableCertificate> parseSMCardVerifiableCertificate(const core::IntBuffer<unsigned char>& cvc) {
  if (cvc.empty()) return nullptr;
  iso::TemplateBuilder outer;
  outer.setTemplateTag(iso::BerTag(kCardVerifiableCertificate));
  // The element maker sets how a value is read back: those made with makeByteElement are fetched
  // with getByte() below, the octet strings with getBytes().
  outer.addMandatoryElement(iso::BerTag(kProfileIdentifier), &iso::makeByteElement);
  outer.addMandatoryElement(iso::BerTag(kIssuerIdentificationNumber), &iso::makeOctetStringElement);
  outer.addMandatoryElement(iso::BerTag(kSubjectIdentifier), &iso::makeOctetStringElement);
  outer.addMandatoryElement(iso::BerTag(kPublicKey), &iso::makeOctetStringElement);
  outer.addMandatoryElement(iso::BerTag(kRoleIdentifier), &iso::makeByteElement);
  outer.addMandatoryElement(iso::BerTag(kSignature), &iso::makeOctetStringElement);
  if (!outer.parse(cvc.data(), cvc.size())) return nullptr;

  const std::uint8_t profile = outer.getByte(iso::BerTag(kProfileIdentifier), 0);
  const CvcBytes issuer = outer.getBytes(iso::BerTag(kIssuerIdentificationNumber));
  const CvcBytes subject = outer.getBytes(iso::BerTag(kSubjectIdentifier));
  const CvcBytes publicKey = outer.getBytes(iso::BerTag(kPublicKey));
  const std::uint8_t role = outer.getByte(iso::BerTag(kRoleIdentifier), 0);
  const CvcBytes signature = outer.getBytes(iso::BerTag(kSignature));
  // An empty 7F49 can hold neither 06 nor 86, so it is refused before the second pass.
  if (publicKey.empty()) return nullptr;

  // The first pass gave only the content of 7F49, but the second builder expects a whole template,
  // so tag and length are put back. With an 8-byte curve identifier and a 65-byte point the
  // content is 10 + 67 = 77 bytes, and the wrapped form is 7F 49 4D plus those 77, 80 in all.
  const CvcBytes wrapped = iso::dataElementToBytes(iso::ImplicitOctetString(iso::BerTag(kPublicKey), publicKey.data(),
                                                                         publicKey.size()));
  iso::TemplateBuilder key;
  key.setTemplateTag(iso::BerTag(kPublicKey));
  key.addMandatoryElement(iso::BerTag(kCurveIdentifier), &iso::makeOctetStringElement);
  key.addMandatoryElement(iso::BerTag(kPublicPoint), &iso::makeOctetStringElement);
  if (!key.parse(wrapped.data(), wrapped.size())) return nullptr;
  const CvcBytes curve = key.getBytes(iso::BerTag(kCurveIdentifier));
  const CvcBytes point = key.getBytes(iso::BerTag(kPublicPoint));
  // A non-null result says only that the structure parsed. Signature, curve and point are handed
  // on as received.
  return std::make_unique<SMCardVerifiableCertificate>(profile, issuer, subject, curve, point, role, signature);
}

}  // namespace scframework::piv
