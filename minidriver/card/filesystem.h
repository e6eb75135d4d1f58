// The minidriver file view of the card that the card object owns.
//
// Two tables hold files: the context file table of the CARD_DATA (what the entry points answer
// from) and the file set, the root directory of the card service's default application. The file
// set is kept in the reader's data cache as "VIRTUAL_FILE_SYSTEM", so every process and every later
// card object on the reader continues from the same files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "minidriver/entry/context/cardmod.h"
#include "platform/wintypes.h"

namespace scframework::piv {
class PivService;
}

namespace kelvane::minidriver {

class Smartcard;

// The certificate file of a container in "mscp": "ksc%02X" for the signature key specs (AT_SIGNATURE
// and the ECDSA ones), else "kxc%02X", lower-cased ("kxc0a").
std::string containerCertificateFileName(DWORD keySpec, BYTE index);

// The number of containers of the process's capabilities (the Tavrin capabilities' when there is no
// process-wide object).
DWORD maxContainerCount();

class FileSystem {
 public:
  // Both are borrowed.
  FileSystem(Smartcard* smartcard, scframework::piv::PivService* service)
      : m_pSmartcard(smartcard), m_pService(service) {}
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;
  virtual ~FileSystem() = default;

  virtual DWORD initialize(PCARD_DATA pCardData);
  virtual DWORD createDirectory(PCARD_DATA pCardData, const std::string& directory,
                                CARD_DIRECTORY_ACCESS_CONDITION accessCondition) = 0;
  virtual DWORD deleteDirectory(PCARD_DATA pCardData, const std::string& directory) = 0;
  virtual DWORD createFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                           DWORD initialSize, CARD_FILE_ACCESS_CONDITION accessCondition) = 0;
  virtual DWORD deleteFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file) = 0;
  virtual DWORD readFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                         std::vector<std::uint8_t>& content) = 0;
  virtual DWORD writeFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                          const std::vector<std::uint8_t>& content) = 0;

 protected:
  Smartcard* m_pSmartcard;
  scframework::piv::PivService* m_pService;
};

// The files as a model: root files and directories in the file set, certificate files ("kxc.."
// and "ksc.." in "mscp") as the card's certificate objects, "msroots" as the card's root store.
class VirtualFileSystem : public FileSystem {
 public:
  VirtualFileSystem(Smartcard* smartcard, scframework::piv::PivService* service) : FileSystem(smartcard, service) {}

  DWORD initialize(PCARD_DATA pCardData) override;
  DWORD createDirectory(PCARD_DATA pCardData, const std::string& directory,
                        CARD_DIRECTORY_ACCESS_CONDITION accessCondition) override;
  DWORD deleteDirectory(PCARD_DATA pCardData, const std::string& directory) override;
  DWORD createFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file, DWORD initialSize,
                   CARD_FILE_ACCESS_CONDITION accessCondition) override;
  DWORD deleteFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file) override;
  DWORD readFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                 std::vector<std::uint8_t>& content) override;
  DWORD writeFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                  const std::vector<std::uint8_t>& content) override;

  // From the data cache into the default application's root, and back. Nothing while the file set
  // is not synchronised; SCARD_F_UNKNOWN_ERROR without a service, a default application or a cache
  // manager. A damaged cached record throws and leaves the file set as it was.
  DWORD loadFileSet();
  DWORD saveFileSet();

  BYTE m_bSyncFileSet = 1;
};

// The card object's file system: a virtual file system that also builds the root files at
// initialisation and hands written "cardid" and "cardcf" to the card.
class BasicFileSystem : public FileSystem {
 public:
  BasicFileSystem(Smartcard* smartcard, scframework::piv::PivService* service);
  ~BasicFileSystem() override;

  DWORD initialize(PCARD_DATA pCardData) override;
  DWORD createDirectory(PCARD_DATA pCardData, const std::string& directory,
                        CARD_DIRECTORY_ACCESS_CONDITION accessCondition) override;
  DWORD deleteDirectory(PCARD_DATA pCardData, const std::string& directory) override;
  DWORD createFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file, DWORD initialSize,
                   CARD_FILE_ACCESS_CONDITION accessCondition) override;
  DWORD deleteFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file) override;
  DWORD readFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                 std::vector<std::uint8_t>& content) override;
  DWORD writeFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                  const std::vector<std::uint8_t>& content) override;

  VirtualFileSystem* getVirtualFileSystem() const { return m_pVirtualFileSystem.get(); }
  // After the card's content grew: "cmapfile" again from the context's containers, and the
  // certificate files of the containers that had none.
  DWORD refreshContainerFiles(PCARD_DATA pCardData);

 private:
  // A root file in the context and in the file set, with its content.
  DWORD updateRootFile(PCARD_DATA pCardData, const std::string& file, const std::vector<std::uint8_t>& content,
                       CARD_FILE_ACCESS_CONDITION accessCondition);
  // The file set's "cmapfile" stands unless rebuilt; a content still waiting for certificates
  // leaves the file set's one alone.
  DWORD updateCMapFile(PCARD_DATA pCardData, bool rebuild = false);
  DWORD addMsRoots(PCARD_DATA pCardData);

  std::unique_ptr<VirtualFileSystem> m_pVirtualFileSystem;
};

}  // namespace kelvane::minidriver
