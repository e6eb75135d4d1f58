// The registry: HKEY_LOCAL_MACHINE as a tree of keys with typed raw values.
#pragma once

#include "platform/wintypes.h"

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define REG_OPTION_NON_VOLATILE 0
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LONG RegCloseKey(HKEY key);
LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options, REGSAM desired,
                     void* securityAttributes, PHKEY result, LPDWORD disposition);
LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey);
LONG RegDeleteValueW(HKEY key, LPCWSTR valueName);

// HKEY_LOCAL_MACHINE is the only root kept here; the other predefined roots have no store and
// every call on them fails with ERROR_INVALID_HANDLE. Handles opened from HKEY_LOCAL_MACHINE name a
// key by its path; a key deleted under an open handle answers ERROR_KEY_DELETED. KEY_WOW64_64KEY
// and KEY_WOW64_32KEY are accepted and change nothing: there is one view. Key and value names
// compare case-insensitively (ASCII letters only).
//
// The store is a text file in the .reg export format, named by the environment variable
// MD_REGISTRY_FILE (default /etc/kelvane/registry.reg). It is re-read when it changes on disk;
// writes lock the file's folder, re-read the file, and rename a complete new file into place. A file
// that cannot be parsed is reported once (syslog, or the report sink) and read as empty, and it is
// never overwritten: writes to it fail with ERROR_REGISTRY_CORRUPT.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Case-insensitive order of key and value names.
struct RegistryNameLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const;
};

struct RegistryValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  bool operator==(const RegistryValue&) const = default;
};

// One key: its values and sub-keys, each under the name it was created with.
struct RegistryKey {
  std::map<std::u16string, RegistryValue, RegistryNameLess> values;
  std::map<std::u16string, std::unique_ptr<RegistryKey>, RegistryNameLess> subKeys;
  bool operator==(const RegistryKey& other) const;
};

// Parses .reg text into the tree of HKEY_LOCAL_MACHINE. False, with a reason, when any line cannot
// be read; the tree is then left empty.
bool parseRegText(const std::string& text, RegistryKey& root, std::string* reason = nullptr);
// The tree as .reg text (UTF-8). REG_SZ values that are not plain terminated text, and REG_DWORD
// values that are not 4 bytes, are written as hex(n) so that every value reads back byte for byte.
std::string formatRegText(const RegistryKey& root);

// Where HKEY_LOCAL_MACHINE lives.
class RegistryStore {
 public:
  virtual ~RegistryStore() = default;
  // Runs the function over the current tree and returns its result.
  virtual LONG read(const std::function<LONG(const RegistryKey&)>& reader) = 0;
  // Runs the function over the current tree; its changes are kept when it returns ERROR_SUCCESS.
  // The function changes nothing when it fails.
  virtual LONG write(const std::function<LONG(RegistryKey&)>& writer) = 0;
  // A number that is new whenever the tree may differ from the one it last stood for (a write,
  // a file that changed on disk); numbers are never shared by two stores of the process.
  virtual std::uint64_t generation() = 0;
};

std::shared_ptr<RegistryStore> makeFileRegistryStore(const std::string& path);
std::shared_ptr<RegistryStore> makeMemoryRegistryStore();

// Installs the store every Reg* function uses; null goes back to the file of MD_REGISTRY_FILE.
void setRegistryStore(std::shared_ptr<RegistryStore> store);
std::shared_ptr<RegistryStore> registryStore();
// The generation of the store in use: readers may keep what they read while it stays the same.
std::uint64_t registryGeneration();

// Receives the reports of damaged registry files; null goes back to syslog.
void setRegistryReportSink(std::function<void(const std::string&)> sink);

}  // namespace platform
