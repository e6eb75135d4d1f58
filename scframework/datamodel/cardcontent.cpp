/*
 * Implements the edits and look-ups on a card's file tree, its applications and its own
 * credentials. Objects are held by unique_ptr in vectors, while directories and files sit by value
 * in maps. Adding moves ownership in, and removing destroys the entry, so raw pointers to it die
 * with it. The list removals share two templates that take the first match, and the identifier
 * look-ups share a third.
 */
#include "scframework/datamodel/cardcontent.h"

#include <algorithm>
#include <utility>

namespace scframework::datamodel {
namespace {

// The predicate dereferences the entries it visits, so the list must hold no null pointer.
// Removing the last element also yields end(), so the result does not tell a removal from a miss.
template <class T>
typename OwnedList<T>::iterator removeFirstAt(OwnedList<T>& list, const ObjectPath& path) {
  auto found = std::find_if(list.begin(), list.end(), [&](const auto& object) { return object->hasPath(path); });
  if (found == list.end()) return list.end();
  return list.erase(found);
}

// The path alone is not enough, because keys of different types may share one. With types 1 and 2
// at the same path, asking for 2 leaves the first entry in place.
template <class Key>
void removeFirstKey(OwnedList<Key>& keys, const ObjectPath& path, int32_t keyType) {
  auto found = std::find_if(keys.begin(), keys.end(), [&](const auto& key) {
    return key->hasPath(path) && key->getKeyType() == keyType;
  });
  if (found != keys.end()) keys.erase(found);
}

// The maps are keyed by name, so an identifier needs a linear scan. Identifiers may repeat, and
// then the smallest name wins. The caller must compare the result with end() before using it.
template <class Map>
auto firstById(Map& map, uint16_t id, uint16_t (*idOf)(const typename Map::mapped_type&)) {
  return std::find_if(map.begin(), map.end(), [&](const auto& entry) { return idOf(entry.second) == id; });
}

uint16_t directoryIdOf(const Directory& directory) { return directory.dirId; }
uint16_t fileIdOf(const File& file) { return file.fileId; }

}  // namespace

// The pointer leads into the map's own node. It survives other insertions and removals and dangles
// once this entry is erased.
Directory* Directory::findDirectory(const std::string& directoryName) {
  auto found = dirs.find(directoryName);
  return found == dirs.end() ? nullptr : &found->second;
}

Directory* Directory::findDirectoryById(uint16_t id) {
  auto found = firstById(dirs, id, directoryIdOf);
  return found == dirs.end() ? nullptr : &found->second;
}

File* Directory::findFile(const std::string& fileName) {
  auto found = files.find(fileName);
  return found == files.end() ? nullptr : &found->second;
}

File* Directory::findFileInDirectory(const std::string& directoryName, const std::string& fileName) {
  // The fallback covers only an unknown directory. When the directory exists but lacks the file,
  // the result is null, even if this directory has a file of that name.
  if (!directoryName.empty())
    if (Directory* directory = findDirectory(directoryName)) return directory->findFile(fileName);
  return findFile(fileName);
}

void Directory::removeDirectoryById(uint16_t id) {
  auto found = firstById(dirs, id, directoryIdOf);
  if (found != dirs.end()) dirs.erase(found);
}

void Directory::removeFileById(uint16_t directoryId, uint16_t fileId) {
  // Zero is taken before any search, so a sub-directory whose dirId is still the default 0 cannot
  // be reached here.
  Directory* directory = directoryId == 0 ? this : findDirectoryById(directoryId);
  if (directory == nullptr) return;
  auto found = firstById(directory->files, fileId, fileIdOf);
  if (found != directory->files.end()) directory->files.erase(found);
}

Application::Application(std::string name) : m_name(std::move(name)) {}

void Application::addLocalCredential(std::unique_ptr<Credential> credential) {
  m_localCredentials.push_back(std::move(credential));
}
void Application::addPrivateKey(std::unique_ptr<PrivateKeyObject> key) { m_privateKeys.push_back(std::move(key)); }
void Application::addPublicKey(std::unique_ptr<PublicKeyObject> key) { m_publicKeys.push_back(std::move(key)); }
void Application::addSecretKey(std::unique_ptr<SecretKeyObject> key) { m_secretKeys.push_back(std::move(key)); }
void Application::addCertificate(std::unique_ptr<CertificateObject> certificate) {
  m_certificates.push_back(std::move(certificate));
}
void Application::addTrustedCertificate(std::unique_ptr<CertificateObject> certificate) {
  m_trustedCertificates.push_back(std::move(certificate));
}
void Application::addOtherCertificate(std::unique_ptr<CertificateObject> certificate) {
  m_otherCertificates.push_back(std::move(certificate));
}
void Application::addOpaqueDataObject(std::unique_ptr<OpaqueDataObject> object) {
  m_opaqueDataObjects.push_back(std::move(object));
}

void Application::addCryptoMechanism(int32_t mechanism, MechanismCapabilities capabilities) {
  m_cryptoMechanisms.emplace(mechanism, std::move(capabilities));
}

// emplace keeps the first path stored under a name; a second call with that name changes nothing.
void Application::addTechnicalPath(const std::string& name, const ObjectPath& path) {
  m_technicalPath.emplace(name, path);
}

void Application::removeCertificate(const ObjectPath& path) { removeFirstAt(m_certificates, path); }
void Application::removeTrustedCertificate(const ObjectPath& path) { removeFirstAt(m_trustedCertificates, path); }
void Application::removeOtherCertificate(const ObjectPath& path) { removeFirstAt(m_otherCertificates, path); }

OwnedList<OpaqueDataObject>::iterator Application::removeOpaqueDataObject(const ObjectPath& path) {
  return removeFirstAt(m_opaqueDataObjects, path);
}

void Application::removePrivateKey(const ObjectPath& path, int32_t keyType) {
  removeFirstKey(m_privateKeys, path, keyType);
}
void Application::removePublicKey(const ObjectPath& path, int32_t keyType) {
  removeFirstKey(m_publicKeys, path, keyType);
}
void Application::removeSecretKey(const ObjectPath& path, int32_t keyType) {
  removeFirstKey(m_secretKeys, path, keyType);
}

// The trusted and other certificates stay, as do the local credentials, mechanisms, technical
// paths and file tree.
void Application::clearObjects() {
  m_opaqueDataObjects.clear();
  m_certificates.clear();
  m_publicKeys.clear();
  m_privateKeys.clear();
  m_secretKeys.clear();
}

CardContent::CardContent(std::string label) : m_label(std::move(label)) {}

void CardContent::addApplication(std::unique_ptr<Application> application, bool atFront) {
  // Inserting at the front shifts only the owning pointers. Application addresses stay valid, but
  // iterators and indexes into the list do not.
  if (atFront)
    m_applications.insert(m_applications.begin(), std::move(application));
  else
    m_applications.push_back(std::move(application));
}

bool CardContent::addGlobalCredential(std::unique_ptr<Credential> credential) {
  // Null is refused before the loop reads its identifier.
  if (!credential) return false;
  // The credential already present wins. With identifiers 1 and 2 in the list, adding another 2
  // returns false and the list keeps two entries.
  for (const auto& present : m_globalCredentials)
    if (present->getCredentialId() == credential->getCredentialId()) return false;  // destroyed on return
  m_globalCredentials.push_back(std::move(credential));
  return true;
}

}  // namespace scframework::datamodel
