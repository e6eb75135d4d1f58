#include "platform/verifiedload.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/files.h"
#include "platform/winerror.h"

namespace platform {

namespace {

struct VerifiedLoad {
  std::string path;
  void* handle;
  int memoryFile;  // kept open while loaded: its /proc name stays this object's
  int references;
};

struct VerifiedTable {
  std::mutex mutex;
  std::map<HMODULE, VerifiedLoad> loads;
};

VerifiedTable& table() {
  static VerifiedTable* t = new VerifiedTable();  // threads may still load during exit
  return *t;
}

void wipe(std::vector<unsigned char>& bytes) {
  volatile unsigned char* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

HMODULE loadBase(void* handle) {
  link_map* map = nullptr;
  Dl_info info{};
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_ld == nullptr ||
      dladdr(map->l_ld, &info) == 0)
    return nullptr;
  return static_cast<HMODULE>(info.dli_fbase);
}

std::string procName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

std::unique_ptr<LibraryFile> LibraryFile::open(const std::string& path) {
  const std::string native = nativePath(path);
  const int fd = ::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != bytes.size()) {  // a short read: never a prefix
    wipe(bytes);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<LibraryFile>(new LibraryFile(native, fd, std::move(bytes)));
}

LibraryFile::~LibraryFile() {
  wipe(m_bytes);
  ::close(m_fd);
}

HMODULE loadVerifiedLibrary(const LibraryFile& file) {
  int memoryFile = memfd_create("md-verified-library", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memoryFile < 0) return nullptr;
  if (!writeAll(memoryFile, file.bytes().data(), file.bytes().size()) ||
      fcntl(memoryFile, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(memoryFile);
    return nullptr;
  }
  // An object that could not be unloaded may still answer to an old memory file's name: move to
  // a descriptor whose name nothing answers to.
  for (int tries = 0; tries < 64; ++tries) {
    void* stale = dlopen(procName(memoryFile).c_str(), RTLD_NOLOAD | RTLD_LAZY);
    if (stale == nullptr) break;
    dlclose(stale);
    const int moved = fcntl(memoryFile, F_DUPFD_CLOEXEC, memoryFile + 1);
    ::close(memoryFile);
    if (moved < 0) return nullptr;
    memoryFile = moved;
  }
  void* handle = dlopen(procName(memoryFile).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    ::close(memoryFile);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const HMODULE base = loadBase(handle);
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (base == nullptr || t.loads.count(base) != 0) {
    dlclose(handle);
    ::close(memoryFile);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  t.loads.emplace(base, VerifiedLoad{file.path(), handle, memoryFile, 1});
  return base;
}

bool verifiedLibrarySymbol(HMODULE module, const char* name, void*& symbol) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.loads.find(module);
  if (it == t.loads.end()) return false;
  symbol = dlsym(it->second.handle, name);
  return true;
}

bool releaseVerifiedLibrary(HMODULE module, BOOL& released) {
  VerifiedLoad gone{};
  {
    auto& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.loads.find(module);
    if (it == t.loads.end()) return false;
    released = TRUE;
    if (--it->second.references > 0) return true;
    gone = it->second;
    t.loads.erase(it);
  }
  released = dlclose(gone.handle) == 0 ? TRUE : FALSE;
  ::close(gone.memoryFile);
  return true;
}

HMODULE referenceVerifiedLibrary(const std::string& path) {
  const std::string native = nativePath(path);
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (auto& [base, load] : t.loads)
    if (load.path == native) {
      ++load.references;
      return base;
    }
  return nullptr;
}

}  // namespace platform
