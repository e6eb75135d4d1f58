// Byte strings, hex text and BER-TLV helpers of the virtual card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vcard {

using Bytes = std::vector<std::uint8_t>;

// Hex text to bytes; blanks, colons and dashes between the digits are ignored.
// Throws std::invalid_argument on any other character or an odd digit count.
Bytes fromHex(std::string_view text);
// Upper-case hex, one blank between bytes when spaced.
std::string toHex(const Bytes& bytes, bool spaced = true);
std::string toHex(const std::uint8_t* data, std::size_t size, bool spaced = true);

Bytes concat(std::initializer_list<Bytes> parts);
bool startsWith(const Bytes& bytes, const Bytes& prefix);

// BER length field for a value of n bytes (short form, 81 nn, 82 nn nn, 83 nn nn nn).
Bytes berLength(std::size_t n);
// Tag bytes + BER length + value.
Bytes tlv(const Bytes& tag, const Bytes& value);

// One BER-TLV element read from a buffer.
struct Tlv {
    Bytes tag;
    std::size_t valueOffset = 0;  // offset of the value in the parsed buffer
    std::size_t valueSize = 0;
    std::size_t totalSize = 0;    // tag + length + value
};
// Reads the element at offset; nullopt when the bytes there are not a complete element.
std::optional<Tlv> readTlv(const Bytes& buffer, std::size_t offset = 0);

}  // namespace vcard
