// Key import: certificates become PIV certificate containers, RSA and EC private keys go to
// the card component by component with the key-component PUT DATA.
#include "scframework/piv/pivservice.h"

namespace scframework::piv {

ServiceResult PivService::importKey(datamodel::DataObject*, std::uint8_t, std::uint32_t) {
  return ServiceResult::NotImplemented;
}

ServiceResult PivService::importRsaPrivateKey(datamodel::PrivateKeyObject*, std::uint8_t, std::uint32_t) {
  return ServiceResult::NotImplemented;
}

ServiceResult PivService::importEcPrivateKey(datamodel::PrivateKeyObject*, std::uint8_t, std::uint32_t) {
  return ServiceResult::NotImplemented;
}

ServiceResult PivService::prepareRsaKeyGeneration(datamodel::PrivateKeyObject* privateKey,
                                                  datamodel::PublicKeyObject* publicKey) {
  return prepareKeyAlgorithm(privateKey, publicKey);
}

ServiceResult PivService::prepareEcKeyGeneration(datamodel::PrivateKeyObject* privateKey,
                                                 datamodel::PublicKeyObject* publicKey) {
  return prepareKeyAlgorithm(privateKey, publicKey);
}

ServiceResult PivService::prepareKeyAlgorithm(const datamodel::KeyObject* key, const datamodel::KeyObject*) {
  if (key != nullptr) m_iPendingAlgorithmId = pivAlgorithmId(key->getKeyType(), key->getKeySize());
  return ServiceResult::Success;
}

ServiceResult PivService::writeCertificate(datamodel::X509CertificateObject*, const Bytes&) {
  return ServiceResult::NotImplemented;
}

bool PivService::findFreeKeyReference(const datamodel::PrivateKeyObject*, bool, bool, std::uint8_t&) { return false; }

}  // namespace scframework::piv
