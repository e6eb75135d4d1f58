// Text, hexadecimal, UTF-8 and Base64 functions shared by the whole library.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace scframework::core {

// Wide text is UTF-16.
using wstring = std::u16string;

std::string formatStringV(const char* format, va_list args);
std::string formatStringC(const char* format, ...);

// Narrow formatting with the Windows meaning of the conversions.
template <typename... Args>
std::string formatString(const std::string& format, Args... args) {
  static_assert((std::is_trivially_copyable_v<Args> && ...), "pass text as pointers");
  return formatStringC(format.c_str(), args...);
}

std::u16string formatString(const char16_t* format, ...);
std::u16string vformatString(const char16_t* format, va_list args);

std::vector<uint8_t> hexToBytes(const std::string& text);
std::string bytesToHex(const std::vector<uint8_t>& bytes, char separator = 0);
std::string bytesToHex(const uint8_t* bytes, std::size_t length, char separator);
std::string bytesToHex(const uint8_t* bytes, std::size_t length, bool upperCase);
int32_t parseHexNumber(const std::string& text);

std::vector<uint8_t> stringToBytes(const std::string& text);
std::string toLower(const std::string& text);
std::string toUpper(const std::string& text);

std::string toNarrow(const std::u16string& text);
std::u16string toWide(const std::string& text);
// The same as toWide; the fingerprint services call this one.
std::u16string narrowToWide(const std::string& text);
std::string wideToUtf8(const std::u16string& text);
std::u16string fromUtf8(const std::string& text);  // throws std::range_error "bad conversion"
std::string toUtf8(const std::u16string& text);

extern const std::string g_base64Alphabet;
std::string base64Decode(const std::string& text);
std::vector<uint8_t> base64DecodeBytes(const std::vector<uint8_t>& text);

}  // namespace scframework::core
