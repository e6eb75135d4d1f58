#include "platform/version.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/process.h"
#include "platform/textconv.h"
#include "platform/winerror.h"
#include "platform/winprintf.h"

// Block layout: "MDVR", DWORD total size, then records of
//   WORD key length (units, with terminator), key units, DWORD value size in bytes, value bytes.
// Keys are the full query paths; the translation record's value is the language and code page.

namespace platform {
namespace {

struct Registered {
  WORD language;
  WORD codePage;
  std::vector<std::pair<std::u16string, std::u16string>> entries;
};

std::mutex& registryMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::map<std::string, Registered>& registered() {
  static auto* r = new std::map<std::string, Registered>;
  return *r;
}

std::string canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

void putRecord(std::vector<BYTE>& block, const std::u16string& key, const void* value, DWORD size) {
  WORD keyUnits = static_cast<WORD>(key.size() + 1);
  auto put = [&block](const void* p, std::size_t n) {
    const BYTE* b = static_cast<const BYTE*>(p);
    block.insert(block.end(), b, b + n);
  };
  put(&keyUnits, sizeof(keyUnits));
  put(key.c_str(), keyUnits * sizeof(char16_t));
  put(&size, sizeof(size));
  put(value, size);
}

bool buildBlock(const std::string& path, std::vector<BYTE>& block) {
  Registered table;
  bool found = false;
  const std::string file = canonical(path);
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registered().find(file);
    if (it != registered().end()) {
      table = it->second;
      found = true;
    }
  }
  if (!found && md_version_table != nullptr) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&md_version_table), &info) != 0 && info.dli_fname != nullptr &&
        loadedObjectPath(info.dli_fbase, info.dli_fname) == file) {
      const VersionTable* own = md_version_table();
      if (own != nullptr) {
        table.language = own->language;
        table.codePage = own->codePage;
        for (std::size_t i = 0; i < own->count; ++i) table.entries.emplace_back(own->entries[i].name, own->entries[i].value);
        found = true;
      }
    }
  }
  if (!found) return false;
  block.assign({'M', 'D', 'V', 'R', 0, 0, 0, 0});
  DWORD translation = static_cast<DWORD>(table.language) | (static_cast<DWORD>(table.codePage) << 16);
  putRecord(block, u"\\VarFileInfo\\Translation", &translation, sizeof(translation));
  char16_t prefix[64];
  md_snwprintf(prefix, 64, u"\\StringFileInfo\\%04x%04x\\", table.language, table.codePage);
  for (const auto& [name, value] : table.entries)
    putRecord(block, prefix + name, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
  DWORD total = static_cast<DWORD>(block.size());
  std::memcpy(block.data() + 4, &total, sizeof(total));
  return true;
}

bool equalNoCase(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    char16_t x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char16_t>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) return false;
    if (x == 0) return true;
  }
}

}  // namespace

void registerVersionResource(const std::string& path, WORD language, WORD codePage,
                             std::vector<std::pair<std::u16string, std::u16string>> entries) {
  std::lock_guard<std::mutex> lock(registryMutex());
  if (entries.empty()) registered().erase(canonical(path));
  else registered()[canonical(path)] = Registered{language, codePage, std::move(entries)};
}

}  // namespace platform

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, DWORD* handle) {
  if (handle != nullptr) *handle = 0;
  std::vector<BYTE> block;
  if (fileName == nullptr || !platform::buildBlock(platform::utf16ToUtf8(fileName), block)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD length, void* data) {
  std::vector<BYTE> block;
  if (fileName == nullptr || data == nullptr || !platform::buildBlock(platform::utf16ToUtf8(fileName), block)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  if (length < block.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(data, block.data(), block.size());
  return TRUE;
}

BOOL VerQueryValueW(const void* block, LPCWSTR subBlock, void** buffer, UINT* length) {
  if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr) return FALSE;
  const BYTE* b = static_cast<const BYTE*>(block);
  if (std::memcmp(b, "MDVR", 4) != 0) return FALSE;
  DWORD total;
  std::memcpy(&total, b + 4, sizeof(total));
  std::size_t pos = 8;
  while (pos + sizeof(WORD) <= total) {
    WORD keyUnits;
    std::memcpy(&keyUnits, b + pos, sizeof(keyUnits));
    pos += sizeof(keyUnits);
    const auto* key = reinterpret_cast<const char16_t*>(b + pos);
    pos += keyUnits * sizeof(char16_t);
    DWORD size;
    std::memcpy(&size, b + pos, sizeof(size));
    pos += sizeof(size);
    if (platform::equalNoCase(key, subBlock)) {
      *buffer = const_cast<BYTE*>(b + pos);
      // Text values report their length in characters, binary ones in bytes.
      bool text = std::u16string(key).rfind(u"\\StringFileInfo\\", 0) == 0;
      *length = text ? size / sizeof(char16_t) : size;
      return TRUE;
    }
    pos += size;
  }
  return FALSE;
}
