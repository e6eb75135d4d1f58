// The reader kits: their files, the verified loading (every file's SHA-256 digest must be one the
// system accepts for it, first in the library's own folder, then in the biometric runtime folder),
// the kit state each loader keeps, and the parallel start of the five loaders.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wintypes.h"
#include "scframework/biometric/biometricservice.h"

namespace scframework::biometric {

enum class BioKitId { Skarn, SecuGen, Cogent, Lumidigm, Suprema };
inline constexpr std::size_t kBioKitCount = 5;

// Accepted digests by file name: lower-case hexadecimal SHA-256 digests, in release order.
using BioKitDigests = std::map<std::string, std::vector<std::string>>;

// The kit's files in loading order.
const std::vector<std::string>& bioKitFiles(BioKitId kit);

// The digests the library accepts: none in this build, so every kit is refused.
const BioKitDigests& productionBioKitDigests();

class BioKitRegistry;
// A kit's last step, run while all its verified files are open and loaded; folder ends with the
// separator. True: the kit is usable from that folder.
using BioKitLastStep = std::function<bool(BioKitRegistry& registry, const std::string& folder)>;

class BioKitRegistry {
 public:
  struct Folders {
    std::function<std::string()> moduleFolder;        // this library's folder
    std::function<std::string()> programFilesFolder;  // "ProgramFilesDir", or empty
  };
  // The kits' last steps are the library's (a kit without one stays unusable).
  BioKitRegistry(Folders folders, BioKitDigests digests);
  ~BioKitRegistry();  // frees the libraries the kits kept
  BioKitRegistry(const BioKitRegistry&) = delete;
  BioKitRegistry& operator=(const BioKitRegistry&) = delete;

  // Before the kit is loaded.
  void setLastStep(BioKitId kit, BioKitLastStep step);

  // Loads the kit once; afterwards answers from its flags.
  bool loadKit(BioKitId kit);
  bool loadSkarnKit() { return loadKit(BioKitId::Skarn); }
  bool loadSecuGenKit() { return loadKit(BioKitId::SecuGen); }
  bool loadCogentKit() { return loadKit(BioKitId::Cogent); }
  bool loadLumidigmKit() { return loadKit(BioKitId::Lumidigm); }
  bool loadSupremaKit() { return loadKit(BioKitId::Suprema); }

  // On the first call only: the five loaders on threads of their own, waited for.
  void loadAllInParallel();
  unsigned loaderThreadsStarted() const { return m_loaderThreads.load(); }

  bool isDone(BioKitId kit) const { return state(kit).done.load(); }
  // The folder the usable kit came from, with its trailing separator; empty otherwise.
  std::string kitFolder(BioKitId kit) const;
  // A fault of the kit found by its service: unusable for the rest of the registry's life.
  void clearUsable(BioKitId kit) { state(kit).usable.store(false); }

  // For last steps: keep a library for the rest of the registry's life; look one up by name.
  void keepLibrary(BioKitId kit, const std::string& fileName, HMODULE module);
  HMODULE keptLibrary(BioKitId kit, const std::string& fileName) const;
  // For last steps: mark the kit usable from the folder.
  void setUsable(BioKitId kit, const std::string& folder);

  std::string getModuleFolder();
  std::string getBioRuntimeFolder();

 private:
  struct KitState {
    std::mutex lock;
    std::atomic<bool> done{false};
    std::atomic<bool> usable{false};
    std::string folder;  // under lock, set before done
    BioKitLastStep lastStep;
    std::vector<std::pair<std::string, HMODULE>> kept;  // under lock
  };
  KitState& state(BioKitId kit) { return m_kits[static_cast<std::size_t>(kit)]; }
  const KitState& state(BioKitId kit) const { return m_kits[static_cast<std::size_t>(kit)]; }
  bool loadPass(BioKitId kit, const std::string& folder);

  Folders m_folders;
  BioKitDigests m_digests;
  std::array<KitState, kBioKitCount> m_kits;
  std::mutex m_folderLock;
  std::string m_moduleFolder;
  std::string m_runtimeFolder;
  bool m_runtimeFolderComputed = false;
  std::atomic<bool> m_firstParallelCall{true};
  std::atomic<unsigned> m_loaderThreads{0};
};

// The last step of a kit of one library: loads the verified file again from the folder and runs
// the probe on it; when the probe answers true the library stays loaded and the kit is usable
// from the folder, otherwise the second load is freed. An exception of the probe counts as false.
bool probeKitLibrary(BioKitRegistry& registry, BioKitId kit, const std::string& folder, const std::string& fileName,
                     const std::function<bool(HMODULE)>& probe);

// The process's kits: this library's folder, the machine's runtime folder, the accepted digests.
BioKitRegistry& processBioKitRegistry();
// The loaders and folders of the process's kits.
bool loadSkarnKit();
bool loadSecuGenKit();
bool loadCogentKit();
bool loadLumidigmKit();
bool loadSupremaKit();
std::string getModuleFolder();
std::string getBioRuntimeFolder();
// Tests: the process's kits from now on (the library does not export it). The registry before
// stays alive: services made over it may still run.
void setProcessBioKitRegistry(std::unique_ptr<BioKitRegistry> registry);

// The kit table of the service choice over a registry (Skarn, SecuGen, Suprema, Lumidigm, Cogent).
struct BioKit;
std::vector<BioKit> bioKitTable(BioKitRegistry& registry);
// The same over the registry that the function gives at each check (the process's kits).
std::vector<BioKit> bioKitTable(std::function<BioKitRegistry&()> registry);
// The parallel start over a registry, then the first kit with a sensor; never null.
std::unique_ptr<BiometricService> loadBioKitsInParallel(BioKitRegistry& registry, FileLogger* logger);

}  // namespace scframework::biometric
