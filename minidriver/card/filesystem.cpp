#include "minidriver/card/filesystem.h"

#include "platform/winerror.h"

namespace kelvane::minidriver {

DWORD FileSystem::initialize(PCARD_DATA) { return 0; }

DWORD BasicFileSystem::initialize(PCARD_DATA) { return 0; }
DWORD BasicFileSystem::createDirectory(PCARD_DATA, const std::string&, CARD_DIRECTORY_ACCESS_CONDITION) {
  return SCARD_E_UNSUPPORTED_FEATURE;
}
DWORD BasicFileSystem::deleteDirectory(PCARD_DATA, const std::string&) { return SCARD_E_UNSUPPORTED_FEATURE; }
DWORD BasicFileSystem::createFile(PCARD_DATA, const std::string&, const std::string&, DWORD,
                                  CARD_FILE_ACCESS_CONDITION) {
  return SCARD_E_UNSUPPORTED_FEATURE;
}
DWORD BasicFileSystem::deleteFile(PCARD_DATA, const std::string&, const std::string&) {
  return SCARD_E_UNSUPPORTED_FEATURE;
}
DWORD BasicFileSystem::readFile(PCARD_DATA, const std::string&, const std::string&, std::vector<std::uint8_t>&) {
  return SCARD_E_UNSUPPORTED_FEATURE;
}
DWORD BasicFileSystem::writeFile(PCARD_DATA, const std::string&, const std::string&,
                                 const std::vector<std::uint8_t>&) {
  return SCARD_E_UNSUPPORTED_FEATURE;
}

}  // namespace kelvane::minidriver
