// Look-ups over a two-application card content and over a PIN id map.
#include "minidriver/entry/context/contextlookups.h"

#include <gtest/gtest.h>

#include <memory>

namespace kelvane::minidriver {
namespace {

using scframework::datamodel::Application;
using scframework::datamodel::BiometricCredential;
using scframework::datamodel::Bytes;
using scframework::datamodel::CardContent;
using scframework::datamodel::CertificateAttributObject;
using scframework::datamodel::Credential;
using scframework::datamodel::EcPrivateKeyObject;
using scframework::datamodel::EcPublicKeyObject;
using scframework::datamodel::PasswordCredential;
using scframework::datamodel::X509CertificateObject;

std::unique_ptr<X509CertificateObject> certificate(const Bytes& id, const std::string& label, const Bytes& value) {
  auto object = std::make_unique<X509CertificateObject>(label);
  object->setId(id);
  object->setValue(value);
  return object;
}

template <class Key>
std::unique_ptr<Key> key(const Bytes& id, const std::string& label) {
  auto object = std::make_unique<Key>(label);
  object->setId(id);
  return object;
}

// First application: an attribute certificate, certificates 9A (with key) and 9C; second: 9C again,
// 9D, keys 9C and 9D, and a trusted certificate when asked.
struct Content {
  CardContent content{"card"};
  Application* first = nullptr;
  Application* second = nullptr;

  explicit Content(bool withTrusted) {
    auto a = std::make_unique<Application>("first");
    a->addCertificate(std::make_unique<CertificateAttributObject>());
    a->addCertificate(certificate({0x9A}, "auth", {0x30, 0x01}));
    a->addCertificate(certificate({0x9C}, "sign", {0x30, 0x02}));
    a->addPrivateKey(key<EcPrivateKeyObject>({0x9A}, "auth key"));
    a->addPublicKey(key<EcPublicKeyObject>({0x9A}, "auth public"));
    auto b = std::make_unique<Application>("second");
    b->addCertificate(certificate({0x9C}, "sign again", {0x30, 0x03}));
    b->addCertificate(certificate({0x9D}, "auth", {0x30, 0x04}));
    b->addPrivateKey(key<EcPrivateKeyObject>({0x9C}, "sign key"));
    b->addPrivateKey(key<EcPrivateKeyObject>({0x9D}, "exchange key"));
    b->addPrivateKey(key<EcPrivateKeyObject>({0x9D}, "second exchange key"));
    b->addPublicKey(key<EcPublicKeyObject>({0x9D}, "exchange public"));
    if (withTrusted) b->addTrustedCertificate(certificate({}, "root", {0x30, 0x05}));
    first = a.get();
    second = b.get();
    content.addApplication(std::move(a), false);
    content.addApplication(std::move(b), false);
  }
};

TEST(ContentLookups, FirstMatchInApplicationOrder) {
  Content c(true);
  CardContent* content = &c.content;

  EXPECT_EQ(findCertificateById(content, {0x9C}), c.first->certificates()[2].get());
  EXPECT_EQ(findCertificateById(content, {0x9D}), c.second->certificates()[1].get());
  EXPECT_EQ(findCertificateById(content, {0x9E}), nullptr);
  EXPECT_EQ(findCertificateById(content, {}), nullptr) << "the attribute certificate has no identifier to match";

  EXPECT_EQ(findCertificateByLabel(content, "auth"), c.first->certificates()[1].get());
  EXPECT_EQ(findCertificateByLabel(content, "sign again"), c.second->certificates()[0].get());
  EXPECT_EQ(findCertificateByLabel(content, "Auth"), nullptr);
  EXPECT_EQ(findCertificateByLabel(content, "root"), nullptr) << "trusted certificates are not searched by label";

  EXPECT_EQ(findCertificateObject(content, {0x30, 0x04}), c.second->certificates()[1].get());
  EXPECT_EQ(findCertificateObject(content, {0x30, 0x05}), c.second->trustedCertificates()[0].get());
  EXPECT_EQ(findCertificateObject(content, {0x30}), nullptr);

  EXPECT_EQ(findPrivateKeyById(content, {0x9D}), c.second->privateKeys()[1].get());
  EXPECT_EQ(findPrivateKeyById(content, {0x9B}), nullptr);
  EXPECT_EQ(findPublicKeyById(content, {0x9A}), c.first->publicKeys()[0].get());
  EXPECT_EQ(findPublicKeyById(content, {0x9C}), nullptr);
}

TEST(ContentLookups, NoContent) {
  EXPECT_EQ(findCertificateById(nullptr, {0x9A}), nullptr);
  EXPECT_EQ(findCertificateByLabel(nullptr, "auth"), nullptr);
  EXPECT_EQ(findCertificateObject(nullptr, {0x30}), nullptr);
  EXPECT_EQ(findPrivateKeyById(nullptr, {0x9A}), nullptr);
  EXPECT_EQ(findPublicKeyById(nullptr, {0x9A}), nullptr);
  EXPECT_FALSE(hasTrustedCertificates(nullptr));
}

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
    c.second->addCertificate(certificate({0x82}, "retired", {0x30, 0x06}));
    EXPECT_TRUE(hasTrustedCertificates(&c.content));
  }
  {
    SCOPED_TRACE("a key in another application counts");
    Content c(false);
    c.first->addCertificate(certificate({0x9D}, "exchange", {0x30, 0x07}));
    EXPECT_FALSE(hasTrustedCertificates(&c.content));
  }
}

TEST(CredentialLookups, Roles) {
  PasswordCredential pin(scframework::datamodel::kPurposeUser, 0x80);
  PasswordCredential admin(scframework::datamodel::kPurposeAdministration, 0x81);
  BiometricCredential fingerprint(scframework::datamodel::kSecretBiometric, scframework::datamodel::kPurposeUser, 0x96);
  BiometricCredential otherBiometric(3, scframework::datamodel::kPurposeUser, 0x97);

  const PinIdMap full = {{1, &pin}, {2, &admin}, {3, &otherBiometric}, {4, &fingerprint}};
  EXPECT_EQ(findRoleUserCredential(full), &pin);
  EXPECT_EQ(findAdminCredential(full), &admin);
  EXPECT_EQ(findUserCredential(full), &fingerprint) << "the password of PIN id 1 and another biometric kind are passed over";

  const PinIdMap adminOnly = {{2, &admin}, {5, &pin}};
  EXPECT_EQ(findRoleUserCredential(adminOnly), nullptr);
  EXPECT_EQ(findAdminCredential(adminOnly), &admin);
  EXPECT_EQ(findUserCredential(adminOnly), nullptr);

  const PinIdMap empty;
  EXPECT_EQ(findRoleUserCredential(empty), nullptr);
  EXPECT_EQ(findAdminCredential(empty), nullptr);
  EXPECT_EQ(findUserCredential(empty), nullptr);
}

}  // namespace
}  // namespace kelvane::minidriver
