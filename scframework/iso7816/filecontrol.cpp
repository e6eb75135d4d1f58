/*
 * Builds the template that asks a card for a key pair and reads the file control parameters a card
 * returns. TemplateBuilder does the structural checks, and Fcp then takes plain numbers only.
 */
#include "scframework/iso7816/filecontrol.h"

#include "scframework/iso7816/constanttags.h"
#include "scframework/iso7816/templatebuilder.h"

namespace scframework::iso7816 {

AsymmetricGenerationParameterElement::AsymmetricGenerationParameterElement(int algorithm)
    : DataObject(BerTag(0xAC)), m_algorithm(kTag80, algorithm) {}

std::unique_ptr<Fcp> parseFcp(const core::IntBuffer<unsigned char>& bytes) {
  TemplateBuilder builder;
  builder.setTemplateTag(BerTag(0x62));
  builder.addOptionalElement(kTag80, &makeShortElement);
  builder.addOptionalElement(kTag81, &makeShortElement);
  builder.addOptionalElement(kTag82, &makeByteElement);
  builder.addOptionalElement(kTag83, &makeShortElement);
  // Accepted so that a template carrying them still parses; their values are dropped.
  for (std::uint32_t tag : {0x84u, 0x88u, 0x8Au, 0xA1u, 0xA5u, 0x85u, 0x86u})
    builder.addOptionalElement(BerTag(tag), &makeOctetStringElement);
  if (!builder.parse(bytes.data(), bytes.size())) return nullptr;
  // With 0 as the default, an absent object looks the same as one whose value is zero.
  const std::uint16_t fileSize = builder.getShort(kTag80, 0);
  const std::uint16_t totalSize = builder.getShort(kTag81, 0);
  const std::uint8_t descriptor = builder.getByte(kTag82, 0);
  const std::uint16_t identifier = builder.getShort(kTag83, 0);
  return std::make_unique<Fcp>(fileSize, totalSize, descriptor, identifier);
}

}  // namespace scframework::iso7816
