// On-card key generation, deletion of keys and certificate objects, and the erase of every
// key slot with its certificate object. The card content and the state record change only
// after the card did what was asked. None of them switches secure messaging on: the card object
// chose it for the interface (a card on a contact reader goes on plain unless forced).
#include "scframework/card/keymaterial.h"
#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/rsakey.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/pivtables.h"

namespace scframework::piv {

namespace {

namespace keymaterial = card::keymaterial;
using datamodel::ObjectPath;

constexpr std::int32_t kNoAlgorithm = 255;
// The exponent of every key the card generates.
const Bytes kGeneratedExponent = {0x01, 0x00, 0x01};

}  // namespace

ServiceResult PivService::generateOnCard(std::uint8_t keyReference, const PairGeneration& generate) {
  if (!pivCard()) return ServiceResult::GeneralError;
  if (m_iPendingAlgorithmId == kNoAlgorithm) return ServiceResult::InvalidParameter;
  const auto algorithm = static_cast<std::uint8_t>(m_iPendingAlgorithmId);
  m_iPendingAlgorithmId = kNoAlgorithm;
  Bytes publicPart;
  const CardResult result = generate(*pivCard(), algorithm, publicPart);
  if (result == CardResult::Success && !publicPart.empty())
    storeShared({card::CacheSource::PublicKey}, core::formatString("!PUBLIC_KEY!%02X", keyReference), publicPart);
  return checkCardResult(result);
}

ServiceResult PivService::generateRsaKeyPairOnCard(std::uint8_t keyReference) {
  return generateOnCard(keyReference, [keyReference](PivCard& piv, std::uint8_t algorithm, Bytes& modulus) {
    std::unique_ptr<crypto::RSAPublicKey> key;
    const CardResult result = piv.generateRsaKeyPair(keyReference, algorithm, key);
    if (result == CardResult::Success && key && !key->getSubjectPublicKeyInfo().empty())
      modulus = key->getModulus().toVector();
    return result;
  });
}

ServiceResult PivService::generateEcKeyPairOnCard(std::uint8_t keyReference) {
  return generateOnCard(keyReference, [keyReference](PivCard& piv, std::uint8_t algorithm, Bytes& point) {
    std::unique_ptr<crypto::ECPublicKey> key;
    const CardResult result = piv.generateEcKeyPair(keyReference, algorithm, key);
    if (result == CardResult::Success && key && !key->getSubjectPublicKeyInfo().empty())
      point = key->getPublicKeyBytes();
    return result;
  });
}

ServiceResult PivService::generateKeyPair(datamodel::PrivateKeyObject* privateKey,
                                          datamodel::PublicKeyObject* publicKey) {
  if (privateKey == nullptr || publicKey == nullptr || privateKey->getKeyType() != publicKey->getKeyType())
    return ServiceResult::GeneralError;
  const std::int32_t keyType = privateKey->getKeyType();
  if (keyType != datamodel::kKeyTypeRsa && keyType != datamodel::kKeyTypeEc) return ServiceResult::GeneralError;
  if (!pivCard()) return ServiceResult::GeneralError;

  // The slot: the key's one-byte identifier, else its path's (the key then receives the slot as
  // identifier only once the card took it), else the search's.
  const Bytes id = privateKey->getId();
  std::uint8_t reference = id.size() == 1 ? id[0] : 0;
  if (reference == 0 && privateKey->getPath().id <= 0xFF)
    reference = static_cast<std::uint8_t>(privateKey->getPath().id);
  // No slot takes this kind of key made on the card: refused before anything is sent.
  if (reference == 0 && !findFreeKeyReference(privateKey, true, privateKey->canDerive(), reference))
    return ServiceResult::NotSupported;
  for (datamodel::KeyObject* key : {static_cast<datamodel::KeyObject*>(privateKey),
                                    static_cast<datamodel::KeyObject*>(publicKey)}) {
    ObjectPath path = key->getPath();
    path.id = reference;
    key->setPath(path);
    key->setNative(0);
    key->setKeyProperty(datamodel::kKeyPropertyLocal, true);
  }

  datamodel::Application* application = getFirstApplication();
  // A key already in the slot: the card replaces it in full once it takes the generation
  // (SP 800-73-4), and keeps it when it refuses.
  const bool replacing =
      application != nullptr && datamodel::findObjectById(application->privateKeys(), Bytes{reference}) != nullptr;
  if (replacing) removeCachedPublicKey(reference);
  bool accepted = false;
  // A slot the card did not finish is emptied again; nothing enters the content. A key the card
  // kept stays.
  auto abandon = [&](ServiceResult failure) {
    if (replacing && !accepted) return failure;
    pivCard()->deleteKey(reference);
    pivCard()->deleteKey(reference);
    if (replacing) {
      forgetReplacedKey(*application, reference);
      removeCachedDataObject(kKeyContainerInfoTag);
      refreshStateRecord(Bytes());
      updateKeyHistory();
    }
    return failure;
  };

  const bool ec = keyType == datamodel::kKeyTypeEc;
  privateKey->setKeyGen(ec ? 2 : 1);
  publicKey->setKeyGen(ec ? 2 : 1);
  Bytes publicPart;  // EC point or RSA modulus, as read back
  Bytes spki;
  if (ec) {
    auto* ecPrivate = dynamic_cast<datamodel::EcPrivateKeyObject*>(privateKey);
    auto* ecPublic = dynamic_cast<datamodel::EcPublicKeyObject*>(publicKey);
    if (ecPrivate == nullptr || ecPublic == nullptr) return ServiceResult::GeneralError;
    const auto curve = keymaterial::curveOf(ecPublic->getEcParams());
    if (!curve) return ServiceResult::InvalidParameter;
    const auto bits = static_cast<std::uint32_t>(curve->getKeySize());
    privateKey->setKeySize(bits);
    publicKey->setKeySize(bits);
    ecPrivate->setEcParams(ecPublic->getEcParams());
    prepareKeyAlgorithm(privateKey, publicKey);
    const ServiceResult generated = generateEcKeyPairOnCard(reference);
    if (generated != ServiceResult::Success) return abandon(generated);
    accepted = true;
    const ServiceResult read = readPublicKey(privateKey->getPath(), true, publicPart);
    if (read != ServiceResult::Success) return abandon(read);
    spki = keymaterial::ecSpki(*curve, publicPart);
  } else {
    auto* rsaPrivate = dynamic_cast<datamodel::RsaPrivateKeyObject*>(privateKey);
    auto* rsaPublic = dynamic_cast<datamodel::RsaPublicKeyObject*>(publicKey);
    if (rsaPrivate == nullptr || rsaPublic == nullptr) return ServiceResult::GeneralError;
    privateKey->setKeySize(publicKey->getKeySize());
    prepareKeyAlgorithm(privateKey, publicKey);
    const ServiceResult generated = generateRsaKeyPairOnCard(reference);
    if (generated != ServiceResult::Success) return abandon(generated);
    accepted = true;
    const ServiceResult read = readPublicKey(privateKey->getPath(), false, publicPart);
    if (read != ServiceResult::Success) return abandon(read);
    spki = keymaterial::rsaSpki(publicPart, kGeneratedExponent);
  }
  // A public part that makes no key would enter objects without a public key.
  if (spki.empty()) return abandon(ServiceResult::GeneralError);

  privateKey->setId({reference});
  publicKey->setId({reference});
  privateKey->setPublicKeyInfo(spki);
  publicKey->setPublicKeyInfo(spki);
  if (ec) {
    static_cast<datamodel::EcPublicKeyObject*>(publicKey)->setEcPoint(publicPart);
  } else {
    auto* rsaPrivate = static_cast<datamodel::RsaPrivateKeyObject*>(privateKey);
    auto* rsaPublic = static_cast<datamodel::RsaPublicKeyObject*>(publicKey);
    rsaPrivate->setPublicModulus(publicPart);
    rsaPrivate->setPublicExponent(kGeneratedExponent);
    rsaPublic->setPublicModulus(publicPart);
    rsaPublic->setPublicExponent(kGeneratedExponent);
  }

  // The card holds the new key whatever it answers to the old certificate's deletion and to the
  // key history's update: the key enters the content, and the first refusal is the result.
  const ServiceResult forgotten = replacing ? forgetReplacedKey(*application, reference) : ServiceResult::Success;
  removeCachedDataObject(kKeyContainerInfoTag);
  ObjectPath path = privateKey->getPath();
  Bytes aid;
  if (getDefaultApplicationAid(aid) && !aid.empty()) path.adfList.push_back(aid);
  publicKey->setPath(path);
  addObjectToCardContent(publicKey);
  privateKey->setPath(path);
  addObjectToCardContent(privateKey);
  const ServiceResult stamped = refreshStateRecord(Bytes());
  ServiceResult announced = ServiceResult::Success;
  updateKeyHistory(&announced);
  if (forgotten != ServiceResult::Success) return forgotten;
  return announced != ServiceResult::Success ? announced : stamped;
}

ServiceResult PivService::forgetReplacedKey(datamodel::Application& application, std::uint8_t keyReference) {
  const Bytes id{keyReference};
  if (const datamodel::PrivateKeyObject* key = datamodel::findObjectById(application.privateKeys(), id)) {
    const ObjectPath path = key->getPath();
    application.removePrivateKey(path, key->getKeyType());
  }
  if (const datamodel::PublicKeyObject* key = datamodel::findObjectById(application.publicKeys(), id)) {
    const ObjectPath path = key->getPath();
    application.removePublicKey(path, key->getKeyType());
  }
  const std::uint16_t container = keyReferenceToContainerId(keyReference);
  const std::uint32_t tag = keyReferenceToTag(keyReference);
  if (container == 0 || tag == 0) return ServiceResult::Success;
  for (const auto& certificate : application.certificates()) {
    if (!certificate || certificate->getPath().id != container) continue;
    const ObjectPath path = certificate->getPath();
    const ServiceResult deleted = checkCardResult(pivCard()->putData(tag, core::ByteBuffer(), false, false));
    if (deleted != ServiceResult::Success) return deleted;
    removeCachedDataObject(tag);
    application.removeCertificate(path);
    return ServiceResult::Success;
  }
  return ServiceResult::Success;
}

ServiceResult PivService::deleteObject(std::int32_t objectType, const datamodel::ObjectPath& path) {
  datamodel::Application* application = getFirstApplication();
  if (!pivCard()) return ServiceResult::GeneralError;
  if (objectType != datamodel::kObjectCertificate) return ServiceResult::NotSupported;
  const std::uint32_t tag = containerIdToTag(path.id);
  // No certificate container at the path: nothing is overwritten.
  if (tag == 0) return ServiceResult::InvalidParameter;
  const ServiceResult result = checkCardResult(pivCard()->putData(tag, core::ByteBuffer(), false, false));
  if (result != ServiceResult::Success) return result;
  removeCachedDataObject(tag);
  if (application) application->removeCertificate(path);
  const ServiceResult announced = refreshStateRecord(Bytes());
  updateKeyHistory();
  return announced;
}

ServiceResult PivService::deleteKeyFromCard(std::int32_t objectType, std::int32_t keyType,
                                            const datamodel::ObjectPath& path) {
  return removeKey(objectType, keyType, path);
}

ServiceResult PivService::removeKey(std::int32_t objectType, std::int32_t, const datamodel::ObjectPath& path) {
  if (!pivCard()) return ServiceResult::GeneralError;
  if (objectType == datamodel::kObjectPublicKey) return ServiceResult::Success;
  if (objectType != datamodel::kObjectPrivateKey && objectType != datamodel::kObjectSecretKey)
    return ServiceResult::NotSupported;
  // Cutting a wider identifier to its low byte would delete another key.
  if (path.id > 0xFF) return ServiceResult::InvalidParameter;
  const auto reference = static_cast<std::uint8_t>(path.id);
  const ServiceResult result = checkCardResult(pivCard()->deleteKey(reference));
  if (result != ServiceResult::Success) return result;
  if (objectType == datamodel::kObjectPrivateKey) removeCachedPublicKey(reference);
  // The state record moves in deleteKeyObject, the one caller.
  updateKeyHistory();
  return ServiceResult::Success;
}

ServiceResult PivService::eraseCardContent(std::uint32_t, std::uint32_t, std::uint32_t) { return eraseContent(); }

ServiceResult PivService::eraseContent() {
  if (!pivCard()) return ServiceResult::GeneralError;
  datamodel::Application* application = getFirstApplication();
  if (application == nullptr) return ServiceResult::Success;
  application->clearObjects();
  // Every slot is walked whatever the card answers; the first refusal is the result.
  ServiceResult first = ServiceResult::Success;
  auto keep = [&first](ServiceResult result) {
    if (first == ServiceResult::Success) first = result;
  };
  for (std::uint8_t reference : keyReferenceList()) {
    keep(checkCardResult(pivCard()->deleteKey(reference)));
    const std::uint32_t tag = keyReferenceToTag(reference);
    keep(checkCardResult(pivCard()->putData(tag, core::ByteBuffer(), false, false)));
    removeCachedDataObject(tag);
    removeCachedPublicKey(reference);
  }
  keep(refreshStateRecord(Bytes()));
  return first;
}

}  // namespace scframework::piv
