// Import of an object built off the card: opaque data and certificates become files, key
// material goes to the card through the import hooks.
#include "scframework/card/cardservice.h"
#include "scframework/card/keymaterial.h"

namespace scframework::card {

using datamodel::Bytes;
using datamodel::ObjectPath;

namespace {

// Carries the outcome of whichever key branch ran. The spki is computed after the hook has
// succeeded, so on failure it is empty.
struct KeyImport {
  ServiceResult result = ServiceResult::Success;
  Bytes spki;  // of the public key, for the identifier
};

// One empty part makes the answer false; the check looks at presence only, not at whether the
// values fit together.
bool allPresent(std::initializer_list<Bytes> parts) {
  for (const Bytes& part : parts)
    if (part.empty()) return false;
  return true;
}

}  // namespace

// Files and secret keys are finished inside the switch. Public and private keys leave it and go
// through the shared part below: settle the identifier, check the key's parts, call the hook for
// its type, then set the key identifier and enter the object.
ServiceResult CardService::importKey(datamodel::DataObject* object, std::uint8_t option, std::uint32_t keyMaterial) {
  if (object == nullptr) return ServiceResult::InvalidParameter;
  if (!m_card) return ServiceResult::GeneralError;

  // A working copy: changes to it reach the object only through setPath.
  ObjectPath working = object->getPath();
  if (working.adfList.empty()) getDefaultApplicationPath(working);

  // Adds the finished object to the model and signals the change; refused types only signal.
  auto finish = [&](ServiceResult outcome, bool add) {
    if (add) {
      // The path is set before the object is entered, so that the card content receives it with
      // its final identifier and application.
      object->setPath(working);
      addObjectToCardContent(object);
    }
    const ServiceResult announced = announceChange(keymaterial::firstPathElement(working));
    // A failed outcome takes precedence over the result of the announcement. After a successful
    // import the announcement's result is returned, so an error here can mean that the object is
    // already on the card and in the model.
    return outcome != ServiceResult::Success ? outcome : announced;
  };

  const std::int32_t objectType = object->getObjectType();
  switch (objectType) {
    case datamodel::kObjectOpaqueData:
    case datamodel::kObjectCertificate:
    case datamodel::kObjectCertificateCategory2:
    case datamodel::kObjectCertificateCategory3: {
      // Written as a file under an identifier of its own.
      Bytes content;
      bool allocated = false;
      // The class of the object decides between the two allocations, not the type number that led
      // here; an object of neither class is refused before anything is written.
      if (auto* opaque = dynamic_cast<datamodel::OpaqueDataObject*>(object)) {
        content = opaque->getValue();
        allocated = allocateOpaqueDataId(working.id);
      } else if (auto* certificate = dynamic_cast<datamodel::CertificateObject*>(object)) {
        content = certificate->getValue();
        allocated = allocateCertificateId(working, working.id);
      } else {
        return ServiceResult::InvalidParameter;
      }
      if (!allocated) return ServiceResult::GeneralError;
      // createObjectFile gets no separate path, so the newly allocated identifier must already be
      // in the object.
      object->setPath(working);
      const ServiceResult created = createObjectFile(object, content);
      // When the file can't be created, the object isn't entered and no change is announced.
      if (created != ServiceResult::Success) return created;
      return finish(ServiceResult::Success, true);
    }
    case datamodel::kObjectPublicKey:
    case datamodel::kObjectPrivateKey:
      break;
    case datamodel::kObjectSecretKey: {
      auto* secretKey = dynamic_cast<datamodel::SecretKeyObject*>(object);
      if (secretKey == nullptr) return ServiceResult::InvalidParameter;
      std::uint16_t id = 0;
      if (!reservedQueryC(secretKey, id)) return ServiceResult::GeneralError;
      // The key identifier is two bytes, the low byte of the card's id and the key type: id 0x0105
      // with key type 4 gives 05 04. It is set before the import, so the hook sees it.
      secretKey->setId({static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>(secretKey->getKeyType())});
      working.id = id;
      const ServiceResult imported = importSecretKey(secretKey);
      if (imported != ServiceResult::Success) return imported;
      return finish(ServiceResult::Success, true);
    }
    default:  // certificate attributes and unknown types
      return finish(ServiceResult::NotSupported, false);
  }

  auto* key = dynamic_cast<datamodel::KeyObject*>(object);
  if (key == nullptr) return ServiceResult::InvalidParameter;
  // Three sources for the identifier, in this order: the one already in the object's path, the one
  // that reservedNotification puts there, and the one from reservedQueryC.
  if (object->getPath().id != 0) {
    working = object->getPath();
  } else {
    reservedNotification(object);
    // The path is fetched again because the notification receives the object and may have changed
    // it.
    const ObjectPath notified = object->getPath();
    if (notified.id != 0) {
      working = notified;
    } else {
      reservedQueryC(key, working.id);
    }
    // The import hooks get the object and no path, so the identifier has to be in it before they
    // run.
    object->setPath(working);
  }

  // Object type and key type together select one of four branches. Each checks the class and the
  // needed parts before its hook is called, so an incomplete key is turned away without touching
  // the card.
  const std::int32_t keyType = key->getKeyType();
  const bool isPublic = objectType == datamodel::kObjectPublicKey;
  KeyImport import;
  if (keyType == datamodel::kKeyTypeEc && isPublic) {
    auto* ecPublic = dynamic_cast<datamodel::EcPublicKeyObject*>(object);
    // A failed cast also yields no curve, so the one test below covers a wrong class as well as
    // unknown parameters, and it must stand before the pointer is used.
    const auto curve = ecPublic ? keymaterial::curveOf(ecPublic->getEcParams()) : std::nullopt;
    if (!curve || ecPublic->getEcPoint().empty()) return ServiceResult::InvalidParameter;
    import.result = prepareEcKeyImport(ecPublic);
    if (import.result == ServiceResult::Success) import.spki = keymaterial::ecSpki(*curve, ecPublic->getEcPoint());
  } else if (keyType == datamodel::kKeyTypeRsa && isPublic) {
    auto* rsaPublic = dynamic_cast<datamodel::RsaPublicKeyObject*>(object);
    if (rsaPublic == nullptr || !allPresent({rsaPublic->getPublicModulus(), rsaPublic->getPublicExponent()}))
      return ServiceResult::InvalidParameter;
    import.result = prepareRsaKeyImport(rsaPublic);
    if (import.result == ServiceResult::Success)
      import.spki = keymaterial::rsaSpki(rsaPublic->getPublicModulus(), rsaPublic->getPublicExponent());
  } else if (keyType == datamodel::kKeyTypeEc) {
    auto* ecPrivate = dynamic_cast<datamodel::EcPrivateKeyObject*>(object);
    // An EC private key object is checked for its value, not for a point: the public key is worked
    // out from curve and value after the import, so that both halves of a pair can arrive at the
    // same identifier.
    const auto curve = ecPrivate ? keymaterial::curveOf(ecPrivate->getEcParams()) : std::nullopt;
    if (!curve || ecPrivate->getValue().empty()) return ServiceResult::InvalidParameter;
    import.result = importEcPrivateKey(ecPrivate, option, keyMaterial);
    if (import.result == ServiceResult::Success)
      import.spki = keymaterial::ecSpkiOfPrivateValue(*curve, ecPrivate->getValue());
  } else if (keyType == datamodel::kKeyTypeRsa) {
    auto* rsaPrivate = dynamic_cast<datamodel::RsaPrivateKeyObject*>(object);
    // All seven parts must be there: modulus, public exponent, both primes, both prime exponents
    // and the coefficient. The private exponent isn't asked for.
    if (rsaPrivate == nullptr ||
        !allPresent({rsaPrivate->getPublicModulus(), rsaPrivate->getPublicExponent(), rsaPrivate->getPrimeP(),
                     rsaPrivate->getPrimeQ(), rsaPrivate->getExponentP(), rsaPrivate->getExponentQ(),
                     rsaPrivate->getCoefficient()}))
      return ServiceResult::InvalidParameter;
    import.result = importRsaPrivateKey(rsaPrivate, option, keyMaterial);
    if (import.result == ServiceResult::Success)
      import.spki = keymaterial::rsaSpki(rsaPrivate->getPublicModulus(), rsaPrivate->getPublicExponent());
  } else {
    return finish(ServiceResult::NotImplemented, false);
  }

  if (import.result != ServiceResult::Success) {
    // Clears away what a failed import may have left under this path. The result of the deletion
    // is ignored, so the caller sees the reason for the import failure.
    deleteKeyObject(objectType, keyType, working);
    return import.result;
  }
  // An identifier brought along by the caller is kept. A computed one needs a public key, so an
  // empty spki leaves the identifier empty.
  if (key->getId().empty() && !import.spki.empty()) key->setId(keymaterial::keyIdentifier(import.spki));
  return finish(ServiceResult::Success, true);
}

}  // namespace scframework::card
