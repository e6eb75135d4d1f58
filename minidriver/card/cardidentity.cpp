/*
 * Converts the card's identity between byte and text forms: a fixed 16-byte card id, a serial
 * number cut to a requested format, and GUID text read or written. The functions share no state
 * and can be called in any order. cardIdFromIdentifier returns just the length that cardGuidText
 * needs, so its result can be passed on directly.
 */
#include "minidriver/card/cardidentity.h"

#include <algorithm>
#include <cstdio>

#include "minidriver/entry/context/minidrivercontext.h"
#include "scframework/core/textutils.h"

namespace kelvane::minidriver {

namespace {

constexpr std::size_t kCardIdLength = 16;
constexpr std::size_t kPanLength = 8;
constexpr std::size_t kLongSerialLength = 16;

using Bytes = std::vector<std::uint8_t>;

// A range of count bytes or fewer comes back whole and without padding, so the result can be
// shorter than count.
Bytes lastBytes(Bytes::const_iterator begin, Bytes::const_iterator end, std::size_t count) {
  const auto length = static_cast<std::size_t>(end - begin);
  return Bytes(length > count ? end - static_cast<std::ptrdiff_t>(count) : begin, end);
}

bool isBcdDigitPair(std::uint8_t byte) { return (byte >> 4) <= 9 && (byte & 0x0F) <= 9; }

// More than 3 bytes, the first four all decimal digits.
bool isBcdNumber(const Bytes& number) {
  // The size test has to come first: all_of reads four bytes and does not look for the end itself.
  return number.size() > 3 && std::all_of(number.begin(), number.begin() + 4, isBcdDigitPair);
}

}  // namespace

Bytes cardIdFromIdentifier(const Bytes& identifier) {
  Bytes cardId(kCardIdLength, 0);
  const std::size_t n = std::min(kCardIdLength, identifier.size());
  // An 8-byte identifier lands at offsets 8 to 15 behind eight zeros; an empty one leaves all 16
  // bytes zero.
  std::copy_n(identifier.begin(), n, cardId.end() - static_cast<std::ptrdiff_t>(n));
  return cardId;
}

bool formatSerialNumber(const Bytes& number, std::int32_t format, Bytes& out) {
  switch (format) {
    case kSerialFormatPan:
      if (isBcdNumber(number)) {
        // isBcdNumber has ensured four bytes, so at least two remain after the skip. A 10-byte
        // number starting with 0x92 loses two bytes and keeps the other eight.
        const auto begin = (number[0] >> 4) == 9 ? number.begin() + 2 : number.begin();
        out = lastBytes(begin, number.end(), kPanLength);
      } else {
        out.assign(number.begin(), number.begin() + static_cast<std::ptrdiff_t>(std::min(kLongSerialLength, number.size())));
      }
      return true;
    case kSerialFormatCplc:
    case kSerialFormatBinary:
      out = lastBytes(number.begin(), number.end(), kLongSerialLength);
      return true;
    default:
      return false;
  }
}

std::optional<GUID> parseGuidText(const std::string& text) {
  unsigned int data1 = 0;
  unsigned short data2 = 0;
  unsigned short data3 = 0;
  unsigned char data4[8] = {};
  const int fields = std::sscanf(text.c_str(), "%8x%4hx%4hx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx", &data1, &data2,
                                 &data3, &data4[0], &data4[1], &data4[2], &data4[3], &data4[4], &data4[5], &data4[6],
                                 &data4[7]);
  // sscanf stops at the first field it cannot read, so text with an opening brace gives 0 fields
  // and text that is too short gives fewer than 11.
  if (fields != 11) return std::nullopt;
  GUID guid{data1, data2, data3, {}};
  std::copy(std::begin(data4), std::end(data4), std::begin(guid.Data4));
  return guid;
}

// Formatted from the first 16 bytes directly: what guidToString writes of the GUID that
// parseGuidText reads from their hexadecimal text (fewer bytes leave a field unread).
std::string cardGuidText(const Bytes& cardId) {
  if (cardId.size() < kCardIdLength) return std::string();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  // 32 digits, four hyphens and two braces make 38 characters.
  text.reserve(38);
  text.push_back('{');
  for (std::size_t i = 0; i < kCardIdLength; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[cardId[i] >> 4]);
    text.push_back(kDigits[cardId[i] & 0x0F]);
  }
  text.push_back('}');
  return text;
}

}  // namespace kelvane::minidriver
