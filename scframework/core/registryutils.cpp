/*
 * Reads single values from the Windows registry into numbers, strings and string lists. Each
 * reader holds its key in a scoped owner, so an early return still closes it. The two text readers
 * first ask for a value's type and size, refuse a wrong type or a size of zero, and then fetch the
 * data through one shared helper. The policy path lookup builds on the string reader.
 */
#include "scframework/core/registryutils.h"

#include "platform/registry.h"
#include "platform/winerror.h"
#include "scframework/core/textutils.h"

namespace scframework::core {
namespace {

// Closes the key on every path.
class OpenedKey {
 public:
  OpenedKey(HKEY root, const std::u16string& subKey, DWORD viewFlags) {
    // Null after a failed open is what the readers test, and it keeps the destructor from closing
    // a key that was not opened.
    if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ | viewFlags, &m_key) != ERROR_SUCCESS) m_key = nullptr;
  }
  ~OpenedKey() {
    if (m_key != nullptr) RegCloseKey(m_key);
  }
  OpenedKey(const OpenedKey&) = delete;
  OpenedKey& operator=(const OpenedKey&) = delete;
  HKEY get() const { return m_key; }

 private:
  HKEY m_key = nullptr;
};

// The value's text, read into a buffer that holds every byte of it (an odd size included). One
// terminating NUL is dropped when present; a value stored without one keeps its last character.
bool readWideData(HKEY key, const std::u16string& valueName, DWORD size, std::u16string& text) {
  // Sizes are in bytes and the buffer in 2-byte units, so the count is rounded up: 5 bytes give 3
  // units. If the value has grown since its size was asked, the query fails and the caller's text
  // stays untouched.
  std::u16string buffer((size + 1) / 2, u'\0');
  DWORD got = size;
  if (RegQueryValueExW(key, valueName.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.data()), &got) !=
      ERROR_SUCCESS)
    return false;
  buffer.resize(got / 2);
  if (!buffer.empty() && buffer.back() == u'\0') buffer.pop_back();
  text = std::move(buffer);
  return true;
}

}  // namespace

bool readRegistryDword(HKEY root, const std::u16string& subKey, const std::u16string& valueName, DWORD& value,
                       DWORD viewFlags) {
  OpenedKey key(root, subKey, viewFlags);
  if (key.get() == nullptr) return false;
  DWORD size = sizeof(DWORD);
  return RegQueryValueExW(key.get(), valueName.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) ==
         ERROR_SUCCESS;
}

bool readRegistryString(HKEY root, const std::u16string& subKey, const std::u16string& valueName, std::u16string& value,
                        DWORD viewFlags) {
  OpenedKey key(root, subKey, viewFlags);
  if (key.get() == nullptr) return false;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) return false;
  return readWideData(key.get(), valueName, size, value);
}

bool readRegistryMultiString(HKEY root, const std::u16string& subKey, const std::u16string& valueName,
                             std::vector<std::u16string>& values, DWORD viewFlags) {
  OpenedKey key(root, subKey, viewFlags);
  if (key.get() == nullptr) return false;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if (type != REG_MULTI_SZ || size == 0) return false;
  std::u16string text;
  if (!readWideData(key.get(), valueName, size, text)) return false;
  // The strings "a" and "b" are stored as a, NUL, b, NUL, NUL. One NUL is already gone, and the
  // splitter drops the empty piece that the rest could leave.
  values = splitString(text, u'\0');
  return true;
}

std::vector<std::u16string> splitString(const std::u16string& text, char16_t separator) {
  std::vector<std::u16string> pieces;
  std::u16string current;
  for (char16_t c : text) {
    if (c == separator) {
      if (!current.empty()) pieces.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // The last piece may have no separator after it, so the loop has not stored it.
  if (!current.empty()) pieces.push_back(current);
  return pieces;
}

std::string policyFilePath(const char16_t* valueName, const char* defaultPath) {
  std::u16string path;
  // A value holding just a NUL reads successfully as an empty string, hence the second test.
  if (readRegistryString(HKEY_LOCAL_MACHINE, kPolicyKeyPath, valueName, path, KEY_WOW64_64KEY) && !path.empty())
    return toNarrow(path);
  return defaultPath;
}

}  // namespace scframework::core
