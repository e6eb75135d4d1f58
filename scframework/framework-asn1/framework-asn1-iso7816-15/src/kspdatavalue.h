#pragma once
// Wrapping of the MiniDriver application's on-card files in a KSPDataValue.

#include <cstdint>
#include <vector>

namespace scframework::iso7816_15 {

// Unwraps a stored file. Input that is not a KSPDataValue (raw content, two
// bytes or fewer, malformed encodings) comes back unchanged; an empty value
// gives an empty result.
std::vector<uint8_t> decodeKspDataValue(const std::vector<uint8_t>& input);

// Wraps a file's content: 30 <len> 04 <len> <content>, definite shortest lengths.
std::vector<uint8_t> encodeKspDataValue(const std::vector<uint8_t>& input);

} // namespace scframework::iso7816_15
