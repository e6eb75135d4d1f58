#include "tests/biokits/standins.h"

#include <filesystem>
#include <stdexcept>

namespace biokits {

scframework::biometric::BioKitDigests standInDigests() {
  scframework::biometric::BioKitDigests digests;
  for (int release : {1, 2})
    for (const StandInFile& file : standInFiles())
      if (file.release == release) digests[file.name].push_back(file.digest);
  return digests;
}

std::string standInPath(const std::string& name, int release) {
  for (const StandInFile& file : standInFiles())
    if (file.name == name && file.release == release) return file.path;
  return {};
}

void copyKit(scframework::biometric::BioKitId kit, const std::string& folder, int release) {
  for (const std::string& name : scframework::biometric::bioKitFiles(kit)) {
    const std::string from = standInPath(name, release);
    if (from.empty()) throw std::runtime_error("no stand-in for " + name);
    std::filesystem::copy_file(from, std::filesystem::path(folder) / name,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

std::vector<std::uint8_t> oneMinutiaRecord() {
  // 197 pixels per cm; the ending at (100, 150), angle 64: 0x33, 0x4C, 0x50 on the card.
  return {'F', 'M', 'R', 0, ' ', '2', '0', 0, 0, 0, 0, 36,  // format, version, length
          0, 0, 0x01, 0x90, 0x01, 0xF4, 0, 197, 0, 197,      // equipment, size, resolutions
          1, 0,                                              // views
          1, 0, 80, 1,                                       // finger, view, quality, minutiae
          0x40, 100, 0, 150, 64, 60,                         // the ending
          0, 0};                                             // no extended data
}

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "biokits-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  m_path = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::string TempFolder::make(const std::string& relative) const {
  const std::filesystem::path path = std::filesystem::path(m_path) / relative;
  std::filesystem::create_directories(path);
  return path.string();
}

}  // namespace biokits
