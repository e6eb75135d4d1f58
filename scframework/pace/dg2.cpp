/*
 * Checks the outer tag and hands the value to the group parser; a null group still gives a DG2,
 * not null.
 */
#include "scframework/pace/dg2.h"

namespace scframework::icao {

std::unique_ptr<DG2> parseDG2(const core::IntBuffer<unsigned char>& bytes) {
  const std::unique_ptr<iso7816::ImplicitOctetString> element = iso7816::parseImplicitOctetString(bytes);
  if (!element || element->getTag() != iso7816::BerTag(0x75)) return nullptr;
  return std::make_unique<DG2>(iso7816::parseBiometricInfoTemplateGroupOctets(element->getValue()));
}

}  // namespace scframework::icao
