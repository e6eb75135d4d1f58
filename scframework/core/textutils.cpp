/*
 * Converts between printf-style arguments, hexadecimal, Base64, ASCII letter case and the narrow,
 * UTF-8 and UTF-16 forms of text. The functions keep no state between calls and return new values.
 * They treat bad input differently: fromUtf8 throws, the hexadecimal reader turns it into bytes,
 * and the Base64 reader stops at it and keeps what it has decoded. The formatters share one growth
 * limit.
 */
#include "scframework/core/textutils.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "platform/textconv.h"
#include "platform/winprintf.h"

namespace scframework::core {
namespace {

// A formatter error that is not a short buffer would make the growth loops run on; they stop
// here and give what they have.
constexpr std::size_t kMaxFormatLength = 64u * 1024u * 1024u;

// A character that is no hexadecimal digit gives 0xFF, not an error, so callers can't tell it from
// success without checking the range themselves.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0xFF;
}

// Padding, white space and the URL-safe '-' and '_' all give -1, which ends the decoding in
// base64Decode.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Each character's position equals the number base64Value gives it. The decoder below uses that
// function and not this string, so a change to one needs the same change in the other.
const std::string g_base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string formatStringV(const char* format, va_list args) {
  // Formatted straight into the result; a text of the limit's length or more is cut to it.
  std::string text;
  md_vformat(text, format, args);
  if (text.size() >= kMaxFormatLength) text.resize(kMaxFormatLength);
  return text;
}

// The formatString template in the header ends here. Its check for trivially copyable arguments
// matters because C variable arguments carry raw values, not objects such as std::string.
std::string formatStringC(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatStringV(format, args);
  va_end(args);
  return text;
}

std::u16string formatString(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string text = vformatString(format, args);
  va_end(args);
  return text;
}

// Formats into a buffer of 2018 units and retries with a larger one until the text and its
// terminator fit. A text of 3000 units fails the first pass, resizes the buffer to 3001 and fits
// on the second.
std::u16string vformatString(const char16_t* format, va_list args) {
  if (format == nullptr) return {};
  std::vector<char16_t> buffer(2018, 0);
  for (;;) {
    // A call that walks a va_list leaves it unusable, so every pass needs its own copy of args.
    va_list copy;
    va_copy(copy, args);
    int n = md_vsnwprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<std::size_t>(n) < buffer.size()) return std::u16string(buffer.data(), static_cast<std::size_t>(n));
    // The limit counts UTF-16 units and is tested before growing, so the last buffer can exceed
    // it: doubling goes from 66,125,824 to 132,251,648 units. The buffer is returned at its full
    // length.
    if (buffer.size() >= kMaxFormatLength) return std::u16string(buffer.data(), buffer.size());
    // A negative result tells no length, so the size doubles; otherwise n is the length needed,
    // and one more unit holds the terminator.
    if (n < 0) buffer.resize(buffer.size() * 2, 0);
    else buffer.resize(static_cast<std::size_t>(n) + 1, 0);
  }
}

std::vector<uint8_t> hexToBytes(const std::string& text) {
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2 + 1);
  std::size_t i = 0;
  // Adding to i avoids size() - 1, which would wrap round to a huge number for an empty text.
  for (; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(hexValue(text[i]) * 16 + hexValue(text[i + 1])));
  // An unpaired last digit becomes a byte of its own: "ABC" gives AB 0C.
  if (i < text.size()) bytes.push_back(static_cast<uint8_t>(hexValue(text[i])));
  return bytes;
}

// The separator stands between bytes only, and 0 means none: 0A FF with ':' gives "0A:FF".
std::string bytesToHex(const std::vector<uint8_t>& bytes, char separator) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0 && separator != 0) text.push_back(separator);
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

std::string bytesToHex(const uint8_t* bytes, std::size_t length, char separator) {
  if (bytes == nullptr) return {};
  return bytesToHex(std::vector<uint8_t>(bytes, bytes + length), separator);
}

// The type of the last argument alone separates this overload from the one above: ':' is a
// separator, true a letter case. A plain int is ambiguous and does not compile.
std::string bytesToHex(const uint8_t* bytes, std::size_t length, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  if (bytes == nullptr) return text;
  text.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

// Reading stops at the first character that is no digit, and no digits give 0. The value is
// reinterpreted as signed, so "FFFFFFFF" gives -1.
int32_t parseHexNumber(const std::string& text) {
  return static_cast<int32_t>(static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16)));
}

std::vector<uint8_t> stringToBytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Only ASCII letters change, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string toLower(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

std::string toUpper(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  return out;
}

std::string toNarrow(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t unit : text) out.push_back(unit <= 0xFF ? static_cast<char>(unit) : '?');
  return out;
}

std::u16string toWide(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  // Without the unsigned step, a signed char 0xE9 would widen to 0xFFE9 instead of 0x00E9.
  for (char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

std::u16string narrowToWide(const std::string& text) { return toWide(text); }

std::string wideToUtf8(const std::u16string& text) { return platform::utf16ToUtf8(text); }

std::u16string fromUtf8(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  // This always throws, so cp, extra and minimum are set whenever the code after the branches
  // runs.
  const auto fail = [] { throw std::range_error("bad conversion"); };
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp;
    std::size_t extra;
    char32_t minimum;
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // Lead bytes 0xC0 and 0xC1 are left out of this range because they could only begin overlong
      // forms.
      cp = c & 0x1F;
      extra = 1;
      minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
      minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      extra = 3;
      minimum = 0x10000;
    } else {
      fail();
    }
    // i + extra is the index of the last continuation byte, so a sequence cut off by the end of
    // the text fails before it is read.
    if (i + extra >= text.size()) fail();
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) fail();
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800. F4 90 80 80 gives
    // 0x110000 and fails the upper bound.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail();
    i += extra + 1;
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600 here; its upper bits 0x3D and lower ten bits 0x200 give the pair
      // D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string toUtf8(const std::u16string& text) {
  // Each unit on its own (UCS-2): a surrogate is no code point, the conversion fails and the text
  // is narrowed instead.
  for (char16_t unit : text)
    if (unit >= 0xD800 && unit <= 0xDFFF) return toNarrow(text);
  return platform::utf16ToUtf8(text);
}

std::string base64Decode(const std::string& text) {
  std::string out;
  int group[4];
  int count = 0;
  for (char c : text) {
    int v = base64Value(c);
    if (c == '=' || v < 0) break;
    group[count++] = v;
    if (count == 4) {
      // Four 6-bit values make three bytes: "TWFu" is 19, 22, 5, 46 and gives 77, 97, 110, which
      // is "Man". The % 256 drops bits already used in the byte before.
      out.push_back(static_cast<char>(group[0] * 4 + group[1] / 16));
      out.push_back(static_cast<char>((group[1] * 16) % 256 + group[2] / 4));
      out.push_back(static_cast<char>((group[2] * 64) % 256 + group[3]));
      count = 0;
    }
  }
  // Two leftover characters hold one byte and three hold two, so "TWE" gives "Ma" with or without
  // padding. A single one has just 6 bits and is dropped.
  if (count >= 2) out.push_back(static_cast<char>(group[0] * 4 + group[1] / 16));
  if (count == 3) out.push_back(static_cast<char>((group[1] * 16) % 256 + group[2] / 4));
  return out;
}

std::vector<uint8_t> base64DecodeBytes(const std::vector<uint8_t>& text) {
  std::string decoded = base64Decode(std::string(text.begin(), text.end()));
  return std::vector<uint8_t>(decoded.begin(), decoded.end());
}

}  // namespace scframework::core
