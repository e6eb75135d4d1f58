// The readers of what other processes leave behind: the named sections of the shared caches (the
// global entry, a reader's entry, the single sign-on set) and the credential-store files (the
// reader's PIN entries and a card's pairing code), all real, in folders and sections of this
// process. A healthy session fills them once; each input damages them, then a fresh cache manager
// loads them and the card object's reads run: card info, data, keys and parameters, credentials,
// single sign-on credentials and the OPACITY pairing-code fetch of the stack manager.
// Invariants: nothing escapes as an exception, and after the loads the global and single sign-on
// sections hold a record that decodes, or zeros.
#include <unistd.h>

#include <algorithm>
#include <cereal/details/helpers.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "minidriver/cache/cachemanager.h"
#include "minidriver/settings/filelogger.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/sm/smapdustackmgr.h"
#include "platform/credentials.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "scframework/cache/cacherecords.h"
#include "scframework/cache/sharedmemorycache.h"
#include "scframework/cache/sharedmemorysection.h"
#include "scframework/core/textutils.h"
#include "scframework/card/cachedoor.h"

namespace {

namespace md = kelvane::minidriver;
namespace cache = scframework::cache;
using Bytes = std::vector<std::uint8_t>;
// A value the test plants in the data cache itself.
const scframework::card::CacheAdmission kPlanted =
    *scframework::card::CacheDoor::admit({scframework::card::CacheSource::OwnBookkeeping}, nullptr);

const std::string kReader = "Fuzz Reader 0";
const std::string kCardGuid = "0123456789ABCDEF0123456789ABCDEF";
const std::string kCardId = "1122334455667788";
constexpr std::size_t kGlobalSize = 4096;
constexpr std::size_t kReaderSize = 16384;
constexpr std::size_t kSsoSize = 4096;
constexpr const char* kDataKeys[] = {"VIRTUAL_FILE_SYSTEM", "!EF!01", "sICC", "!PUBLIC_KEY!9A"};
constexpr const char* kCredentialIds[] = {"PIN", "PUK", "CAN"};

md::CacheManagerOptions managerOptions() {
  md::CacheManagerOptions options;
  options.data.globalSize = kGlobalSize;
  options.data.readerSize = kReaderSize;
  options.data.waitMs = 1000;
  options.sso.sectionName = "Kelvane_GlobalSSOData_fuzz" + std::to_string(getpid());
  options.sso.mutexName = options.sso.sectionName + "_Mutex";
  options.sso.size = kSsoSize;
  options.sso.waitMs = 1000;
  return options;
}

int session() { return 20000000 + static_cast<int>(getpid() % 1000000); }

void setValue(const std::u16string& path, const char16_t* name, DWORD value) {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(key);
}

std::string storeFile(const std::string& target, DWORD persist) {
  return platform::credentialFolder(persist) + "/" + platform::credentialFileName(target, CRED_TYPE_GENERIC);
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The section's bytes up to its last non-zero one.
Bytes used(const cache::SharedMemorySection& section) {
  Bytes bytes = section.read(section.size(), 0);
  while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
  return bytes;
}

void put(cache::SharedMemorySection& section, const Bytes& bytes) {
  if (bytes.empty() || section.write(bytes.data(), std::min(bytes.size(), section.size())) != 0) section.zero();
}

// A record that decodes, or zeros.
template <class Record>
void checkSection(const cache::SharedMemorySection& section, const char* what) {
  const Bytes bytes = section.read(section.size(), 0);
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) return;
  try {
    (void)cache::decodeRecord<Record>(bytes.data(), bytes.size());
  } catch (const cereal::Exception&) {
    fuzz::check(false, what);
  }
}

// The process's own sections (held open, so that their content outlives each manager), store
// files, and what a healthy session left in each.
struct Bench {
  std::filesystem::path root;
  std::unique_ptr<cache::SharedMemorySection> global;
  std::unique_ptr<cache::SharedMemorySection> reader;
  std::unique_ptr<cache::SharedMemorySection> sso;
  std::vector<std::string> files;  // store files: the reader's credentials, the card's pairing code
  std::vector<Bytes> healthy;      // global, reader, sso, then the files

  Bench() {
    root = std::filesystem::temp_directory_path() / ("md-sections-fuzz-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    platform::setCredentialStoreRoots((root / "machine").string(), (root / "sessions").string());
    platform::ProcessFacts facts = platform::processFacts();
    facts.processSessionId = static_cast<DWORD>(session());
    facts.logonSessionId = 1;
    platform::setProcessFacts(facts);
    platform::setRegistryStore(platform::makeMemoryRegistryStore());
    const std::u16string card = std::u16string(md::kCardKeyPrefix) + u"Fuzz Card";
    setValue(card, u"EnableCache", 1);
    setValue(md::kPolicyKeyPath, u"EnableSSO", 1);
    g_settings.reset(new md::MinidriverSettings(u"Fuzz Card"));

    const md::CacheManagerOptions options = managerOptions();
    const auto id = static_cast<DWORD>(session());
    global = std::make_unique<cache::SharedMemorySection>("Kelvane_GlobalData", id, kGlobalSize);
    reader = std::make_unique<cache::SharedMemorySection>(
        cache::SharedMemoryCache::readerObjectName("Kelvane_ReaderData_", kReader), id, kReaderSize);
    sso = std::make_unique<cache::SharedMemorySection>(false, options.sso.sectionName, kSsoSize, nullptr);
    fuzz::check(global->view() && reader->view() && sso->view(), "the sections are mapped");
    {
      md::CacheManager manager(nullptr, session(), 4, false, false, managerOptions());
      manager.addReader(kReader);
      manager.setCardInfo(kReader, 3, 1, Bytes{0x02, 0x42, 0x00, 0x01});
      manager.addData(kPlanted, kReader, kDataKeys[0], Bytes(200, 0x11));
      manager.addData(kPlanted, kReader, kDataKeys[1], Bytes(40, 0x22));
      manager.updateLastUpdate(kReader, Bytes{0x00, 0x00, 0x00, 0x07});
      manager.addCredential(kReader, kCredentialIds[0], Bytes{'1', '2', '3', '4', '5', '6'}, false);
      manager.addCredential(kReader, kCredentialIds[1], Bytes{'8', '7', '6', '5', '4', '3', '2', '1'}, true);
      manager.addSsoCardId(kReader, kCardGuid, "PIN");
      const Bytes pin = {'1', '2', '3', '4', '5', '6'};
      manager.addSsoCredential(kReader, kCardGuid, "PIN", std::make_unique<scframework::core::ProtectedBuffer>(pin));
      md::SmApduStackMgr stacks(kReader, &manager, nullptr, md::SmApduStackMgr::kStackKindOpacity, false, {});
      stacks.storeCardCredential(kCardId, Bytes{'1', '2', '3', '4', '5', '6', '7', '8'});
    }
    files = {storeFile(kReader + "_" + kCredentialIds[0], CRED_PERSIST_SESSION),
             storeFile(kReader + "_" + kCredentialIds[1], CRED_PERSIST_LOCAL_MACHINE),
             storeFile(kCardId, CRED_PERSIST_LOCAL_MACHINE)};
    healthy = {used(*global), used(*reader), used(*sso)};
    for (const std::string& file : files) healthy.push_back(readFile(file));
    const char* const names[] = {"global section", "reader section", "single sign-on section", "session PIN file",
                                 "machine PUK file", "pairing-code file"};
    for (std::size_t i = 0; i < healthy.size(); ++i)
      if (healthy[i].empty()) std::fprintf(stderr, "nothing in the %s\n", names[i]);
    for (const Bytes& bytes : healthy) fuzz::check(!bytes.empty(), "the healthy session left every piece");
  }
};

Bench& bench() {
  static Bench* const instance = new Bench();
  return *instance;
}

void reads(md::CacheManager& manager, fuzz::Reader& input) {
  (void)manager.getCardType(kReader);
  Bytes value;
  for (const char* key : kDataKeys) manager.getData(kReader, key, value);
  manager.getLastUpdate(kReader, value);
  for (const char* id : kCredentialIds) {
    manager.getCredential(kReader, id, value);
    if (!value.empty()) fuzz::check(value.size() <= CRED_MAX_CREDENTIAL_BLOB_SIZE, "a store blob within its bound");
    (void)manager.isCredentialSet(kReader, id);
  }
  (void)manager.enteringCredential(kReader);
  manager.getSsoCredential(kReader, kCardGuid, "PIN", value);
  (void)manager.isSsoCredentialSet(kReader, kCardGuid, "PIN");
  (void)manager.ssoCardIds();
  md::SmApduStackMgr stacks(kReader, &manager, nullptr, md::SmApduStackMgr::kStackKindOpacity, false, {});
  stacks.fetchCardCredential(kCardId, value);
  // A write after the loads: the record's tail is zeroed only as far as the load measured it.
  if (input.byte() & 1) manager.addData(kPlanted, kReader, kDataKeys[2], input.take(input.word() % 512));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::preferFlags(argc, argv);
  (void)bench();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bench& b = bench();
  fuzz::Reader input(data, size);
  std::vector<Bytes> pieces = b.healthy;
  for (int count = 0; count < 6 && !input.empty(); ++count) {
    const std::uint8_t what = input.byte();
    Bytes& piece = pieces[what % pieces.size()];
    if (what & 0x80) {
      piece = input.take(input.word() % 4096);  // replaced whole
    } else {
      fuzz::damage(input, piece);
    }
  }
  put(*b.global, pieces[0]);
  put(*b.reader, pieces[1]);
  put(*b.sso, pieces[2]);
  for (std::size_t i = 0; i < b.files.size(); ++i) {
    if (pieces[3 + i].empty())
      std::filesystem::remove(b.files[i]);
    else
      writeFile(b.files[i], pieces[3 + i]);
  }
  // A reader of the raw section at a position the input gives.
  const std::size_t length = input.word();
  const std::size_t offset = input.word();
  const Bytes part = b.reader->read(length, offset);
  fuzz::check(part.empty() || (part.size() == length && offset + length <= b.reader->size()), "a read within the view");
  {
    md::CacheManager manager(nullptr, session(), 4, false, false, managerOptions());
    checkSection<cache::GlobalEntry>(*b.global, "the global section after the loads");
    reads(manager, input);
    checkSection<cache::SsoEntry>(*b.sso, "the single sign-on section after the loads");
  }
  return 0;
}
