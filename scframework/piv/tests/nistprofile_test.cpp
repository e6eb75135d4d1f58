// The card model of applets before 0240: fixed containers, keys from certificates, fixed PINs.
#include "scframework/piv/nistprofile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scframework/card/tests/cardtest.h"
#include "scframework/piv/pivhelpers.h"
#include "scframework/piv/tests/profiletest.h"

namespace scframework::piv {
namespace {

using card::testing::bytes;
using card::testing::hexOf;
using datamodel::AccessCondition;
using testing::CardFile;
using testing::CardInputs;
using testing::ProfileService;

// The legacy card: 9A, 9C and 9D RSA, 9D without key usage, 9E P-256.
CardInputs legacyCard() {
  CardInputs inputs;
  inputs.version = 0x0230;
  inputs.chv.reset();
  inputs.policy.reset();
  inputs.files = {
      {0x0101, {ServiceResult::Success, testing::fixtureCertificate("rsa2048-a", "critical,digitalSignature")}},
      {0x0100, {ServiceResult::Success, testing::fixtureCertificate("rsa2048-b", "critical,digitalSignature,nonRepudiation")}},
      {0x0102, {ServiceResult::Success, testing::fixtureCertificate("rsa2048-c", "")}},
      {0x0500, {ServiceResult::Success, testing::fixtureCertificate("p256-a", "critical,digitalSignature")}}};
  return inputs;
}

std::string offCardFile(const std::vector<std::pair<std::uint8_t, Bytes>>& entries) {
  Bytes all;
  for (const auto& [reference, certificate] : entries) {
    const Bytes entry = vcard::tlv({0x30}, vcard::concat({{0x02, 0x01, reference}, certificate}));
    all.insert(all.end(), entry.begin(), entry.end());
  }
  return hexOf(vcard::tlv({0x30}, all));
}

TEST(NistProfile, Model) {
  struct Row {
    const char* name;
    std::function<void(CardInputs&, card::Settings&, Bytes&)> describe;
    std::function<void(datamodel::Application&, ProfileService&)> check;
  };
  const Row rows[] = {
      {"the legacy card", [](CardInputs&, card::Settings&, Bytes&) {},
       [](datamodel::Application& a, ProfileService& s) {
         EXPECT_EQ(s.reads, std::vector<std::uint32_t>({0x7E, 0x3FF0})) << "no 3FF3, 3FF6 or 3FF7";
         EXPECT_EQ(s.fileReads, std::vector<std::uint16_t>({0x0101, 0x0100, 0x0102, 0x0500}))
             << "no key history: no retired certificate on the card";
         EXPECT_EQ(testing::credentialLabels(a), std::vector<std::string>({"PIN", "Signature PIN", "PUK"}));
         const auto* pin = dynamic_cast<const datamodel::PasswordCredential*>(testing::credentialByLabel(a, "PIN"));
         EXPECT_EQ(pin->getCardCredentialId(), 0x80);
         EXPECT_EQ(pin->getUnblockCredentialIds(), Bytes{4});
         EXPECT_EQ(pin->getMinSize(), 4);
         EXPECT_FALSE(pin->isUseRequiredSM());
         const auto* puk = dynamic_cast<const datamodel::PasswordCredential*>(testing::credentialByLabel(a, "PUK"));
         EXPECT_EQ(puk->getCredentialId(), 4);
         EXPECT_EQ(puk->getCardCredentialId(), 0x81);
         EXPECT_EQ(puk->getFormat(), 5);

         EXPECT_EQ(testing::certificateContainers(a), std::vector<std::uint16_t>({0x0101, 0x0100, 0x0102, 0x0500}));
         const auto* c = testing::certificate(a, 0x0100);
         EXPECT_EQ(c->getLabel(), "X.509 Certificate for Digital Signature");
         EXPECT_EQ(c->getId(), Bytes{0x9C});
         EXPECT_TRUE(c->isStoredInCard());
         EXPECT_FALSE(c->isModifiable());
         EXPECT_EQ(testing::privateKeyIds(a), std::vector<std::uint8_t>({0x9A, 0x9C, 0x9D, 0x9E}));

         const auto* authentication = testing::privateKey(a, 0x9A);
         EXPECT_EQ(authentication->getKeyType(), datamodel::kKeyTypeRsa);
         EXPECT_TRUE(authentication->isPrivate());
         EXPECT_EQ(authentication->getDefaultCredentialId(), 1);
         EXPECT_EQ(authentication->getKeyGen(), 1);
         EXPECT_EQ(authentication->getKeyProperties().to_ulong(), 0x1Bu);
         EXPECT_EQ(authentication->getKeySize(), 2048u);
         EXPECT_EQ(authentication->getKeyOperations().to_ulong(), 0x004u);
         EXPECT_EQ(authentication->getKeyOperationAccess().at(2), (AccessCondition{1, 1, 0}));
         const auto* signature = testing::privateKey(a, 0x9C);
         EXPECT_EQ(signature->getUserConsent(), 1);
         EXPECT_EQ(signature->getDefaultCredentialId(), 6);
         EXPECT_EQ(signature->getKeyOperations().to_ulong(), 0x204u);
         EXPECT_EQ(signature->getKeyOperationAccess().at(9), (AccessCondition{1, 6, 0}));
         EXPECT_EQ(signature->getKeyOperationAccess().at(2), (AccessCondition{1, 6, 0}));
         EXPECT_EQ(testing::privateKey(a, 0x9D)->getKeyOperations().to_ulong(), 0x026u) << "no key usage";
         const auto* cardAuthentication = testing::privateKey(a, 0x9E);
         EXPECT_EQ(cardAuthentication->getKeyType(), datamodel::kKeyTypeEc);
         EXPECT_FALSE(cardAuthentication->isPrivate());
         EXPECT_EQ(cardAuthentication->getDefaultCredentialId(), 0);
         EXPECT_EQ(cardAuthentication->getKeyOperationAccess().at(2), (AccessCondition{0, 0, 0}));
         EXPECT_EQ(cardAuthentication->getKeySize(), 256u);
         EXPECT_EQ(cardAuthentication->getKeyGen(), 2);
         EXPECT_EQ(cardAuthentication->getKeyProperties().to_ulong(), 0x10u);
         EXPECT_EQ(hexOf(static_cast<const datamodel::EcPrivateKeyObject*>(cardAuthentication)->getEcParams()),
                   "06082A8648CE3D030107");
         EXPECT_TRUE(a.opaqueDataObjects().empty());
       }},
      {"a key history with none on the card", [](CardInputs& c, card::Settings&, Bytes&) { c.keysWithOnCardCerts = 0; },
       [](datamodel::Application&, ProfileService& s) { EXPECT_EQ(s.fileReads.size(), 4u); }},
      {"a key history with two on the card: 82 and 83 asked",
       [](CardInputs& c, card::Settings&, Bytes&) { c.keysWithOnCardCerts = 2; },
       [](datamodel::Application&, ProfileService& s) {
         EXPECT_EQ(s.fileReads, std::vector<std::uint16_t>({0x0101, 0x0100, 0x0102, 0x0500, 0x1001, 0x1002}));
       }},
      {"a key history counting more than twenty: the twenty there are",
       [](CardInputs& c, card::Settings&, Bytes&) { c.keysWithOnCardCerts = 255; },
       [](datamodel::Application&, ProfileService& s) {
         ASSERT_EQ(s.fileReads.size(), 24u);
         EXPECT_EQ(s.fileReads.back(), 0x1014);
       }},
      {"hideSignaturePin: credential 6 absent, the key still names it",
       [](CardInputs&, card::Settings& s, Bytes&) { s.reservedFlag = true; },
       [](datamodel::Application& a, ProfileService&) {
         EXPECT_EQ(testing::credentialLabels(a), std::vector<std::string>({"PIN", "PUK"}));
         EXPECT_EQ(testing::privateKey(a, 0x9C)->getDefaultCredentialId(), 6);
       }},
      {"global PIN primary", [](CardInputs& c, card::Settings&, Bytes&) { c.policy = 0x6020; },
       [](datamodel::Application& a, ProfileService&) {
         EXPECT_EQ(testing::credentialByLabel(a, "PIN")->getCardCredentialId(), 0x00);
         EXPECT_TRUE(testing::credentialByLabel(a, "PIN")->isLocal());
         EXPECT_EQ(testing::credentialByLabel(a, "Signature PIN")->getCardCredentialId(), 0x00);
         EXPECT_EQ(testing::credentialByLabel(a, "PUK")->getCardCredentialId(), 0x81);
       }},
      {"only 9A and 9E; EC keys and a retired EC key",
       [](CardInputs& c, card::Settings&, Bytes&) {
         c.keysWithOnCardCerts = 3;
         c.files = {{0x0101, {ServiceResult::Success, testing::fixtureCertificate("p384-a", "critical,keyAgreement")}},
                    {0x0500, {ServiceResult::Success, testing::fixtureCertificate("p256-a", "critical,digitalSignature")}},
                    {0x0100, {ServiceResult::AccessDenied, {}}},
                    {0x0102, {ServiceResult::Success, {}}},
                    {0x1003, {ServiceResult::Success, testing::fixtureCertificate("p256-b", "critical,keyAgreement")}}};
       },
       [](datamodel::Application& a, ProfileService&) {
         EXPECT_EQ(testing::certificateContainers(a), std::vector<std::uint16_t>({0x0101, 0x0500, 0x1003}));
         const auto* authentication = testing::privateKey(a, 0x9A);
         EXPECT_EQ(authentication->getKeyOperations().to_ulong(), 0x104u);
         EXPECT_EQ(authentication->getKeySize(), 384u);
         EXPECT_EQ(hexOf(static_cast<const datamodel::EcPrivateKeyObject*>(authentication)->getEcParams()),
                   "06052B81040022");
         const auto* retired = testing::privateKey(a, 0x84);
         ASSERT_NE(retired, nullptr);
         EXPECT_EQ(retired->getKeyProperties().to_ulong(), 0u);
         EXPECT_EQ(retired->getKeyGen(), 0);
         EXPECT_TRUE(retired->isPrivate());
         EXPECT_EQ(retired->getDefaultCredentialId(), 1);
         EXPECT_EQ(retired->getKeyOperations().to_ulong(), 0x104u);
       }},
      {"a certificate that does not decode: kept, no key",
       [](CardInputs& c, card::Settings&, Bytes&) { c.files[0x0102] = {ServiceResult::Success, bytes("3003020101")}; },
       [](datamodel::Application& a, ProfileService&) {
         EXPECT_NE(testing::certificate(a, 0x0102), nullptr);
         EXPECT_EQ(testing::privateKey(a, 0x9D), nullptr);
       }},
      {"off-card certificates for any reference",
       [](CardInputs&, card::Settings&, Bytes& offCard) {
         offCard = bytes(offCardFile({{0x9A, bytes("3003020101")},
                                      {0x83, testing::fixtureCertificate("rsa2048-c", "critical,keyEncipherment")},
                                      {0x42, bytes("3003020101")}}));
       },
       [](datamodel::Application& a, ProfileService&) {
         EXPECT_EQ(testing::certificateContainers(a),
                   std::vector<std::uint16_t>({0x0101, 0x0100, 0x0102, 0x0500, 0x1002, 0x0000}));
         EXPECT_NE(testing::certificate(a, 0x0101)->getValue(), bytes("3003020101"));
         const auto* retired = testing::certificate(a, 0x1002);
         EXPECT_FALSE(retired->isStoredInCard());
         EXPECT_EQ(retired->getLabel(), "Retired X.509 Certificate for Key Management 2");
         EXPECT_EQ(testing::privateKey(a, 0x83)->getKeyOperations().to_ulong(), 0x026u);
         EXPECT_EQ(testing::privateKey(a, 0x83)->getKeyProperties().to_ulong(), 0x0Bu);
         const auto* unknown = testing::certificate(a, 0x0000);
         EXPECT_EQ(unknown->getLabel(), "Unknown Container");
         EXPECT_EQ(unknown->getId(), Bytes{0x42});
         EXPECT_EQ(testing::privateKey(a, 0x42), nullptr) << "its certificate does not decode";
       }},
      {"off-card certificates disabled",
       [](CardInputs&, card::Settings& s, Bytes& offCard) {
         s.disableOffCardCertificate = true;
         offCard = bytes(offCardFile({{0x83, testing::fixtureCertificate("rsa2048-c", "")}}));
       },
       [](datamodel::Application& a, ProfileService&) { EXPECT_EQ(testing::certificate(a, 0x1002), nullptr); }},
      {"a malformed off-card file adds nothing",
       [](CardInputs&, card::Settings&, Bytes& offCard) { offCard = bytes("3005300302"); },
       [](datamodel::Application& a, ProfileService&) { EXPECT_EQ(a.certificates().size(), 4u); }},
      {"data objects when asked", [](CardInputs&, card::Settings& s, Bytes&) { s.exposeDataObjects = true; },
       [](datamodel::Application& a, ProfileService& s) {
         ASSERT_EQ(a.opaqueDataObjects().size(), 12u);
         const auto& ccc = *a.opaqueDataObjects().front();
         EXPECT_EQ(ccc.getLabel(), "Card Capability Container");
         EXPECT_EQ(ccc.getPath().id, 0xDB00);
         EXPECT_FALSE(ccc.isPrivate());
         EXPECT_EQ(ccc.getApplication(), "PIV");
         EXPECT_EQ(ccc.getApplicationOid(), oidToDer("2.16.840.1.101.3.7.1.219.0"));
         EXPECT_TRUE(a.opaqueDataObjects()[2]->isPrivate()) << "fingerprints need the PIN";
         EXPECT_EQ(a.opaqueDataObjects().back()->getPath().id, 0x1018);
         EXPECT_EQ(s.fileReads.size(), 4u) << "their values are not read";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CardInputs inputs = legacyCard();
    card::Settings settings;
    Bytes offCard;
    row.describe(inputs, settings, offCard);
    ProfileService service(inputs);
    service.setSettings(settings);
    const auto content = buildNistCardContent(service, settings, false, offCard);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->getLabel(), "PIV");
    row.check(testing::firstApplication(*content), service);
  }
}

}  // namespace
}  // namespace scframework::piv
