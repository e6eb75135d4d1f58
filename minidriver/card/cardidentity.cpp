#include "minidriver/card/cardidentity.h"

#include <algorithm>

namespace kelvane::minidriver {

namespace {

constexpr std::size_t kCardIdLength = 16;
constexpr std::size_t kPanLength = 8;
constexpr std::size_t kLongSerialLength = 16;

using Bytes = std::vector<std::uint8_t>;

Bytes lastBytes(Bytes::const_iterator begin, Bytes::const_iterator end, std::size_t count) {
  const auto length = static_cast<std::size_t>(end - begin);
  return Bytes(length > count ? end - static_cast<std::ptrdiff_t>(count) : begin, end);
}

bool isBcdDigitPair(std::uint8_t byte) { return (byte >> 4) <= 9 && (byte & 0x0F) <= 9; }

// More than 3 bytes, the first four all decimal digits.
bool isBcdNumber(const Bytes& number) {
  return number.size() > 3 && std::all_of(number.begin(), number.begin() + 4, isBcdDigitPair);
}

}  // namespace

Bytes cardIdFromIdentifier(const Bytes& identifier) {
  Bytes cardId(kCardIdLength, 0);
  const std::size_t n = std::min(kCardIdLength, identifier.size());
  std::copy_n(identifier.begin(), n, cardId.end() - static_cast<std::ptrdiff_t>(n));
  return cardId;
}

bool formatSerialNumber(const Bytes& number, std::int32_t format, Bytes& out) {
  switch (format) {
    case kSerialFormatPan:
      if (isBcdNumber(number)) {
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

}  // namespace kelvane::minidriver
