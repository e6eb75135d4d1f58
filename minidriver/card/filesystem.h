// The minidriver file view of the card that the card object owns.
#pragma once

#include <string>
#include <vector>

#include "minidriver/entry/context/cardmod.h"
#include "platform/wintypes.h"

namespace scframework::piv {
class PivService;
}

namespace kelvane::minidriver {

class Smartcard;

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

// The card object's file system. Until the virtual file system is in, it builds nothing and
// refuses the file operations.
class BasicFileSystem : public FileSystem {
 public:
  BasicFileSystem(Smartcard* smartcard, scframework::piv::PivService* service) : FileSystem(smartcard, service) {}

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
};

}  // namespace kelvane::minidriver
