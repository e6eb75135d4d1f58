/*
 * Reads an application template (tag 61) into an Fci: a required identifier, an optional label and
 * optional algorithms. parseFci collects the objects with a TemplateBuilder and moves the ones it
 * needs into the Fci. The algorithms stay encoded there, and both getters parse them anew on each
 * call. Bad input makes parseFci return null, while the getters answer 0 or an empty list.
 */
#include "scframework/iso7816/fci.h"

#include <utility>

#include "scframework/iso7816/templatebuilder.h"

namespace scframework::iso7816 {

namespace {

constexpr std::uint32_t kApplicationTemplate = 0x61;
constexpr std::uint32_t kApplicationIdentifier = 0x4F;
constexpr std::uint32_t kAllocationAuthority = 0x79;
constexpr std::uint32_t kApplicationLabel = 0x50;
constexpr std::uint32_t kUniformResourceLocator = 0x5F50;
constexpr std::uint32_t kCryptographicAlgorithms = 0xAC;
constexpr std::uint32_t kExtendedLengthInformation = 0x7F66;
constexpr std::uint32_t kAlgorithmIdentifier = 0x80;

// The algorithms of a nested 61 { 79, AC }, or null; the parse result itself is not looked at.
std::unique_ptr<OctetString> nestedAlgorithms(const OctetString& nested) {
  // The nested content comes without its header, so the 61 and length are put back before it is
  // parsed as a template: 6 bytes of content become 61 06 and those bytes.
  const core::IntBuffer<unsigned char> wrapped =
      dataElementToBytes(ImplicitOctetString(BerTag(kApplicationTemplate), nested));
  TemplateBuilder builder;
  builder.setTemplateTag(BerTag(kApplicationTemplate));
  builder.addMandatoryElement(BerTag(kAllocationAuthority), &makeOctetStringElement);
  builder.addMandatoryElement(BerTag(kCryptographicAlgorithms), &makeOctetStringElement);
  (void)builder.parse(wrapped.data(), wrapped.size());
  return builder.takeOctetString(BerTag(kCryptographicAlgorithms));
}

}  // namespace

// A null identifier is stored as an empty string, so that member is non-null after construction.
// Label and algorithms may stay null, meaning absent.
Fci::Fci(std::unique_ptr<OctetString> applicationIdentifier, std::unique_ptr<OctetString> applicationLabel,
         std::unique_ptr<OctetString> cryptographicAlgorithms)
    : m_applicationIdentifier(applicationIdentifier ? std::move(applicationIdentifier)
                                                    : std::make_unique<OctetString>()),
      m_applicationLabel(std::move(applicationLabel)),
      m_cryptographicAlgorithms(std::move(cryptographicAlgorithms)) {}

Fci::~Fci() {
  m_cryptographicAlgorithms.reset();
  m_applicationLabel.reset();
  m_applicationIdentifier.reset();
}

// A result of 0 covers absent, empty and unparsable algorithms, and also an identifier whose first
// byte is 0, so callers cannot tell these apart.
std::uint8_t Fci::getFirstCryptoAlgorithm() const {
  if (!m_cryptographicAlgorithms || m_cryptographicAlgorithms->empty()) return 0;
  DataElementBuilder builder;
  if (!builder.parse(m_cryptographicAlgorithms->data(), m_cryptographicAlgorithms->IntBuffer::size())) return 0;
  const std::unique_ptr<OctetString> algorithm = builder.takeOctetString(BerTag(kAlgorithmIdentifier));
  if (!algorithm || algorithm->empty()) return 0;
  return (*algorithm)[0];
}

std::vector<std::uint8_t> Fci::getCryptoAlgorithms() const {
  std::vector<std::uint8_t> identifiers;
  if (!m_cryptographicAlgorithms || m_cryptographicAlgorithms->empty()) return identifiers;
  DataElementBuilder builder;
  if (!builder.parse(m_cryptographicAlgorithms->data(), m_cryptographicAlgorithms->IntBuffer::size()))
    return identifiers;
  // Ends on the first null, so it relies on each take handing out a further object. An empty
  // object is skipped without ending the loop, and only the first byte of each counts: a value of
  // 02 01 adds just 02.
  while (const std::unique_ptr<OctetString> algorithm = builder.takeOctetString(BerTag(kAlgorithmIdentifier)))
    if (!algorithm->empty()) identifiers.push_back((*algorithm)[0]);
  return identifiers;
}

std::unique_ptr<Fci> parseFci(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length == 0) return nullptr;
  TemplateBuilder builder;
  builder.setTemplateTag(BerTag(kApplicationTemplate));
  builder.addMandatoryElement(BerTag(kApplicationIdentifier), &makeOctetStringElement);
  // The contents of 79, 5F50 and 7F66 are not read below; they are registered as optional objects
  // only.
  for (const std::uint32_t tag : {kAllocationAuthority, kApplicationLabel, kUniformResourceLocator,
                                  kApplicationTemplate, kCryptographicAlgorithms, kExtendedLengthInformation})
    builder.addOptionalElement(BerTag(tag), &makeOctetStringElement);
  if (!builder.parse(data, length)) return nullptr;

  std::unique_ptr<OctetString> identifier = builder.takeOctetString(BerTag(kApplicationIdentifier));
  // Without this test the constructor would turn a missing identifier into an empty one.
  if (!identifier) return nullptr;
  std::unique_ptr<OctetString> label = builder.takeOctetString(BerTag(kApplicationLabel));
  std::unique_ptr<OctetString> algorithms = builder.takeOctetString(BerTag(kCryptographicAlgorithms));
  const std::unique_ptr<OctetString> nested = builder.takeOctetString(BerTag(kApplicationTemplate));
  // A top-level AC wins; the nested template is consulted only when there is none. If that gives
  // nothing either, the Fci is still made, with null algorithms.
  if (!algorithms && nested && !nested->empty()) algorithms = nestedAlgorithms(*nested);
  return std::make_unique<Fci>(std::move(identifier), std::move(label), std::move(algorithms));
}

std::unique_ptr<Fci> parseFci(const core::IntBuffer<unsigned char>& data) { return parseFci(data.data(), data.size()); }

}  // namespace scframework::iso7816
