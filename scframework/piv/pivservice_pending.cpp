// Replaced operations whose PIV form is still to come: each forwards to the generic service.
#include "scframework/piv/pivservice.h"

namespace scframework::piv {

using card::CardService;
using card::OwnedSecret;

ServiceResult PivService::readPinHistory(Bytes& history) { return CardService::readPinHistory(history); }
ServiceResult PivService::isPinChangeRequired(bool& required) { return CardService::isPinChangeRequired(required); }
ServiceResult PivService::importKey(datamodel::DataObject* object, std::uint8_t option, std::uint32_t keyMaterial) {
  return CardService::importKey(object, option, keyMaterial);
}
ServiceResult PivService::deleteObject(std::int32_t objectType, const datamodel::ObjectPath& path) {
  return CardService::deleteObject(objectType, path);
}
ServiceResult PivService::generateKeyPair(datamodel::PrivateKeyObject* privateKey,
                                          datamodel::PublicKeyObject* publicKey) {
  return CardService::generateKeyPair(privateKey, publicKey);
}
ServiceResult PivService::eraseCardContent(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return CardService::eraseCardContent(a, b, c);
}
ServiceResult PivService::importRsaPrivateKey(datamodel::PrivateKeyObject* privateKey, std::uint8_t option,
                                              std::uint32_t keyMaterial) {
  return CardService::importRsaPrivateKey(privateKey, option, keyMaterial);
}
ServiceResult PivService::importEcPrivateKey(datamodel::PrivateKeyObject* privateKey, std::uint8_t option,
                                             std::uint32_t keyMaterial) {
  return CardService::importEcPrivateKey(privateKey, option, keyMaterial);
}
ServiceResult PivService::prepareRsaKeyGeneration(datamodel::PrivateKeyObject* privateKey,
                                                  datamodel::PublicKeyObject* publicKey) {
  return CardService::prepareRsaKeyGeneration(privateKey, publicKey);
}
ServiceResult PivService::prepareEcKeyGeneration(datamodel::PrivateKeyObject* privateKey,
                                                 datamodel::PublicKeyObject* publicKey) {
  return CardService::prepareEcKeyGeneration(privateKey, publicKey);
}
ServiceResult PivService::readRsaPublicKey(std::uint8_t keyReference, std::uint32_t keyType,
                                           core::ByteBuffer& output) {
  return CardService::readRsaPublicKey(keyReference, keyType, output);
}
ServiceResult PivService::readEcPublicKey(std::uint8_t keyReference, std::uint32_t keyType, core::ByteBuffer& output) {
  return CardService::readEcPublicKey(keyReference, keyType, output);
}
ServiceResult PivService::deleteKeyFromCard(std::int32_t objectType, std::int32_t keyType,
                                            const datamodel::ObjectPath& path) {
  return CardService::deleteKeyFromCard(objectType, keyType, path);
}

}  // namespace scframework::piv
