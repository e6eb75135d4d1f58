#include "scframework/biometric/kitloader.h"

#include <cstdint>

#include "platform/process.h"
#include "platform/threads.h"
#include "platform/winerror.h"
#include "platform/verifiedload.h"
#include "scframework/biometric/lumidigmservice.h"
#include "scframework/biometric/servicechoice.h"
#include "scframework/biometric/skarnservice.h"
#include "scframework/biometric/supremaservice.h"
#include "scframework/core/systeminfo.h"
#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"

namespace scframework::biometric {

namespace {

constexpr int kSha256 = 2;

bool sameDigest(const std::vector<std::uint8_t>& digest, const std::string& acceptedHex) {
  return core::hexToBytes(acceptedHex) == digest;
}

struct LoaderStart {
  BioKitRegistry* registry;
  BioKitId kit;
};

DWORD runLoader(LPVOID parameter) {
  auto* start = static_cast<LoaderStart*>(parameter);
  try {
    start->registry->loadKit(start->kit);
  } catch (...) {
    // The kit stays unusable; its loader already left the lock.
  }
  return 0;
}

}  // namespace

const std::vector<std::string>& bioKitFiles(BioKitId kit) {
  static const std::array<std::vector<std::string>, kBioKitCount> files = {{
      {"Skarn100.dll", "Skarn_SpUsb.dll", "SKARN_Sprs232.dll", "Pixpack.dll", "TarselGLog.dll", "TARSEL_SDK.dll"},
      {"sgfpamx.dll", "sgwsqlib.dll", "sgfplib.dll"},
      {"BIOSDK710.dll", "ClydeMosaic.dll", "ResolutionImprove.dll", "CG4EssentialsApi.dll"},
      {"LumidigmVCom.dll"},
      {"UFScanner.dll"},
  }};
  return files[static_cast<std::size_t>(kit)];
}

const BioKitDigests& productionBioKitDigests() {
  // The kit files this build ships: none.
  static const BioKitDigests digests;
  return digests;
}

BioKitRegistry::BioKitRegistry(Folders folders, BioKitDigests digests)
    : m_folders(std::move(folders)), m_digests(std::move(digests)) {
  state(BioKitId::Skarn).lastStep = skarnKitLastStep;
  state(BioKitId::Lumidigm).lastStep = probeLumidigmKit;
  state(BioKitId::Suprema).lastStep = probeSupremaKit;
}

BioKitRegistry::~BioKitRegistry() {
  for (KitState& kit : m_kits)
    for (auto& [name, module] : kit.kept) FreeLibrary(module);
}

void BioKitRegistry::setLastStep(BioKitId kit, BioKitLastStep step) {
  std::lock_guard<std::mutex> lock(state(kit).lock);
  state(kit).lastStep = std::move(step);
}

std::string BioKitRegistry::getModuleFolder() {
  std::lock_guard<std::mutex> lock(m_folderLock);
  if (m_moduleFolder.empty() && m_folders.moduleFolder) m_moduleFolder = m_folders.moduleFolder();
  return m_moduleFolder;
}

std::string BioKitRegistry::getBioRuntimeFolder() {
  std::lock_guard<std::mutex> lock(m_folderLock);
  if (!m_runtimeFolderComputed) {
    const std::string programFiles = m_folders.programFilesFolder ? m_folders.programFilesFolder() : std::string();
    if (!programFiles.empty()) {
      const std::string folder = programFiles + "\\Corvath\\KelvaneBioRuntime";
      if (core::isDirectory(folder)) m_runtimeFolder = folder;
    }
    m_runtimeFolderComputed = true;
  }
  return m_runtimeFolder;
}

bool BioKitRegistry::loadKit(BioKitId kit) {
  KitState& s = state(kit);
  if (s.done.load()) return s.usable.load();
  std::lock_guard<std::mutex> lock(s.lock);
  if (!s.done.load() && !s.usable.load()) {
    if (!loadPass(kit, getModuleFolder() + "\\")) {
      const std::string runtime = getBioRuntimeFolder();
      if (!runtime.empty()) loadPass(kit, runtime + "\\");
    }
  }
  s.done.store(true);
  return s.usable.load();
}

// Under the kit lock. The pass's files stay open and its libraries loaded until its last step
// has run; both are let go before the pass returns.
bool BioKitRegistry::loadPass(BioKitId kit, const std::string& folder) {
  KitState& s = state(kit);
  std::vector<std::unique_ptr<platform::LibraryFile>> opened;
  std::vector<HMODULE> loaded;
  auto release = [&] {
    for (HMODULE module : loaded) FreeLibrary(module);
    opened.clear();
  };
  bool passed = true;
  try {
    std::unique_ptr<crypto::Hash> hash = crypto::createHash(kSha256);
    const bool oneRelease = kit == BioKitId::Skarn;
    std::size_t release = 0;
    bool first = true;
    for (const std::string& name : bioKitFiles(kit)) {
      auto file = platform::LibraryFile::open(folder + name);
      if (!file) {
        passed = false;
        break;
      }
      const std::vector<std::uint8_t> digest = hash->digest(file->bytes().data(), file->bytes().size());
      opened.push_back(std::move(file));
      const auto accepted = m_digests.find(name);
      const std::vector<std::string> none;
      const std::vector<std::string>& digests = accepted != m_digests.end() ? accepted->second : none;
      bool ok = false;
      if (oneRelease && !first) {
        ok = release < digests.size() && sameDigest(digest, digests[release]);
      } else {
        for (std::size_t i = 0; i < digests.size() && !ok; ++i)
          if (sameDigest(digest, digests[i])) {
            ok = true;
            release = i;
          }
      }
      first = false;
      HMODULE module = ok ? platform::loadVerifiedLibrary(*opened.back()) : nullptr;
      if (module == nullptr) {
        passed = false;
        break;
      }
      loaded.push_back(module);
    }
    if (passed) passed = s.lastStep && s.lastStep(*this, folder) && s.usable.load();
  } catch (...) {
    release();
    throw;
  }
  release();
  return passed;
}

bool probeKitLibrary(BioKitRegistry& registry, BioKitId kit, const std::string& folder, const std::string& fileName,
                     const std::function<bool(HMODULE)>& probe) {
  // Answers the verified copy loaded by the pass, with one more reference.
  HMODULE module = LoadLibraryA((folder + fileName).c_str());
  if (module == nullptr) return false;
  bool accepted = false;
  try {
    accepted = probe(module);
  } catch (...) {
    accepted = false;
  }
  if (!accepted) {
    FreeLibrary(module);
    return false;
  }
  registry.keepLibrary(kit, fileName, module);
  registry.setUsable(kit, folder);
  return true;
}

std::string BioKitRegistry::kitFolder(BioKitId kit) const {
  const KitState& s = state(kit);
  if (!s.done.load() || !s.usable.load()) return {};
  return s.folder;  // written once, before done
}

void BioKitRegistry::setUsable(BioKitId kit, const std::string& folder) {
  state(kit).folder = folder;  // the caller is the loader, under the kit lock
  state(kit).usable.store(true);
}

void BioKitRegistry::keepLibrary(BioKitId kit, const std::string& fileName, HMODULE module) {
  state(kit).kept.emplace_back(fileName, module);  // under the kit lock
}

HMODULE BioKitRegistry::keptLibrary(BioKitId kit, const std::string& fileName) const {
  for (const auto& [name, module] : state(kit).kept)
    if (name == fileName) return module;
  return nullptr;
}

void BioKitRegistry::loadAllInParallel() {
  if (!m_firstParallelCall.exchange(false)) return;
  static constexpr std::array<BioKitId, kBioKitCount> order = {BioKitId::Cogent, BioKitId::Skarn, BioKitId::SecuGen,
                                                              BioKitId::Suprema, BioKitId::Lumidigm};
  std::array<LoaderStart, kBioKitCount> starts{};
  std::vector<HANDLE> threads;
  for (std::size_t i = 0; i < order.size(); ++i) {
    starts[i] = LoaderStart{this, order[i]};
    if (HANDLE thread = CreateThread(nullptr, 0, runLoader, &starts[i], 0, nullptr)) {
      threads.push_back(thread);
      ++m_loaderThreads;
    }
  }
  if (!threads.empty())
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
  for (HANDLE thread : threads) CloseHandle(thread);
}

namespace {

// Never destroyed: the kept kit libraries stay loaded until the process ends.
std::atomic<BioKitRegistry*>& processRegistry() {
  static std::atomic<BioKitRegistry*> registry{new BioKitRegistry(
      BioKitRegistry::Folders{
          [] { return core::getModuleFolder(platform::moduleFromAddress(reinterpret_cast<const void*>(&runLoader))); },
          [] { return core::getSystemFolder(4); }},
      productionBioKitDigests())};
  return registry;
}

}  // namespace

BioKitRegistry& processBioKitRegistry() { return *processRegistry().load(); }

void setProcessBioKitRegistry(std::unique_ptr<BioKitRegistry> registry) {
  if (!registry) return;
  // The registries before stay reachable: their services and kept libraries may still be in use.
  static std::mutex mutex;
  static auto* previous = new std::vector<BioKitRegistry*>();
  std::lock_guard<std::mutex> lock(mutex);
  previous->push_back(processRegistry().exchange(registry.release()));
}

bool loadSkarnKit() { return processBioKitRegistry().loadSkarnKit(); }
bool loadSecuGenKit() { return processBioKitRegistry().loadSecuGenKit(); }
bool loadCogentKit() { return processBioKitRegistry().loadCogentKit(); }
bool loadLumidigmKit() { return processBioKitRegistry().loadLumidigmKit(); }
bool loadSupremaKit() { return processBioKitRegistry().loadSupremaKit(); }
std::string getModuleFolder() { return processBioKitRegistry().getModuleFolder(); }
std::string getBioRuntimeFolder() { return processBioKitRegistry().getBioRuntimeFolder(); }

std::vector<BioKit> bioKitTable(BioKitRegistry& registry) {
  BioKitRegistry* kits = &registry;
  return bioKitTable([kits]() -> BioKitRegistry& { return *kits; });
}

namespace {

// A kit row's check and factory over the registry of the moment.
std::function<bool()> kitCheck(std::function<BioKitRegistry&()> registry, BioKitId kit) {
  return [registry, kit] { return registry().loadKit(kit); };
}
template <typename Service>
std::function<std::unique_ptr<BiometricService>(FileLogger*)> kitService(std::function<BioKitRegistry&()> registry) {
  return [registry](FileLogger* logger) -> std::unique_ptr<BiometricService> {
    return std::make_unique<Service>(logger, registry());
  };
}

}  // namespace

std::vector<BioKit> bioKitTable(std::function<BioKitRegistry&()> registry) {
  // The services of the other kits are not part of the library yet: not usable.
  auto notUsable = [] { return false; };
  auto noService = [](FileLogger*) { return makeNoBiometricService(); };
  return {
      {"Skarn", kitCheck(registry, BioKitId::Skarn), kitService<SkarnBiometricService>(registry)},
      {"SecuGen", notUsable, noService},
      {"Suprema", kitCheck(registry, BioKitId::Suprema), kitService<SupremaBiometricService>(registry)},
      {"Lumidigm", kitCheck(registry, BioKitId::Lumidigm), kitService<LumidigmBiometricService>(registry)},
      {"Cogent", notUsable, noService},
  };
}

std::unique_ptr<BiometricService> loadBioKitsInParallel(BioKitRegistry& registry, FileLogger* logger) {
  registry.loadAllInParallel();
  const std::vector<BioKit> kits = bioKitTable(registry);
  return getAnyBioInterface(kits, logger);
}

std::unique_ptr<BiometricService> loadBioKitsInParallel(FileLogger* logger) {
  return loadBioKitsInParallel(processBioKitRegistry(), logger);
}

}  // namespace scframework::biometric
