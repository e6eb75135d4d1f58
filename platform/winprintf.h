// printf-style formatting with the meaning the Windows C runtime gives to its formats.
//
// In a narrow format "%s" and "%hs" take narrow text and "%S", "%ls", "%ws" wide text; in a
// wide format "%s", "%ls" and "%ws" take wide text and "%S", "%hs" narrow text ("%c"/"%C" alike).
// "%ld"/"%lu"/"%lx" take 32-bit values (LONG, DWORD); "%lld", "%I64d" and "%I64x" 64-bit ones;
// "%zd", "%Iu" and "%Id" size_t; "%p" prints the pointer as 16 upper-case hex digits without "0x".
// Narrow text in a wide format is widened byte for byte; wide text in a narrow format is narrowed
// unit for unit (above U+00FF becomes "?"), so no argument makes formatting fail.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// Appends the formatted text to out; returns the number of characters appended.
std::size_t md_vformat(std::string& out, const char* format, va_list args);
std::size_t md_vformat(std::u16string& out, const char16_t* format, va_list args);

// As _vsnprintf / _vsnwprintf: write at most count characters; when the text and its terminator do
// not fit, the buffer holds the first count characters (terminated when room is left) and the
// result is -1; otherwise the length of the text.
int md_vsnprintf(char* buffer, std::size_t count, const char* format, va_list args);
int md_vsnwprintf(char16_t* buffer, std::size_t count, const char16_t* format, va_list args);

// As _vscprintf / _vscwprintf: the number of characters the text would have.
int md_vscprintf(const char* format, va_list args);
int md_vscwprintf(const char16_t* format, va_list args);

int md_snprintf(char* buffer, std::size_t count, const char* format, ...);
int md_snwprintf(char16_t* buffer, std::size_t count, const char16_t* format, ...);

// Length of a terminated wide text.
std::size_t md_wcslen(const char16_t* text);
