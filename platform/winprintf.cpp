/*
 * Expands printf-style formats into narrow or UTF-16 strings with one set of templates. formatInto
 * walks the format, gathers flags, width, precision and size in a Spec, fetches the argument of
 * the matching type and passes it on. Numbers go through the C library's snprintf with a rebuilt
 * narrow format, while text and characters are padded and converted here. The entry points build
 * the whole text in a string first, so length and truncation are settled afterwards.
 */
#include "platform/winprintf.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Long32 stays apart from Default because "l" selects wide text for strings and characters,
// although integers read 32 bits either way.
enum class Size { Default, Char, Short, Long32, Long64, SizeT, LongDouble, Wide, Narrow };

template <typename CharT>
struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  // -1 means not given, for the precision too, where 0 has a meaning of its own: "%.0s" prints
  // nothing.
  int width = -1;
  int precision = -1;
  Size size = Size::Default;
  CharT conversion = 0;
};

template <typename CharT>
void pad(std::basic_string<CharT>& out, int count, CharT fill) {
  // A negative count must stop here, since the cast would turn it into a huge size.
  if (count > 0) out.append(static_cast<std::size_t>(count), fill);
}

// Appends a field already formatted as narrow ASCII text (numbers).
template <typename CharT>
void appendAscii(std::basic_string<CharT>& out, const char* text, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) out.push_back(static_cast<CharT>(static_cast<unsigned char>(text[i])));
}

// With a precision, at most that many units are read, so such text needs no terminator. "%-5.2s"
// with "abc" gives "ab" and three spaces.
template <typename CharT, typename SrcT>
void appendText(std::basic_string<CharT>& out, const Spec<CharT>& spec, const SrcT* text) {
  static const char nullText[] = "(null)";
  std::size_t len = 0;
  if (text == nullptr) {
    len = sizeof(nullText) - 1;
  } else {
    while ((spec.precision < 0 || len < static_cast<std::size_t>(spec.precision)) && text[len] != 0) ++len;
  }
  // The precision cuts the substitute text as well: "%.3s" with a null pointer gives "(nu".
  if (text == nullptr && spec.precision >= 0 && len > static_cast<std::size_t>(spec.precision))
    len = static_cast<std::size_t>(spec.precision);
  int padding = spec.width > static_cast<int>(len) ? spec.width - static_cast<int>(len) : 0;
  // The zero flag fills text too: "%05s" with "ab" gives "000ab". Padding on the right is always
  // spaces, because zeros there would change what is read.
  if (!spec.left) pad(out, padding, static_cast<CharT>(spec.zero ? '0' : ' '));
  for (std::size_t i = 0; i < len; ++i) {
    // Going through the unsigned type keeps the byte 0xE9 as 0x00E9 in wide output; sign extension
    // would make it 0xFFE9.
    std::uint32_t unit = text == nullptr ? static_cast<unsigned char>(nullText[i])
                                         : static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<SrcT>>(text[i]));
    if (sizeof(CharT) == 1 && unit > 0xFF) unit = '?';
    out.push_back(static_cast<CharT>(unit));
  }
  if (spec.left) pad(out, padding, static_cast<CharT>(' '));
}

// The unit is written even when it is 0, so the output can hold an embedded terminator that counts
// towards its length. The precision has no effect.
template <typename CharT>
void appendChar(std::basic_string<CharT>& out, const Spec<CharT>& spec, std::uint32_t unit) {
  if (sizeof(CharT) == 1 && unit > 0xFF) unit = '?';
  int padding = spec.width > 1 ? spec.width - 1 : 0;
  if (!spec.left) pad(out, padding, static_cast<CharT>(spec.zero ? '0' : ' '));
  out.push_back(static_cast<CharT>(unit));
  if (spec.left) pad(out, padding, static_cast<CharT>(' '));
}

// Rebuilds the specification for snprintf with the length modifier that fits the value as already
// widened: "%-8.3hd" becomes "%-8.3lld". Width and precision are left out when they are -1.
template <typename CharT>
std::string narrowSpec(const Spec<CharT>& spec, const char* length, char conversion) {
  std::string s = "%";
  if (spec.left) s += '-';
  if (spec.plus) s += '+';
  if (spec.space) s += ' ';
  if (spec.alt) s += '#';
  if (spec.zero) s += '0';
  if (spec.width >= 0) s += std::to_string(spec.width);
  if (spec.precision >= 0) s += "." + std::to_string(spec.precision);
  s += length;
  s += conversion;
  return s;
}

template <typename CharT, typename T>
void appendNumber(std::basic_string<CharT>& out, const std::string& fmt, T value) {
  char buffer[512];
  // The result is the length needed, even when the buffer is too small. "%.600f" overflows 512
  // bytes, so the text is made again in a string with one more byte for the terminator.
  int n = std::snprintf(buffer, sizeof(buffer), fmt.c_str(), value);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof(buffer)) {
    appendAscii(out, buffer, static_cast<std::size_t>(n));
  } else {
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), fmt.c_str(), value);
    appendAscii(out, big.data(), static_cast<std::size_t>(n));
  }
}

// Each conversion leaves p on its last character and the loop's increment steps past it. The
// result counts only what this call appended, not what out held before.
template <typename CharT>
std::size_t formatInto(std::basic_string<CharT>& out, const CharT* format, va_list args) {
  const std::size_t start = out.size();
  if (format == nullptr) return 0;
  constexpr bool wideFormat = sizeof(CharT) == 2;
  for (const CharT* p = format; *p != 0; ++p) {
    if (*p != '%') {
      out.push_back(*p);
      continue;
    }
    // Remembered so that an unknown or unfinished specification can be written out unchanged.
    const CharT* conversionStart = p;
    ++p;
    if (*p == '%') {
      out.push_back('%');
      continue;
    }
    Spec<CharT> spec;
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%08d" has the zero
    // flag and width 8.
    for (;; ++p) {
      if (*p == '-') spec.left = true;
      else if (*p == '+') spec.plus = true;
      else if (*p == ' ') spec.space = true;
      else if (*p == '#') spec.alt = true;
      else if (*p == '0') spec.zero = true;
      else break;
    }
    if (*p == '*') {
      spec.width = va_arg(args, int);
      // A negative width from an argument means left alignment: -8 acts like "%-8".
      if (spec.width < 0) {
        spec.left = true;
        spec.width = -spec.width;
      }
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') spec.width = (spec.width < 0 ? 0 : spec.width * 10) + (*p++ - '0');
    }
    if (*p == '.') {
      ++p;
      // A point without digits means precision 0, while a negative one from an argument counts as
      // not given.
      spec.precision = 0;
      if (*p == '*') {
        spec.precision = va_arg(args, int);
        if (spec.precision < 0) spec.precision = -1;
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') spec.precision = spec.precision * 10 + (*p++ - '0');
      }
    }
    // Length modifiers, Windows meaning.
    if (*p == 'h') {
      ++p;
      if (*p == 'h') {
        ++p;
        spec.size = Size::Char;
      } else {
        spec.size = Size::Short;
      }
    } else if (*p == 'l') {
      ++p;
      if (*p == 'l') {
        ++p;
        spec.size = Size::Long64;
      } else {
        // A Windows long has 32 bits. Reading a Linux long here would take 64 bits for a LONG or
        // DWORD argument.
        spec.size = Size::Long32;
      }
    } else if (*p == 'w') {
      ++p;
      spec.size = Size::Wide;
    } else if (*p == 'L') {
      ++p;
      spec.size = Size::LongDouble;
    } else if (*p == 'z' || *p == 'j' || *p == 't') {
      spec.size = *p == 'j' ? Size::Long64 : Size::SizeT;
      ++p;
    } else if (*p == 'I') {
      // The test stops at the first mismatch, so it does not read beyond the terminator of a
      // format ending in "I".
      if (p[1] == '6' && p[2] == '4') {
        p += 3;
        spec.size = Size::Long64;
      } else if (p[1] == '3' && p[2] == '2') {
        p += 3;
        spec.size = Size::Long32;
      } else {
        ++p;
        spec.size = Size::SizeT;
      }
    }
    spec.conversion = *p;
    switch (*p) {
      case 'd':
      case 'i': {
        long long v;
        if (spec.size == Size::Long64 || spec.size == Size::SizeT) v = va_arg(args, long long);
        else v = va_arg(args, int);
        // Short and char arguments arrive promoted to int and are cut back here: "%hd" with 70000
        // prints 4464.
        if (spec.size == Size::Short) v = static_cast<short>(v);
        else if (spec.size == Size::Char) v = static_cast<signed char>(v);
        appendNumber(out, narrowSpec(spec, "ll", 'd'), v);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        unsigned long long v;
        if (spec.size == Size::Long64 || spec.size == Size::SizeT) v = va_arg(args, unsigned long long);
        else v = va_arg(args, unsigned int);
        if (spec.size == Size::Short) v = static_cast<unsigned short>(v);
        else if (spec.size == Size::Char) v = static_cast<unsigned char>(v);
        appendNumber(out, narrowSpec(spec, "ll", static_cast<char>(*p)), v);
        break;
      }
      case 'p': {
        auto v = reinterpret_cast<std::uintptr_t>(va_arg(args, void*));
        // Only alignment and width carry over; zero flag and precision are dropped, so no digit is
        // cut off. "%20p" gives four spaces and 16 digits.
        Spec<CharT> ptrSpec;
        ptrSpec.left = spec.left;
        ptrSpec.width = spec.width;
        char digits[32];
        std::snprintf(digits, sizeof(digits), "%016llX", static_cast<unsigned long long>(v));
        std::basic_string<CharT> text;
        appendAscii(text, digits, std::strlen(digits));
        appendText(out, ptrSpec, text.c_str());
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        // A long double is passed differently from a double, so it has to be fetched as its own
        // type before it is narrowed.
        double v = spec.size == Size::LongDouble ? static_cast<double>(va_arg(args, long double)) : va_arg(args, double);
        appendNumber(out, narrowSpec(spec, "", static_cast<char>(*p)), v);
        break;
      }
      case 'c':
      case 'C': {
        bool wideArg;
        if (spec.size == Size::Short || spec.size == Size::Char) wideArg = false;
        else if (spec.size == Size::Long32 || spec.size == Size::Wide) wideArg = true;
        else wideArg = (*p == 'c') == wideFormat;
        int v = va_arg(args, int);
        appendChar(out, spec, wideArg ? static_cast<std::uint32_t>(static_cast<std::uint16_t>(v))
                                      : static_cast<std::uint32_t>(static_cast<unsigned char>(v)));
        break;
      }
      case 's':
      case 'S':
      case 'Z': {
        bool wideArg;
        if (spec.size == Size::Short || spec.size == Size::Char) wideArg = false;
        else if (spec.size == Size::Long32 || spec.size == Size::Wide) wideArg = true;
        else wideArg = (*p == 's') == wideFormat;
        // Wide text is read in 16-bit units, so a Linux wchar_t string, with 32-bit units, does
        // not fit here.
        if (wideArg) appendText(out, spec, va_arg(args, const char16_t*));
        else appendText(out, spec, va_arg(args, const char*));
        break;
      }
      case 'n':
        // Not supported, as with the Windows runtime's default: consume and write nothing.
        (void)va_arg(args, void*);
        break;
      case 0:
        // A lone "%" at the end: written as it stands.
        out.append(conversionStart, p);
        // p stands on the terminator, so the loop must not advance again.
        return out.size() - start;
      default:
        // An unknown conversion is echoed whole, "%5y" as "%5y", and takes no argument for itself.
        out.append(conversionStart, p + 1);
        break;
    }
  }
  return out.size() - start;
}

// The text fits only if it is shorter than count, which leaves room for the terminator. "abc" with
// count 4 returns 3; with count 3 it fills the buffer without a terminator and returns -1.
template <typename CharT>
int boundedCopy(CharT* buffer, std::size_t count, const std::basic_string<CharT>& text) {
  if (buffer == nullptr || count == 0) return text.empty() && buffer != nullptr ? 0 : -1;
  if (text.size() < count) {
    std::memcpy(buffer, text.data(), text.size() * sizeof(CharT));
    buffer[text.size()] = 0;
    return static_cast<int>(text.size());
  }
  std::memcpy(buffer, text.data(), count * sizeof(CharT));
  return -1;
}

}  // namespace

std::size_t md_vformat(std::string& out, const char* format, va_list args) {
  va_list copy;
  // Formatting consumes a copy, so the caller can use its own list again, for example to measure
  // first and write afterwards.
  va_copy(copy, args);
  std::size_t n = formatInto(out, format, copy);
  va_end(copy);
  return n;
}

std::size_t md_vformat(std::u16string& out, const char16_t* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  std::size_t n = formatInto(out, format, copy);
  va_end(copy);
  return n;
}

int md_vsnprintf(char* buffer, std::size_t count, const char* format, va_list args) {
  std::string text;
  md_vformat(text, format, args);
  return boundedCopy(buffer, count, text);
}

int md_vsnwprintf(char16_t* buffer, std::size_t count, const char16_t* format, va_list args) {
  std::u16string text;
  md_vformat(text, format, args);
  return boundedCopy(buffer, count, text);
}

// Formats the text in full and discards it, so the count agrees with what md_vsnprintf would
// produce.
int md_vscprintf(const char* format, va_list args) {
  std::string text;
  return static_cast<int>(md_vformat(text, format, args));
}

int md_vscwprintf(const char16_t* format, va_list args) {
  std::u16string text;
  return static_cast<int>(md_vformat(text, format, args));
}

int md_snprintf(char* buffer, std::size_t count, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = md_vsnprintf(buffer, count, format, args);
  va_end(args);
  return n;
}

int md_snwprintf(char16_t* buffer, std::size_t count, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = md_vsnwprintf(buffer, count, format, args);
  va_end(args);
  return n;
}

// Counts UTF-16 units, so a surrogate pair counts as 2; null gives 0.
std::size_t md_wcslen(const char16_t* text) {
  std::size_t n = 0;
  if (text != nullptr)
    while (text[n] != 0) ++n;
  return n;
}
