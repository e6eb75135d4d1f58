// The card content: applications with their objects, credentials, mechanisms and file tree, and the
// credentials of the whole card.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "scframework/datamodel/credential.h"
#include "scframework/datamodel/dataobject.h"
#include "scframework/datamodel/keyobject.h"

namespace cereal {
class access;
}

namespace scframework::datamodel {

struct MechanismCapabilities {
  uint32_t minKeySize = 0;
  uint32_t maxKeySize = 0;
  std::set<int32_t> mechanismCapabilities;

  template <class Archive>
  void serialize(Archive& ar);
};

struct DirectoryAccessCondition {
  AccessCondition deletion;
  AccessCondition createEF;
  AccessCondition createDF;

  template <class Archive>
  void serialize(Archive& ar);
};

struct FileAccessCondition {
  AccessCondition read;
  AccessCondition update;
  AccessCondition deletion;
  AccessCondition copyable;

  template <class Archive>
  void serialize(Archive& ar);
};

struct File {
  std::string name;
  uint16_t fileId = 0;
  FileAccessCondition contactAccessCondition;
  FileAccessCondition contactlessAccessCondition;
  uint32_t fileMaxSize = 0;
  Bytes fileData;

  FileAccessCondition getContactAccessCondition() const { return contactAccessCondition; }
  uint16_t getFileId() const { return fileId; }
  void setFileId(uint16_t id) { fileId = id; }
  uint32_t getFileMaxSize() const { return fileMaxSize; }
  Bytes getFileData() const { return fileData; }
  void setFileData(const Bytes& data) { fileData = data; }

  template <class Archive>
  void serialize(Archive& ar);
};

// A directory owns its files and sub-directories by value. Look-ups by name use the maps' byte order;
// look-ups by identifier walk that order, stop at the first match and look one level deep only.
struct Directory {
  std::string name;
  uint16_t dirId = 0;
  DirectoryAccessCondition contactAccessCondition;
  DirectoryAccessCondition contactlessAccessCondition;
  std::map<std::string, File> files;
  std::map<std::string, Directory> dirs;

  Directory* findDirectory(const std::string& directoryName);
  Directory* findDirectoryById(uint16_t id);
  File* findFile(const std::string& fileName);
  // In the named sub-directory when it exists, otherwise (empty or unknown name) in this one.
  File* findFileInDirectory(const std::string& directoryName, const std::string& fileName);
  std::size_t removeDirectory(const std::string& directoryName) { return dirs.erase(directoryName); }
  std::size_t removeFile(const std::string& fileName) { return files.erase(fileName); }
  void removeDirectoryById(uint16_t id);
  // Directory id 0: this directory; otherwise the first sub-directory with that id.
  void removeFileById(uint16_t directoryId, uint16_t fileId);

  DirectoryAccessCondition getContactAccessCondition() const { return contactAccessCondition; }
  uint16_t getDirId() const { return dirId; }
  void setDirId(uint16_t id) { dirId = id; }

  template <class Archive>
  void serialize(Archive& ar);
};

template <class T>
using OwnedList = std::vector<std::unique_ptr<T>>;

class Application {
 public:
  explicit Application(std::string name);

  std::string getName() const { return m_name; }
  void setName(std::string name) { m_name = std::move(name); }
  Bytes getAid() const { return m_aid; }
  void setAid(const Bytes& aid) { m_aid = aid; }
  ObjectPath getPath() const { return m_path; }
  void setPath(const ObjectPath& path) { m_path = path; }
  bool isReadOnly() const { return m_readOnly; }
  void setReadOnly(bool readOnly) { m_readOnly = readOnly; }
  int32_t getCredObjectCreationPolicy() const { return m_credObjectCreationPolicy; }
  void setCredObjectCreationPolicy(int32_t policy) { m_credObjectCreationPolicy = policy; }

  OwnedList<Credential>& localCredentials() { return m_localCredentials; }
  OwnedList<PrivateKeyObject>& privateKeys() { return m_privateKeys; }
  OwnedList<PublicKeyObject>& publicKeys() { return m_publicKeys; }
  OwnedList<SecretKeyObject>& secretKeys() { return m_secretKeys; }
  OwnedList<CertificateObject>& certificates() { return m_certificates; }
  OwnedList<CertificateObject>& trustedCertificates() { return m_trustedCertificates; }
  OwnedList<CertificateObject>& otherCertificates() { return m_otherCertificates; }
  OwnedList<OpaqueDataObject>& opaqueDataObjects() { return m_opaqueDataObjects; }
  std::map<int32_t, MechanismCapabilities>& cryptoMechanisms() { return m_cryptoMechanisms; }
  const std::map<std::string, ObjectPath>& technicalPath() const { return m_technicalPath; }
  Directory& root() { return m_root; }

  void addLocalCredential(std::unique_ptr<Credential> credential);
  void addPrivateKey(std::unique_ptr<PrivateKeyObject> key);
  void addPublicKey(std::unique_ptr<PublicKeyObject> key);
  void addSecretKey(std::unique_ptr<SecretKeyObject> key);
  void addCertificate(std::unique_ptr<CertificateObject> certificate);
  void addTrustedCertificate(std::unique_ptr<CertificateObject> certificate);
  void addOtherCertificate(std::unique_ptr<CertificateObject> certificate);
  void addOpaqueDataObject(std::unique_ptr<OpaqueDataObject> object);
  // An existing entry stays unchanged.
  void addCryptoMechanism(int32_t mechanism, MechanismCapabilities capabilities);
  void addTechnicalPath(const std::string& name, const ObjectPath& path);

  // Each removes and destroys the first entry at the path; nothing when none.
  void removeCertificate(const ObjectPath& path);
  void removeTrustedCertificate(const ObjectPath& path);
  void removeOtherCertificate(const ObjectPath& path);
  // The position after the removed entry, or the end.
  OwnedList<OpaqueDataObject>::iterator removeOpaqueDataObject(const ObjectPath& path);
  // The first key at the path whose getKeyType equals the type.
  void removePrivateKey(const ObjectPath& path, int32_t keyType);
  void removePublicKey(const ObjectPath& path, int32_t keyType);
  void removeSecretKey(const ObjectPath& path, int32_t keyType);
  // Empties the data objects, certificates and the three key lists.
  void clearObjects();

  template <class Archive>
  void serialize(Archive& ar);

 private:
  friend class cereal::access;
  Application() = default;

  std::string m_name;
  Bytes m_aid;
  OwnedList<Credential> m_localCredentials;
  OwnedList<PrivateKeyObject> m_privateKeys;
  OwnedList<PublicKeyObject> m_publicKeys;
  OwnedList<SecretKeyObject> m_secretKeys;
  OwnedList<CertificateObject> m_certificates;
  OwnedList<CertificateObject> m_trustedCertificates;
  OwnedList<CertificateObject> m_otherCertificates;
  OwnedList<OpaqueDataObject> m_opaqueDataObjects;
  std::map<int32_t, MechanismCapabilities> m_cryptoMechanisms;
  std::map<std::string, ObjectPath> m_technicalPath;
  ObjectPath m_path;
  Directory m_root;
  int32_t m_credObjectCreationPolicy = 1;
  bool m_readOnly = false;
};

class CardContent {
 public:
  explicit CardContent(std::string label);

  OwnedList<Application>& applications() { return m_applications; }
  OwnedList<Credential>& globalCredentials() { return m_globalCredentials; }
  std::string getLabel() const { return m_label; }
  void setLabel(std::string label) { m_label = std::move(label); }
  std::string getProfileGuid() const { return m_profileGuid; }
  void setProfileGuid(std::string guid) { m_profileGuid = std::move(guid); }
  std::string getProfileDescription() const { return m_profileDescription; }
  void setProfileDescription(std::string description) { m_profileDescription = std::move(description); }
  Bytes getSerialNumber() const { return m_serialNumber; }
  void setSerialNumber(const Bytes& serialNumber) { m_serialNumber = serialNumber; }
  std::string getManufacturerId() const { return m_manufacturerID; }
  void setManufacturerId(std::string id) { m_manufacturerID = std::move(id); }
  ObjectPath getLastUpdatePath() const { return m_lastUpdatePath; }
  void setLastUpdatePath(const ObjectPath& path) { m_lastUpdatePath = path; }
  Bytes getLastUpdate() const { return m_lastUpdate; }
  void setLastUpdate(const Bytes& lastUpdate) { m_lastUpdate = lastUpdate; }
  std::map<uint32_t, int32_t>& mechanismReference() { return m_mechanismReference; }

  // Before the first application when atFront is set, after the last otherwise.
  void addApplication(std::unique_ptr<Application> application, bool atFront);
  // False, and the credential destroyed, when one with the same identifier is present.
  bool addGlobalCredential(std::unique_ptr<Credential> credential);

  template <class Archive>
  void serialize(Archive& ar);

 private:
  friend class cereal::access;
  CardContent() = default;

  std::string m_label;
  OwnedList<Application> m_applications;
  OwnedList<Credential> m_globalCredentials;
  Bytes m_serialNumber;
  std::string m_manufacturerID;
  ObjectPath m_lastUpdatePath;
  Bytes m_lastUpdate;
  std::map<uint32_t, int32_t> m_mechanismReference;
  std::string m_profileGuid;
  std::string m_profileDescription;
};

// The first key whose id has the same bytes; null when none. The list keeps ownership.
template <class Key>
Key* findObjectById(const OwnedList<Key>& keys, const Bytes& id) {
  for (const auto& key : keys)
    if (key && key->getId() == id) return key.get();
  return nullptr;
}

}  // namespace scframework::datamodel
