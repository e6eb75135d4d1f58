// Key containers of the card object: key pairs generated on the card or imported from the
// caller's key, their deletion, the container's public key, key sizes, the key agreement key
// that goes with a key and the signature-key question of the container enumeration.
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "minidriver/card/smartcard.h"
#include "minidriver/card/smartcardshared.h"
#include "minidriver/card/tavrinsmartcard.h"
#include "minidriver/entry/context/accessconditions.h"
#include "minidriver/entry/context/contextlookups.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/guid.h"
#include "platform/winerror.h"
#include "scframework/card/keymaterial.h"
#include "scframework/core/intbuffer.h"
#include "scframework/datamodel/accessrules.h"
#include "scframework/datamodel/builders.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/rsakey.h"
#include "scframework/framework-crypto/src/openssl/opensslcertificatehelper.h"
#include "scframework/piv/pivservice.h"

namespace kelvane::minidriver {

namespace {

namespace dm = scframework::datamodel;
namespace keymaterial = scframework::card::keymaterial;
using scframework::card::ServiceResult;

constexpr std::int32_t kObjectPublicKey = 5;
constexpr std::int32_t kObjectPrivateKey = 6;
constexpr std::uint32_t kMechanismRsa = 1;
constexpr std::uint32_t kMechanismEc = 33;
constexpr std::uint8_t kCardTypeNist = 11;
const Bytes kRsaExponent = {0x01, 0x00, 0x01};

bool isRsaKeySpec(DWORD keySpec) { return keySpec == AT_KEYEXCHANGE || keySpec == AT_SIGNATURE; }

// What a key spec gives the two key objects: usages and the extra rule operations of the private key.
struct KeySpecUsages {
  dm::KeyUsages privateUsages;
  dm::KeyUsages publicUsages;
  dm::AccessModes extraModes;
};

KeySpecUsages usagesOf(DWORD keySpec) {
  switch (keySpec) {
    case AT_KEYEXCHANGE:
      return {dm::KeyUsages(0x26), dm::KeyUsages(0x51), dm::AccessModes(0x280)};
    case AT_ECDHE_P256:
    case AT_ECDHE_P384:
    case AT_ECDHE_P521:
      return {dm::KeyUsages(0x104), dm::KeyUsages(0x140), dm::AccessModes(0x280)};
    default:  // signature keys, RSA and EC
      return {dm::KeyUsages(0x04), dm::KeyUsages(0x40), dm::AccessModes(0x200)};
  }
}

// The private and the public key object of a container before the card has seen them.
struct ContainerKeys {
  std::unique_ptr<dm::PrivateKeyObject> privateKey;
  std::unique_ptr<dm::PublicKeyObject> publicKey;
};

template <class Builder>
Builder& describePrivate(Builder& builder, const std::string& label, std::uint32_t keySize, const KeySpecUsages& usages,
                         std::uint8_t credentialId) {
  return builder.setLabel(label)
      .setPrivate(true)
      .setModifiable(false)
      .setCopyable(false)
      .setDestroyable(true)
      .setDefaultCredentialId(credentialId)
      .setAccessConditionRules(dm::makeKeyAccessRules(true, true, usages.extraModes, credentialId, 0))
      .setKeySize(keySize)
      .setKeyOperations(usages.privateUsages)
      .setKeyProperties(dm::KeyAccessFlags(0x0B))
      .setKeyOperationAccess(
          dm::makeKeyOperationAccess(true, true, usages.privateUsages, usages.extraModes, credentialId, 0));
}

template <class Builder>
Builder& describePublic(Builder& builder, const std::string& label, std::uint32_t keySize, const KeySpecUsages& usages) {
  return builder.setLabel(label)
      .setPrivate(false)
      .setModifiable(false)
      .setCopyable(false)
      .setDestroyable(true)
      .setAccessConditionRules(dm::makeKeyAccessRules(false, true, dm::AccessModes(), 0, 0))
      .setKeySize(keySize)
      .setKeyOperations(usages.publicUsages)
      .setKeyProperties(dm::KeyAccessFlags(0x04))
      .setKeyOperationAccess(dm::makeKeyOperationAccess(false, true, usages.publicUsages, dm::AccessModes(), 0, 0));
}

ContainerKeys makeContainerKeys(DWORD keySpec, const std::string& label, std::uint32_t keySize,
                                std::uint8_t credentialId) {
  const KeySpecUsages usages = usagesOf(keySpec);
  ContainerKeys keys;
  if (isRsaKeySpec(keySpec)) {
    dm::RsaPrivateKeyObjectBuilder privateBuilder;
    describePrivate(privateBuilder, label, keySize, usages, credentialId).setPublicExponent(kRsaExponent);
    dm::RsaPublicKeyObjectBuilder publicBuilder;
    describePublic(publicBuilder, label, keySize, usages).setPublicExponent(kRsaExponent);
    keys.privateKey = privateBuilder.build();
    keys.publicKey = publicBuilder.build();
  } else {
    const Bytes curve = curveOidForKeySpec(keySpec);
    dm::EcPrivateKeyObjectBuilder privateBuilder;
    describePrivate(privateBuilder, label, keySize, usages, credentialId).setEcParams(curve);
    dm::EcPublicKeyObjectBuilder publicBuilder;
    describePublic(publicBuilder, label, keySize, usages).setEcParams(curve);
    keys.privateKey = privateBuilder.build();
    keys.publicKey = publicBuilder.build();
  }
  return keys;
}

// The slot on the paths of both objects (the service gives the key its identifier once the card
// took it); container index, key spec and container name.
void placeInContainer(ContainerKeys& keys, BYTE containerIndex, DWORD keySpec, const std::string& name,
                      std::uint8_t slot) {
  for (dm::KeyObject* key : {static_cast<dm::KeyObject*>(keys.privateKey.get()),
                             static_cast<dm::KeyObject*>(keys.publicKey.get())}) {
    dm::ObjectPath path = key->getPath();
    path.id = slot;
    key->setPath(path);
  }
  keys.privateKey->setContainerIndex(containerIndex);
  keys.privateKey->setKeySpec(static_cast<std::uint8_t>(keySpec));
  keys.privateKey->setContainerName(name);
}

// Card results of generation, import and deletion: the card's refusal for want of the security
// status, a key it does not take (there), key material no PIV algorithm takes; anything else
// stays a failure of unknown cause.
DWORD keyChangeError(ServiceResult result) {
  switch (result) {
    case ServiceResult::Success: return 0;
    case ServiceResult::AccessDenied: return SCARD_W_SECURITY_VIOLATION;
    case ServiceResult::NotSupported: return SCARD_E_UNSUPPORTED_FEATURE;
    case ServiceResult::InvalidParameter: return SCARD_E_INVALID_PARAMETER;
    default: return SCARD_F_UNKNOWN_ERROR;
  }
}

// A card's refusal of a step after it took the new key (the old key's or its certificate's
// deletion): the security status, a full card, else a failure of unknown cause.
DWORD unfinishedChangeError(ServiceResult result) {
  switch (result) {
    case ServiceResult::Success: return 0;
    case ServiceResult::AccessDenied:
    case ServiceResult::ConditionsNotSatisfied: return SCARD_W_SECURITY_VIOLATION;
    case ServiceResult::NoMemory: return SCARD_E_WRITE_TOO_MANY;
    default: return SCARD_F_UNKNOWN_ERROR;
  }
}

// The private key, then the public key on its path, to the card.
ServiceResult importPair(scframework::piv::PivService& service, ContainerKeys& keys) {
  if (const ServiceResult imported = service.importKey(keys.privateKey.get(), 0, 0);
      imported != ServiceResult::Success)
    return imported;
  keys.publicKey->setPath(keys.privateKey->getPath());
  keys.publicKey->setId(keys.privateKey->getId());
  const ServiceResult published = service.importKey(keys.publicKey.get(), 0, 0);
  // A public key the service does not take leaves the container without the pair.
  if (published != ServiceResult::Success) keys.privateKey->setId({});
  return published;
}

// The bytes on the left filled with zeros up to the length; longer values stay whole.
Bytes leftPadded(const scframework::core::IntBuffer<unsigned char>& value, std::size_t length) {
  Bytes padded(value.size() < length ? length - value.size() : 0, 0);
  padded.insert(padded.end(), value.begin(), value.end());
  return padded;
}

// Clear copies of key material, wiped when they go.
struct SecretBytes {
  Bytes bytes;
  explicit SecretBytes(Bytes value) : bytes(std::move(value)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { scframework::core::secureZero(bytes.data(), bytes.size()); }
};

// The size in bits of an EC key: from its curve (the key reports bytes).
std::uint32_t ecKeyBits(const scframework::crypto::ECKey& key) {
  const std::optional<scframework::crypto::NamedCurve> curve = scframework::crypto::namedCurveFromName(key.getCurveName());
  if (curve) return static_cast<std::uint32_t>(curve->getKeySize());
  return static_cast<std::uint32_t>(key.getOrderBitLength());
}

// The caller's key material in the two key objects; the size in bits of the key.
std::uint32_t fillRsaKeys(ContainerKeys& keys, const scframework::crypto::RSAKey& key) {
  const auto bits = static_cast<std::uint32_t>(key.getBits());
  const std::size_t modulusLength = (bits + 7) / 8;
  const std::size_t halfLength = (bits + 15) / 16;
  const Bytes modulus = leftPadded(key.getModulus(), modulusLength);
  auto& privateKey = static_cast<dm::RsaPrivateKeyObject&>(*keys.privateKey);
  auto& publicKey = static_cast<dm::RsaPublicKeyObject&>(*keys.publicKey);
  privateKey.setPublicModulus(modulus);
  privateKey.setPublicExponent(kRsaExponent);
  privateKey.setPrimeP(SecretBytes(leftPadded(key.getPrime1(), halfLength)).bytes);
  privateKey.setPrimeQ(SecretBytes(leftPadded(key.getPrime2(), halfLength)).bytes);
  privateKey.setExponentP(SecretBytes(leftPadded(key.getExponent1(), halfLength)).bytes);
  privateKey.setExponentQ(SecretBytes(leftPadded(key.getExponent2(), halfLength)).bytes);
  privateKey.setCoefficient(SecretBytes(leftPadded(key.getCoefficient(), halfLength)).bytes);
  publicKey.setPublicModulus(modulus);
  publicKey.setPublicExponent(kRsaExponent);
  return bits;
}

std::uint32_t fillEcKeys(ContainerKeys& keys, const scframework::crypto::ECKey& key) {
  auto& privateKey = static_cast<dm::EcPrivateKeyObject&>(*keys.privateKey);
  auto& publicKey = static_cast<dm::EcPublicKeyObject&>(*keys.publicKey);
  privateKey.setValue(SecretBytes(key.getPrivateKey().toVector()).bytes);
  publicKey.setEcPoint(key.getPublicKeyBytes());
  return ecKeyBits(key);
}

}  // namespace

DWORD Smartcard::selectDefaultApplication() {
  if (getPivService() == nullptr) return SCARD_F_UNKNOWN_ERROR;
  dm::Application* application = m_pCardService->getDefaultApplication();
  if (application == nullptr) return SCARD_F_UNKNOWN_ERROR;
  if (m_pCardService->selectPath(application->getPath(), true) != ServiceResult::Success) return SCARD_F_UNKNOWN_ERROR;
  return 0;
}

DWORD Smartcard::prepareContainer(BYTE pinId, std::string& containerName, BYTE& credentialId) {
  if (containerName.empty()) {
    GUID guid{};
    if (SUCCEEDED(CoCreateGuid(&guid))) containerName = guidToString(guid, true);
  }
  BYTE secondCredentialId = 0;
  return getCredentialReference(pinId, credentialId, secondCredentialId);
}

void Smartcard::recordContainer(BYTE containerIndex, DWORD keySpec, DWORD keySize, BYTE pinId,
                                const dm::PrivateKeyObject& privateKey, std::string& containerName, Bytes& keyId) {
  keyId = privateKey.getId();
  getContainerName(containerName, privateKey.getLabel(), keyId);
  ContainerMapEntry entry;
  entry.index = containerIndex;
  setContainerEntryName(entry, containerName);
  entry.flags = CONTAINER_MAP_VALID_CONTAINER;
  entry.keySpec = keySpec;
  entry.keySize = keySize;
  entry.pinId = pinId;
  entry.altPinId = 0xFF;
  entry.keyId = keyId;
  setContainerMapEntry(containerIndex, entry);
}

DWORD Smartcard::generateKey(BYTE containerIndex, DWORD keySpec, DWORD keySize, BYTE pinId, std::string& containerName,
                             Bytes& keyId) {
  return changeKey(containerIndex, keySpec, keySize, pinId, {}, containerName, keyId);
}

DWORD Smartcard::replaceKey(BYTE containerIndex, DWORD keySpec, DWORD keySize, BYTE pinId, DWORD oldKeySpec,
                            const Bytes& oldKeyId, const scframework::crypto::Key* privateKey,
                            std::string& containerName, Bytes& keyId) {
  return changeKey(containerIndex, keySpec, keySize, pinId, {privateKey != nullptr, privateKey, &oldKeyId, oldKeySpec},
                   containerName, keyId);
}

DWORD Smartcard::importKey(BYTE containerIndex, DWORD keySpec, DWORD keySize, BYTE pinId,
                           const scframework::crypto::Key* privateKey, std::string& containerName, Bytes& keyId) {
  return changeKey(containerIndex, keySpec, keySize, pinId, {true, privateKey}, containerName, keyId);
}

DWORD Smartcard::changeKey(BYTE containerIndex, DWORD keySpec, DWORD keySize, BYTE pinId, const KeyChange& change,
                           std::string& containerName, Bytes& keyId) {
  // The caller's identifier names the slot; from here on keyId says whether the card holds the new key.
  const Bytes wanted = std::exchange(keyId, Bytes());
  BYTE credentialId = 0;
  if (const DWORD prepared = prepareContainer(pinId, containerName, credentialId); prepared != 0) return prepared;
  const scframework::crypto::RSAKey* rsaKey = nullptr;
  const scframework::crypto::ECKey* ecKey = nullptr;
  if (change.import) {
    const bool rsa = isRsaKeySpec(keySpec);
    rsaKey = rsa ? dynamic_cast<const scframework::crypto::RSAKey*>(change.importedKey) : nullptr;
    ecKey = rsa ? nullptr : dynamic_cast<const scframework::crypto::ECKey*>(change.importedKey);
    if ((rsaKey == nullptr || rsaKey->isNull()) && (ecKey == nullptr || ecKey->isNull())) return SCARD_F_UNKNOWN_ERROR;
    // The card and the key objects take the exponent 01 00 01 only: another would leave a public
    // key on the card that does not belong to the private one.
    if (rsaKey != nullptr && rsaKey->getPublicExponent().toVector() != kRsaExponent) return SCARD_E_INVALID_PARAMETER;
  }
  if (const DWORD selected = selectDefaultApplication(); selected != 0) return selected;

  ContainerKeys keys = makeContainerKeys(keySpec, containerName, change.import ? 0 : keySize, credentialId);
  if (change.import) {
    // The entry takes the key's own size, whatever the caller said.
    keySize = rsaKey != nullptr ? fillRsaKeys(keys, *rsaKey) : fillEcKeys(keys, *ecKey);
    keys.privateKey->setKeySize(keySize);
    keys.publicKey->setKeySize(keySize);
  }
  scframework::piv::PivService* service = getPivService();
  // Where the new key goes, and whether the card's rules let every write of the change through,
  // is settled before the card changes: with the old key's slot counted free (the card replaces a
  // key in full), the first slot the rules let the whole change take. A key that no slot takes,
  // or a change the rules refuse, leaves the old key and everything else as it was.
  const std::uint8_t oldSlot =
      change.oldKeyId != nullptr && change.oldKeyId->size() == 1 ? change.oldKeyId->front() : 0;
  std::uint8_t slot = wanted.size() == 1 ? wanted.front() : 0;
  if (slot == 0 && !service->findReplacementSlot(keys.privateKey.get(), !change.import, oldSlot, slot))
    return SCARD_E_UNSUPPORTED_FEATURE;
  if (service->checkKeyChange(slot, oldSlot) != ServiceResult::Success) return SCARD_W_SECURITY_VIOLATION;
  placeInContainer(keys, containerIndex, keySpec, containerName, slot);
  const KeptIndexChange kept(*this, containerIndex, slot, keySpec);
  const ServiceResult written = change.import
                                    ? importPair(*service, keys)
                                    : service->generateKeyPair(keys.privateKey.get(), keys.publicKey.get());
  // The service gives the key its slot as identifier once the card took it: a refusal after that
  // (the replaced key's certificate in its slot, the key history) is reported, and the container
  // holds the new key all the same.
  if (keys.privateKey->getId().empty()) return keyChangeError(written);
  ServiceResult unfinished = written;
  if (change.oldKeyId != nullptr) {
    // The new key stands; the old one goes from its own slot unless the card replaced it there,
    // and so does its saved entry.
    if (*change.oldKeyId != keys.privateKey->getId()) {
      const ServiceResult retired = retireReplacedKey(containerIndex, change.oldKeySpec, *change.oldKeyId);
      if (unfinished == ServiceResult::Success) unfinished = retired;
      // A key the card kept (its deletion refused) stays a container, at an index of its own.
      if (findPrivateKeyById(m_pCardService->getCardContent(), *change.oldKeyId) != nullptr)
        moveContainerMapEntry(containerIndex);
    }
    removeContainerMapEntry(containerIndex);
  }
  recordContainer(containerIndex, keySpec, keySize, pinId, *keys.privateKey, containerName, keyId);
  return unfinishedChangeError(unfinished);
}

ServiceResult Smartcard::retireReplacedKey(BYTE containerIndex, DWORD keySpec, const Bytes& keyId) {
  const ServiceResult deleted = deleteContainerKeys(containerIndex, keySpec, keyId);
  if (deleted != ServiceResult::Success) return deleted;
  const dm::X509CertificateObject* certificate = findCertificateById(m_pCardService->getCardContent(), keyId);
  if (certificate == nullptr) return ServiceResult::Success;
  const dm::ObjectPath path = certificate->getPath();
  return m_pCardService->deleteObject(dm::kObjectCertificate, path);
}

DWORD Smartcard::deleteContainer(BYTE containerIndex, DWORD keySpec, Bytes keyId) {
  if (const DWORD selected = selectDefaultApplication(); selected != 0) return selected;
  const KeptIndexChange kept(*this, containerIndex, std::nullopt, 0);
  return keyChangeError(deleteContainerKeys(containerIndex, keySpec, keyId));
}

ServiceResult Smartcard::deleteContainerKeys(BYTE containerIndex, DWORD keySpec, const Bytes& keyId) {
  dm::CardContent* content = m_pCardService->getCardContent();
  const std::int32_t keyType = isRsaKeySpec(keySpec) ? dm::kKeyTypeRsa : dm::kKeyTypeEc;
  // The paths are taken first: a deletion drops the object from the content.
  std::optional<dm::ObjectPath> privatePath;
  std::optional<dm::ObjectPath> publicPath;
  if (const dm::PrivateKeyObject* key = findPrivateKeyById(content, keyId)) privatePath = key->getPath();
  if (const dm::PublicKeyObject* key = findPublicKeyById(content, keyId)) publicPath = key->getPath();

  ServiceResult result = ServiceResult::Success;
  if (privatePath) result = m_pCardService->deleteKeyObject(kObjectPrivateKey, keyType, *privatePath);
  if (publicPath) {
    const ServiceResult deleted = m_pCardService->deleteKeyObject(kObjectPublicKey, keyType, *publicPath);
    if (result == ServiceResult::Success) result = deleted;
  }
  if (result == ServiceResult::Success) removeContainerMapEntry(containerIndex);
  return result;
}

bool Smartcard::certifiesContainerKey(PCARD_DATA pCardData, BYTE index, const Bytes& keyId, const Bytes& certificate) {
  ContainerRecord* record = nullptr;
  Bytes spki;
  if (hasContainerPublicKey(pCardData, index) && getContainerRecord(pCardData, index, &record) == 0) {
    spki.assign(record->publicKey.begin(), record->publicKey.end());
  } else if (const dm::PrivateKeyObject* key = findPrivateKeyById(m_pCardService->getCardContent(), keyId)) {
    spki = key->getPublicKeyInfo();  // a key this card object made or imported
  }
  return keymaterial::certifiesKey(certificate, spki);
}

DWORD Smartcard::getContainerInfo(Bytes keyId, Bytes& subjectPublicKeyInfo) {
  if (getPivService() == nullptr) return SCARD_F_UNKNOWN_ERROR;
  dm::CardContent* content = m_pCardService->getCardContent();
  const dm::PrivateKeyObject* privateKey = findPrivateKeyById(content, keyId);
  if (privateKey == nullptr) return SCARD_E_NO_KEY_CONTAINER;
  const bool ec = privateKey->getKeyType() == dm::kKeyTypeEc;

  Bytes value;
  Bytes exponent = kRsaExponent;
  if (const dm::PublicKeyObject* publicKey = findPublicKeyById(content, keyId)) {
    if (const auto* rsa = dynamic_cast<const dm::RsaPublicKeyObject*>(publicKey)) {
      value = rsa->getPublicModulus();
      exponent = keymaterial::exponentOrDefault(rsa->getPublicExponent());
    } else if (const auto* ecPublic = dynamic_cast<const dm::EcPublicKeyObject*>(publicKey)) {
      value = ecPublic->getEcPoint();
    }
  }
  if (value.empty()) {
    const DWORD read = toScardError(code(m_pCardService->readPublicKey(privateKey->getPath(), ec, value)));
    if (read != 0 && !value.empty()) return read;
  }

  Bytes spki;
  if (!value.empty()) {
    try {
      if (!ec) {
        spki = keymaterial::rsaSpki(value, exponent);
      } else if (const auto* ecPrivate = dynamic_cast<const dm::EcPrivateKeyObject*>(privateKey)) {
        if (const auto curve = keymaterial::curveOf(ecPrivate->getEcParams())) spki = keymaterial::ecSpki(*curve, value);
      }
    } catch (const std::exception&) {
      spki.clear();  // a point or modulus that makes no key
    }
  } else {
    dm::X509CertificateObject* certificate = findCertificateById(content, keyId);
    if (certificate == nullptr) return SCARD_E_NO_KEY_CONTAINER;
    Bytes der = certificate->getValue();
    if (der.empty()) {
      const DWORD read = toScardError(code(m_pCardService->readFile(certificate->getPath(), der, false, false)));
      if (read != 0) return read;
      if (!der.empty()) certificate->setValue(der);
    }
    spki = scframework::crypto::CertificateHandle(der).getPublicKeyInfo();
  }
  // A container whose public key cannot be told answers as one without a key.
  if (spki.empty()) return SCARD_E_NO_KEY_CONTAINER;
  subjectPublicKeyInfo = std::move(spki);
  return 0;
}

DWORD Smartcard::getFreeSpace(DWORD& freeSpace) {
  freeSpace = 0xFFFFFFFF;
  return 0;
}

DWORD Smartcard::getKeySizes(DWORD keySpec, CARD_KEY_SIZES& keySizes) {
  keySizes = {CARD_KEY_SIZES_CURRENT_VERSION, 0, 0, 0, 0};
  if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
  const scframework::card::MechanismMap& mechanisms = m_pCardService->getCryptoMechanisms();
  if (keySpec <= AT_SIGNATURE) {
    const auto rsa = mechanisms.find(kMechanismRsa);
    if (rsa == mechanisms.end()) return SCARD_E_INVALID_PARAMETER;
    DWORD minimum = rsa->second.minKeySize;
    if (settings() != nullptr && settings()->getDisableDeprecatedCryptographicAlgorithms() && minimum < 2048)
      minimum = 2048;
    const DWORD maximum = rsa->second.maxKeySize;
    keySizes = {CARD_KEY_SIZES_CURRENT_VERSION, minimum, maximum < 2048 ? 1024u : 2048u, maximum, 1024};
    return 0;
  }
  if (keySpec <= AT_ECDHE_P521) {
    const auto ec = mechanisms.find(kMechanismEc);
    if (ec == mechanisms.end()) return SCARD_E_INVALID_PARAMETER;
    DWORD bits = 521;
    if (keySpec == AT_ECDSA_P256 || keySpec == AT_ECDHE_P256) bits = 256;
    else if (keySpec == AT_ECDSA_P384 || keySpec == AT_ECDHE_P384) bits = 384;
    if (ec->second.maxKeySize < bits) return SCARD_E_UNSUPPORTED_FEATURE;
    keySizes = {CARD_KEY_SIZES_CURRENT_VERSION, bits, bits, bits, 1};
    return 0;
  }
  return SCARD_E_INVALID_PARAMETER;
}

DWORD Smartcard::getAssociatedEcdhKey(const Bytes& keyId, Bytes& ecdhKeyId) {
  if (getPivService() == nullptr || keyId.empty()) return SCARD_E_INVALID_PARAMETER;
  scframework::card::KeyPairMap pairs;
  if (m_pCardService->getKeyPairMap(pairs) != ServiceResult::Success || pairs.empty()) return SCARD_E_INVALID_PARAMETER;
  const auto found = pairs.find(keyId);
  if (found == pairs.end() || found->second.empty()) return SCARD_E_INVALID_PARAMETER;
  ecdhKeyId = found->second;
  return 0;
}

void Smartcard::applyKeyTypeConstraint(BYTE& signatureOnly, Bytes) {
  if (settings() != nullptr && settings()->getDisableKeyTypeConstraint()) signatureOnly = 0;
}

void TavrinSmartcard::applyKeyTypeConstraint(BYTE& signatureOnly, Bytes keyId) {
  if (settings() != nullptr && settings()->getDisableKeyTypeConstraint()) {
    signatureOnly = 0;
    return;
  }
  // The NIST profile's roles: 9C (digital signature) and 9E (card authentication) sign, the others do not.
  if (settings() != nullptr && settings()->getUseNistDefaultKeyType() && m_pCardService &&
      m_pCardService->getCardType() == kCardTypeNist && !keyId.empty())
    signatureOnly = keyId.front() == 0x9C || keyId.front() == 0x9E ? 1 : 0;
}

}  // namespace kelvane::minidriver
