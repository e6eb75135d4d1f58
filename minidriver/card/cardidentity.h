// The byte forms of the card's identity: the "cardid" file, the serial number formats and the card
// GUID text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace kelvane::minidriver {

// Serial-number formats of the SerialNumberFormat setting and of the card service.
enum SerialNumberFormat : std::int32_t {
  kSerialFormatUnknown = 0,
  kSerialFormatPan = 1,
  kSerialFormatCplc = 2,
  kSerialFormatBinary = 3,
};

// 16 bytes: the identifier right-aligned in zeros; a longer identifier gives its first 16 bytes.
std::vector<std::uint8_t> cardIdFromIdentifier(const std::vector<std::uint8_t>& identifier);

// The serial number in a format: PAN keeps the last 8 bytes of a BCD number (after dropping two
// leading bytes when its first digit is 9) and the first 16 of any other; CPLC and Binary keep the
// last 16. False, with out untouched, for any other format.
bool formatSerialNumber(const std::vector<std::uint8_t>& number, std::int32_t format, std::vector<std::uint8_t>& out);

// A GUID read field after field from hexadecimal text, as "%8x%4hx%4hx" and eight "%2hhx" read it;
// unset when the text does not give all eleven fields.
std::optional<GUID> parseGuidText(const std::string& text);

// The cardid as GUID text: its bytes in order, lower-case, grouped 4-2-2-2-6; empty when the bytes
// do not make a GUID.
std::string cardGuidText(const std::vector<std::uint8_t>& cardId);

}  // namespace kelvane::minidriver
