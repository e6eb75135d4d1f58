// The card content's files and certificates in the context file table.
#include "minidriver/card/filesystem.h"
#include "minidriver/card/smartcard.h"
#include "minidriver/entry/context/accessconditions.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/winerror.h"
#include "scframework/core/textutils.h"

namespace kelvane::minidriver {

namespace {

using scframework::card::ServiceResult;
using scframework::datamodel::Application;
using scframework::datamodel::File;
using scframework::datamodel::ObjectPath;

constexpr char kMscp[] = "mscp";
constexpr char kCMapFile[] = "cmapfile";

// Without a settings object the virtual files count as switched off.
bool virtualFileSystemEnabled() {
  return g_settings.get() != nullptr && g_settings->getEnableVirtualFileSystem();
}

// Where a root file of the application is on the card.
ObjectPath rootFilePath(const Application& application, std::uint16_t fileId) {
  // An application with an AID is addressed by that AID alone; one without keeps its whole path
  // from the card content. The file id is set last because taking over the application's path
  // would overwrite it.
  ObjectPath path;
  const Bytes aid = application.getAid();
  if (!aid.empty()) {
    path.adfList = {aid};
  } else {
    path = application.getPath();
  }
  path.id = fileId;
  return path;
}

}  // namespace

// Lists root files first, then each directory with its files, application by application. A
// missing service or content returns 0 with nothing listed; past that check m_pCardService is
// known to be set. The first failure to add an entry ends the walk, and entries added before it
// are not taken back here.
DWORD Smartcard::loadFileSystem(PCARD_DATA pCardData) {
  scframework::datamodel::CardContent* content = m_pCardService ? m_pCardService->getCardContent() : nullptr;
  if (!content) return 0;
  const bool virtualFiles = virtualFileSystemEnabled();
  for (const auto& application : content->applications()) {
    scframework::datamodel::Directory& root = application->root();
    for (const auto& [name, file] : root.files) {
      Bytes data;
      // File id 0 together with virtual files means the data comes from the loaded content and the
      // card is not read.
      if (file.fileId == 0 && virtualFiles) {
        data = file.fileData;
      } else {
        // A failed read lists the file with what it delivered.
        m_pCardService->readKspDataFile(rootFilePath(*application, file.fileId), data, false);
      }
      const DWORD result = addContextFile(pCardData, "", scframework::core::toLower(name),
                                          toFileAccessCondition(file.contactAccessCondition), data);
      if (result != 0) return result;
    }
    // One level of directories below the root.
    for (const auto& [directoryName, directory] : root.dirs) {
      const std::string contextDirectory = scframework::core::toLower(directoryName);
      // The directory is entered before its files are looked at, so it is listed even if every
      // file in it is left out.
      DWORD result =
          addContextDirectory(pCardData, contextDirectory, toDirectoryAccessCondition(directory.contactAccessCondition));
      if (result != 0) return result;
      for (const auto& [fileName, file] : directory.files) {
        Bytes data;
        bool listed = true;
        if (file.fileId == 0 && virtualFiles) {
          data = file.fileData;
        } else if (directoryName == kMscp) {
          // Never read from the card; without the virtual files only the container map is listed.
          listed = virtualFiles || fileName == kCMapFile;
          if (listed) data = file.fileData;
        } else {
          ObjectPath path;
          // The directory id becomes a second path element of two bytes, high byte first: 0x1234
          // gives 12 34.
          path.adfList = {application->getAid(),
                          {static_cast<std::uint8_t>(directory.dirId >> 8), static_cast<std::uint8_t>(directory.dirId)}};
          path.id = file.fileId;
          // The read result decides both whether the file appears and with which data.
          switch (m_pCardService->readKspDataFile(path, data, false)) {
            case ServiceResult::Success:
              break;
            case ServiceResult::AccessDenied:
              // The file stays visible but empty; bytes delivered before the refusal are not
              // passed on.
              data.clear();
              break;
            case ServiceResult::GeneralError:
            case ServiceResult::NotFound:
              // The content's own copy stands in for a file the card could not deliver, but only
              // with virtual files on. Otherwise the file is left out, and the data assigned here
              // is dropped.
              listed = virtualFiles;
              data = file.fileData;
              break;
            default:
              listed = false;
          }
        }
        if (!listed) continue;
        result = addContextFile(pCardData, contextDirectory, scframework::core::toLower(fileName),
                                toFileAccessCondition(file.contactAccessCondition), data);
        if (result != 0) return result;
      }
    }
  }
  return 0;
}

// Adds one file to the mscp directory for each certificate that belongs to a container in the
// context. The containers must be known to the context beforehand, because the lookup by key id
// supplies both the index and the key spec for the file name. The content check at the top also
// guarantees the card service that certifiesContainerKey uses without asking.
DWORD Smartcard::createKeyFiles(PCARD_DATA pCardData) {
  scframework::datamodel::CardContent* content = m_pCardService ? m_pCardService->getCardContent() : nullptr;
  if (!content) return 0;
  for (const auto& application : content->applications()) {
    for (const auto& entry : application->certificates()) {
      const auto* certificate = dynamic_cast<const scframework::datamodel::X509CertificateObject*>(entry.get());
      if (!certificate) continue;
      BYTE index = 0;
      ContainerRecord* container = nullptr;
      // A certificate without a container is passed over and does not fail the whole call.
      if (findContainerByKeyId(pCardData, certificate->getId(), &index, &container) != 0) continue;
      // A certificate of another key (left in the slot of a key the card replaced) is no file of the container.
      if (!certifiesContainerKey(pCardData, index, certificate->getId(), certificate->getValue())) continue;
      const DWORD result = addContextFile(pCardData, kMscp, containerCertificateFileName(container->dwKeySpec, index),
                                          EveryoneReadUserWriteAc, certificate->getValue());
      if (result != 0) return result;
    }
  }
  return 0;
}

}  // namespace kelvane::minidriver
