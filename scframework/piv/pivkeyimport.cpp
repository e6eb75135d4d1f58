// Key import: certificates become PIV certificate objects, RSA and EC private keys go to the
// card component by component with the key-component PUT DATA (start marker, components, end
// marker). The card content changes only after the card took the object.
#include <initializer_list>
#include <utility>

#include "scframework/card/keymaterial.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/iso7816/dataelement.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/pivtables.h"

namespace scframework::piv {

namespace {

namespace keymaterial = card::keymaterial;
using datamodel::ObjectPath;

constexpr std::uint8_t kRsaStart = 0x39;
constexpr std::uint8_t kRsaExponent = 0x40;
constexpr std::uint8_t kRsaModulus = 0x41;
constexpr std::uint8_t kRsaPrimeP = 0x42;
constexpr std::uint8_t kRsaPrimeQ = 0x43;
constexpr std::uint8_t kRsaExponentP = 0x44;
constexpr std::uint8_t kRsaExponentQ = 0x45;
constexpr std::uint8_t kRsaCoefficient = 0x46;
constexpr std::uint8_t kRsaEnd = 0x47;
constexpr std::uint8_t kEcStart = 0x50;
constexpr std::uint8_t kEcPoint = 0x51;
constexpr std::uint8_t kEcScalar = 0x52;
constexpr std::uint8_t kEcEnd = 0x53;
constexpr std::uint8_t kNoPivAlgorithm = 0xFF;  // pivAlgorithmId of a size without one

// Clear copies of key components, wiped when they go.
struct WipedBytes {
  Bytes bytes;
  explicit WipedBytes(Bytes value) : bytes(std::move(value)) {}
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { core::secureZero(bytes.data(), bytes.size()); }
};

bool allPresent(std::initializer_list<Bytes> parts) {
  for (const Bytes& part : parts)
    if (part.empty()) return false;
  return true;
}

// The key reference a one-byte id names; 0 for any other id.
std::uint8_t referenceFromId(const Bytes& id) { return id.size() == 1 ? id[0] : 0; }

// The public point of an EC private key: from its SubjectPublicKeyInfo, else computed from
// the scalar on the key's curve; empty when neither gives one.
Bytes publicPointOf(const datamodel::EcPrivateKeyObject& key, const Bytes& scalar) {
  const Bytes spki = key.getPublicKeyInfo();
  if (!spki.empty()) {
    const auto publicKey = crypto::createEcPublicKeyFromSpki(spki);
    return publicKey ? publicKey->getPublicKeyBytes() : Bytes();
  }
  const auto curve = keymaterial::curveOf(key.getEcParams());
  if (!curve) return {};
  const auto privateKey = crypto::createEcPrivateKey(*curve, core::ByteBuffer(scalar.data(), scalar.size()));
  return privateKey && !privateKey->isNull() ? privateKey->getPublicKeyBytes() : Bytes();
}

}  // namespace

ServiceResult PivService::putKeyComponent(std::uint8_t keyReference, std::uint8_t algorithm, std::uint8_t tag,
                                          const Bytes& value) {
  const core::ByteBuffer component =
      iso7816::dataElementToBytes(iso7816::ImplicitOctetString(iso7816::BerTag(tag), value.data(), value.size()));
  return checkCardResult(pivCard()->putKeyData(keyReference, algorithm, component));
}

ServiceResult PivService::importKey(datamodel::DataObject* object, std::uint8_t option, std::uint32_t keyMaterial) {
  if (object == nullptr) return ServiceResult::InvalidParameter;
  if (!pivCard()) return ServiceResult::GeneralError;

  ServiceResult forgotten = ServiceResult::Success;  // a refusal after the card took the key
  switch (object->getObjectType()) {
    case datamodel::kObjectCertificate: {
      auto* certificate = dynamic_cast<datamodel::X509CertificateObject*>(object);
      if (certificate == nullptr) return ServiceResult::GeneralError;
      const Bytes der = certificate->getValue();
      const Bytes id = certificate->getId();
      std::uint16_t container = keyReferenceToContainerId(referenceFromId(id));
      if (container == 0 && certificate->getPath().id == 0) findFreeKeyContainer(container);
      if (container == 0) return ServiceResult::NotImplemented;
      ObjectPath path = certificate->getPath();
      path.id = container;
      certificate->setPath(path);
      // A certificate file created before its first write: it joins the content with its key
      // id and container, so that the write finds it; the card, the cache, the key history and
      // the state record wait for the value.
      if (der.empty()) {
        addObjectToCardContent(certificate);
        return ServiceResult::Success;
      }
      const ServiceResult written = writeCertificate(certificate, der);
      if (written != ServiceResult::Success) return written;
      removeCachedDataObject(kContainerInfoTag);
      if (!id.empty()) updateKeyHistory();
      break;
    }
    case datamodel::kObjectPublicKey:
      // The card holds the public key with its private key: nothing to write.
      return dynamic_cast<datamodel::PublicKeyObject*>(object) ? ServiceResult::Success : ServiceResult::GeneralError;
    case datamodel::kObjectPrivateKey: {
      auto* key = dynamic_cast<datamodel::PrivateKeyObject*>(object);
      if (key == nullptr) return ServiceResult::GeneralError;
      // The slot: the key's one-byte identifier, else its path's (the key then receives the slot
      // as identifier only once the card took it), else the search's.
      std::uint8_t reference = referenceFromId(key->getId());
      if (reference == 0 && key->getPath().id <= 0xFF) reference = static_cast<std::uint8_t>(key->getPath().id);
      if (reference == 0 && key->getPath().id == 0) findFreeKeyReference(key, false, key->canDerive(), reference);
      // No slot takes the key: nothing is sent.
      if (reference == 0) return ServiceResult::NotSupported;
      ObjectPath path = key->getPath();
      path.id = reference;
      key->setPath(path);

      // Whatever can refuse the key is asked before its first component goes.
      const std::int32_t keyType = key->getKeyType();
      if (keyType == datamodel::kKeyTypeEc) {
        auto* ecKey = dynamic_cast<datamodel::EcPrivateKeyObject*>(key);
        if (ecKey == nullptr) return ServiceResult::GeneralError;
        const WipedBytes scalar(ecKey->getValue());
        if (!keymaterial::curveOf(ecKey->getEcParams()) || scalar.bytes.empty()) return ServiceResult::InvalidParameter;
      } else if (keyType == datamodel::kKeyTypeRsa) {
        auto* rsaKey = dynamic_cast<datamodel::RsaPrivateKeyObject*>(key);
        if (rsaKey == nullptr) return ServiceResult::GeneralError;
        const WipedBytes p(rsaKey->getPrimeP()), q(rsaKey->getPrimeQ()), dp(rsaKey->getExponentP()),
            dq(rsaKey->getExponentQ()), qinv(rsaKey->getCoefficient());
        if (!allPresent({rsaKey->getPublicModulus(), rsaKey->getPublicExponent(), p.bytes, q.bytes, dp.bytes,
                         dq.bytes, qinv.bytes}))
          return ServiceResult::InvalidParameter;
      } else {
        return ServiceResult::NotImplemented;
      }
      // A size no PIV algorithm has: the card would refuse it after the start marker.
      if (pivAlgorithmId(keyType, key->getKeySize()) == kNoPivAlgorithm) return ServiceResult::InvalidParameter;

      datamodel::Application* application = getFirstApplication();
      // A key already in the slot: the card replaces it once it took the end marker, and keeps
      // it when it refuses a component.
      const bool replacing =
          application != nullptr && datamodel::findObjectById(application->privateKeys(), Bytes{reference}) != nullptr;
      const ServiceResult written = keyType == datamodel::kKeyTypeEc ? importEcPrivateKey(key, option, keyMaterial)
                                                                    : importRsaPrivateKey(key, option, keyMaterial);
      if (written != ServiceResult::Success) {
        // What reached the card of a key for a free slot is taken away again (that failure is
        // not reported); a key the card kept stays.
        if (!replacing) deleteKeyObject(datamodel::kObjectPrivateKey, keyType, key->getPath());
        return written;
      }
      // The card holds the new key whatever it answers to the old certificate's deletion and to
      // the key history's update; the first refusal is the result.
      if (replacing) forgotten = forgetReplacedKey(*application, reference);
      key->setId({reference});
      // A public key cached for the slot belongs to the key that was there before.
      removeCachedPublicKey(reference);
      ServiceResult announced = ServiceResult::Success;
      updateKeyHistory(&announced);
      if (forgotten == ServiceResult::Success) forgotten = announced;
      break;
    }
    case datamodel::kObjectOpaqueData:
      return dynamic_cast<datamodel::OpaqueDataObject*>(object) ? ServiceResult::NotSupported
                                                                : ServiceResult::GeneralError;
    default:
      // Authority certificates, secret keys, attributes: not imported, nothing touched.
      return ServiceResult::NotSupported;
  }

  removeCachedDataObject(kKeyContainerInfoTag);
  addObjectToCardContent(object);
  const ServiceResult stamped = refreshStateRecord(Bytes());
  return forgotten != ServiceResult::Success ? forgotten : stamped;
}

ServiceResult PivService::importRsaPrivateKey(datamodel::PrivateKeyObject* privateKey, std::uint8_t, std::uint32_t) {
  auto* key = dynamic_cast<datamodel::RsaPrivateKeyObject*>(privateKey);
  if (!pivCard() || key == nullptr) return ServiceResult::InvalidParameter;
  const auto reference = static_cast<std::uint8_t>(key->getPath().id & 0xFF);
  const std::uint8_t algorithm = pivAlgorithmId(key->getKeyType(), key->getKeySize());

  const WipedBytes p(key->getPrimeP()), q(key->getPrimeQ()), dp(key->getExponentP()), dq(key->getExponentQ()),
      qinv(key->getCoefficient());
  const std::pair<std::uint8_t, const Bytes*> components[] = {
      {kRsaStart, nullptr},     {kRsaExponent, nullptr}, {kRsaModulus, nullptr},
      {kRsaPrimeP, &p.bytes},   {kRsaPrimeQ, &q.bytes},  {kRsaExponentP, &dp.bytes},
      {kRsaExponentQ, &dq.bytes}, {kRsaCoefficient, &qinv.bytes}, {kRsaEnd, nullptr}};
  const Bytes exponent = key->getPublicExponent();
  const Bytes modulus = key->getPublicModulus();
  for (const auto& [tag, secret] : components) {
    const Bytes* value = secret;
    if (tag == kRsaExponent) value = &exponent;
    if (tag == kRsaModulus) value = &modulus;
    const ServiceResult sent = putKeyComponent(reference, algorithm, tag, value ? *value : Bytes());
    if (sent != ServiceResult::Success) return sent;
  }
  return ServiceResult::Success;
}

ServiceResult PivService::importEcPrivateKey(datamodel::PrivateKeyObject* privateKey, std::uint8_t, std::uint32_t) {
  auto* key = dynamic_cast<datamodel::EcPrivateKeyObject*>(privateKey);
  if (!pivCard() || key == nullptr) return ServiceResult::InvalidParameter;
  const auto reference = static_cast<std::uint8_t>(key->getPath().id & 0xFF);
  const std::uint8_t algorithm = pivAlgorithmId(key->getKeyType(), key->getKeySize());

  ServiceResult sent = putKeyComponent(reference, algorithm, kEcStart, Bytes());
  if (sent != ServiceResult::Success) return sent;
  const WipedBytes scalar(key->getValue());
  const Bytes point = publicPointOf(*key, scalar.bytes);
  if (!point.empty()) {
    sent = putKeyComponent(reference, algorithm, kEcPoint, point);
    if (sent != ServiceResult::Success) return sent;
  }
  sent = putKeyComponent(reference, algorithm, kEcScalar, scalar.bytes);
  if (sent != ServiceResult::Success) return sent;
  return putKeyComponent(reference, algorithm, kEcEnd, Bytes());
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

}  // namespace scframework::piv
