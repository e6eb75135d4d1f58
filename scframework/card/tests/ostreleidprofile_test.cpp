// The built-in national eID content and its installation by a service of card type 4.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "scframework/card/cardservice.h"
#include "scframework/card/ostreleidprofile.h"
#include "scframework/core/textutils.h"
#include "scframework/datamodel/archives/cardarchives.h"

namespace {

using namespace scframework;
using datamodel::AccessCondition;
using datamodel::Application;
using datamodel::Bytes;
using datamodel::KeyOperationAccess;

std::string hex(const Bytes& b) { return core::bytesToHex(b); }

// Labels come back in list order, so comparing against a literal vector checks the order of the
// objects as well as their names.
template <class List>
std::vector<std::string> labels(const List& objects) {
  std::vector<std::string> out;
  for (const auto& object : objects) out.push_back(object->getLabel());
  return out;
}

// Returns the path ids in list order and, on the way, requires that each object's path consists of
// exactly one ADF, the given AID. The check is non-fatal, so a wrong path is reported with the
// object's label and the ids are still collected.
template <class List>
std::vector<int> pathIds(const List& objects, const Bytes& aid) {
  std::vector<int> out;
  for (const auto& object : objects) {
    EXPECT_EQ(object->getPath().adfList, std::vector<Bytes>{aid}) << object->getLabel();
    out.push_back(object->getPath().id);
  }
  return out;
}

// Filled positionally at the call sites, so the field order is part of the contract: {true, false,
// false, true} means private and destroyable.
struct Flags {
  bool priv, modifiable, copyable, destroyable;
};
void expectFlags(const datamodel::DataObject& object, Flags flags) {
  EXPECT_EQ(object.isPrivate(), flags.priv) << object.getLabel();
  EXPECT_EQ(object.isModifiable(), flags.modifiable) << object.getLabel();
  EXPECT_EQ(object.isCopyable(), flags.copyable) << object.getLabel();
  EXPECT_EQ(object.isDestroyable(), flags.destroyable) << object.getLabel();
}

// Generation mark 2, 384 bits and the EC type are fixed here because all keys of the profile share
// them; only the property bits and the id vary. The id is compared as upper-case hex without
// separators.
void expectEcKey(const datamodel::KeyObject& key, unsigned long properties, const char* id) {
  EXPECT_EQ(key.getKeyProperties().to_ulong(), properties) << key.getLabel();
  EXPECT_EQ(key.getKeyGen(), 2) << key.getLabel();
  EXPECT_EQ(key.getKeySize(), 384u) << key.getLabel();
  EXPECT_EQ(key.getKeyType(), datamodel::kKeyTypeEc) << key.getLabel();
  EXPECT_EQ(hex(key.getId()), id) << key.getLabel();
}

// A private key and its public key carry the same id, which is how the two halves are matched; the
// MOC certificate repeats the id of its key pair as well.
const char kPinId[] = "18ADB6FBA2D01162ED80367A55568902";
const char kMocId[] = "6846C602ECBC9B75EB6701732522EC51";
const char kQscdId[] = "D6E7DED10E676A0B3C7E582E7C929077";
const char kPinKeyLabel[] = "Cl\xE9 d'authentification; PIN";
const char kMocKeyLabel[] = "Cl\xE9 d'authentification; MOC";
// The literal is split because a hex escape swallows every hex digit after it: written in one
// piece, \xE9e would be read as a single, too large character. In the labels above a space ends
// the escape.
const char kSignatureKeyLabel[] = "Cl\xE9 de signature qualifi\xE9" "e";

TEST(OstrelEidProfile, EpkiApplication) {
  const auto content = card::buildOstrelEidProfile();
  // Fatal, because the code below indexes the list.
  ASSERT_EQ(content->applications().size(), 2u);
  EXPECT_EQ(content->getLabel(), "Ostrel EID Card");
  // A reference into the content, valid only as long as the content object lives.
  Application& app = *content->applications()[0];
  const Bytes& aid = card::kOstrelEpkiAid;
  EXPECT_EQ(app.getName(), "ePKI");
  EXPECT_EQ(hex(app.getAid()), "E828BD080FF2505A5120564D51");
  EXPECT_TRUE(app.isReadOnly());
  // The application itself has an empty ADF list, while its technical path and its objects name
  // the application's AID.
  EXPECT_TRUE(app.getPath().adfList.empty());
  // Fatal, because at() throws when the entry does not exist.
  ASSERT_EQ(app.technicalPath().count("CIAinfo"), 1u);
  EXPECT_EQ(app.technicalPath().at("CIAinfo").id, 0x5032);
  EXPECT_EQ(app.technicalPath().at("CIAinfo").adfList, std::vector<Bytes>{aid});

  EXPECT_EQ(labels(app.certificates()),
            (std::vector<std::string>{"Certificat Authentification; PIN", "Certificat Authentification; MOC"}));
  // The low byte links a certificate to its key: file 0x3401 goes with key 1 and container 0xF001,
  // file 0x3402 with key 2 and container 0xF002. The second application follows the same pattern
  // with 0x341F, 0x1F and 0xF01F.
  EXPECT_EQ(pathIds(app.certificates(), aid), (std::vector<int>{0x3401, 0x3402}));
  for (const auto& certificate : app.certificates()) expectFlags(*certificate, {false, false, false, false});
  // The cast is not checked at run time, so the profile has to build this entry as an
  // X509CertificateObject.
  EXPECT_EQ(hex(static_cast<datamodel::X509CertificateObject&>(*app.certificates()[1]).getId()), kMocId);

  // The labels keep the accented letter as the single byte E9.
  EXPECT_EQ(labels(app.privateKeys()), (std::vector<std::string>{kPinKeyLabel, kMocKeyLabel}));
  EXPECT_EQ(labels(app.publicKeys()), (std::vector<std::string>{kPinKeyLabel, kMocKeyLabel}));
  EXPECT_EQ(pathIds(app.privateKeys(), aid), (std::vector<int>{1, 2}));
  EXPECT_EQ(pathIds(app.publicKeys(), aid), (std::vector<int>{1, 2}));
  // The second number of the sign condition repeats the key's default credential: 1 for the PIN
  // key, 8 for the MOC key. A changed credential id has to be changed in both places.
  const struct {
    const char* id;
    std::uint8_t credential;
    AccessCondition sign;
  } keys[] = {{kPinId, 1, {1, 1, 0}}, {kMocId, 8, {0x0A, 8, 0}}};
  for (std::size_t i = 0; i < 2; ++i) {
    const datamodel::PrivateKeyObject& key = *app.privateKeys()[i];
    expectFlags(key, {true, false, false, false});
    expectEcKey(key, 0x1B, keys[i].id);
    EXPECT_EQ(key.getDefaultCredentialId(), keys[i].credential);
    EXPECT_EQ(key.getKeyOperations().to_ulong(), datamodel::kKeyUsageSign);
    // The access map is keyed by operation number; signing is entry 2 and must be the only entry.
    EXPECT_EQ(key.getKeyOperationAccess(), (KeyOperationAccess{{2, keys[i].sign}}));
    EXPECT_EQ(hex(static_cast<const datamodel::EcPrivateKeyObject&>(key).getEcParams()), "06052B81040022");

    const datamodel::PublicKeyObject& publicKey = *app.publicKeys()[i];
    expectFlags(publicKey, {false, false, false, false});
    expectEcKey(publicKey, 0x14, keys[i].id);
    // No credential is named in this condition: its second number is 0, where the private keys
    // have 1 or 8.
    EXPECT_EQ(publicKey.getKeyOperationAccess(), (KeyOperationAccess{{6, AccessCondition{1, 0, 0}}}));
    EXPECT_EQ(hex(static_cast<const datamodel::EcPublicKeyObject&>(publicKey).getEcParams()), "06052B81040022");
  }

  EXPECT_EQ(labels(app.opaqueDataObjects()),
            (std::vector<std::string>{"VMQ Key Container 01", "VMQ Key Container 02", "Adresse \xE9" "lectronique #1",
                                      "Adresse \xE9" "lectronique #2", "Num\xE9" "ro de t\xE9l\xE9" "phone",
                                      "Contact en cas d'urgence"}));
  EXPECT_EQ(pathIds(app.opaqueDataObjects(), aid), (std::vector<int>{0xF001, 0xF002, 0x101, 0x102, 0x103, 0x104}));
  // The first two objects are the key containers, fixed and owned by "CSP"; the four personal data
  // objects from index 2 on are modifiable and belong to the other application name.
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& object = *app.opaqueDataObjects()[i];
    expectFlags(object, {false, i >= 2, false, false});
    EXPECT_EQ(object.getApplication(), i < 2 ? "CSP" : "ZQ VMQ Application");
  }

  // The ids are gathered in iteration order, so the comparison below also requires them to come
  // out ascending.
  std::vector<int> mechanisms;
  for (const auto& [id, capabilities] : app.cryptoMechanisms()) {
    mechanisms.push_back(id);
    EXPECT_EQ(capabilities.mechanismCapabilities, std::set<std::int32_t>{3}) << id;
  }
  EXPECT_EQ(mechanisms, (std::vector<int>{1, 15, 16, 17, 33, 36, 37, 38}));
  EXPECT_EQ(app.cryptoMechanisms().at(17).maxKeySize, 2048u);
  EXPECT_EQ(app.cryptoMechanisms().at(38).minKeySize, 512u);

  ASSERT_EQ(app.localCredentials().size(), 2u);
  const datamodel::Credential& pin = *app.localCredentials()[0];
  EXPECT_EQ(pin.getLabel(), "PIN");
  EXPECT_EQ(pin.getCredentialId(), 1);
  // The credential id and the card's own reference are separate numbers and overlap: the PIN has
  // id 1 and card reference 2, while the PUK has id 2 and card reference 3. Mixing them up would
  // address the wrong secret.
  EXPECT_EQ(pin.getCardCredentialId(), 2);
  EXPECT_FALSE(pin.isLocal());
  // The cast yields null for another credential class, so this checks the concrete type and not
  // just the label.
  ASSERT_NE(dynamic_cast<const datamodel::PasswordCredential*>(&pin), nullptr);
  const datamodel::Credential& biometric = *app.localCredentials()[1];
  EXPECT_EQ(biometric.getLabel(), "Biometric");
  EXPECT_EQ(biometric.getSecretType(), datamodel::kSecretBiometric);
  EXPECT_EQ(biometric.getCardCredentialId(), 8);
  EXPECT_TRUE(biometric.isLocal());
}

TEST(OstrelEidProfile, QscdApplicationAndGlobalPuk) {
  const auto content = card::buildOstrelEidProfile();
  Application& app = *content->applications()[1];
  const Bytes& aid = card::kOstrelQscdAid;
  EXPECT_EQ(app.getName(), "QSCD");
  EXPECT_EQ(hex(app.getAid()), "51534344204170706C69636174696F6E");
  EXPECT_TRUE(app.isReadOnly());
  EXPECT_EQ(app.technicalPath().at("CIAinfo").adfList, std::vector<Bytes>{aid});
  ASSERT_EQ(app.cryptoMechanisms().size(), 1u);
  // Mechanism 37 has the extra capability 5 here, but only 3 in the first application; the service
  // test below relies on that difference.
  EXPECT_EQ(app.cryptoMechanisms().at(37).mechanismCapabilities, (std::set<std::int32_t>{3, 5}));

  ASSERT_EQ(app.certificates().size(), 1u);
  EXPECT_EQ(app.certificates()[0]->getLabel(), "Certificat de signature qualifi\xE9" "e");
  // The certificate and both keys of this application are destroyable, unlike those of the first
  // one; the key container is not.
  expectFlags(*app.certificates()[0], {false, false, false, true});
  EXPECT_EQ(pathIds(app.certificates(), aid), std::vector<int>{0x341F});

  ASSERT_EQ(app.privateKeys().size(), 1u);
  const auto& key = *app.privateKeys()[0];
  EXPECT_EQ(key.getLabel(), kSignatureKeyLabel);
  expectFlags(key, {true, false, false, true});
  expectEcKey(key, 0x1B, kQscdId);
  EXPECT_EQ(key.getDefaultCredentialId(), 3);
  // 0x204 has bits 2 and 9 set, the same numbers that key the two access entries on the next line,
  // so each allowed operation has its condition.
  EXPECT_EQ(key.getKeyOperations().to_ulong(), 0x204u);
  EXPECT_EQ(key.getKeyOperationAccess(), (KeyOperationAccess{{2, {1, 3, 0}}, {9, {1, 3, 0}}}));
  EXPECT_EQ(pathIds(app.privateKeys(), aid), std::vector<int>{0x1F});

  ASSERT_EQ(app.publicKeys().size(), 1u);
  expectFlags(*app.publicKeys()[0], {false, false, false, true});
  expectEcKey(*app.publicKeys()[0], 0x14, kQscdId);
  EXPECT_EQ(pathIds(app.publicKeys(), aid), std::vector<int>{0x1F});

  ASSERT_EQ(app.opaqueDataObjects().size(), 1u);
  EXPECT_EQ(app.opaqueDataObjects()[0]->getLabel(), "QSCD Key Container 1F");
  expectFlags(*app.opaqueDataObjects()[0], {false, false, false, false});
  EXPECT_EQ(pathIds(app.opaqueDataObjects(), aid), std::vector<int>{0xF01F});

  ASSERT_EQ(app.localCredentials().size(), 1u);
  const auto& signaturePin = *app.localCredentials()[0];
  EXPECT_EQ(signaturePin.getLabel(), "Signature PIN");
  EXPECT_EQ(signaturePin.getSecretPurpose(), datamodel::kPurposeSignature);
  // Only the card reference is 0x84; the credential id is 3, which the signature key uses as its
  // default credential and in its access conditions.
  EXPECT_EQ(signaturePin.getCardCredentialId(), 0x84);
  EXPECT_EQ(signaturePin.getPath().adfList, std::vector<Bytes>{aid});
  // The path leads to the application only, so its id stays 0.
  EXPECT_EQ(signaturePin.getPath().id, 0);

  // The PUK belongs to the content as a whole and appears in neither application's local
  // credentials.
  ASSERT_EQ(content->globalCredentials().size(), 1u);
  const auto* puk = dynamic_cast<const datamodel::PasswordCredential*>(content->globalCredentials()[0].get());
  ASSERT_NE(puk, nullptr);
  EXPECT_EQ(puk->getLabel(), "PUK");
  EXPECT_EQ(puk->getSecretPurpose(), datamodel::kPurposeAdministration);
  EXPECT_EQ(puk->getCredentialId(), 2);
  EXPECT_EQ(puk->getCardCredentialId(), 3);
  EXPECT_FALSE(puk->isLocal());
  const datamodel::PinAttribute attribute = puk->getPinAttribute();
  EXPECT_EQ(attribute.minSize, 4);
  EXPECT_EQ(attribute.maxSize, 12);
  // The reserved size equals the maximum, so the longest allowed PUK of 12 characters leaves no
  // room for padding, and one of 4 leaves 8 bytes.
  EXPECT_EQ(attribute.reservedSize, 12);
  EXPECT_EQ(attribute.paddingChar, 0xFF);
  // The profile sets a change time itself; a zero time would stand for a secret that was never
  // changed.
  EXPECT_FALSE(attribute.lastChange.isZero());
}

// Each call has to return an independent object tree with equal exported content, so changes to
// one build cannot show up in another.
TEST(OstrelEidProfile, TwoBuildsDifferOnlyInChangeTimes) {
  // The change times are not part of the document; everything else is.
  const auto first = card::buildOstrelEidProfile();
  const auto second = card::buildOstrelEidProfile();
  EXPECT_EQ(datamodel::exportCardContentJson(first), datamodel::exportCardContentJson(second));
  EXPECT_NE(first->applications()[0].get(), second->applications()[0].get());
}

TEST(OstrelEidProfile, ServiceOfCardType4InstallsIt) {
  EXPECT_EQ(card::CardService::builtInProfileForCardType(0), nullptr);
  EXPECT_EQ(card::CardService::builtInProfileForCardType(7), nullptr);

  // A null first argument and empty AIDs are enough: installing the built-in content must succeed
  // without any exchange with a card.
  card::CardService service(nullptr, iso7816::Aid(), iso7816::Aid(), 4);
  EXPECT_EQ(service.loadCardContent(), card::ServiceResult::Success);
  ASSERT_NE(service.getCardContent(), nullptr);
  EXPECT_EQ(service.getDefaultApplication()->getName(), "ePKI");

  // The service merges credentials from three places into one map keyed by credential id: 1 and 8
  // from the first application, 3 from the second, 2 from the global list. The signature PIN is
  // therefore found under 3, not under its card reference 0x84.
  std::vector<int> ids;
  for (const auto& [id, credential] : service.getCredentials()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 8}));
  EXPECT_EQ(service.getCredentials().at(2)->getLabel(), "PUK");
  EXPECT_EQ(service.getCredentials().at(3)->getLabel(), "Signature PIN");
  EXPECT_EQ(service.getCredentials().at(8)->getSecretType(), datamodel::kSecretBiometric);
  EXPECT_NE(dynamic_cast<datamodel::BiometricCredential*>(service.getCredentials().at(8).get()), nullptr);

  // The mechanisms are those of the default application alone: eight entries, with 37 limited to
  // capability 3 although the second application also gives it 5.
  ASSERT_EQ(service.getCryptoMechanisms().size(), 8u);
  EXPECT_EQ(service.getCryptoMechanisms().at(37).mechanismCapabilities, std::set<std::int32_t>{3});
}

}  // namespace
