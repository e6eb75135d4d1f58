#include "scframework/core/pinencoding.h"

#include <algorithm>

namespace scframework::core {
namespace {

unsigned char upperAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

// Two characters to a byte from `out`, by their low four bits; an odd last one gets F as low half.
void packDigits(const unsigned char* pin, std::size_t n, uint8_t* out, std::size_t room) {
  for (std::size_t i = 0, o = 0; i < n && o < room; i += 2, ++o) {
    const uint8_t high = static_cast<uint8_t>((pin[i] & 0x0F) << 4);
    const uint8_t low = i + 1 < n ? static_cast<uint8_t>(pin[i + 1] & 0x0F) : 0x0F;
    out[o] = static_cast<uint8_t>(high | low);
  }
}

// Replaces the output by `size` bytes of 0xFF without leaving an earlier secret in freed storage.
void fillOutput(std::vector<uint8_t>& output, std::size_t size) {
  secureZero(output.data(), output.size());
  output.assign(size, 0xFF);
}

}  // namespace

bool encodePin(const IntBuffer<unsigned char>& pin, std::vector<uint8_t>& output, std::uint64_t encoding) {
  const std::size_t n = pin.size();
  if (n == 0) return false;
  const std::uint32_t kind = pinEncodingKind(encoding);
  const std::size_t reserved = pinEncodingReservedLength(encoding);
  const bool caseSensitive = pinEncodingCaseSensitive(encoding);

  if (kind == kPinFixedLengthText && reserved == 0) return false;
  if (kind == kPinIso9564Format2) {
    // The length nibble holds 4 to 14 digits; the block holds digits only.
    if (n < 4 || n > 14) return false;
    if (!std::all_of(pin.begin(), pin.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
      return false;
  }

  switch (kind) {
    case kPinPlainText:
    case kPinFixedLengthText: {
      const std::size_t size = kind == kPinPlainText ? std::max(n, reserved) : reserved;
      fillOutput(output, size);
      const std::size_t count = std::min(n, size);
      for (std::size_t i = 0; i < count; ++i) output[i] = caseSensitive ? pin[i] : upperAscii(pin[i]);
      return true;
    }
    case kPinBcd:
      fillOutput(output, std::max(n, reserved));
      packDigits(pin.data(), n, output.data(), output.size());
      return true;
    case kPinIso9564Format2:
      fillOutput(output, std::max(n, reserved));
      output[0] = static_cast<uint8_t>(0x20 + n);
      packDigits(pin.data(), n, output.data() + 1, output.size() - 1);
      return true;
    default:
      fillOutput(output, std::max(n, reserved));
      return false;
  }
}

}  // namespace scframework::core
