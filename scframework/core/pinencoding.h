// PIN bytes to the reference data of a card's PIN commands, by the credential's PIN encoding.
#pragma once

#include <cstdint>
#include <vector>

#include "scframework/core/intbuffer.h"

namespace scframework::core {

// The PIN-encoding record, read as one 64-bit value:
//   bits 0-31 kind, 32-39 minimum length, 40-47 maximum length, 48-55 reserved (padded) length,
//   56-63 case-sensitive flag (0: the PIN text is upper-cased before use).
enum PinEncodingKind : std::uint32_t {
  kPinPlainText = 0,
  kPinFixedLengthText = 16,
  kPinBcd = 32,
  kPinIso9564Format2 = 48,
};

inline std::uint64_t packPinEncoding(std::uint32_t kind, std::uint8_t minLength, std::uint8_t maxLength,
                                     std::uint8_t reservedLength, bool caseSensitive) {
  return std::uint64_t{kind} | std::uint64_t{minLength} << 32 | std::uint64_t{maxLength} << 40 |
         std::uint64_t{reservedLength} << 48 | std::uint64_t{caseSensitive ? 1u : 0u} << 56;
}

inline std::uint32_t pinEncodingKind(std::uint64_t encoding) { return static_cast<std::uint32_t>(encoding); }
inline std::uint8_t pinEncodingReservedLength(std::uint64_t encoding) {
  return static_cast<std::uint8_t>(encoding >> 48);
}
inline bool pinEncodingCaseSensitive(std::uint64_t encoding) { return (encoding >> 56) != 0; }

// True when `output` holds the reference data. False, with `output` untouched, for an empty PIN,
// a fixed-length encoding of reserved length 0 (an empty VERIFY would only ask the PIN status),
// and a format-2 PIN that is not 4 to 14 digits; false with an output of 0xFF for an unknown kind.
bool encodePin(const IntBuffer<unsigned char>& pin, std::vector<uint8_t>& output, std::uint64_t encoding);

}  // namespace scframework::core
