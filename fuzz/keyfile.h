// A provisioned key file (32-byte key, 16-byte IV) in a temporary folder removed at exit, named by
// a policy value in a registry of this process only.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/registry.h"
#include "platform/winerror.h"
#include "scframework/core/textutils.h"

namespace fuzz {

// Writes the key and then the IV into one file and leaves its path in the named policy value, for
// code that reads its key through the policy. The folder's name is kept in a function-local static
// so that the exit handler can reach it.
inline std::string& keyFileFolder() {
  static std::string folder;
  return folder;
}

inline void provisionKeyFile(const char16_t* valueName, const std::vector<uint8_t>& key,
                             const std::vector<uint8_t>& iv) {
  // mkdtemp replaces the six X in place, so this must be a writable array.
  char folder[] = "/tmp/md-fuzz-keyfileXXXXXX";
  check(mkdtemp(folder) != nullptr, "no temporary folder");
  keyFileFolder() = folder;
  // Registered after the static string is constructed, so the handler runs before that string is
  // destroyed.
  std::atexit([] { std::filesystem::remove_all(keyFileFolder()); });
  const std::string path = keyFileFolder() + "/key";
  {
    // The block closes the stream, which flushes the bytes before the path is published.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(key.data()), static_cast<std::streamsize>(key.size()));
    out.write(reinterpret_cast<const char*>(iv.data()), static_cast<std::streamsize>(iv.size()));
  }
  chmod(path.c_str(), 0600);
  // Must precede the key's creation, which then lands in this store.
  platform::setRegistryStore(platform::makeMemoryRegistryStore());
  HKEY policy = nullptr;
  check(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kelvane::minidriver::kPolicyKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &policy, nullptr) == ERROR_SUCCESS,
        "no policy key");
  const std::u16string wide = scframework::core::toWide(path);
  // The size is in bytes with the terminator: 30 characters of path give (30 + 1) * 2 = 62.
  RegSetValueExW(policy, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                 static_cast<DWORD>((wide.size() + 1) * 2));
  RegCloseKey(policy);
}

}  // namespace fuzz
