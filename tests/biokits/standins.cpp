#include "tests/biokits/standins.h"

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace biokits {

scframework::biometric::BioKitDigests standInDigests() {
  scframework::biometric::BioKitDigests digests;
  // Going through the releases in the outer loop puts release 1 before release 2 whatever the
  // order of the generated table.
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

HMODULE useSkarnStandInForTheProcess(const std::string& folder, const std::vector<std::uint8_t>& compactTemplate) {
  namespace bio = scframework::biometric;
  copyKit(bio::BioKitId::Skarn, folder);
  // The folder is captured by value because the registry calls the function after this one has
  // returned.
  auto kits = std::make_unique<bio::BioKitRegistry>(
      bio::BioKitRegistry::Folders{[folder] { return folder; }, [] { return std::string(); }}, standInDigests());
  // Ownership moves to the process on the next line, so the plain pointer is kept to go on using
  // the registry.
  bio::BioKitRegistry* installed = kits.get();
  bio::setProcessBioKitRegistry(std::move(kits));
  if (!installed->loadSkarnKit()) throw std::runtime_error("the Skarn stand-in did not load");
  HMODULE sdk = installed->keptLibrary(bio::BioKitId::Skarn, "TARSEL_SDK.dll");
  // The reset comes first, or it would wipe the sensor and template set below.
  kitControl<void (*)()>(sdk, "TarselTest_Reset")();
  const char* sensors[] = {"SN-1"};
  kitControl<void (*)(const char* const*, int)>(sdk, "TarselTest_SetSensors")(sensors, 1);
  kitControl<void (*)(const std::uint8_t*, std::uint32_t)>(sdk, "TarselTest_SetTemplate")(
      compactTemplate.data(), static_cast<std::uint32_t>(compactTemplate.size()));
  return sdk;
}

void useNoKitsForTheProcess() {
  namespace bio = scframework::biometric;
  bio::setProcessBioKitRegistry(std::make_unique<bio::BioKitRegistry>(
      bio::BioKitRegistry::Folders{[] { return std::string(); }, [] { return std::string(); }},
      bio::productionBioKitDigests()));
}

void copyKit(scframework::biometric::BioKitId kit, const std::string& folder, int release) {
  for (const std::string& name : scframework::biometric::bioKitFiles(kit)) {
    const std::string from = standInPath(name, release);
    if (from.empty()) throw std::runtime_error("no stand-in for " + name);
    // Overwriting lets a test put another release over a kit already in the folder.
    std::filesystem::copy_file(from, std::filesystem::path(folder) / name,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// The parts add up to the stated length: 24 + 4 + 6 + 2 = 36. In tenths of a millimetre, 100 /
// 19.7 x 10 is about 51 (0x33) and 150 / 19.7 x 10 about 76 (0x4C). Angle 64 of 256 is a quarter
// turn, 16 of 64 steps, and with the ending's type bits gives 0x50.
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
  // mkdtemp replaces the X characters in place, so the pattern must be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "biokits-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  m_path = pattern;
}

TempFolder::~TempFolder() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::string TempFolder::make(const std::string& relative) const {
  const std::filesystem::path path = std::filesystem::path(m_path) / relative;
  std::filesystem::create_directories(path);
  return path.string();
}

}  // namespace biokits
