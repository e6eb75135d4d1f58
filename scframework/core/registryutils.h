// Readers of single registry values, and the text splitter they use.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace scframework::core {

// The machine policy key of the library.
inline constexpr const char16_t* kPolicyKeyPath = u"SOFTWARE\\Policies\\Corvath\\Kelvane\\";

// The file named by a REG_SZ value under the policy key (64-bit view), else defaultPath when the
// value is absent or empty.
std::string policyFilePath(const char16_t* valueName, const char* defaultPath);

// Each reader opens the sub-key (KEY_READ with the view flags), reads one value and closes the key;
// true when the value was read. The out argument is meaningful only then.

// Any value of at most 4 bytes, whatever its type, as a little-endian number over the caller's value
// (bytes not delivered keep what it held).
bool readRegistryDword(HKEY root, const std::u16string& subKey, const std::u16string& valueName, DWORD& value,
                       DWORD viewFlags);
// A REG_SZ or REG_EXPAND_SZ value (not expanded), without its terminating NUL.
bool readRegistryString(HKEY root, const std::u16string& subKey, const std::u16string& valueName, std::u16string& value,
                        DWORD viewFlags);
// A REG_MULTI_SZ value as its non-empty strings.
bool readRegistryMultiString(HKEY root, const std::u16string& subKey, const std::u16string& valueName,
                             std::vector<std::u16string>& values, DWORD viewFlags);

// The pieces between separators; empty pieces are dropped.
std::vector<std::u16string> splitString(const std::u16string& text, char16_t separator);

}  // namespace scframework::core
