// The one serialisation function of each data-model class and member record, for every cereal archive.
// Data objects write their base as a leading entry named after it; credentials write their base flat.
#pragma once

#include <cereal/cereal.hpp>
#include <cereal/types/base_class.hpp>
#include <cereal/types/bitset.hpp>
#include <cereal/types/map.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/set.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <string>
#include <type_traits>

#include "scframework/datamodel/cardcontent.h"
#include "scframework/datamodel/credential.h"
#include "scframework/datamodel/dataobject.h"
#include "scframework/datamodel/keyobject.h"

namespace scframework::datamodel {

namespace serialization {

// A depth count rather than a flag, so that nested ScopedSecretBlanking objects work: blanking
// ends when the outermost one goes. Being thread_local, it has no effect on archives that other
// threads write at the same time.
inline thread_local int t_blankSecrets = 0;

// While one is alive on this thread, the key classes write their secret material as empty bytes.
class ScopedSecretBlanking {
 public:
  ScopedSecretBlanking() { ++t_blankSecrets; }
  ~ScopedSecretBlanking() { --t_blankSecrets; }
  // A copy would not count up but would count down, so the depth would end at -1, which secret()
  // reads as blanking still on.
  ScopedSecretBlanking(const ScopedSecretBlanking&) = delete;
  ScopedSecretBlanking& operator=(const ScopedSecretBlanking&) = delete;
};

// The text itself when it is valid UTF-8, otherwise its Latin-1 reading in UTF-8.
std::string validUtf8(const std::string& text);

// True when the archive both produces text, as cereal's JSON and XML ones do, and is used for
// writing. Input and binary archives get the strings as they are.
template <class Archive>
inline constexpr bool kTextOutput =
    cereal::traits::is_text_archive<Archive>::value && std::is_base_of_v<cereal::detail::OutputArchiveBase, Archive>;

// The member itself stays unchanged; only the written form is converted. After a round trip
// through a text archive, a string that was not valid UTF-8 therefore differs from the original,
// while a binary archive gives back the same bytes.
template <class Archive>
void text(Archive& ar, const char* name, std::string& value) {
  if constexpr (kTextOutput<Archive>)
    ar(cereal::make_nvp(name, validUtf8(value)));
  else
    ar(cereal::make_nvp(name, value));
}

// Blanking affects writing only. The entry stays in place with no bytes in it, so the output keeps
// the same entries in the same order and can be loaded again; the key then has this field empty.
template <class Archive>
void secret(Archive& ar, const char* name, Bytes& value) {
  if constexpr (std::is_base_of_v<cereal::detail::OutputArchiveBase, Archive>) {
    // Read at the moment of writing, so the guard must be alive on the thread that runs the
    // archive call, for the whole of that call.
    if (t_blankSecrets != 0) {
      ar(cereal::make_nvp(name, Bytes()));
      return;
    }
  }
  ar(cereal::make_nvp(name, value));
}

// A map with text keys as cereal writes a map, the keys made valid UTF-8.
template <class Map>
struct TextKeyedMap {
  const Map& map;

  template <class Archive>
  void save(Archive& ar) const {
    // Must come before the items: cereal's JSON archive makes the node an array when it sees the
    // size tag, which an empty map needs as well.
    ar(cereal::make_size_tag(static_cast<cereal::size_type>(map.size())));
    for (const auto& [key, value] : map) ar(cereal::make_map_item(validUtf8(key), value));
  }
};

// Only the keys are converted here; text inside the values is left to their own serialize
// functions, as File does with its name. Loading fills the map directly, because the written form
// has cereal's usual map layout.
template <class Archive, class Map>
void textKeyedMap(Archive& ar, const char* name, Map& map) {
  if constexpr (kTextOutput<Archive>)
    ar(cereal::make_nvp(name, TextKeyedMap<Map>{map}));
  else
    ar(cereal::make_nvp(name, map));
}

}  // namespace serialization

// CEREAL_NVP takes the entry name from the member, so renaming a member changes the stored name.
// Binary archives ignore names and go by order alone, so moving an entry breaks them, here and in
// the functions below.
template <class Archive>
void ObjectPath::serialize(Archive& ar) {
  ar(CEREAL_NVP(adfList), CEREAL_NVP(id));
}

template <class Archive>
void AccessCondition::serialize(Archive& ar) {
  ar(CEREAL_NVP(_acByte), CEREAL_NVP(_credentialID), CEREAL_NVP(_credentialAltID));
}

template <class Archive>
void AccessConditionRule::serialize(Archive& ar) {
  ar(cereal::make_nvp("_operations", m_operations), cereal::make_nvp("_accessCondition", m_accessCondition));
}

// Innermost level of the data objects below: an RsaPrivateKeyObject holds a PrivateKeyObject
// entry, that one a KeyObject entry, and that one this. An entry added here changes the layout of
// each of them.
template <class Archive>
void DataObject::serialize(Archive& ar) {
  serialization::text(ar, "label", m_label);
  ar(cereal::make_nvp("priv", m_priv), cereal::make_nvp("modifiable", m_modifiable),
     cereal::make_nvp("copyable", m_copyable), cereal::make_nvp("destroyable", m_destroyable),
     cereal::make_nvp("defaultCredentialId", m_defaultCredentialId), cereal::make_nvp("userConsent", m_userConsent),
     cereal::make_nvp("accessConditionRules", m_accessConditionRules), cereal::make_nvp("path", m_path),
     cereal::make_nvp("lifeCycleState", m_lifeCycleState), cereal::make_nvp("size", m_size));
}

// text() makes its own archive call, so the other entries are split around it to keep their order.
// The value is written in full even while a ScopedSecretBlanking is alive, since it does not go
// through secret().
template <class Archive>
void OpaqueDataObject::serialize(Archive& ar) {
  // base_class also registers the link between the two classes, which cereal needs to handle the
  // object through a pointer to its base.
  ar(cereal::make_nvp("DataObject", cereal::base_class<DataObject>(this)));
  serialization::text(ar, "application", m_application);
  ar(cereal::make_nvp("value", m_value), cereal::make_nvp("applicationOID", m_applicationOID));
}

template <class Archive>
void CertificateObject::serialize(Archive& ar) {
  ar(cereal::make_nvp("DataObject", cereal::base_class<DataObject>(this)), cereal::make_nvp("value", m_value),
     cereal::make_nvp("category", m_category));
}

template <class Archive>
void X509CertificateObject::serialize(Archive& ar) {
  ar(cereal::make_nvp("CertificateObject", cereal::base_class<CertificateObject>(this)), cereal::make_nvp("id", m_id),
     cereal::make_nvp("_trusted", m_trusted), cereal::make_nvp("_storedInCard", m_storedInCard));
}

template <class Archive>
void CertificateAttributObject::serialize(Archive& ar) {
  ar(cereal::make_nvp("CertificateObject", cereal::base_class<CertificateObject>(this)));
}

// Key spec and container index are not among the entries, so a loaded key keeps whatever its
// object had for them before.
template <class Archive>
void KeyObject::serialize(Archive& ar) {
  ar(cereal::make_nvp("DataObject", cereal::base_class<DataObject>(this)), cereal::make_nvp("id", m_id),
     cereal::make_nvp("_keyType", m_keyType), cereal::make_nvp("keySize", m_keySize),
     cereal::make_nvp("keyOperations", m_keyOperations), cereal::make_nvp("keyProperties", m_keyProperties),
     cereal::make_nvp("keyOperationAccess", m_keyOperationAccess), cereal::make_nvp("keyGen", m_keyGen),
     cereal::make_nvp("allowedMechanisms", m_allowedMechanisms), cereal::make_nvp("startDate", m_startDate),
     cereal::make_nvp("endDate", m_endDate), cereal::make_nvp("native", m_native));
}

template <class Archive>
void PublicKeyObject::serialize(Archive& ar) {
  ar(cereal::make_nvp("KeyObject", cereal::base_class<KeyObject>(this)),
     cereal::make_nvp("_publicKeyInfo", m_publicKeyInfo));
}

template <class Archive>
void PrivateKeyObject::serialize(Archive& ar) {
  ar(cereal::make_nvp("KeyObject", cereal::base_class<KeyObject>(this)),
     cereal::make_nvp("_publicKeyInfo", m_publicKeyInfo));
}

template <class Archive>
void SecretKeyObject::serialize(Archive& ar) {
  ar(cereal::make_nvp("KeyObject", cereal::base_class<KeyObject>(this)));
  serialization::secret(ar, "value", m_value);
}

template <class Archive>
void RsaPublicKeyObject::serialize(Archive& ar) {
  ar(cereal::make_nvp("PublicKeyObject", cereal::base_class<PublicKeyObject>(this)),
     cereal::make_nvp("publicModulus", m_publicModulus), cereal::make_nvp("publicExponent", m_publicExponent));
}

template <class Archive>
void EcPublicKeyObject::serialize(Archive& ar) {
  ar(cereal::make_nvp("PublicKeyObject", cereal::base_class<PublicKeyObject>(this)),
     cereal::make_nvp("ecParams", m_ecParams), cereal::make_nvp("ecPoint", m_ecPoint));
}

// The modulus and public exponent are written as they are; the five private parts go through
// secret(). A new private field must use it too, or blanking would not cover it.
template <class Archive>
void RsaPrivateKeyObject::serialize(Archive& ar) {
  ar(cereal::make_nvp("PrivateKeyObject", cereal::base_class<PrivateKeyObject>(this)),
     cereal::make_nvp("publicModulus", m_publicModulus), cereal::make_nvp("publicExponent", m_publicExponent));
  serialization::secret(ar, "primeP", m_primeP);
  serialization::secret(ar, "primeQ", m_primeQ);
  serialization::secret(ar, "exponentP", m_exponentP);
  serialization::secret(ar, "exponentQ", m_exponentQ);
  serialization::secret(ar, "coefficient", m_coefficient);
}

template <class Archive>
void EcPrivateKeyObject::serialize(Archive& ar) {
  ar(cereal::make_nvp("PrivateKeyObject", cereal::base_class<PrivateKeyObject>(this)),
     cereal::make_nvp("ecParams", m_ecParams));
  serialization::secret(ar, "value", m_value);
}

// lastChange is not stored, so a loaded PIN attribute keeps the time its object had before
// loading.
template <class Archive>
void PinAttribute::serialize(Archive& ar) {
  ar(CEREAL_NVP(minSize), CEREAL_NVP(maxSize), CEREAL_NVP(reservedSize), CEREAL_NVP(format), CEREAL_NVP(caseSensitive),
     CEREAL_NVP(padded), CEREAL_NVP(paddingChar), CEREAL_NVP(initialized), CEREAL_NVP(contextDependent),
     CEREAL_NVP(changeDelay));
}

template <class Archive>
void BioInfo::serialize(Archive& ar) {
  ar(CEREAL_NVP(referenceQualifier), CEREAL_NVP(bioType), CEREAL_NVP(bioSubType));
}

// The derived credentials call this directly, so its entries share one level with theirs and the
// names of both must stay distinct.
template <class Archive>
void Credential::serialize(Archive& ar) {
  serialization::text(ar, "_label", m_label);
  ar(cereal::make_nvp("_secretType", m_secretType), cereal::make_nvp("_secretPurpose", m_secretPurpose),
     cereal::make_nvp("_unblockMode", m_unblockMode), cereal::make_nvp("_credentialID", m_credentialID),
     cereal::make_nvp("_extendedID", m_extendedID), cereal::make_nvp("_cardCredentialID", m_cardCredentialID),
     cereal::make_nvp("_unblockCredentialIDs", m_unblockCredentialIDs),
     cereal::make_nvp("_changeCredentialID", m_changeCredentialID), cereal::make_nvp("_virtualPin", m_virtualPin),
     cereal::make_nvp("_local", m_local), cereal::make_nvp("_se", m_se),
     cereal::make_nvp("_useRequiredSM", m_useRequiredSM), cereal::make_nvp("_changeRequiredSM", m_changeRequiredSM),
     cereal::make_nvp("_resetRequiredSM", m_resetRequiredSM), cereal::make_nvp("_lifeCycleState", m_lifeCycleState),
     cereal::make_nvp("_path", m_path));
}

template <class Archive>
void PasswordCredential::serialize(Archive& ar) {
  // Unlike base_class, a plain call registers no link to Credential with cereal, so handling these
  // objects through Credential pointers needs the link registered separately.
  Credential::serialize(ar);
  ar(cereal::make_nvp("_pinAttribute", m_pinAttribute));
}

template <class Archive>
void BiometricCredential::serialize(Archive& ar) {
  Credential::serialize(ar);
  ar(cereal::make_nvp("_bioInfoList", m_bioInfoList));
}

template <class Archive>
void ChallengeResponseCredential::serialize(Archive& ar) {
  Credential::serialize(ar);
  ar(cereal::make_nvp("keyId", m_keyId), cereal::make_nvp("keyAlgoID", m_keyAlgoID),
     cereal::make_nvp("keySize", m_keySize));
}

template <class Archive>
void MechanismCapabilities::serialize(Archive& ar) {
  ar(CEREAL_NVP(minKeySize), CEREAL_NVP(maxKeySize), CEREAL_NVP(mechanismCapabilities));
}

template <class Archive>
void DirectoryAccessCondition::serialize(Archive& ar) {
  ar(CEREAL_NVP(deletion), CEREAL_NVP(createEF), CEREAL_NVP(createDF));
}

template <class Archive>
void FileAccessCondition::serialize(Archive& ar) {
  ar(CEREAL_NVP(read), CEREAL_NVP(update), CEREAL_NVP(deletion), CEREAL_NVP(copyable));
}

// fileData does not go through secret(), so blanking leaves it in the output.
template <class Archive>
void File::serialize(Archive& ar) {
  serialization::text(ar, "name", name);
  ar(CEREAL_NVP(fileId), CEREAL_NVP(contactAccessCondition), CEREAL_NVP(contactlessAccessCondition),
     CEREAL_NVP(fileMaxSize), CEREAL_NVP(fileData));
}

// Calls itself through the values of dirs until it reaches directories without sub-directories. A
// key and a name with the same text also come out the same, as both pass through validUtf8() in a
// text archive.
template <class Archive>
void Directory::serialize(Archive& ar) {
  serialization::text(ar, "name", name);
  ar(CEREAL_NVP(dirId), CEREAL_NVP(contactAccessCondition), CEREAL_NVP(contactlessAccessCondition));
  serialization::textKeyedMap(ar, "files", files);
  serialization::textKeyedMap(ar, "dirs", dirs);
}

// cryptoMechanisms has number keys and needs no conversion, while technicalPath has text keys. The
// list behind otherCertificates() is not stored, so loading does not bring it back.
template <class Archive>
void Application::serialize(Archive& ar) {
  serialization::text(ar, "name", m_name);
  ar(cereal::make_nvp("aid", m_aid), cereal::make_nvp("localCredentials", m_localCredentials),
     cereal::make_nvp("privateKeys", m_privateKeys), cereal::make_nvp("publicKeys", m_publicKeys),
     cereal::make_nvp("secretKeys", m_secretKeys), cereal::make_nvp("certificates", m_certificates),
     cereal::make_nvp("trustedCertificates", m_trustedCertificates),
     cereal::make_nvp("opaqueDataObjects", m_opaqueDataObjects),
     cereal::make_nvp("cryptoMechanisms", m_cryptoMechanisms));
  serialization::textKeyedMap(ar, "technicalPath", m_technicalPath);
  ar(cereal::make_nvp("path", m_path), cereal::make_nvp("root", m_root), cereal::make_nvp("readOnly", m_readOnly),
     cereal::make_nvp("credObjectCreationPolicy", m_credObjectCreationPolicy));
}

// Root of the stored tree. One ScopedSecretBlanking held around the archive call for the card
// reaches the keys of all its applications, because they are written inside that call on the same
// thread.
template <class Archive>
void CardContent::serialize(Archive& ar) {
  serialization::text(ar, "label", m_label);
  ar(cereal::make_nvp("applications", m_applications), cereal::make_nvp("globalCredentials", m_globalCredentials),
     cereal::make_nvp("serialNumber", m_serialNumber));
  serialization::text(ar, "manufacturerID", m_manufacturerID);
  ar(cereal::make_nvp("lastUpdatePath", m_lastUpdatePath), cereal::make_nvp("lastUpdate", m_lastUpdate),
     cereal::make_nvp("mechanismReference", m_mechanismReference));
  serialization::text(ar, "profileGuid", m_profileGuid);
  serialization::text(ar, "profileDescription", m_profileDescription);
}

}  // namespace scframework::datamodel
