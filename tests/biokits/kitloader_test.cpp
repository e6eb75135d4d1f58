/*
 * Tests how a BioKitRegistry chooses the folder of a fingerprint kit and what it keeps open or
 * loaded meanwhile. The files are checked against digests in the library folder first, then in the
 * runtime folder; a kit's last step then accepts it by calling setUsable, and the outcome is
 * remembered for later calls. The fixture lays out both folders under a temporary root and gives
 * the kits other than Skarn a last step that accepts and counts. Further tests cover the parallel
 * loader threads, the probe of a loaded library, and the platform functions that load a library
 * from the bytes already read.
 */
#include "scframework/biometric/kitloader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/process.h"
#include "platform/threads.h"
#include "platform/verifiedload.h"
#include "platform/winerror.h"
#include "scframework/biometric/servicechoice.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/core/textutils.h"
#include "tests/biokits/standins.h"

namespace scframework::biometric {
namespace {

namespace fs = std::filesystem;
using biokits::copyKit;
using biokits::standInPath;

constexpr BioKitId kAllKits[] = {BioKitId::Skarn, BioKitId::SecuGen, BioKitId::Cogent, BioKitId::Lumidigm,
                                 BioKitId::Suprema};

// Replaces the whole content; an empty string leaves a file of 0 bytes.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Lower-case hex, high half of each byte first, so 0x3C gives "3c". The result is put into a
// digest table below, so its form has to match the entries there.
std::string sha256Hex(const std::string& bytes) {
  auto hash = crypto::createHash(2);
  const auto digest = hash->digest(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (std::uint8_t b : digest) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// Open descriptors of this process whose target starts with the prefix.
int openFilesUnder(const std::string& prefix) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // A descriptor whose link cannot be read is skipped. Files on disk show their path here and
    // in-memory files show "/memfd:" and their name, so one prefix test serves both; callers end
    // folder prefixes with a slash to exclude similarly named neighbours.
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target.string().rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

// A library folder and a program-files folder (with or without the runtime folder) under a
// temporary folder, and fresh registries over them.
class KitLoaderTest : public ::testing::Test {
 public:
  // The runtime folder is only named here, not created: tests without it check that its absence is
  // handled. It is kept in two spellings, one for the file system and one with the backslashes the
  // loader reports.
  KitLoaderTest()
      : m_module(m_root.make("lib")), m_programFiles(m_root.make("pf")),
        m_runtime(m_programFiles + "/Corvath/KelvaneBioRuntime"),
        m_runtimeKitFolder(m_programFiles + "\\Corvath\\KelvaneBioRuntime\\") {}

  // The folder callbacks and the last steps hold this fixture's pointer, so a registry must not
  // outlive the fixture.
  std::unique_ptr<BioKitRegistry> registry(BioKitDigests digests = biokits::standInDigests()) {
    auto made = std::make_unique<BioKitRegistry>(
        BioKitRegistry::Folders{[this] { return m_module; }, [this] { return m_programFiles; }}, std::move(digests));
    // Skarn keeps the registry's own last step, so its rows run the real one.
    for (BioKitId kit : kAllKits)
      if (kit != BioKitId::Skarn) made->setLastStep(kit, usableStep(kit));
    return made;
  }
  // A last step has to call setUsable as well as return true, since that call is what records the
  // folder. The counter shows whether the digest checks let a kit get this far.
  BioKitLastStep usableStep(BioKitId kit) {
    return [this, kit](BioKitRegistry& r, const std::string& folder) {
      ++m_lastSteps;
      r.setUsable(kit, folder);
      return true;
    };
  }
  void makeRuntime() { fs::create_directories(m_runtime); }

  // The root must stay the first member: the paths below are initialised from it, in declaration
  // order.
  biokits::TempFolder m_root;
  std::string m_module, m_programFiles, m_runtime;
  std::string m_runtimeKitFolder;  // as the loader names it
  std::atomic<int> m_lastSteps{0};
};

TEST_F(KitLoaderTest, FolderScenarios) {
  struct Row {
    const char* name;
    BioKitId kit;
    std::function<void(KitLoaderTest&)> setUp;
    const char* from;  // "lib", "runtime" or "" (unusable)
  };
  // Puts a good kit in both folders, so a row that damages the library folder's copy shows the
  // fall back to the runtime one. The inner lambda copies its captures because it outlives this
  // call.
  auto both = [](BioKitId kit, int moduleRelease = 1) {
    return [=](KitLoaderTest& t) {
      copyKit(kit, t.m_module, moduleRelease);
      t.makeRuntime();
      copyKit(kit, t.m_runtime);
    };
  };
  const Row rows[] = {
      {"all good in the library folder", BioKitId::Skarn, [](KitLoaderTest& t) { copyKit(BioKitId::Skarn, t.m_module); },
       "lib"},
      {"second release throughout", BioKitId::Skarn,
       [](KitLoaderTest& t) { copyKit(BioKitId::Skarn, t.m_module, 2); }, "lib"},
      {"a wrong digest", BioKitId::Cogent,
       [&](KitLoaderTest& t) {
         both(BioKitId::Cogent)(t);
         // A single added byte is enough to change the digest.
         std::ofstream(t.m_module + "/ClydeMosaic.dll", std::ios::app) << "x";
       },
       "runtime"},
      {"a missing file", BioKitId::SecuGen,
       [&](KitLoaderTest& t) {
         both(BioKitId::SecuGen)(t);
         fs::remove(t.m_module + "/sgfplib.dll");
       },
       "runtime"},
      {"a file of 0 bytes", BioKitId::Suprema,
       [&](KitLoaderTest& t) {
         both(BioKitId::Suprema)(t);
         writeFile(t.m_module + "/UFScanner.dll", "");
       },
       "runtime"},
      {"a link at the file's name", BioKitId::Lumidigm,
       [&](KitLoaderTest& t) {
         t.makeRuntime();
         copyKit(BioKitId::Lumidigm, t.m_runtime);
         // The link leads to a file with the right content, so it is refused for being a link.
         fs::create_symlink(t.m_runtime + "/LumidigmVCom.dll", t.m_module + "/LumidigmVCom.dll");
       },
       "runtime"},
      {"a second-release Skarn file among first-release ones", BioKitId::Skarn,
       [&](KitLoaderTest& t) {
         both(BioKitId::Skarn)(t);
         // Each release is accepted when used throughout, as the second row shows for release 2;
         // mixing them is what fails the folder.
         fs::copy_file(standInPath("Pixpack.dll", 2), t.m_module + "/Pixpack.dll",
                       fs::copy_options::overwrite_existing);
       },
       "runtime"},
      {"only in the runtime folder", BioKitId::Cogent,
       [](KitLoaderTest& t) {
         t.makeRuntime();
         copyKit(BioKitId::Cogent, t.m_runtime);
       },
       "runtime"},
      {"nowhere, no runtime folder", BioKitId::Lumidigm, [](KitLoaderTest&) {}, ""},
      {"bad in both folders", BioKitId::Suprema,
       [&](KitLoaderTest& t) {
         both(BioKitId::Suprema)(t);
         writeFile(t.m_module + "/UFScanner.dll", "not the file");
         writeFile(t.m_runtime + "/UFScanner.dll", "not the file");
       },
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Program files is emptied too, so the runtime folder exists only in the rows that make it.
    fs::remove_all(m_module);
    fs::remove_all(m_programFiles);
    fs::create_directories(m_module);
    fs::create_directories(m_programFiles);
    row.setUp(*this);
    // A new registry for each row, because one remembers its answer for a kit.
    auto kits = registry();
    const std::string expected = std::string(row.from) == "lib" ? m_module + "\\"
                                 : std::string(row.from) == "runtime" ? m_runtimeKitFolder
                                                                      : "";
    EXPECT_EQ(kits->loadKit(row.kit), !expected.empty());
    EXPECT_EQ(kits->kitFolder(row.kit), expected);
    // Done means tried: it holds for the unusable rows as well.
    EXPECT_TRUE(kits->isDone(row.kit));
  }
}

TEST_F(KitLoaderTest, AFileThatIsNoLibraryFailsThePass) {
  writeFile(m_module + "/LumidigmVCom.dll", "text, not a library");
  makeRuntime();
  copyKit(BioKitId::Lumidigm, m_runtime);
  BioKitDigests digests = biokits::standInDigests();
  digests["LumidigmVCom.dll"].push_back(sha256Hex("text, not a library"));
  auto kits = registry(digests);
  EXPECT_TRUE(kits->loadLumidigmKit());
  EXPECT_EQ(kits->kitFolder(BioKitId::Lumidigm), m_runtimeKitFolder);
}

TEST_F(KitLoaderTest, TheFirstFoldersFilesAreLetGoBeforeTheRuntimePass) {
  copyKit(BioKitId::Cogent, m_module);
  std::ofstream(m_module + "/CG4EssentialsApi.dll", std::ios::app) << "x";  // the last file fails
  makeRuntime();
  copyKit(BioKitId::Cogent, m_runtime);
  auto kits = registry();
  // -1 can be no count, so it would reveal that the last step never ran.
  int moduleFilesOpen = -1, runtimeFilesOpen = -1, librariesLoaded = -1;
  // The process may already hold verified libraries from elsewhere, so only the difference is
  // checked.
  const int librariesBefore = openFilesUnder("/memfd:md-verified-library");
  kits->setLastStep(BioKitId::Cogent, [&](BioKitRegistry& r, const std::string& folder) {
    // Counted inside the last step, the one moment when the verified files are open and the
    // libraries loaded; after the load both counts must fall back.
    moduleFilesOpen = openFilesUnder(m_module + "/");
    runtimeFilesOpen = openFilesUnder(m_runtime + "/");
    librariesLoaded = openFilesUnder("/memfd:md-verified-library") - librariesBefore;
    r.setUsable(BioKitId::Cogent, folder);
    return true;
  });
  EXPECT_TRUE(kits->loadCogentKit());
  EXPECT_EQ(moduleFilesOpen, 0);
  EXPECT_EQ(runtimeFilesOpen, 4) << "the verified files stay open during the last step";
  EXPECT_EQ(librariesLoaded, 4) << "only the runtime folder's libraries";
  EXPECT_EQ(openFilesUnder(m_runtime + "/"), 0);
  EXPECT_EQ(openFilesUnder("/memfd:md-verified-library"), librariesBefore) << "the check's handles are freed";
}

TEST_F(KitLoaderTest, ASecondCallAnswersFromTheFlags) {
  copyKit(BioKitId::Suprema, m_module);
  auto kits = registry();
  EXPECT_TRUE(kits->loadSupremaKit());
  // With the file gone, a second check of the folder would fail; the true answer must come from
  // the first call.
  fs::remove(m_module + "/UFScanner.dll");
  EXPECT_TRUE(kits->loadSupremaKit());
  EXPECT_FALSE(kits->loadLumidigmKit());
  copyKit(BioKitId::Lumidigm, m_module);
  EXPECT_FALSE(kits->loadLumidigmKit()) << "a kit that failed is not tried again";
  // Only the first Suprema call reached a last step. The repeated call and both Lumidigm calls did
  // not.
  EXPECT_EQ(m_lastSteps, 1);
}

TEST_F(KitLoaderTest, TheProductionCatalogueRefusesEveryStandIn) {
  for (BioKitId kit : kAllKits) copyKit(kit, m_module);
  auto kits = registry(productionBioKitDigests());
  for (BioKitId kit : kAllKits) {
    EXPECT_FALSE(kits->loadKit(kit)) << static_cast<int>(kit);
    EXPECT_EQ(kits->kitFolder(kit), "");
  }
  // The kits were refused on their digests, before the accepting last step could run.
  EXPECT_EQ(m_lastSteps, 0);
  EXPECT_FALSE(processBioKitRegistry().loadSkarnKit()) << "the library's own registry accepts nothing";
}

TEST_F(KitLoaderTest, FiveLoaderThreadsOnTheFirstCallOnly) {
  for (BioKitId kit : kAllKits) copyKit(kit, m_module);
  auto kits = registry();
  std::mutex mutex;
  std::set<DWORD> threads;
  // Manual reset and initially unset, so the Cogent loader blocks until SetEvent.
  HANDLE cogentMayEnd = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Replaces Skarn's step too, so that all five loaders record their thread. The mutex is released
  // before the wait below; held, it would block the other loaders.
  for (BioKitId kit : kAllKits)
    kits->setLastStep(kit, [&, kit](BioKitRegistry& r, const std::string& folder) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(GetCurrentThreadId());
      }
      if (kit == BioKitId::Cogent) WaitForSingleObject(cogentMayEnd, INFINITE);
      r.setUsable(kit, folder);
      return true;
    });
  // Runs on its own thread so that this one stays free to watch the other kits and release the
  // blocked loader.
  std::thread first([&] { loadBioKitsInParallel(*kits, nullptr); });
  // The blocked Cogent loader delays no other kit.
  for (BioKitId kit : {BioKitId::Skarn, BioKitId::SecuGen, BioKitId::Lumidigm, BioKitId::Suprema})
    while (!kits->isDone(kit)) Sleep(1);
  EXPECT_FALSE(kits->isDone(BioKitId::Cogent));
  SetEvent(cogentMayEnd);
  // Joined before the handle is closed and the thread set is read, since the loaders use both.
  first.join();
  CloseHandle(cogentMayEnd);
  EXPECT_EQ(kits->loaderThreadsStarted(), 5u);
  // Five different ids: no thread loaded two kits.
  EXPECT_EQ(threads.size(), 5u);
  EXPECT_EQ(threads.count(GetCurrentThreadId()), 0u);
  for (BioKitId kit : kAllKits) EXPECT_TRUE(kits->isDone(kit));

  // The kits are done by now, so the service is made from the remembered results.
  auto service = loadBioKitsInParallel(*kits, nullptr);
  EXPECT_EQ(kits->loaderThreadsStarted(), 5u) << "a second call starts no thread";
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->countBioDevice(), 0u) << "the Skarn stand-in has no sensor yet";
}

TEST_F(KitLoaderTest, AProbedKitIsKeptOnlyWhenItsProbeAccepts) {
  struct Row {
    const char* name;
    std::function<bool(HMODULE)> probe;
    bool usable;
  };
  HMODULE probed = nullptr;
  // A probe that throws counts as a refusal, and the exception does not leave the load.
  const Row rows[] = {
      {"accepted", [&](HMODULE kit) { probed = kit; return true; }, true},
      {"refused", [](HMODULE) { return false; }, false},
      {"raising", [](HMODULE) -> bool { throw std::runtime_error("probe"); }, false},
  };
  // Release 2, so that the 2 answered at the end can only come from this file and not from a
  // release 1 copy.
  copyKit(BioKitId::Lumidigm, m_module, 2);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto kits = registry();
    kits->setLastStep(BioKitId::Lumidigm, [&](BioKitRegistry& r, const std::string& folder) {
      return probeKitLibrary(r, BioKitId::Lumidigm, folder, "LumidigmVCom.dll", row.probe);
    });
    EXPECT_EQ(kits->loadLumidigmKit(), row.usable);
    HMODULE kept = kits->keptLibrary(BioKitId::Lumidigm, "LumidigmVCom.dll");
    // A refused kit leaves neither a kept library nor a folder behind.
    EXPECT_EQ(kept != nullptr, row.usable);
    EXPECT_EQ(kits->kitFolder(BioKitId::Lumidigm), row.usable ? m_module + "\\" : "");
    if (row.usable) {
      EXPECT_EQ(kept, probed) << "the probe ran on the kept library";
      auto release = reinterpret_cast<int (*)()>(GetProcAddress(kept, "BioKit_Release"));
      ASSERT_NE(release, nullptr);
      EXPECT_EQ(release(), 2) << "the verified file's copy";
    }
  }
}

TEST(ProcessKits, TheLibrarysOwnFolder) {
  // The loaders are linked into this test program: its folder is theirs.
  EXPECT_EQ(getModuleFolder(), fs::read_symlink("/proc/self/exe").parent_path().string());
  // These functions take no registry, so they answer for the process itself, whose folder offers
  // no acceptable kit.
  EXPECT_FALSE(loadSkarnKit());
  EXPECT_FALSE(loadSecuGenKit());
}

// The verified load itself.
class VerifiedLoadTest : public KitLoaderTest {};

using ReleaseFn = int (*)();

TEST_F(VerifiedLoadTest, TheHashedBytesAreWhatRuns) {
  const std::string path = m_module + "/UFScanner.dll";
  fs::copy_file(standInPath("Pixpack.dll", 1), path);
  auto file = platform::LibraryFile::open(path);
  ASSERT_NE(file, nullptr);
  const std::string digestRead = sha256Hex(std::string(file->bytes().begin(), file->bytes().end()));
  // Rewritten after the check: the copy in place and a new file at the name.
  fs::copy_file(standInPath("Pixpack.dll", 2), path, fs::copy_options::overwrite_existing);
  // The path now holds release 2, but the file object still has the bytes read before. Release 1
  // must be what runs, or the digest would have been checked on other bytes than those executed.
  HMODULE module = platform::loadVerifiedLibrary(*file);
  ASSERT_NE(module, nullptr);
  auto release = reinterpret_cast<ReleaseFn>(GetProcAddress(module, "BioKit_Release"));
  ASSERT_NE(release, nullptr);
  EXPECT_EQ(release(), 1);
  std::ifstream first(standInPath("Pixpack.dll", 1), std::ios::binary);
  EXPECT_EQ(digestRead, sha256Hex(std::string(std::istreambuf_iterator<char>(first), {})));

  // Loading the path again answers the verified object, not the file now at the name.
  HMODULE again = LoadLibraryA((m_module + "\\UFScanner.dll").c_str());
  EXPECT_EQ(again, module);
  // Loading the path again added a reference, and this gives it back. The module must still work
  // afterwards, until the last FreeLibrary below.
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_EQ(reinterpret_cast<ReleaseFn>(GetProcAddress(module, "BioKit_Release"))(), 1) << "one reference left";
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(VerifiedLoadTest, WhatIsNotReadAsALibraryFile) {
  // A good library behind the link, so only the link itself can be the reason for the refusal.
  fs::copy_file(standInPath("Pixpack.dll", 1), m_module + "/real.dll");
  fs::create_symlink(m_module + "/real.dll", m_module + "/link.dll");
  fs::create_directories(m_module + "/folder.dll");
  writeFile(m_module + "/empty.dll", "");
  EXPECT_EQ(platform::LibraryFile::open(m_module + "/link.dll"), nullptr) << "a link at the final name";
  EXPECT_EQ(platform::LibraryFile::open(m_module + "/folder.dll"), nullptr) << "not a regular file";
  EXPECT_EQ(platform::LibraryFile::open(m_module + "/missing.dll"), nullptr);
  // sysfs files say 4096 bytes and give fewer: a short read, never a prefix.
  const std::string shortFile = "/sys/devices/system/cpu/online";
  // Checked only where the system has this file with a stated size of 4096, as both depend on the
  // machine.
  if (fs::is_regular_file(shortFile) && fs::file_size(shortFile) == 4096)
    EXPECT_EQ(platform::LibraryFile::open(shortFile), nullptr) << "a short read";
  // An empty file opens, with no bytes, and is refused only when it is to be loaded. The backslash
  // in the path is accepted here as well.
  auto empty = platform::LibraryFile::open(m_module + "\\empty.dll");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->bytes().empty());
  EXPECT_EQ(platform::loadVerifiedLibrary(*empty), nullptr);
}

}  // namespace
}  // namespace scframework::biometric
