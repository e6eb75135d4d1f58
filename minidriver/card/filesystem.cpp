/*
 * Serves file operations from an in-memory directory tree, the root of the service's default
 * application, and sends certificate files and msroots to the service or the card object instead.
 * VirtualFileSystem reloads the tree from a content record before an operation and saves it after
 * a change, as long as m_bSyncFileSet is set. BasicFileSystem wraps a VirtualFileSystem and, while
 * initializing, fills the root files, cmapfile and msroots both in the tree and in the file list
 * reached through pCardData. It switches synchronisation off for that work and saves once at the
 * end. Methods report 0 or an error code.
 */
#include "minidriver/card/filesystem.h"

#include <utility>

#include "minidriver/cache/cachemanager.h"
#include "minidriver/card/capabilities.h"
#include "minidriver/card/smartcard.h"
#include "minidriver/entry/context/accessconditions.h"
#include "minidriver/entry/context/contextlookups.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/winerror.h"
#include "scframework/datamodel/accessrules.h"
#include "scframework/core/textutils.h"
#include "scframework/datamodel/archives/cardarchives.h"
#include "scframework/piv/pivservice.h"

namespace kelvane::minidriver {

namespace {

using scframework::card::ServiceResult;
using scframework::card::toCode;
using scframework::datamodel::Application;
using scframework::datamodel::Directory;
using scframework::datamodel::File;
using scframework::datamodel::X509CertificateObject;
using Bytes = std::vector<std::uint8_t>;

// The name of the content record that holds the saved directory tree.
constexpr char kFileSetKey[] = "VIRTUAL_FILE_SYSTEM";
constexpr char kMscp[] = "mscp";
constexpr char kMsRoots[] = "msroots";
constexpr char kCMapFile[] = "cmapfile";
constexpr char kCardApps[] = "cardapps";
constexpr char kCardCf[] = "cardcf";
constexpr char kCardId[] = "cardid";
constexpr BYTE kUserPinId = 1;  // ROLE_USER
constexpr std::int32_t kObjectCertificate = scframework::datamodel::kObjectCertificate;

bool isMsRoots(const std::string& directory, const std::string& file) {
  return directory == kMscp && file == kMsRoots;
}

// The letters may stand anywhere in the name here, while certificateFileIndex wants them at the
// start. A name such as "mykxc01" thus counts as a certificate file but has no index, and is
// looked up by label.
bool isCertificateFile(const std::string& directory, const std::string& file) {
  return directory == kMscp && (file.find("kxc") != std::string::npos || file.find("ksc") != std::string::npos);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "kxc%02X" when the name holds "kxc", else "ksc%02X": the prefix at the start of the name, then one
// or two hexadecimal digits of either case; -1 otherwise.
int certificateFileIndex(const std::string& file) {
  const std::string prefix = file.find("kxc") != std::string::npos ? "kxc" : "ksc";
  if (file.compare(0, prefix.size(), prefix) != 0) return -1;
  int index = -1;
  for (std::size_t i = prefix.size(); i < file.size() && i < prefix.size() + 2; ++i) {
    const int digit = hexDigit(file[i]);
    if (digit < 0) break;
    // "kxc0a" gives 0 and then 0 * 16 + 10 = 10, and "kxc1" gives 1. Reading stops after two
    // digits, so "kxc012" also gives 1; with no digit at all the index stays -1.
    index = (index < 0 ? 0 : index * 16) + digit;
  }
  return index;
}

// Without settings the answer is false, which leaves management of the roots on.
bool disableMsRootManagement() { return g_settings.get() != nullptr && g_settings->getDisableMSRootManagement(); }

bool turnOffRootCertificatePropagation() {
  return g_settings.get() != nullptr && g_settings->getTurnOffRootCertificatePropagation();
}

// Null without a service, so callers can test this one pointer before they use the tree.
Application* defaultApplication(scframework::piv::PivService* service) {
  return service ? service->getDefaultApplication() : nullptr;
}

// The container's key identifier of a certificate file; empty for a name without a usable index.
Bytes certificateFileKeyId(PCARD_DATA pCardData, const std::string& file, DWORD& result) {
  Bytes keyId;
  const int index = certificateFileIndex(file);
  // The index is checked against the container limit before it is narrowed to a BYTE. For an
  // unusable index result is not written, so callers set it to 0 beforehand.
  if (index != -1 && static_cast<DWORD>(index) < maxContainerCount())
    result = getContainerKeyId(pCardData, static_cast<BYTE>(index), keyId);
  return keyId;
}

// By the container's key identifier, else by the file name as label.
X509CertificateObject* certificateObjectOf(scframework::piv::PivService* service, const Bytes& keyId,
                                           const std::string& file) {
  scframework::datamodel::CardContent* content = service ? service->getCardContent() : nullptr;
  if (!keyId.empty())
    if (X509CertificateObject* byId = findCertificateById(content, keyId)) return byId;
  return findCertificateByLabel(content, file);
}

// Service results pass through the card object's translation here, so that callers get the same
// kind of code as from the other branches. The card object must not be null.
DWORD mapped(Smartcard* smartcard, ServiceResult result) {
  return smartcard->toScardError(static_cast<int>(toCode(result)));
}

// The sub-directory a file is created in: the root for an empty name.
Directory* directoryForNewFile(Directory& root, const std::string& directory) {
  // Null when a named directory does not exist; createFile turns that into SCARD_E_DIR_NOT_FOUND.
  return directory.empty() ? &root : root.findDirectory(directory);
}

}  // namespace

// Key exchange or signature certificate file of a container: "kxc%02X" / "ksc%02X", lower-cased.
std::string containerCertificateFileName(DWORD keySpec, BYTE index) {
  // The range covers AT_SIGNATURE and the ECDSA key specs; other values get the key exchange
  // prefix. AT_SIGNATURE with index 10 formats as "ksc0A" and becomes "ksc0a".
  const bool signature = keySpec >= AT_SIGNATURE && keySpec <= AT_ECDSA_P521;
  return scframework::core::toLower(scframework::core::formatString(signature ? "ksc%02X" : "kxc%02X", index));
}

DWORD maxContainerCount() {
  if (TavrinCapabilities* capabilities = g_capabilities.get()) return capabilities->getMaxContainers();
  // Without a global capabilities object, the limit comes from a default-constructed one.
  return TavrinCapabilities().getMaxContainers();
}

// The base version has nothing to set up and reports success.
DWORD FileSystem::initialize(PCARD_DATA) { return 0; }

// The file set.

DWORD VirtualFileSystem::loadFileSet() {
  // With synchronisation off, the tree in memory is the one in force. Reading the record now would
  // overwrite changes that have not been saved yet.
  if (!m_bSyncFileSet) return 0;
  Application* application = defaultApplication(m_pService);
  CacheManager* cache = m_pSmartcard ? m_pSmartcard->getCacheManager() : nullptr;
  if (!m_pService || !application || !cache) return SCARD_F_UNKNOWN_ERROR;
  Bytes record;
  m_pSmartcard->readContentRecord(kFileSetKey, record);
  // No record yet is not an error: the tree in memory stays as it is.
  if (record.empty()) return 0;
  // Read aside first: a damaged record throws without leaving a half-replaced file set.
  Directory loaded;
  scframework::datamodel::loadDirectoryFromBytes(record, loaded);
  // The whole tree is replaced, so pointers to files or directories must be looked up after this
  // call, not before it. The operations below load first and search afterwards for that reason.
  application->root() = std::move(loaded);
  return 0;
}

DWORD VirtualFileSystem::saveFileSet() {
  if (!m_bSyncFileSet) return 0;
  Application* application = defaultApplication(m_pService);
  CacheManager* cache = m_pSmartcard ? m_pSmartcard->getCacheManager() : nullptr;
  if (!m_pService || !application || !cache) return SCARD_F_UNKNOWN_ERROR;
  // The complete tree is written each time, not just the entry that changed.
  m_pSmartcard->writeContentRecord(kFileSetKey, scframework::datamodel::saveDirectoryToBytes(application->root()));
  return 0;
}

// The virtual file system.

DWORD VirtualFileSystem::initialize(PCARD_DATA pCardData) {
  loadFileSet();
  if (!m_pSmartcard) return SCARD_F_UNKNOWN_ERROR;
  DWORD result = m_pSmartcard->loadFileSystem(pCardData);
  if (result != 0) return result;
  // Only a missing file is filled in here. When the lookup gives another code, such as a missing
  // directory, this step is skipped and the key files are still created.
  if (findContextFile(pCardData, kMscp, kCMapFile, nullptr, nullptr) == static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND)) {
    Bytes content;
    result = m_pSmartcard->getCMapFile(pCardData, content);
    if (result != 0) return result;
    result = addContextFile(pCardData, kMscp, kCMapFile, EveryoneReadUserWriteAc, content);
    if (result != 0) return result;
  }
  return m_pSmartcard->createKeyFiles(pCardData);
}

DWORD VirtualFileSystem::createDirectory(PCARD_DATA, const std::string& directory,
                                         CARD_DIRECTORY_ACCESS_CONDITION accessCondition) {
  loadFileSet();
  Application* application = defaultApplication(m_pService);
  if (!m_pService || !m_pSmartcard || !application) return SCARD_F_UNKNOWN_ERROR;
  BYTE credential = 0;
  BYTE secondCredential = 0;
  // The access conditions are built from the credential references of the user PIN, so no
  // directory is created when these cannot be obtained.
  const DWORD result = m_pSmartcard->getCredentialReference(kUserPinId, credential, secondCredential);
  if (result != 0) return result;
  Directory& root = application->root();
  // A directory that is already present counts as success and keeps its access conditions; the
  // ones passed in are then ignored.
  if (!root.findDirectory(directory)) {
    Directory created;
    created.name = directory;
    created.contactAccessCondition = makeDirectoryAccessCondition(accessCondition, credential, secondCredential);
    // The same conditions apply over the contact and the contactless interface.
    created.contactlessAccessCondition = created.contactAccessCondition;
    root.dirs.emplace(directory, std::move(created));
  }
  saveFileSet();
  return 0;
}

DWORD VirtualFileSystem::deleteDirectory(PCARD_DATA, const std::string& directory) {
  loadFileSet();
  Application* application = defaultApplication(m_pService);
  if (!m_pService || !application) return SCARD_F_UNKNOWN_ERROR;
  // A return of 0 means that nothing was removed, so there is nothing to save either.
  if (application->root().removeDirectory(directory) == 0) return SCARD_E_DIR_NOT_FOUND;
  saveFileSet();
  return 0;
}

DWORD VirtualFileSystem::createFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                                    DWORD initialSize, CARD_FILE_ACCESS_CONDITION accessCondition) {
  loadFileSet();
  Application* application = defaultApplication(m_pService);
  if (!m_pService || !m_pSmartcard || !application) return SCARD_F_UNKNOWN_ERROR;
  const scframework::datamodel::ObjectPath applicationPath = application->getPath();
  BYTE credential = 0;
  BYTE secondCredential = 0;

  // Certificate files are objects of the service and never enter the tree, so this branch returns
  // before the tree is touched.
  if (isCertificateFile(directory, file)) {
    const DWORD result = m_pSmartcard->getCredentialReference(kUserPinId, credential, secondCredential);
    if (result != 0) return result;
    DWORD keyIdResult = 0;
    X509CertificateObject certificate(file, false, true, true, true);
    certificate.setAccessConditionRules(scframework::datamodel::makeObjectAccessRules(false, credential, secondCredential));
    // keyIdResult is not looked at: when no key identifier was found the object gets an empty id,
    // and certificateObjectOf can still search by the file name as label.
    certificate.setId(certificateFileKeyId(pCardData, file, keyIdResult));
    // The application is selected before the object is handed over; if the selection fails, the
    // import is skipped and its code is returned.
    ServiceResult serviceResult = m_pService->selectPath(applicationPath, true);
    // Without a value nothing goes to the card: the service adds the object to its content.
    if (serviceResult == ServiceResult::Success) serviceResult = m_pService->importKey(&certificate, 0, 0);
    return mapped(m_pSmartcard, serviceResult);
  }

  Directory& root = application->root();
  // Creating a file that exists succeeds and leaves its data, size limit and access conditions
  // alone.
  if (root.findFileInDirectory(directory, file)) {
    saveFileSet();
    return 0;
  }
  const DWORD result = m_pSmartcard->getCredentialReference(kUserPinId, credential, secondCredential);
  if (result != 0) return result;
  File created;
  created.name = file;
  created.contactAccessCondition = makeFileAccessCondition(accessCondition, credential, secondCredential);
  created.contactlessAccessCondition = created.contactAccessCondition;
  // Only the low 16 bits of the size are kept: 70000 (0x11170) is stored as 4464 (0x1170).
  created.fileMaxSize = initialSize & 0xFFFF;
  Directory* target = directoryForNewFile(root, directory);
  // Nothing has been changed or saved at this point, so a missing directory leaves the tree as it
  // was. Parent directories are not created on the way.
  if (!target) return SCARD_E_DIR_NOT_FOUND;
  target->files.emplace(file, std::move(created));
  saveFileSet();
  return 0;
}

DWORD VirtualFileSystem::deleteFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file) {
  loadFileSet();
  Application* application = defaultApplication(m_pService);
  if (!m_pService || !m_pSmartcard || !application) return SCARD_F_UNKNOWN_ERROR;

  if (isCertificateFile(directory, file)) {
    DWORD keyIdResult = 0;
    X509CertificateObject* certificate =
        certificateObjectOf(m_pService, certificateFileKeyId(pCardData, file, keyIdResult), file);
    if (!certificate) return SCARD_E_FILE_NOT_FOUND;
    // The path is copied out of the object, so the argument of deleteObject does not depend on the
    // object that is being removed.
    const scframework::datamodel::ObjectPath path = certificate->getPath();
    ServiceResult serviceResult = m_pService->selectPath(application->getPath(), true);
    if (serviceResult == ServiceResult::Success) serviceResult = m_pService->deleteObject(kObjectCertificate, path);
    return mapped(m_pSmartcard, serviceResult);
  }

  if (isMsRoots(directory, file)) {
    // Deletion of msroots reports success even when management is disabled or the current roots
    // cannot be read. The roots are read first because deleteMsRoots needs them. The msroots entry
    // in the tree is not removed.
    if (!disableMsRootManagement()) {
      Bytes current;
      if (m_pSmartcard->getMsRoots(current) == 0) m_pSmartcard->deleteMsRoots(current);
    }
    return 0;
  }

  Directory& root = application->root();
  if (!root.findFileInDirectory(directory, file)) return SCARD_E_FILE_NOT_FOUND;
  // The file was found just above, but removal goes through the directory that holds it, so that
  // one is looked up as well.
  Directory* holder = directory.empty() ? &root : root.findDirectory(directory);
  if (!holder) return SCARD_E_DIR_NOT_FOUND;
  holder->removeFile(file);
  saveFileSet();
  return 0;
}

DWORD VirtualFileSystem::readFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                                  Bytes& content) {
  loadFileSet();
  // Only the card object is required up front: the branches for certificates with a key identifier
  // and for msroots do not use the application.
  if (!m_pSmartcard) return SCARD_F_UNKNOWN_ERROR;

  if (isCertificateFile(directory, file)) {
    DWORD result = 0;
    const Bytes keyId = certificateFileKeyId(pCardData, file, result);
    // With a key identifier the card object delivers the certificate, and its code goes back
    // unchanged.
    if (!keyId.empty()) return m_pSmartcard->getContainerCertificate(keyId, content);
    content.clear();
    X509CertificateObject* certificate =
        findCertificateByLabel(m_pService ? m_pService->getCardContent() : nullptr, file);
    // result still holds the code of the key identifier lookup, or 0 when the name had no usable
    // index. The caller gets that code together with empty content.
    if (!certificate) return result;
    return mapped(m_pSmartcard, m_pService->readFile(certificate->getPath(), content, false, false));
  }

  // msroots is asked from the card object on each read; the entry in the tree only makes the file
  // visible and its data is not used here.
  if (isMsRoots(directory, file)) return m_pSmartcard->getMsRoots(content);

  Application* application = defaultApplication(m_pService);
  if (!application) return SCARD_F_UNKNOWN_ERROR;
  const File* found = application->root().findFileInDirectory(directory, file);
  if (!found) return SCARD_E_FILE_NOT_FOUND;
  // The caller gets a copy, so a later reload of the tree does not affect it.
  content = found->fileData;
  return 0;
}

DWORD VirtualFileSystem::writeFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                                   const Bytes& content) {
  loadFileSet();
  Application* application = defaultApplication(m_pService);
  if (!m_pService || !m_pSmartcard || !application) return SCARD_F_UNKNOWN_ERROR;

  if (isCertificateFile(directory, file)) {
    DWORD keyIdResult = 0;
    const Bytes keyId = certificateFileKeyId(pCardData, file, keyIdResult);
    X509CertificateObject* certificate = certificateObjectOf(m_pService, keyId, file);
    if (!certificate) return SCARD_E_FILE_NOT_FOUND;
    ServiceResult serviceResult = m_pService->selectPath(application->getPath(), true);
    if (serviceResult == ServiceResult::Success) {
      // Both old values are copied before the object is changed, as they are needed again if the
      // write fails.
      const Bytes previousValue = certificate->getValue();
      const Bytes previousId = certificate->getId();
      certificate->setValue(content);
      // An object found by label takes on the container's key identifier here, so that the next
      // lookup can find it by id.
      certificate->setId(keyId);
      // writeObject works from the object itself, so the new value and id have to be set before
      // the call.
      serviceResult = m_pService->writeObject(certificate, true);
      // A write the card refused leaves the object as it was (the placeholder stays empty).
      if (serviceResult != ServiceResult::Success) {
        certificate->setValue(previousValue);
        certificate->setId(previousId);
      }
    }
    return mapped(m_pSmartcard, serviceResult);
  }

  if (isMsRoots(directory, file)) {
    if (disableMsRootManagement()) return 0;
    Bytes current;
    // The update needs the present roots as well as the new ones. If they cannot be read, the
    // write is dropped and success is reported, just as when management is disabled.
    if (m_pSmartcard->getMsRoots(current) != 0) return 0;
    return m_pSmartcard->updateMsRoots(current, content);
  }

  File* found = application->root().findFileInDirectory(directory, file);
  if (!found) return SCARD_E_FILE_NOT_FOUND;
  found->setFileData(content);
  // The reload at the start and this save enclose the change, so it is made on the stored tree and
  // not on an older one in memory.
  saveFileSet();
  return 0;
}

// The card object's file system.

BasicFileSystem::BasicFileSystem(Smartcard* smartcard, scframework::piv::PivService* service)
    : FileSystem(smartcard, service), m_pVirtualFileSystem(std::make_unique<VirtualFileSystem>(smartcard, service)) {}

BasicFileSystem::~BasicFileSystem() = default;

DWORD BasicFileSystem::initialize(PCARD_DATA pCardData) {
  VirtualFileSystem& files = *m_pVirtualFileSystem;
  // Has to run before synchronisation is switched off below, since loadFileSet does nothing after
  // that.
  files.loadFileSet();
  Application* application = defaultApplication(m_pService);
  if (!m_pService || !m_pSmartcard || !application) return SCARD_F_UNKNOWN_ERROR;
  DWORD result = m_pSmartcard->loadFileSystem(pCardData);
  if (result != 0) return result;

  // The root files are built from the card; none of these steps loads or saves the file set, and
  // after a failure it stays unsynchronised.
  files.m_bSyncFileSet = 0;
  Bytes content;
  const File* cardApps = application->root().findFile(kCardApps);
  // Stored cardapps data is kept and saves a request to the card object, while cardcf and cardid
  // are fetched on each run.
  if (!cardApps || cardApps->fileData.empty()) {
    result = m_pSmartcard->getCardApps(content);
    if (result == 0) result = updateRootFile(pCardData, kCardApps, content, EveryoneReadAdminWriteAc);
    if (result != 0) return result;
  }
  result = m_pSmartcard->getCardCf(content);
  if (result == 0) result = updateRootFile(pCardData, kCardCf, content, EveryoneReadUserWriteAc);
  if (result != 0) return result;
  result = m_pSmartcard->getCardId(content);
  if (result == 0) result = updateRootFile(pCardData, kCardId, content, EveryoneReadAdminWriteAc);
  if (result != 0) return result;
  // Comes before addMsRoots because it adds the mscp directory to both places when the context
  // lacks it, and msroots is created in that directory.
  result = updateCMapFile(pCardData);
  if (result != 0) return result;
  result = addMsRoots(pCardData);
  if (result != 0) return result;

  // Synchronisation must be on again before the save, or saveFileSet would return without writing.
  files.m_bSyncFileSet = 1;
  files.saveFileSet();
  return m_pSmartcard->createKeyFiles(pCardData);
}

DWORD BasicFileSystem::updateRootFile(PCARD_DATA pCardData, const std::string& file, const Bytes& content,
                                      CARD_FILE_ACCESS_CONDITION accessCondition) {
  const DWORD found = findContextFile(pCardData, "", file, nullptr, nullptr);
  // The context list and the tree are two separate copies. A file missing from the context is
  // added to both; one that is present has its context content replaced here and its tree content
  // below.
  if (found == static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND)) {
    const DWORD result = addContextFile(pCardData, "", file, accessCondition, content);
    if (result != 0) return result;
    m_pVirtualFileSystem->createFile(pCardData, "", file, static_cast<DWORD>(content.size()), accessCondition);
  } else if (found == 0) {
    const DWORD result = setContextFileContent(pCardData, "", file, content);
    if (result != 0) return result;
  }
  // This calls the wrapped object and not BasicFileSystem::writeFile, so content just read from
  // the card is not sent back to it. Failures of the tree calls are not returned; only those of
  // the context are.
  m_pVirtualFileSystem->writeFile(pCardData, "", file, content);
  return 0;
}

DWORD BasicFileSystem::refreshContainerFiles(PCARD_DATA pCardData) {
  if (!m_pService || !m_pSmartcard || !defaultApplication(m_pService)) return SCARD_F_UNKNOWN_ERROR;
  // The rebuild flag forces a new cmapfile even though a stored one exists. The key files follow
  // only when that has worked.
  const DWORD result = updateCMapFile(pCardData, true);
  if (result != 0) return result;
  return m_pSmartcard->createKeyFiles(pCardData);
}

// The service, the card object and the application are used without a check, so callers must have
// tested them, as initialize and refreshContainerFiles do.
DWORD BasicFileSystem::updateCMapFile(PCARD_DATA pCardData, bool rebuild) {
  const bool incomplete = m_pService->hasPendingCertificates();
  const File* stored = defaultApplication(m_pService)->root().findFileInDirectory(kMscp, kCMapFile);
  // The stored file is reused only if it has data, no rebuild is asked for and no certificates are
  // pending. The pointer is not used past this line, since the tree calls below may reload the
  // tree.
  if (!rebuild && !incomplete && stored && !stored->fileData.empty()) return 0;
  Bytes content;
  DWORD result = m_pSmartcard->getCMapFile(pCardData, content);
  if (result != 0) return result;
  DWORD found = findContextFile(pCardData, kMscp, kCMapFile, nullptr, nullptr);
  if (found == static_cast<DWORD>(SCARD_E_DIR_NOT_FOUND)) {
    result = addContextDirectory(pCardData, kMscp, UserCreateDeleteDirAc);
    if (result != 0) return result;
    // With the directory just added, the file is certainly missing too, so the next branch is
    // taken without a second lookup.
    found = static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND);
  }
  if (found == static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND)) {
    result = addContextFile(pCardData, kMscp, kCMapFile, EveryoneReadUserWriteAc, content);
    if (result != 0) return result;
    // The directory goes first because createFile refuses a directory that is not in the tree. If
    // it is there already, the call changes nothing.
    m_pVirtualFileSystem->createDirectory(pCardData, kMscp, UserCreateDeleteDirAc);
    m_pVirtualFileSystem->createFile(pCardData, kMscp, kCMapFile, static_cast<DWORD>(content.size()),
                                     EveryoneReadUserWriteAc);
  } else if (found == 0) {
    result = setContextFileContent(pCardData, kMscp, kCMapFile, content);
    if (result != 0) return result;
  }
  // While certificates are pending, the content goes only to the context. An entry just created in
  // the tree stays empty, so the next call does not take the shortcut above and builds the file
  // again.
  if (!incomplete) m_pVirtualFileSystem->writeFile(pCardData, kMscp, kCMapFile, content);
  return 0;
}

DWORD BasicFileSystem::addMsRoots(PCARD_DATA pCardData) {
  if (turnOffRootCertificatePropagation() || !m_pSmartcard->hasRootCertificates()) return 0;
  // An entry in the tree means that the file was added before, so neither copy is touched.
  if (defaultApplication(m_pService)->root().findFileInDirectory(kMscp, kMsRoots)) return 0;
  // The file is added empty, because readFile gets the roots from the card object when they are
  // asked for. The tree entry is made even if the context refuses the file, and the context's code
  // is returned.
  const DWORD result = addContextFile(pCardData, kMscp, kMsRoots, EveryoneReadUserWriteAc, {});
  m_pVirtualFileSystem->createFile(pCardData, kMscp, kMsRoots, 0, EveryoneReadUserWriteAc);
  return result;
}

// This method and the four after it pass straight through to the wrapped file system; writeFile
// below has work of its own.
DWORD BasicFileSystem::createDirectory(PCARD_DATA pCardData, const std::string& directory,
                                       CARD_DIRECTORY_ACCESS_CONDITION accessCondition) {
  return m_pVirtualFileSystem->createDirectory(pCardData, directory, accessCondition);
}

DWORD BasicFileSystem::deleteDirectory(PCARD_DATA pCardData, const std::string& directory) {
  return m_pVirtualFileSystem->deleteDirectory(pCardData, directory);
}

DWORD BasicFileSystem::createFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                                  DWORD initialSize, CARD_FILE_ACCESS_CONDITION accessCondition) {
  return m_pVirtualFileSystem->createFile(pCardData, directory, file, initialSize, accessCondition);
}

DWORD BasicFileSystem::deleteFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file) {
  return m_pVirtualFileSystem->deleteFile(pCardData, directory, file);
}

DWORD BasicFileSystem::readFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                                Bytes& content) {
  return m_pVirtualFileSystem->readFile(pCardData, directory, file, content);
}

DWORD BasicFileSystem::writeFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                                 const Bytes& content) {
  // Only files in the root are meant: a "cardid" inside a directory is written to the tree like
  // other files. Without a card object the step is skipped and the wrapped writeFile reports the
  // error.
  if (directory.empty() && m_pSmartcard) {
    if (file == kCardId) m_pSmartcard->writeCardId(content);
    if (file == kCardCf) {
      // A refused cardcf stops here, before the tree is changed, so the tree does not hold content
      // that the card object did not accept. The outcome of writeCardId is not examined, and the
      // tree is written after it in either case.
      if (const DWORD written = m_pSmartcard->writeCardCf(content)) return written;
    }
  }
  return m_pVirtualFileSystem->writeFile(pCardData, directory, file, content);
}

}  // namespace kelvane::minidriver
