// The stand-in reader kits of the tests: where their built files are and their digests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"

#include "scframework/biometric/kitloader.h"

namespace biokits {

struct StandInFile {
  std::string kit;
  std::string name;
  int release;
  std::string path;
  std::string digest;
};

// Generated at build time.
const std::vector<StandInFile>& standInFiles();

// Every stand-in's digest under its file name, in release order.
scframework::biometric::BioKitDigests standInDigests();
// The built file of a kit file in a release; empty when there is none.
std::string standInPath(const std::string& name, int release = 1);
// Copies every file of the kit in the release into the folder (which must exist).
void copyKit(scframework::biometric::BioKitId kit, const std::string& folder, int release = 1);

// Makes the Skarn stand-in, copied into the folder, the process's reader kit, with one sensor
// "SN-1" whose captures give the compact template; the loaded stand-in SDK, for its control
// functions. useNoKitsForTheProcess puts back a registry that accepts no kit.
HMODULE useSkarnStandInForTheProcess(const std::string& folder, const std::vector<std::uint8_t>& compactTemplate);
void useNoKitsForTheProcess();

// A control function of a loaded stand-in; raises when it is missing.
template <typename Fn>
Fn kitControl(HMODULE kit, const char* name) {
  void* symbol = GetProcAddress(kit, name);
  if (symbol == nullptr) throw std::runtime_error(name);
  return reinterpret_cast<Fn>(symbol);
}

// An ISO/IEC 19794-2:2005 finger minutiae record of one view with one ridge ending, and the
// compact minutia it converts into.
std::vector<std::uint8_t> oneMinutiaRecord();
inline constexpr std::uint8_t kOneMinutiaCompact[3] = {0x33, 0x4C, 0x50};

// A fresh folder under the temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& path() const { return m_path; }
  // A sub-folder (created with its parents).
  std::string make(const std::string& relative) const;

 private:
  std::string m_path;
};

}  // namespace biokits
