// Replaced operations whose PIV form is still to come: each forwards to the generic service.
#include "scframework/piv/pivservice.h"

namespace scframework::piv {

using card::CardService;
using card::OwnedSecret;

ServiceResult PivService::readPinHistory(Bytes& history) { return CardService::readPinHistory(history); }
ServiceResult PivService::isPinChangeRequired(bool& required) { return CardService::isPinChangeRequired(required); }
ServiceResult PivService::readRsaPublicKey(std::uint8_t keyReference, std::uint32_t keyType,
                                           core::ByteBuffer& output) {
  return CardService::readRsaPublicKey(keyReference, keyType, output);
}
ServiceResult PivService::readEcPublicKey(std::uint8_t keyReference, std::uint32_t keyType, core::ByteBuffer& output) {
  return CardService::readEcPublicKey(keyReference, keyType, output);
}

}  // namespace scframework::piv
