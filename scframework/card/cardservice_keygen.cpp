// Key generation on the card: the card makes the key, the service reads the new public key
// back, completes the objects and enters copies of them into the card content.
#include "scframework/card/cardservice.h"
#include "scframework/card/keymaterial.h"

namespace scframework::card {

using datamodel::Bytes;
using datamodel::ObjectPath;

namespace {

// Only the id in the path is replaced; the application part stays as the caller set it. Both
// halves of a pair pass through here with the same id.
void markGenerated(datamodel::KeyObject& key, std::uint16_t id) {
  ObjectPath path = key.getPath();
  path.id = id;
  key.setPath(path);
  key.setNative(0);
  key.setKeyProperty(datamodel::kKeyPropertyLocal, true);
}

// The key's path; without adfList, the default application's AID as its only element.
ObjectPath modelPath(CardService& service, const datamodel::KeyObject& key) {
  // Works on a copy, so the caller has to set the result on the key. If the default AID can't be
  // had, adfList stays empty.
  ObjectPath path = key.getPath();
  if (path.adfList.empty()) {
    Bytes aid;
    if (service.getDefaultApplicationAid(aid)) path.adfList.push_back(aid);
  }
  return path;
}

}  // namespace

// The order is fixed: reserve an id, mark both objects, let the card generate, read the public
// part back, and only then fill in and enter the objects. An early return therefore leaves the
// card content without the pair, though the objects may already carry the new id.
ServiceResult CardService::generateKeyPair(datamodel::PrivateKeyObject* privateKey,
                                           datamodel::PublicKeyObject* publicKey) {
  // The types must match because the branch below is chosen from the private key alone and then
  // treats both halves alike.
  if (privateKey == nullptr || publicKey == nullptr || privateKey->getKeyType() != publicKey->getKeyType())
    return ServiceResult::GeneralError;
  std::uint16_t id = 0;
  if (!reservedQueryC(privateKey, id)) return ServiceResult::GeneralError;
  markGenerated(*privateKey, id);
  markGenerated(*publicKey, id);
  // The read commands take one byte, the low half of the id: 0x0112 is addressed as 0x12.
  const auto keyReference = static_cast<std::uint8_t>(id & 0xFF);
  const std::int32_t keyType = privateKey->getKeyType();

  // The card keeps a half-made key unusable: marked, then released.
  auto abandon = [&](ServiceResult failure) {
    // The results of both state changes are ignored and the original failure is handed back, so
    // the caller learns why the generation stopped. The two calls differ in the third argument,
    // and their order matters.
    if (m_card) {
      m_card->setObjectState(id, static_cast<std::uint32_t>(keyType), false, true);
      m_card->setObjectState(id, static_cast<std::uint32_t>(keyType), true, true);
    }
    return failure;
  };

  Bytes spki;
  Bytes publicPart;  // EC point or RSA modulus
  Bytes exponent;
  if (keyType == datamodel::kKeyTypeEc) {
    privateKey->setKeyGen(2);
    publicKey->setKeyGen(2);
    auto* ecPrivate = dynamic_cast<datamodel::EcPrivateKeyObject*>(privateKey);
    auto* ecPublic = dynamic_cast<datamodel::EcPublicKeyObject*>(publicKey);
    if (ecPrivate == nullptr || ecPublic == nullptr) return ServiceResult::GeneralError;
    // The curve comes from the public key's parameters. They are copied to the private key, along
    // with the size derived from the curve, so the halves can't disagree whatever the caller had
    // set.
    const auto curve = keymaterial::curveOf(ecPublic->getEcParams());
    if (!curve) return ServiceResult::InvalidParameter;
    const auto size = static_cast<std::uint32_t>(curve->getKeySize());
    privateKey->setKeySize(size);
    publicKey->setKeySize(size);
    ecPrivate->setEcParams(ecPublic->getEcParams());

    ServiceResult result = prepareEcKeyGeneration(privateKey, publicKey);
    if (result != ServiceResult::Success) return result;
    // This buffer only takes the answer of the call below. The point used for the key is fetched
    // afterwards by readEcPublicPoint; the RSA branch follows the same two steps with the modulus.
    core::ByteBuffer answer;
    result = readEcPublicKey(keyReference, static_cast<std::uint32_t>(keyType), answer);
    if (result != ServiceResult::Success) return abandon(result);
    result = readEcPublicPoint(keyReference, publicPart);
    if (result != ServiceResult::Success) return result;
    spki = keymaterial::ecSpki(*curve, publicPart);
  } else if (keyType == datamodel::kKeyTypeRsa) {
    privateKey->setKeyGen(1);
    publicKey->setKeyGen(1);
    auto* rsaPrivate = dynamic_cast<datamodel::RsaPrivateKeyObject*>(privateKey);
    auto* rsaPublic = dynamic_cast<datamodel::RsaPublicKeyObject*>(publicKey);
    if (rsaPrivate == nullptr || rsaPublic == nullptr) return ServiceResult::GeneralError;
    // For RSA the caller states the size in the public key, and it replaces whatever the private
    // key held.
    privateKey->setKeySize(publicKey->getKeySize());

    ServiceResult result = prepareRsaKeyGeneration(privateKey, publicKey);
    if (result != ServiceResult::Success) return abandon(result);
    core::ByteBuffer answer;
    result = readRsaPublicKey(keyReference, static_cast<std::uint32_t>(keyType), answer);
    if (result != ServiceResult::Success) return abandon(result);
    result = readRsaModulus(keyReference, publicPart);
    if (result != ServiceResult::Success) return result;
    // The exponent the card or the hook gave the public key, else the usual one.
    exponent = keymaterial::exponentOrDefault(rsaPublic->getPublicExponent());
    spki = keymaterial::rsaSpki(publicPart, exponent);
  } else {
    return ServiceResult::GeneralError;
  }
  // A public part that makes no key would give both objects an identifier of nothing.
  if (spki.empty()) return ServiceResult::GeneralError;

  // An identifier preset on the private key wins; otherwise it is derived from the new public key.
  // The public key takes it over in either case, losing its own, so that the pair can be matched
  // by identifier.
  if (privateKey->getId().empty()) privateKey->setId(keymaterial::keyIdentifier(spki));
  publicKey->setId(privateKey->getId());
  privateKey->setPublicKeyInfo(spki);
  publicKey->setPublicKeyInfo(spki);
  // The type is EC or RSA by now, and the casts above have proved the classes, so static casts are
  // enough here.
  if (keyType == datamodel::kKeyTypeEc) {
    static_cast<datamodel::EcPublicKeyObject*>(publicKey)->setEcPoint(publicPart);
  } else {
    auto* rsaPrivate = static_cast<datamodel::RsaPrivateKeyObject*>(privateKey);
    auto* rsaPublic = static_cast<datamodel::RsaPublicKeyObject*>(publicKey);
    rsaPrivate->setPublicModulus(publicPart);
    rsaPrivate->setPublicExponent(exponent);
    rsaPublic->setPublicModulus(publicPart);
    rsaPublic->setPublicExponent(exponent);
  }

  // The private key's path is used for both objects, so they end up in the same application even
  // if the public key named another.
  const ObjectPath path = modelPath(*this, *privateKey);
  privateKey->setPath(path);
  publicKey->setPath(path);
  // The objects are entered last, once identifiers, key values and paths are complete, since what
  // is set on them later would not reach the copies in the card content.
  addObjectToCardContent(publicKey);
  addObjectToCardContent(privateKey);
  return announceChange(keymaterial::firstPathElement(path));
}

ServiceResult CardService::generateSecretKey(datamodel::SecretKeyObject* secretKey) {
  if (secretKey == nullptr) return ServiceResult::GeneralError;
  std::uint16_t id = 0;
  if (!reservedQueryC(secretKey, id)) return ServiceResult::GeneralError;
  markGenerated(*secretKey, id);
  const std::int32_t keyType = secretKey->getKeyType();
  // Same form as for an imported secret key: id 0x0203 with key type 3 gives 03 03.
  secretKey->setId({static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>(keyType)});
  if (keyType == 3) {
    secretKey->setKeyGen(3);
  } else if (keyType == 4) {
    const std::uint32_t size = secretKey->getKeySize();
    // The size is tested before the card is asked for anything beyond the id. Only key type 4 has
    // this limit; for example, 16 passes and 32 is refused. Types other than 3 and 4 keep the key
    // generation value they came with.
    if (size != 8 && size != 16 && size != 24) return ServiceResult::GeneralError;
    secretKey->setKeyGen(4);
  }
  const ServiceResult result = prepareKeyRegeneration(secretKey);
  // On failure the key is not entered and nothing is announced, although the object keeps its new
  // id.
  if (result != ServiceResult::Success) return result;

  const ObjectPath path = modelPath(*this, *secretKey);
  secretKey->setPath(path);
  addObjectToCardContent(secretKey);
  return announceChange(keymaterial::firstPathElement(path));
}

}  // namespace scframework::card
