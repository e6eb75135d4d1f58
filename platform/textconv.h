// UTF-8 and UTF-16 conversions used by the layer itself (paths, reader names, registry text).
#pragma once

#include <string>

namespace platform {

// Invalid input is replaced (U+FFFD), never thrown: these are for names coming from the system.
std::u16string utf8ToUtf16(const std::string& text);
std::string utf16ToUtf8(const std::u16string& text);
inline std::string utf16ToUtf8(const char16_t* text) { return text ? utf16ToUtf8(std::u16string(text)) : std::string(); }

}  // namespace platform
