#include "minidriver/entry/context/contextlookups.h"

namespace kelvane::minidriver {

namespace {

using scframework::datamodel::Application;
using scframework::datamodel::CardContent;
using scframework::datamodel::CertificateObject;
using scframework::datamodel::Credential;
using scframework::datamodel::OwnedList;
using scframework::datamodel::X509CertificateObject;

// The first X.509 certificate of the list that the predicate accepts.
template <class Predicate>
X509CertificateObject* firstX509(const OwnedList<CertificateObject>& certificates, Predicate accepts) {
  for (const auto& certificate : certificates) {
    auto* x509 = dynamic_cast<X509CertificateObject*>(certificate.get());
    if (x509 && accepts(*x509)) return x509;
  }
  return nullptr;
}

template <class Predicate>
X509CertificateObject* firstUserCertificate(CardContent* content, Predicate accepts) {
  if (!content) return nullptr;
  for (const auto& application : content->applications()) {
    if (!application) continue;
    if (auto* found = firstX509(application->certificates(), accepts)) return found;
  }
  return nullptr;
}

template <class Key, class List>
Key* firstKeyById(CardContent* content, const std::vector<std::uint8_t>& id, List (Application::*list)()) {
  if (!content) return nullptr;
  for (const auto& application : content->applications()) {
    if (!application) continue;
    if (auto* key = scframework::datamodel::findObjectById(((*application).*list)(), id)) return key;
  }
  return nullptr;
}

Credential* credentialOfPinId(const PinIdMap& credentials, std::uint8_t pinId) {
  const auto it = credentials.find(pinId);
  return it == credentials.end() ? nullptr : it->second;
}

}  // namespace

X509CertificateObject* findCertificateById(CardContent* content, const std::vector<std::uint8_t>& id) {
  return firstUserCertificate(content, [&](const X509CertificateObject& c) { return c.getId() == id; });
}

X509CertificateObject* findCertificateByLabel(CardContent* content, const std::string& label) {
  return firstUserCertificate(content, [&](const X509CertificateObject& c) { return c.getLabel() == label; });
}

X509CertificateObject* findCertificateObject(CardContent* content, const std::vector<std::uint8_t>& der) {
  const auto sameBytes = [&](const X509CertificateObject& c) { return c.getValue() == der; };
  if (auto* found = firstUserCertificate(content, sameBytes)) return found;
  if (!content) return nullptr;
  for (const auto& application : content->applications()) {
    if (!application) continue;
    if (auto* found = firstX509(application->trustedCertificates(), sameBytes)) return found;
  }
  return nullptr;
}

scframework::datamodel::PrivateKeyObject* findPrivateKeyById(CardContent* content,
                                                             const std::vector<std::uint8_t>& id) {
  return firstKeyById<scframework::datamodel::PrivateKeyObject>(content, id, &Application::privateKeys);
}

scframework::datamodel::PublicKeyObject* findPublicKeyById(CardContent* content,
                                                           const std::vector<std::uint8_t>& id) {
  return firstKeyById<scframework::datamodel::PublicKeyObject>(content, id, &Application::publicKeys);
}

bool hasTrustedCertificates(CardContent* content) {
  if (!content) return false;
  for (const auto& application : content->applications()) {
    if (!application) continue;
    if (!application->trustedCertificates().empty()) return true;
    const auto withoutKey = [&](const X509CertificateObject& c) {
      return findPrivateKeyById(content, c.getId()) == nullptr;
    };
    if (firstX509(application->certificates(), withoutKey)) return true;
  }
  return false;
}

Credential* findRoleUserCredential(const PinIdMap& credentials) { return credentialOfPinId(credentials, 1); }

Credential* findAdminCredential(const PinIdMap& credentials) { return credentialOfPinId(credentials, 2); }

Credential* findUserCredential(const PinIdMap& credentials) {
  for (const auto& [pinId, credential] : credentials) {
    if (credential && credential->getSecretPurpose() == scframework::datamodel::kPurposeUser &&
        credential->getSecretType() == scframework::datamodel::kSecretBiometric)
      return credential;
  }
  return nullptr;
}

}  // namespace kelvane::minidriver
