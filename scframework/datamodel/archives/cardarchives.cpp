// Registrations, exports and the file-system record live in one unit, so that whoever calls one of
// the functions also gets the registrations.
#include "scframework/datamodel/archives/cardarchives.h"

#include <cereal/archives/binary.hpp>
#include <cereal/archives/json.hpp>

#include <sstream>
#include <string>

#include "scframework/core/memstream.h"
#include "scframework/datamodel/serialization.h"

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
namespace record {

inline constexpr int kMaxDirectoryDepth = 64;

// cereal's binary input over a memory stream that refuses a length or count larger than the bytes
// left, before anything is allocated for it: the record comes from a cache that others can write.
class RecordInputArchive : public cereal::InputArchive<RecordInputArchive, cereal::AllowEmptyClassElision> {
 public:
  explicit RecordInputArchive(core::imemstream& stream)
      : cereal::InputArchive<RecordInputArchive, cereal::AllowEmptyClassElision>(this), m_stream(stream) {}

  void loadBinary(void* data, std::size_t size) {
    const auto got = static_cast<std::size_t>(m_stream.rdbuf()->sgetn(static_cast<char*>(data), size));
    if (got != size)
      throw cereal::Exception("Failed to read " + std::to_string(size) + " bytes from input stream! Read " +
                              std::to_string(got));
  }

  std::size_t remaining() const { return static_cast<std::size_t>(m_stream.rdbuf()->in_avail()); }

  // Each directory reads its sub-directories recursively; a record nested deeper than any file
  // system would overflow the stack, so it is refused.
  void enterDirectory() {
    if (++m_depth > kMaxDirectoryDepth)
      throw cereal::Exception("Directories nested deeper than " + std::to_string(kMaxDirectoryDepth));
  }
  void leaveDirectory() { --m_depth; }

 private:
  core::imemstream& m_stream;
  int m_depth = 0;
};

inline void prologue(RecordInputArchive& ar, const Directory&) { ar.enterDirectory(); }
inline void epilogue(RecordInputArchive& ar, const Directory&) { ar.leaveDirectory(); }

template <class T>
std::enable_if_t<std::is_arithmetic_v<T>> CEREAL_LOAD_FUNCTION_NAME(RecordInputArchive& ar, T& value) {
  ar.loadBinary(std::addressof(value), sizeof(value));
}

template <class T>
void CEREAL_SERIALIZE_FUNCTION_NAME(RecordInputArchive& ar, cereal::NameValuePair<T>& pair) {
  ar(pair.value);
}

template <class T>
void CEREAL_SERIALIZE_FUNCTION_NAME(RecordInputArchive& ar, cereal::SizeTag<T>& tag) {
  ar(tag.size);
  if (static_cast<uint64_t>(tag.size) > ar.remaining())
    throw cereal::Exception("Length " + std::to_string(tag.size) + " exceeds the " +
                            std::to_string(ar.remaining()) + " bytes left");
}

template <class T>
void CEREAL_LOAD_FUNCTION_NAME(RecordInputArchive& ar, cereal::BinaryData<T>& data) {
  ar.loadBinary(data.data, static_cast<std::size_t>(data.size));
}

}  // namespace record

namespace {

template <class Value>
std::string writeJson(const char* root, const Value& value) {
  serialization::ScopedSecretBlanking blankSecrets;
  std::ostringstream out;
  {
    cereal::JSONOutputArchive archive(out);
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

Bytes saveDirectoryToBytes(const Directory& directory) {
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    archive(directory);
  }
  const std::string bytes = out.str();
  return Bytes(bytes.begin(), bytes.end());
}

void loadDirectoryFromBytes(const Bytes& record, Directory& directory) {
  core::imemstream stream(record.data(), record.data() + record.size());
  record::RecordInputArchive archive(stream);
  archive(directory);
}

}  // namespace scframework::datamodel
