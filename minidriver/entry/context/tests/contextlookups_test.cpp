// Look-ups over a two-application card content and over a PIN id map.
#include "minidriver/entry/context/contextlookups.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "scframework/card/cardservice.h"

namespace kelvane::minidriver {
namespace {

using scframework::datamodel::Application;
using scframework::datamodel::AccessCondition;
using scframework::datamodel::BioInfo;
using scframework::datamodel::BiometricCredential;
using scframework::datamodel::Bytes;
using scframework::datamodel::CardContent;
using scframework::datamodel::CertificateAttributObject;
using scframework::datamodel::Credential;
using scframework::datamodel::EcPrivateKeyObject;
using scframework::datamodel::EcPublicKeyObject;
using scframework::datamodel::ChallengeResponseCredential;
using scframework::datamodel::PasswordCredential;
using scframework::datamodel::X509CertificateObject;

// The label goes in through the constructor, identifier and value through setters. The caller owns
// the object until it is moved into an application. The values below differ in their last byte, so
// findCertificateObject has one right answer for each of them.
std::unique_ptr<X509CertificateObject> certificate(const Bytes& id, const std::string& label, const Bytes& value) {
  auto object = std::make_unique<X509CertificateObject>(label);
  object->setId(id);
  object->setValue(value);
  return object;
}

// Key appears only in the return type, so it can't be deduced and callers name it, as in
// key<EcPrivateKeyObject>(...). One builder serves private and public keys.
template <class Key>
std::unique_ptr<Key> key(const Bytes& id, const std::string& label) {
  auto object = std::make_unique<Key>(label);
  object->setId(id);
  return object;
}

// First application: an attribute certificate, certificates 9A (with key) and 9C; second: 9C again,
// 9D, keys 9C and 9D, and a trusted certificate when asked.
struct Content {
  // Owns both applications once the constructor has run. The two pointers below merely refer into
  // it and are good for as long as this object lives.
  CardContent content{"card"};
  Application* first = nullptr;
  Application* second = nullptr;

  // The order of the add calls is part of the fixture, because the tests name their expected
  // objects by position. In the first application index 0 is the attribute certificate, 1 is 9A
  // and 2 is 9C.
  explicit Content(bool withTrusted) {
    auto a = std::make_unique<Application>("first");
    // Placed first so that a search has to step over an entry that is not an X.509 certificate
    // before it reaches 9A.
    a->addCertificate(std::make_unique<CertificateAttributObject>());
    a->addCertificate(certificate({0x9A}, "auth", {0x30, 0x01}));
    // 9C has no key in this application. Its private key sits in the second one, and that alone
    // keeps hasTrustedCertificates at false for Content(false).
    a->addCertificate(certificate({0x9C}, "sign", {0x30, 0x02}));
    a->addPrivateKey(key<EcPrivateKeyObject>({0x9A}, "auth key"));
    a->addPublicKey(key<EcPublicKeyObject>({0x9A}, "auth public"));
    auto b = std::make_unique<Application>("second");
    b->addCertificate(certificate({0x9C}, "sign again", {0x30, 0x03}));
    b->addCertificate(certificate({0x9D}, "auth", {0x30, 0x04}));
    b->addPrivateKey(key<EcPrivateKeyObject>({0x9C}, "sign key"));
    b->addPrivateKey(key<EcPrivateKeyObject>({0x9D}, "exchange key"));
    // Same identifier as the key before it. A search for 9D therefore has two candidates, at index
    // 1 and 2, and has to stop at the first.
    b->addPrivateKey(key<EcPrivateKeyObject>({0x9D}, "second exchange key"));
    b->addPublicKey(key<EcPublicKeyObject>({0x9D}, "exchange public"));
    // Has no identifier and goes into the separate trusted list, so among the look-ups tested here
    // only the one by value can reach it.
    if (withTrusted) b->addTrustedCertificate(certificate({}, "root", {0x30, 0x05}));
    // The raw pointers have to be taken before the moves below, which leave a and b null.
    first = a.get();
    second = b.get();
    content.addApplication(std::move(a), false);
    content.addApplication(std::move(b), false);
  }
};

// The expectations compare object addresses, not contents. Two certificates share the identifier
// 9C and two the label "auth", so only the address tells which one a look-up chose.
TEST(ContentLookups, FirstMatchInApplicationOrder) {
  Content c(true);
  CardContent* content = &c.content;

  // Index 2 of the first application wins over index 0 of the second, which also carries 9C.
  EXPECT_EQ(findCertificateById(content, {0x9C}), c.first->certificates()[2].get());
  EXPECT_EQ(findCertificateById(content, {0x9D}), c.second->certificates()[1].get());
  EXPECT_EQ(findCertificateById(content, {0x9E}), nullptr);
  EXPECT_EQ(findCertificateById(content, {}), nullptr) << "the attribute certificate has no identifier to match";

  // Both 9A in the first application and 9D in the second are labelled "auth"; the earlier
  // application decides.
  EXPECT_EQ(findCertificateByLabel(content, "auth"), c.first->certificates()[1].get());
  EXPECT_EQ(findCertificateByLabel(content, "sign again"), c.second->certificates()[0].get());
  EXPECT_EQ(findCertificateByLabel(content, "Auth"), nullptr);
  EXPECT_EQ(findCertificateByLabel(content, "root"), nullptr) << "trusted certificates are not searched by label";

  EXPECT_EQ(findCertificateObject(content, {0x30, 0x04}), c.second->certificates()[1].get());
  // The search by value goes on into the trusted list, unlike the search by label above.
  EXPECT_EQ(findCertificateObject(content, {0x30, 0x05}), c.second->trustedCertificates()[0].get());
  // 0x30 is the first byte of every value in the fixture, so a prefix comparison would find
  // something here. The whole value has to be equal.
  EXPECT_EQ(findCertificateObject(content, {0x30}), nullptr);

  EXPECT_EQ(findPrivateKeyById(content, {0x9D}), c.second->privateKeys()[1].get());
  EXPECT_EQ(findPrivateKeyById(content, {0x9B}), nullptr);
  EXPECT_EQ(findPublicKeyById(content, {0x9A}), c.first->publicKeys()[0].get());
  // 9C has a private key in the second application but no public key in either, so this fails if
  // the two kinds of key are mixed up.
  EXPECT_EQ(findPublicKeyById(content, {0x9C}), nullptr);
}

// A null content is a permitted argument: the finders answer nullptr and the yes/no question
// answers false.
TEST(ContentLookups, NoContent) {
  EXPECT_EQ(findCertificateById(nullptr, {0x9A}), nullptr);
  EXPECT_EQ(findCertificateByLabel(nullptr, "auth"), nullptr);
  EXPECT_EQ(findCertificateObject(nullptr, {0x30}), nullptr);
  EXPECT_EQ(findPrivateKeyById(nullptr, {0x9A}), nullptr);
  EXPECT_EQ(findPublicKeyById(nullptr, {0x9A}), nullptr);
  EXPECT_FALSE(hasTrustedCertificates(nullptr));
}

// The answer is true when a trusted list has an entry, or when an X.509 certificate has no key
// with its identifier in any application. A private key is enough, since 9C has no public key. The
// attribute certificate has no key either, yet does not turn the first case true.
TEST(ContentLookups, TrustedCertificates) {
  {
    SCOPED_TRACE("every certificate has its key, no trusted list");
    Content c(false);
    EXPECT_FALSE(hasTrustedCertificates(&c.content));
  }
  {
    SCOPED_TRACE("a trusted certificate");
    Content c(true);
    EXPECT_TRUE(hasTrustedCertificates(&c.content));
  }
  {
    SCOPED_TRACE("a certificate whose key is missing from every application");
    Content c(false);
    // No key in either application carries 0x82, so this one certificate changes the answer
    // although the trusted list is empty.
    c.second->addCertificate(certificate({0x82}, "retired", {0x30, 0x06}));
    EXPECT_TRUE(hasTrustedCertificates(&c.content));
  }
  {
    SCOPED_TRACE("a key in another application counts");
    Content c(false);
    // The 9D keys are in the second application while this certificate is in the first, so looking
    // for the key only beside its certificate would answer true here.
    c.first->addCertificate(certificate({0x9D}, "exchange", {0x30, 0x07}));
    EXPECT_FALSE(hasTrustedCertificates(&c.content));
  }
}

TEST(CredentialLookups, Roles) {
  PasswordCredential pin(scframework::datamodel::kPurposeUser, 0x80);
  PasswordCredential admin(scframework::datamodel::kPurposeAdministration, 0x81);
  BiometricCredential fingerprint(scframework::datamodel::kSecretBiometric, scframework::datamodel::kPurposeUser, 0x96);
  // A user biometric of secret type 3. It sits at PIN id 3, before the fingerprint at 4, so
  // findUserCredential has to check the secret type and not take the first biometric it meets.
  BiometricCredential otherBiometric(3, scframework::datamodel::kPurposeUser, 0x97);

  const PinIdMap full = {{1, &pin}, {2, &admin}, {3, &otherBiometric}, {4, &fingerprint}};
  EXPECT_EQ(findRoleUserCredential(full), &pin);
  EXPECT_EQ(findAdminCredential(full), &admin);
  EXPECT_EQ(findUserCredential(full), &fingerprint) << "the password of PIN id 1 and another biometric kind are passed over";

  // The user password is now under PIN id 5. That findRoleUserCredential gives nullptr shows the
  // role hangs on PIN id 1, not on the credential's purpose.
  const PinIdMap adminOnly = {{2, &admin}, {5, &pin}};
  EXPECT_EQ(findRoleUserCredential(adminOnly), nullptr);
  EXPECT_EQ(findAdminCredential(adminOnly), &admin);
  EXPECT_EQ(findUserCredential(adminOnly), nullptr);

  const PinIdMap empty;
  EXPECT_EQ(findRoleUserCredential(empty), nullptr);
  EXPECT_EQ(findAdminCredential(empty), nullptr);
  EXPECT_EQ(findUserCredential(empty), nullptr);
}

// Each call replaces what owner holds, so the returned pointer is good only until the next call
// with the same owner. The rows below can share one owner because each uses its pointer before the
// next row runs.
BiometricCredential* biometric(std::unique_ptr<BiometricCredential>& owner, int32_t secretType, int32_t purpose,
                               uint8_t id, std::vector<int32_t> subTypes) {
  owner = std::make_unique<BiometricCredential>(secretType, purpose, id);
  std::vector<BioInfo> infos;
  for (int32_t subType : subTypes) infos.push_back(BioInfo{0, 0, subType});
  owner->setBioInfoList(infos);
  return owner.get();
}

// A card whose PIN ids are laid out as the card object hands them: a PIN, an administrator key,
// a PUK of purpose 4 before a second administrator password of purpose 3, and a fingerprint; the
// global PIN and the administrator key live on the card, the rest in two applications.
struct CredentialCard {
  // Needs nothing but the card content set at the end of the constructor; its own arguments are
  // null, empty and zero.
  scframework::card::CardService service{nullptr, {}, {}, 0};
  CardContent* content = nullptr;
  PasswordCredential* pin = nullptr;
  ChallengeResponseCredential* adminKey = nullptr;
  PasswordCredential* puk = nullptr;
  PasswordCredential* adminPassword = nullptr;
  // Left out of the map on purpose of the rows below: identifier 0x84 is reachable only through
  // the service's content, as the one credential of the application without an AID.
  PasswordCredential* appPin = nullptr;
  BiometricCredential* fingerprint = nullptr;
  PinIdMap map;

  CredentialCard() {
    auto card = std::make_unique<CardContent>("card");
    auto first = std::make_unique<Application>("first");
    first->setAid({0xA0, 0x00, 0x00, 0x03, 0x08});
    auto second = std::make_unique<Application>("second");  // no AID
    auto ownedPin = std::make_unique<PasswordCredential>(scframework::datamodel::kPurposeUser, 0x80);
    auto ownedKey = std::make_unique<ChallengeResponseCredential>(scframework::datamodel::kPurposeAdministration, 0x9B);
    auto ownedPuk = std::make_unique<PasswordCredential>(scframework::datamodel::kPurposeUnblock, 0x81);
    auto ownedAdmin = std::make_unique<PasswordCredential>(scframework::datamodel::kPurposeAdministration, 0x83);
    auto ownedAppPin = std::make_unique<PasswordCredential>(scframework::datamodel::kPurposeUser, 0x84);
    auto ownedFingerprint = std::make_unique<BiometricCredential>(scframework::datamodel::kSecretBiometric,
                                                                  scframework::datamodel::kPurposeUser, 0x96);
    // Sub-types 9 and 10 are what biometricSubTypeMask turns into bits 6 and 9 of its result.
    ownedFingerprint->setBioInfoList({BioInfo{0, 8, 9}, BioInfo{1, 8, 10}});
    // As in Content, the pointers are taken while the unique_ptrs still own the objects. The map
    // and the expected addresses are built from them after ownership has moved into the card.
    pin = ownedPin.get();
    adminKey = ownedKey.get();
    puk = ownedPuk.get();
    adminPassword = ownedAdmin.get();
    appPin = ownedAppPin.get();
    fingerprint = ownedFingerprint.get();
    // Global credentials belong to no application, which is why credentialApplicationAids gives an
    // empty list for 0x80.
    card->addGlobalCredential(std::move(ownedPin));
    card->addGlobalCredential(std::move(ownedKey));
    first->addLocalCredential(std::move(ownedPuk));
    first->addLocalCredential(std::move(ownedAdmin));
    first->addLocalCredential(std::move(ownedFingerprint));
    second->addLocalCredential(std::move(ownedAppPin));
    card->addApplication(std::move(first), false);
    card->addApplication(std::move(second), false);
    // Taken before the service receives the card, since the move empties the unique_ptr.
    content = card.get();
    service.setCardContent(std::move(card));
    // The PUK at PIN id 3 comes before the administrator password at 5, so findUnblockCredential
    // can answer with the latter only by ranking the purpose above the PIN id.
    map = {{1, pin}, {2, adminKey}, {3, puk}, {4, fingerprint}, {5, adminPassword}};
  }
};

// Turns pointers into the same integer type as masks and codes, so that one table can hold all the
// rows. An expected 0 then stands for nullptr.
std::uint64_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

TEST(CredentialDescriptions, LookUpsOverAHandBuiltCard) {
  CredentialCard c;
  const PinIdMap& map = c.map;
  // Built without the trusted certificate; only the row that looks up 9C in place uses it.
  Content certificates(false);
  // A content whose only certificate has no private key anywhere.
  CardContent keyless("keyless");
  {
    auto application = std::make_unique<Application>("only");
    application->addCertificate(certificate({0x82}, "retired", {0x30, 0x09}));
    keyless.addApplication(std::move(application), false);
  }
  std::unique_ptr<BiometricCredential> owner;
  // These four reach the results of credentialTypeCode that the card's own credentials do not: 3
  // for the signature purpose, 4 for purpose 2, the default 0 for purpose 7, and 0xFFFFFFFF for a
  // biometric whose purpose is not the user's.
  PasswordCredential signature(scframework::datamodel::kPurposeSignature, 0x85);
  PasswordCredential purpose2(2, 0x86);
  PasswordCredential purpose7(7, 0x87);
  BiometricCredential signingFingerprint(scframework::datamodel::kSecretBiometric,
                                         scframework::datamodel::kPurposeSignature, 0x97);
  // Operation 2 is stored before operation 1, and 8 is not stored at all. Asking for 8 has to give
  // a default AccessCondition.
  const scframework::datamodel::KeyOperationAccess operations = {{2, AccessCondition{2, 0x80, 0x96}},
                                                                 {1, AccessCondition{1, 0, 0}}};
  const auto sameAids = [](const std::vector<std::vector<uint8_t>>& aids, const std::vector<std::vector<uint8_t>>& e) {
    return aids == e ? 1u : 0u;
  };
  // No content is ever set on this service, which gives the row where the AID look-up has nothing
  // to search.
  scframework::card::CardService empty(nullptr, {}, {}, 0);

  // In the sub-type rows bit 31 is set as soon as one sub-type is recognised. Fingers 9 and 10
  // give 0x80000000 + 0x40 + 0x200 = 0x80000240. The ten finger codes fill bits 3 to 12 (0x1FF8)
  // and sub-type 0 adds bit 16, which makes 0x80011FF8. An unknown code such as 99 adds nothing,
  // not even bit 31.
  struct Row {
    const char* what;
    std::function<std::uint64_t()> actual;
    // Wide enough for an address as well as for the 32-bit results. The "nothing" value differs by
    // function: 0xFF for the PIN id of an unknown identifier, 0xFFFFFFFF for biometric and type
    // codes, 0 for sets and pointers.
    std::uint64_t expected;
  };
  // In a PIN set, bit n stands for PIN id n. Identifiers 0x80 and 0x81 are PIN ids 1 and 3, so the
  // set is 0x2 + 0x8 = 0xA; 0x83 is PIN id 5 and gives 0x20. One identifier 0 in a list empties
  // the whole set, even beside the known 0x81, while an unknown one such as 0x42 is merely
  // skipped.
  const Row rows[] = {
      // PIN sets of credential identifiers.
      {"a list holding 0 gives nothing", [&] { return pinSetOfCredentialIds(map, {0x81, 0x00}); }, 0},
      {"an empty list gives nothing", [&] { return pinSetOfCredentialIds(map, {}); }, 0},
      {"the administrator's identifier alone", [&] { return pinSetOfCredentialIds(map, {0x9B}); }, 0x4},
      {"PIN and PUK", [&] { return pinSetOfCredentialIds(map, {0x80, 0x81}); }, 0xA},
      {"unknown identifiers add nothing", [&] { return pinSetOfCredentialIds(map, {0x42, 0x83}); }, 0x20},
      {"one identifier", [&] { return pinSetOfCredentialId(map, 0x96); }, 0x10},
      {"identifier 0 is nobody's", [&] { return pinSetOfCredentialId(map, 0); }, 0},
      {"an identifier of no PIN id", [&] { return pinSetOfCredentialId(map, 0x42); }, 0},
      {"PIN id of an identifier", [&] { return pinIdOfCredentialId(map, 0x83); }, 5},
      {"PIN id of identifier 0", [&] { return pinIdOfCredentialId(map, 0); }, 0},
      {"PIN id of an unknown identifier", [&] { return pinIdOfCredentialId(map, 0x42); }, 0xFF},
      // Role look-ups: pointers into the content.
      {"user role", [&] { return address(findRoleUserCredential(map)); }, address(c.pin)},
      {"administrator role", [&] { return address(findAdminCredential(map)); }, address(c.adminKey)},
      {"unblocking prefers purpose 3 over a smaller PIN id of purpose 4",
       [&] { return address(findUnblockCredential(map)); }, address(c.adminPassword)},
      {"unblocking takes purpose 4 without a purpose-3 password",
       [&] { return address(findUnblockCredential({{1, c.pin}, {2, c.adminKey}, {3, c.puk}})); }, address(c.puk)},
      {"the challenge-response key never unblocks",
       [&] { return address(findUnblockCredential({{1, c.pin}, {2, c.adminKey}})); }, 0},
      {"the fingerprint, not the password of PIN id 1",
       [&] { return address(findUserCredential({{1, c.pin}, {3, c.fingerprint}})); }, address(c.fingerprint)},
      {"the fingerprint's PIN id", [&] { return findUserFingerprintPinId({{1, c.pin}, {3, c.fingerprint}}); }, 3},
      {"a fingerprint for signing is not the user's",
       [&] { return findUserFingerprintPinId({{1, c.pin}, {3, &signingFingerprint}}); }, 0},
      {"no credential under PIN id 9", [&] { return address(credentialOfPinId(map, 9)); }, 0},
      {"no credential under PIN id 0x101", [&] { return address(credentialOfPinId({{1, c.pin}}, 0x101)); }, 0},
      // User names.
      {"\"user\"", [] { return pinIdOfUserName(u"user"); }, 1},
      {"\"admin\"", [] { return pinIdOfUserName(u"admin"); }, 2},
      {"\"User\" (case-sensitive)", [] { return pinIdOfUserName(u"User"); }, 0},
      {"\"user \" (whole name)", [] { return pinIdOfUserName(u"user "); }, 0},
      {"no name", [] { return pinIdOfUserName(nullptr); }, 0},
      // Biometric sub-types.
      {"index fingers 9 and 10", [&] { return biometricSubTypeMask(c.fingerprint); }, 0x80000240},
      {"no BioInfo", [&] { return biometricSubTypeMask(biometric(owner, 1, 0, 1, {})); }, 0},
      {"unknown finger code", [&] { return biometricSubTypeMask(biometric(owner, 1, 0, 1, {99})); }, 0},
      {"every finger and sub-type 0",
       [&] { return biometricSubTypeMask(biometric(owner, 1, 0, 1, {0, 5, 6, 9, 10, 13, 14, 17, 18, 21, 22})); },
       0x80011FF8},
      {"secret type 4", [&] { return biometricSubTypeMask(biometric(owner, 4, 0, 1, {0, 1, 2, 3})); }, 0x80018001},
      {"secret type 3", [&] { return biometricSubTypeMask(biometric(owner, 3, 0, 1, {7})); }, 0x80000001},
      {"a password has no sub-types", [&] { return biometricSubTypeMask(c.pin); }, 0xFFFFFFFF},
      {"no credential", [] { return biometricSubTypeMask(nullptr); }, 0xFFFFFFFF},
      {"biometric type 1", [&] { return biometricTypeCode(c.fingerprint); }, 1},
      {"biometric type 4", [&] { return biometricTypeCode(biometric(owner, 4, 0, 1, {})); }, 5},
      {"biometric type 3", [&] { return biometricTypeCode(biometric(owner, 3, 0, 1, {})); }, 6},
      {"a password has no biometric type", [&] { return biometricTypeCode(c.pin); }, 0xFFFFFFFF},
      // Credential types.
      {"password of purpose 7", [&] { return credentialTypeCode(&purpose7); }, 0},
      {"user password", [&] { return credentialTypeCode(c.pin); }, 0},
      {"PUK", [&] { return credentialTypeCode(c.puk); }, 2},
      {"administrator password", [&] { return credentialTypeCode(c.adminPassword); }, 2},
      {"signature password", [&] { return credentialTypeCode(&signature); }, 3},
      {"password of purpose 2", [&] { return credentialTypeCode(&purpose2); }, 4},
      {"administrator key", [&] { return credentialTypeCode(c.adminKey); }, 10},
      {"user fingerprint", [&] { return credentialTypeCode(c.fingerprint); }, 1},
      {"user biometric type 4", [&] { return credentialTypeCode(biometric(owner, 4, 0, 1, {})); }, 5},
      {"user biometric type 3", [&] { return credentialTypeCode(biometric(owner, 3, 0, 1, {})); }, 6},
      {"signing fingerprint", [&] { return credentialTypeCode(&signingFingerprint); }, 0xFFFFFFFF},
      // Content.
      {"only certificate without a key", [&] { return hasTrustedCertificates(&keyless) ? 1u : 0u; }, 1},
      {"certificate found in place", [&] { return address(findCertificateById(&certificates.content, {0x9C})); },
       address(certificates.first->certificates()[2].get())},
      {"a global credential selects nothing",
       [&] { return sameAids(credentialApplicationAids(c.service, 0x80), {}); }, 1},
      {"a local credential selects its application",
       [&] { return sameAids(credentialApplicationAids(c.service, 0x96), {{0xA0, 0x00, 0x00, 0x03, 0x08}}); }, 1},
      {"an application without an AID selects nothing",
       [&] { return sameAids(credentialApplicationAids(c.service, 0x84), {}); }, 1},
      {"an unknown credential selects nothing",
       [&] { return sameAids(credentialApplicationAids(c.service, 0x42), {}); }, 1},
      {"no content selects nothing", [&] { return sameAids(credentialApplicationAids(empty, 0x96), {}); }, 1},
      {"the condition of an operation",
       [&] { return keyOperationAccessCondition(operations, 2) == AccessCondition{2, 0x80, 0x96} ? 1u : 0u; }, 1},
      {"no condition stored", [&] { return keyOperationAccessCondition(operations, 8) == AccessCondition{} ? 1u : 0u; },
       1},
  };
  // The lambdas run here, one after the other, and read the locals by reference, so those must
  // outlive the table. EXPECT lets the remaining rows run after a mismatch.
  for (const Row& row : rows) EXPECT_EQ(row.actual(), row.expected) << row.what;
}

}  // namespace
}  // namespace kelvane::minidriver
