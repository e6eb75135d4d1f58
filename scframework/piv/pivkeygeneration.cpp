// On-card key generation, deletion of keys and certificate objects, and the erase of the
// card's keys and certificates.
#include "scframework/piv/pivservice.h"

namespace scframework::piv {

ServiceResult PivService::deleteObject(std::int32_t, const datamodel::ObjectPath&) {
  return ServiceResult::NotImplemented;
}

ServiceResult PivService::generateKeyPair(datamodel::PrivateKeyObject*, datamodel::PublicKeyObject*) {
  return ServiceResult::NotImplemented;
}

ServiceResult PivService::eraseCardContent(std::uint32_t, std::uint32_t, std::uint32_t) { return eraseContent(); }

ServiceResult PivService::eraseContent() { return ServiceResult::NotImplemented; }

ServiceResult PivService::generateRsaKeyPairOnCard(std::uint8_t) { return ServiceResult::NotImplemented; }

ServiceResult PivService::generateEcKeyPairOnCard(std::uint8_t) { return ServiceResult::NotImplemented; }

ServiceResult PivService::deleteKeyFromCard(std::int32_t objectType, std::int32_t keyType,
                                            const datamodel::ObjectPath& path) {
  return removeKey(objectType, keyType, path);
}

ServiceResult PivService::removeKey(std::int32_t, std::int32_t, const datamodel::ObjectPath&) {
  return ServiceResult::NotImplemented;
}

}  // namespace scframework::piv
