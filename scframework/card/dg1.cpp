/*
 * Parses the bytes with a template builder that demands the text object and copies its value byte
 * for byte into a new DG1; empty or unparsable input yields a DG1 with its default text.
 */
#include "scframework/card/dg1.h"

#include "scframework/iso7816/templatebuilder.h"

namespace scframework::icao {

std::unique_ptr<DG1> parseDG1(const std::vector<unsigned char>& bytes) {
  iso7816::TemplateBuilder builder;
  builder.setTemplateTag(iso7816::BerTag(0x61));
  builder.addMandatoryElement(iso7816::BerTag(0x5F1F), &iso7816::makeOctetStringElement);
  if (bytes.empty() || !builder.parse(bytes.data(), bytes.size())) return std::make_unique<DG1>();
  const core::IntBuffer<unsigned char> value = builder.getBytes(iso7816::BerTag(0x5F1F));
  return std::make_unique<DG1>(std::string(value.begin(), value.end()));
}

}  // namespace scframework::icao
