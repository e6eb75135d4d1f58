// Version resources. Each library carries a table compiled in from the build's project version
// (md_version_table, defined by the generated version source of the library); tests may register
// tables for other files. The block GetFileVersionInfoW returns is this layer's own layout and is
// read only through VerQueryValueW, which answers "\VarFileInfo\Translation" and
// "\StringFileInfo\<lang><codepage>\<name>" as Windows does.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/wintypes.h"

namespace platform {

struct VersionEntry {
  const char16_t* name;
  const char16_t* value;
};

struct VersionTable {
  WORD language;
  WORD codePage;
  const VersionEntry* entries;
  std::size_t count;
};

// Registers (or, with an empty list, removes) the version table of a file, by its path.
void registerVersionResource(const std::string& path, WORD language, WORD codePage,
                             std::vector<std::pair<std::u16string, std::u16string>> entries);

}  // namespace platform

// The calling library's own table; weak so that a binary without one has no version resource.
extern "C" const platform::VersionTable* md_version_table() __attribute__((weak, visibility("hidden")));

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, DWORD* handle);
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, void* data);
BOOL VerQueryValueW(const void* block, LPCWSTR subBlock, void** buffer, UINT* length);
