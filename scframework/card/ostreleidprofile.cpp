/*
 * Builds the complete object tree of one card model from constants. Small helpers each create one
 * kind of object with the flags, path and key settings that kind shares. The two application
 * builders call them and hand the results to an application through unique_ptr. The exported
 * function then puts both applications and one credential of its own into a new content. A
 * certificate and its two keys are tied together by one hex identifier, and the two keys also by
 * one path and one label, so these values must change together.
 */
#include "scframework/card/ostreleidprofile.h"

#include <string>
#include <utility>

#include "scframework/core/textutils.h"

namespace scframework::card {

using datamodel::AccessCondition;
using datamodel::Bytes;
using datamodel::KeyAccessFlags;
using datamodel::KeyUsages;
using datamodel::ObjectPath;

// The extern declaration in the header gives this constant external linkage. A const at namespace
// scope would otherwise be private to this source file, and users of the header would fail to
// link.
const Bytes kOstrelEpkiAid = core::hexToBytes("E828BD080FF2505A5120564D51");
const Bytes kOstrelQscdAid = core::hexToBytes("51534344204170706C69636174696F6E");

namespace {

// secp384r1
const char kEcParams[] = "06052B81040022";
// sensitive, extractable, neverExtractable, local
constexpr unsigned long kPrivateKeyProperties = 0x1B;
// alwaysSensitive, local
constexpr unsigned long kPublicKeyProperties = 0x14;
constexpr std::int32_t kKeyGenOnCard = 2;
// Has to agree with the curve in kEcParams: secp384r1 has 384-bit keys, and placeOnCard writes
// both values into every key.
constexpr std::uint32_t kKeySize = 384;

// Labels keep their accented letters as single Latin-1 bytes (0xE9).
const char kAuthenticationKeyPin[] = "Cl\xE9" " d'authentification; PIN";
const char kAuthenticationKeyMoc[] = "Cl\xE9" " d'authentification; MOC";
// The literal is split after \xE9 because a hex escape swallows every hex digit that follows it.
// Joined, "\xE9e" would be read as the single escape E9E, which does not fit in a char.
const char kSignatureKey[] = "Cl\xE9" " de signature qualifi\xE9" "e";
const char kSignatureCertificate[] = "Certificat de signature qualifi\xE9" "e";

// The path gets exactly one AID, so each object sits directly in its application. The id is then
// the only part that tells two paths of the same application apart.
ObjectPath pathIn(const Bytes& aid, std::uint16_t id) {
  ObjectPath path;
  path.adfList.push_back(aid);
  path.id = id;
  return path;
}

// The four flags are positional and of one type, so a swapped pair still compiles. The order is
// private, modifiable, copyable, destroyable.
void setObjectFlags(datamodel::DataObject& object, bool priv, bool modifiable, bool copyable, bool destroyable) {
  object.setPrivate(priv);
  object.setModifiable(modifiable);
  object.setCopyable(copyable);
  object.setDestroyable(destroyable);
}

std::unique_ptr<datamodel::X509CertificateObject> certificate(const char* label, const ObjectPath& path,
                                                              const char* id, bool destroyable) {
  // The constructor's flags are not the final ones: setObjectFlags replaces them in the next step.
  // Certificates end up public, neither modifiable nor copyable, and destroyable only if the
  // caller says so, which is the case for QSCD but not for ePKI.
  auto object = std::make_unique<datamodel::X509CertificateObject>(label, false, true, true, true);
  setObjectFlags(*object, false, false, false, destroyable);
  object->setPath(path);
  object->setId(core::hexToBytes(id));
  return object;
}

// A P-384 key generated on the card at the path.
template <class Key>
void placeOnCard(Key& key, const ObjectPath& path, const char* id) {
  // Uses only setters that the private and the public key class both offer. Passing the same path
  // and id for both halves is what makes them a pair, and nothing here checks that.
  key.setKeyGen(kKeyGenOnCard);
  key.setPath(path);
  key.setId(core::hexToBytes(id));
  key.setKeySize(kKeySize);
  key.setEcParams(core::hexToBytes(kEcParams));
}

// Created with every flag set; private, neither copyable nor modifiable afterwards.
std::unique_ptr<datamodel::EcPrivateKeyObject> privateKey(const char* label, std::uint8_t credentialId,
                                                          std::uint32_t usages, AccessCondition condition,
                                                          const ObjectPath& path, const char* id,
                                                          bool destroyable) {
  auto key = std::make_unique<datamodel::EcPrivateKeyObject>(label, true, true, true, true);
  // Must equal the id of a credential in the same application: 1 for the PIN, 8 for the biometric
  // credential, 3 for the signature PIN. The second member of the access condition repeats that
  // number.
  key->setDefaultCredentialId(credentialId);
  setObjectFlags(*key, true, false, false, destroyable);
  key->setKeyProperties(KeyAccessFlags(kPrivateKeyProperties));
  key->setKeyOperations(KeyUsages(usages), condition);
  placeOnCard(*key, path, id);
  return key;
}

std::unique_ptr<datamodel::EcPublicKeyObject> publicKey(const char* label, const ObjectPath& path, const char* id,
                                                        bool destroyable) {
  auto key = std::make_unique<datamodel::EcPublicKeyObject>(label, false, true, true, true);
  setObjectFlags(*key, false, false, false, destroyable);
  key->setKeyProperties(KeyAccessFlags(kPublicKeyProperties));
  // Unlike a private key, the public half gets no credential and no access condition, and
  // verification is its only use.
  key->setKeyOperations(KeyUsages(datamodel::kKeyUsageVerify));
  placeOnCard(*key, path, id);
  return key;
}

std::unique_ptr<datamodel::OpaqueDataObject> opaqueData(const char* label, bool modifiable, const char* application,
                                                        const ObjectPath& path) {
  // The constructor's flags stay in force here, as no setObjectFlags call follows. Only the
  // modifiable flag varies: false for the key containers, true for the contact entries.
  auto object = std::make_unique<datamodel::OpaqueDataObject>(label, false, modifiable, false, false);
  object->setApplication(application);
  object->setPath(path);
  return object;
}

// Every PIN of the profile: 4 to 12 characters in 12 bytes padded with FF, changed now.
std::unique_ptr<datamodel::PasswordCredential> pin(std::int32_t purpose, std::uint8_t id, std::uint8_t cardId,
                                                   const char* label, bool local) {
  // The id is the number private keys refer to, while cardId is a separate number: 1 and 2 for the
  // PIN, 2 and 3 for the PUK, 3 and 0x84 for the signature PIN. Both are bytes, so swapping them
  // compiles.
  return std::make_unique<datamodel::PasswordCredential>(purpose, id, cardId, label, local, datamodel::PinAttribute());
}

std::unique_ptr<datamodel::Application> application(const char* name, const Bytes& aid) {
  auto app = std::make_unique<datamodel::Application>(name);
  app->setAid(aid);
  app->setReadOnly(true);
  app->addTechnicalPath("CIAinfo", pathIn(aid, 0x5032));
  return app;
}


// Two parallel sets, one used with the PIN and one with the biometric credential. The numbers run
// in step: key 1 has certificate 0x3401 and container 0xF001, key 2 has 0x3402 and 0xF002.
std::unique_ptr<datamodel::Application> buildEpki() {
  const Bytes& aid = kOstrelEpkiAid;
  auto app = application("ePKI", aid);

  const char kPinId[] = "18ADB6FBA2D01162ED80367A55568902";
  const char kMocId[] = "6846C602ECBC9B75EB6701732522EC51";
  auto pinCertificate = certificate("Certificat Authentification; PIN", pathIn(aid, 0x3401), kPinId, false);
  auto mocCertificate = certificate("Certificat Authentification; MOC", pathIn(aid, 0x3402), kMocId, false);
  auto pinPrivateKey = privateKey(kAuthenticationKeyPin, 1, datamodel::kKeyUsageSign, AccessCondition{1, 1, 0},
                                  pathIn(aid, 1), kPinId, false);
  auto mocPrivateKey = privateKey(kAuthenticationKeyMoc, 8, datamodel::kKeyUsageSign, AccessCondition{0x0A, 8, 0},
                                  pathIn(aid, 2), kMocId, false);
  auto pinPublicKey = publicKey(kAuthenticationKeyPin, pathIn(aid, 1), kPinId, false);
  auto mocPublicKey = publicKey(kAuthenticationKeyMoc, pathIn(aid, 2), kMocId, false);
  // The PIN object goes in before its MOC counterpart in all three lists. The local pointers are
  // null after the moves, so any further setting has to be made above.
  app->addPublicKey(std::move(pinPublicKey));
  app->addPublicKey(std::move(mocPublicKey));
  app->addPrivateKey(std::move(pinPrivateKey));
  app->addPrivateKey(std::move(mocPrivateKey));
  app->addCertificate(std::move(pinCertificate));
  app->addCertificate(std::move(mocCertificate));

  app->addOpaqueDataObject(opaqueData("VMQ Key Container 01", false, "CSP", pathIn(aid, 0xF001)));
  app->addOpaqueDataObject(opaqueData("VMQ Key Container 02", false, "CSP", pathIn(aid, 0xF002)));
  app->addOpaqueDataObject(
      opaqueData("Adresse \xE9" "lectronique #1", true, "ZQ VMQ Application", pathIn(aid, 0x101)));
  app->addOpaqueDataObject(
      opaqueData("Adresse \xE9" "lectronique #2", true, "ZQ VMQ Application", pathIn(aid, 0x102)));
  app->addOpaqueDataObject(
      opaqueData("Num\xE9" "ro de t\xE9" "l\xE9" "phone", true, "ZQ VMQ Application", pathIn(aid, 0x103)));
  app->addOpaqueDataObject(opaqueData("Contact en cas d'urgence", true, "ZQ VMQ Application", pathIn(aid, 0x104)));

  for (std::int32_t id : {1, 15, 16, 17})
    app->addCryptoMechanism(id, datamodel::MechanismCapabilities{1024, 2048, {3}});
  app->addCryptoMechanism(33, datamodel::MechanismCapabilities{256, 521, {3}});
  app->addCryptoMechanism(36, datamodel::MechanismCapabilities{256, 521, {3}});
  app->addCryptoMechanism(37, datamodel::MechanismCapabilities{384, 521, {3}});
  app->addCryptoMechanism(38, datamodel::MechanismCapabilities{512, 521, {3}});

  // Credentials 1 and 8 are the ones named by the two private keys above. Renumbering one here
  // means changing the key's credential id and access condition as well.
  app->addLocalCredential(pin(datamodel::kPurposeUser, 1, 2, "PIN", false));
  app->addLocalCredential(std::make_unique<datamodel::BiometricCredential>(
      datamodel::kSecretBiometric, datamodel::kPurposeUser, 8, 8, "Biometric", true));
  return app;
}

// Differs from ePKI in having a single key set, which is destroyable and whose private key also
// allows non-repudiation. The numbering pattern is the same: key 0x1F, certificate 0x341F,
// container 0xF01F.
std::unique_ptr<datamodel::Application> buildQscd() {
  const Bytes& aid = kOstrelQscdAid;
  auto app = application("QSCD", aid);
  app->addCryptoMechanism(37, datamodel::MechanismCapabilities{384, 521, {3, 5}});

  const char kId[] = "D6E7DED10E676A0B3C7E582E7C929077";
  auto signatureCertificate = certificate(kSignatureCertificate, pathIn(aid, 0x341F), kId, true);
  auto signaturePrivateKey =
      privateKey(kSignatureKey, 3, datamodel::kKeyUsageSign | datamodel::kKeyUsageNonRepudiation,
                 AccessCondition{1, 3, 0}, pathIn(aid, 0x1F), kId, true);
  auto signaturePublicKey = publicKey(kSignatureKey, pathIn(aid, 0x1F), kId, true);
  app->addPublicKey(std::move(signaturePublicKey));
  app->addPrivateKey(std::move(signaturePrivateKey));
  app->addCertificate(std::move(signatureCertificate));

  app->addOpaqueDataObject(opaqueData("QSCD Key Container 1F", false, "CSP", pathIn(aid, 0xF01F)));

  // Held in a variable first because pin() sets no path and this PIN needs one. It is the only PIN
  // of the profile that gets a path, made of the application's AID and id 0.
  auto signaturePin = pin(datamodel::kPurposeSignature, 3, 0x84, "Signature PIN", true);
  signaturePin->setPath(pathIn(aid, 0));
  app->addLocalCredential(std::move(signaturePin));
  return app;
}

}  // namespace

// The caller owns the whole tree. The PUK is attached to the content itself rather than to an
// application, unlike the other credentials.
std::unique_ptr<datamodel::CardContent> buildOstrelEidProfile() {
  auto content = std::make_unique<datamodel::CardContent>("Ostrel EID Card");
  content->addApplication(buildEpki(), false);
  content->addApplication(buildQscd(), false);
  content->addGlobalCredential(pin(datamodel::kPurposeAdministration, 2, 3, "PUK", false));
  return content;
}

}  // namespace scframework::card
