// Registrations, exports and the file-system record live in one unit, so that whoever calls one of
// the functions also gets the registrations.
#include "scframework/datamodel/archives/cardarchives.h"

#include <cereal/archives/json.hpp>

#include <sstream>
#include <string>

#include "scframework/core/recordarchive.h"
#include "scframework/datamodel/serialization.h"

// The string is written to the archive as the type's name and looked up on loading, so renaming
// one makes existing output with the old name unreadable. cereal binds a type to the archives
// whose headers come before the registration, so the archive includes must stay above.
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::OpaqueDataObject, "OpaqueDataObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::X509CertificateObject, "X509CertificateObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::CertificateAttributObject, "CertificateAttributObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::PublicKeyObject, "PublicKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::PrivateKeyObject, "PrivateKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::SecretKeyObject, "SecretKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::RsaPublicKeyObject, "RsaPublicKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::EcPublicKeyObject, "EcPublicKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::RsaPrivateKeyObject, "RsaPrivateKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::EcPrivateKeyObject, "EcPrivateKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::Credential, "Credential")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::PasswordCredential, "PasswordCredential")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::BiometricCredential, "BiometricCredential")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::ChallengeResponseCredential, "ChallengeResponseCredential")

// The abstract bases: their own entries name DataObject; the credentials write no base entry.
CEREAL_REGISTER_POLYMORPHIC_RELATION(scframework::datamodel::DataObject, scframework::datamodel::CertificateObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(scframework::datamodel::DataObject, scframework::datamodel::KeyObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(scframework::datamodel::Credential, scframework::datamodel::PasswordCredential)
CEREAL_REGISTER_POLYMORPHIC_RELATION(scframework::datamodel::Credential, scframework::datamodel::BiometricCredential)
CEREAL_REGISTER_POLYMORPHIC_RELATION(scframework::datamodel::Credential,
                                     scframework::datamodel::ChallengeResponseCredential)

namespace scframework::datamodel {

// Each directory reads its sub-directories recursively: the reader bounds the depth.
inline void prologue(core::RecordInputArchive& ar, const Directory&) { ar.enterNested(); }
// cereal calls this pair around each Directory it loads, finding them by argument lookup because
// they share its namespace. Leaving must match entering: otherwise two sibling directories would
// count as two levels of nesting. Other archive types are not affected.
inline void epilogue(core::RecordInputArchive& ar, const Directory&) { ar.leaveNested(); }

namespace {

// Shared by both exports, so each gets the same blanking of secrets and a named root element.
template <class Value>
std::string writeJson(const char* root, const Value& value) {
  // Declared before the archive so that it is still in force while every value is written.
  serialization::ScopedSecretBlanking blankSecrets;
  std::ostringstream out;
  {
    // The archive writes the closing brace in its destructor. The inner scope ends it before the
    // text is taken from the stream; without it the JSON would be incomplete.
    cereal::JSONOutputArchive archive(out);
    // Without an explicit name cereal would call the root "value0".
    archive(cereal::make_nvp(root, value));
  }
  return out.str();
}

}  // namespace

std::string exportCardContentJson(const std::unique_ptr<CardContent>& content) {
  return writeJson("cardContent", content);
}

std::string exportCredentialMapJson(const CredentialMap& credentials) {
  return writeJson("credentialMap", credentials);
}

// The binary encoding stores no field names, so saving and loading must agree on the order and
// types of Directory's fields.
Bytes saveDirectoryToBytes(const Directory& directory) { return core::saveRecord(directory); }

// A caller that needs the old tree after a failure should load into a fresh Directory and replace
// the old one only on success.
void loadDirectoryFromBytes(const Bytes& record, Directory& directory) {
  core::loadRecord(record.data(), record.size(), directory);
}

}  // namespace scframework::datamodel
