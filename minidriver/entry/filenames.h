// The names the file entry points take from the host.
#pragma once

#include <string>

namespace kelvane::minidriver {

// The longest directory or file name, in bytes before the NUL.
inline constexpr std::size_t kMaxFileNameLength = 8;

// A lower-cased copy (C tolower on each byte); NULL gives the empty string.
std::string lowerCaseName(const char* name);

// The character rule of a new name over at most 255 bytes: no byte 0x01 to 0x1F and none of
// " * / : < > ? \ |. True for NULL; the callers test NULL and the length first.
bool isValidFileName(const char* name);

// 1 to 8 bytes, measured without reading past the ninth, and the character rule.
bool isValidNewFileName(const char* name);

}  // namespace kelvane::minidriver
