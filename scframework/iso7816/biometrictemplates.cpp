/*
 * Encodes and decodes biometric verification data and the information templates that describe it.
 * Encoding works in two passes: size functions add up tag, length and value from the inside out,
 * then write functions put out the same pieces in the same order, without checking bounds, so the
 * caller must first provide a buffer of the computed size. Decoding runs a TemplateBuilder over
 * each nesting level and returns null when a required level does not parse. A group owns its
 * templates and calls on them for their share of its encoding.
 */
#include "scframework/iso7816/biometrictemplates.h"

#include <cstring>

#include "scframework/iso7816/constanttags.h"
#include "scframework/iso7816/templatebuilder.h"

namespace scframework::iso7816 {

namespace {

const BerTag kTag02(0x02);
const BerTag kTag5F2E(0x5F2E);
const BerTag kTag7F60(0x7F60);
const BerTag kTagA1(0xA1);
const BerTag kTagB1(0xB1);
const BerTag kTag87(0x87);
const BerTag kTag88(0x88);

constexpr std::size_t kMaxInformationTemplates = 13;

// Full size of an element whose value has valueSize bytes. The length field grows with the value:
// under 7F2E, 8 bytes need 2 + 1 + 8 = 11, while 200 bytes need 2 + 2 + 200 = 204.
std::size_t tlvSize(const BerTag& tag, std::size_t valueSize) {
  return tag.size() + BerLength(valueSize).size() + valueSize;
}

// Writes tag and length but no value; the caller must follow with exactly valueSize bytes at the
// returned offset, or the enclosing lengths no longer match.
std::size_t writeHeader(const BerTag& tag, std::size_t valueSize, std::uint8_t* output) {
  std::size_t pos = tag.write(output);
  return pos + BerLength(valueSize).write(output + pos);
}

// 81 01 type 82 01 subtype 87 02 owner 88 02 format.
constexpr std::size_t kHeaderTemplateValueSize = 3 + 3 + 4 + 4;
// 83 01 qualifier, then A1 L and the header template.
constexpr std::size_t kInformationValueSize = 3 + 2 + kHeaderTemplateValueSize;

}  // namespace

BiometricDataTemplate::BiometricDataTemplate(const core::ByteBuffer& data, int subtype, int type)
    : m_data(data), m_subtype(subtype), m_type(type) {
  if (type != kBiometricTypeFingerprint) return;
  // Integer division leaves out a partial record: 7 bytes give 2 records, and the seventh byte is
  // not read.
  const std::size_t records = m_data.size() / 3;
  // Reserving up front keeps push_back from reallocating, which would leave copies of minutiae in
  // freed memory that the destructor cannot reach.
  m_minutiae.reserve(records);
  for (std::size_t i = 0; i < records; ++i)
    m_minutiae.push_back(Minutia{m_data[3 * i], m_data[3 * i + 1], m_data[3 * i + 2]});
  m_data.resize(0, false);
}

// A vector does not clear its storage when it frees it, so the minutiae are zeroed here while they
// are still reachable.
BiometricDataTemplate::~BiometricDataTemplate() {
  for (Minutia& minutia : m_minutiae) core::secureZero(minutia.data(), minutia.size());
}

// Size of what lies inside 7F2E. Two minutiae give 81 06 and 6 bytes, so 8 here and 11 from
// size(). The choice by type must stay the same as in write(), since the outer length is taken
// from here.
std::size_t BiometricDataTemplate::valueSize() const {
  if (m_type == kBiometricTypeFingerprint) return tlvSize(kTag81, 3 * m_minutiae.size());
  return tlvSize(kTag5F2E, m_data.size());
}

std::size_t BiometricDataTemplate::size() const { return tlvSize(kTag7F2E, valueSize()); }

std::size_t BiometricDataTemplate::write(std::uint8_t* output) const {
  std::size_t pos = writeHeader(kTag7F2E, valueSize(), output);
  if (m_type == kBiometricTypeFingerprint) {
    pos += writeHeader(kTag81, 3 * m_minutiae.size(), output + pos);
    for (const Minutia& minutia : m_minutiae) {
      std::memcpy(output + pos, minutia.data(), minutia.size());
      pos += minutia.size();
    }
    return pos;
  }
  pos += writeHeader(kTag5F2E, m_data.size(), output + pos);
  // memcpy must not be given a null pointer even for zero bytes, hence the test for an empty
  // buffer.
  if (!m_data.empty()) std::memcpy(output + pos, m_data.data(), m_data.size());
  return pos + m_data.size();
}

// The size does not depend on the contents: the value is 3 + 2 + 14 = 19 bytes, and 7F60 with a
// one-byte length makes it 22.
std::size_t BiometricDataTemplate::informationTemplateSize() const { return tlvSize(kTag7F60, kInformationValueSize); }

// Encodes the descriptive fields only; minutiae, reference data and algorithm parameters are not
// written. A field added here must also be counted in kHeaderTemplateValueSize or
// kInformationValueSize, because both lengths are written before the fields themselves.
std::size_t BiometricDataTemplate::writeInformationTemplate(std::uint8_t* output) const {
  std::size_t pos = writeHeader(kTag7F60, kInformationValueSize, output);
  pos += ImplicitByteElement(kTag83, m_qualifier).write(output + pos);
  pos += writeHeader(kTagA1, kHeaderTemplateValueSize, output + pos);
  pos += ImplicitByteElement(kTag81, m_type).write(output + pos);
  pos += ImplicitByteElement(kTag82, m_subtype).write(output + pos);
  pos += ImplicitShortElement(kTag87, m_formatOwner).write(output + pos);
  pos += ImplicitShortElement(kTag88, m_formatType).write(output + pos);
  return pos;
}

BiometricInfoTemplateGroup::~BiometricInfoTemplateGroup() = default;

std::size_t BiometricInfoTemplateGroup::valueSize() const {
  // Starts with the three bytes of the count element, 02 01 count. With two templates the value is
  // 3 + 2 * 22 = 47 bytes.
  std::size_t total = 3;
  for (const auto& entry : m_templates) total += entry->informationTemplateSize();
  return total;
}

std::size_t BiometricInfoTemplateGroup::size() const { return tlvSize(kTag7F61, valueSize()); }

std::size_t BiometricInfoTemplateGroup::write(std::uint8_t* output) const {
  std::size_t pos = writeHeader(kTag7F61, valueSize(), output);
  pos += ImplicitByteElement(kTag02, static_cast<int>(m_templates.size() & 0xFF)).write(output + pos);
  for (const auto& entry : m_templates) pos += entry->writeInformationTemplate(output + pos);
  return pos;
}

std::unique_ptr<BiometricDataTemplate> makeBiometricDataTemplate(const core::ByteBuffer& bytes, int type) {
  if (type == kBiometricTypeFingerprint) {
    // Whole records only: a partial tail is refused rather than read or silently dropped.
    if (bytes.size() % 3 != 0) return nullptr;
    return std::make_unique<BiometricDataTemplate>(bytes, 0, type);
  }
  if (type != 2 && type != 16) return nullptr;
  // Only the first two bytes decide whether the input counts as wrapped. Once they match, a
  // template that does not parse is refused and does not fall back to being raw data.
  if (bytes.size() > 2 && bytes[0] == 0x7F && bytes[1] == 0x2E) {
    TemplateBuilder builder;
    builder.setTemplateTag(kTag7F2E);
    builder.addMandatoryElement(kTag5F2E, &makeOctetStringElement);
    if (!builder.parse(bytes.data(), bytes.size())) return nullptr;
    return std::make_unique<BiometricDataTemplate>(builder.getBytes(kTag5F2E), 0, type);
  }
  return std::make_unique<BiometricDataTemplate>(bytes, 0, type);
}

// Works in two stages: the outer builder splits the template into qualifier, reference data and
// the A1 value, then a second builder reads the fields inside A1. A missing qualifier becomes 0,
// but a missing A1, or a missing field among 81, 82, 87 and 88, rejects the whole template.
std::unique_ptr<BiometricDataTemplate> parseBiometricInformationTemplate(const std::uint8_t* p, std::size_t n,
                                                                         bool contentOnly) {
  TemplateBuilder outer;
  outer.setTemplateTag(kTag7F60);
  outer.addOptionalElement(kTag83, &makeByteElement);
  outer.addMandatoryElement(kTagA1, &makeOctetStringElement);
  outer.addOptionalElement(kTag7F2E, &makeOctetStringElement);
  outer.addOptionalElement(kTag5F2E, &makeOctetStringElement);
  if (!(contentOnly ? outer.parseContent(p, n) : outer.parse(p, n))) return nullptr;
  const int qualifier = outer.getByte(kTag83, 0);
  // The value of 7F2E is preferred; that of 5F2E serves as the fallback when no 7F2E was read.
  core::ByteBuffer referenceData = outer.getBytes(kTag7F2E, outer.getBytes(kTag5F2E));
  const auto headerTemplate = outer.takeOctetString(kTagA1);
  if (!headerTemplate) return nullptr;

  TemplateBuilder header;
  header.addMandatoryElement(kTag81, &makeByteElement);
  header.addMandatoryElement(kTag82, &makeByteElement);
  header.addMandatoryElement(kTag87, &makeShortElement);
  header.addMandatoryElement(kTag88, &makeShortElement);
  header.addOptionalElement(kTagB1, &makeOctetStringElement);
  if (!header.parseContent(headerTemplate->data(), headerTemplate->size())) return nullptr;

  // Built with an empty buffer, so data and minutiae stay empty even for the fingerprint type.
  // What the card sent as reference data goes to m_referenceData uncut, and the default format
  // owner and type are replaced by the values read.
  auto result = std::make_unique<BiometricDataTemplate>(core::ByteBuffer(), header.getByte(kTag82, 0),
                                                        header.getByte(kTag81, 0));
  result->m_formatOwner = header.getShort(kTag87, 0);
  result->m_formatType = header.getShort(kTag88, 0);
  result->m_qualifier = qualifier;
  result->m_referenceData.moveAssign(std::move(referenceData));
  // The algorithm parameters are optional: when B1 is absent or does not parse, both stay 0 and
  // the template is still returned.
  if (const auto parameters = header.takeOctetString(kTagB1)) {
    TemplateBuilder algorithm;
    algorithm.addMandatoryElement(kTag81, &makeShortElement);
    algorithm.addMandatoryElement(kTag82, &makeByteElement);
    if (algorithm.parseContent(parameters->data(), parameters->size())) {
      // One 16-bit value carries both parameters, the first in the high byte: 0x1428 gives 20 and
      // 40.
      const std::uint16_t value = algorithm.getShort(kTag81, 0);
      result->m_algorithmParameter1 = value >> 8;
      result->m_algorithmParameter2 = value & 0xFF;
    }
  }
  return result;
}

std::unique_ptr<BiometricDataTemplate> parseBiometricInformationTemplate(const core::ByteBuffer& bytes,
                                                                         bool contentOnly) {
  return parseBiometricInformationTemplate(bytes.data(), bytes.size(), contentOnly);
}

std::unique_ptr<BiometricInfoTemplateGroup> parseBiometricInfoTemplateGroupOctets(const OctetString& octets) {
  TemplateBuilder builder;
  builder.setTemplateTag(kTag7F61);
  builder.addMandatoryElement(kTag02, &makeByteElement);
  builder.addElement(kTag7F60, 0, static_cast<int>(kMaxInformationTemplates), &makeOctetStringElement);
  if (!builder.parse(octets.data(), octets.size())) return nullptr;
  const int count = builder.getByte(kTag02, 0);
  auto group = std::make_unique<BiometricInfoTemplateGroup>();
  // The loop relies on each take handing out the next 7F60. A count of 3 with two templates
  // present finds nothing on the third pass and skips it.
  for (int i = 0; i < count; ++i) {
    const auto entry = builder.takeOctetString(kTag7F60);
    if (!entry) continue;
    // The builder has already removed the 7F60 header, hence contentOnly. An entry that does not
    // parse is left out, so the group can hold fewer templates than the count announced.
    if (auto parsed = parseBiometricInformationTemplate(entry->data(), entry->size(), true))
      group->append(std::move(parsed));
  }
  return group;
}

}  // namespace scframework::iso7816
