/*
 * Reads a card's signer object into a holder of two byte strings, the certificate and an optional
 * intermediate certificate. Parsing moves the values out of the TemplateBuilder into the holder,
 * which owns them from then on, while the getters give out copies so that callers cannot alter
 * what it holds.
 */
#include "scframework/iso7816/certificatesigner.h"

#include <utility>

#include "scframework/iso7816/templatebuilder.h"

namespace scframework::iso7816 {

namespace {

constexpr std::uint32_t kContainer = 0x53;
constexpr std::uint32_t kCertificate = 0x70;
constexpr std::uint32_t kCertificateInformation = 0x71;
constexpr std::uint32_t kIntermediateCvc = 0x7F21;

std::unique_ptr<core::IntBuffer<unsigned char>> copyOf(const std::unique_ptr<core::IntBuffer<unsigned char>>& bytes) {
  return bytes ? std::make_unique<core::IntBuffer<unsigned char>>(*bytes) : nullptr;
}

// Moves the bytes out of the element the builder gives up, through its IntBuffer base, instead of
// copying them. Null when the tag was not read.
std::unique_ptr<core::IntBuffer<unsigned char>> takeBytes(TemplateBuilder& builder, std::uint32_t tag) {
  const std::unique_ptr<OctetString> value = builder.takeOctetString(BerTag(tag));
  if (!value) return nullptr;
  return std::make_unique<core::IntBuffer<unsigned char>>(std::move(static_cast<core::IntBuffer<unsigned char>&>(*value)));
}

}  // namespace

CertificateSignerElement::CertificateSignerElement(std::unique_ptr<core::IntBuffer<unsigned char>> certificate,
                                                   std::unique_ptr<core::IntBuffer<unsigned char>> intermediateCvc)
    : m_certificate(std::move(certificate)), m_intermediateCvc(std::move(intermediateCvc)) {}

CertificateSignerElement::~CertificateSignerElement() {
  m_intermediateCvc.reset();
  m_certificate.reset();
}

std::unique_ptr<core::IntBuffer<unsigned char>> CertificateSignerElement::getCertificate() const {
  return copyOf(m_certificate);
}

std::unique_ptr<core::IntBuffer<unsigned char>> CertificateSignerElement::getIntermediateCvc() const {
  return copyOf(m_intermediateCvc);
}

// For 53 07 70 02 AA BB 71 01 00 the certificate is AA BB and there is no intermediate one. Had 71
// carried two bytes, the walk would end there: AA BB is still returned, but a following 7F21 is
// not reached.
std::unique_ptr<CertificateSignerElement> parseCertificateSignerElement(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length == 0) return nullptr;
  TemplateBuilder builder;
  builder.setTemplateTag(BerTag(kContainer));
  builder.addMandatoryElement(BerTag(kCertificate), &makeOctetStringElement);
  // Listed although its value goes unused: the walk stops at a tag the template does not name, so
  // without this rule it would not get past 71 to 7F21.
  builder.addMandatoryElement(BerTag(kCertificateInformation), &makeByteElement);
  builder.addOptionalElement(BerTag(kIntermediateCvc), &makeOctetStringElement);
  // What was read before a rule broke is used; the result itself does not matter.
  (void)builder.parse(data, length);
  std::unique_ptr<core::IntBuffer<unsigned char>> certificate = takeBytes(builder, kCertificate);
  // Once the walk is done, a missing 70 is the one thing that refuses the object.
  if (!certificate) return nullptr;
  return std::make_unique<CertificateSignerElement>(std::move(certificate), takeBytes(builder, kIntermediateCvc));
}

std::unique_ptr<CertificateSignerElement> parseCertificateSignerElement(const core::IntBuffer<unsigned char>& data) {
  return parseCertificateSignerElement(data.data(), data.size());
}

}  // namespace scframework::iso7816
