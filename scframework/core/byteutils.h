// Small byte helpers: printable test, raw BER-TLV scanning, padding and concatenation.
//
// The scanners take the end of the data they may read; a field that does not fit counts as absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scframework::core {

// Random bytes from the cryptographic generator; throws std::runtime_error "Random bytes error".
std::vector<uint8_t> generatePseudoRandomBytes(std::size_t count);

bool isPrintableAscii(const uint8_t* bytes, std::size_t length);

// Reads the BER length at p; gives the pointer past the length field, or p with length 0 for an
// unknown form or a field that runs past end.
const uint8_t* decodeBerLength(const uint8_t* p, const uint8_t* end, std::size_t& length);

// The tag at p with its field lengths; tag 0 and zero lengths for a zero byte or a header that
// runs past end.
uint32_t parseTlvHeader(const uint8_t* p, const uint8_t* end, std::size_t& tagLength, std::size_t& valueLength,
                        std::size_t& lengthFieldLength);

// Offset of the first top-level element with the tag, or -1.
long findTlv(uint32_t tag, const uint8_t* p, std::size_t length, std::size_t& tagLength, std::size_t& valueLength,
             std::size_t& lengthFieldLength);

// Offset from p of the first element with the inner tag inside the value of the element at p when
// that has the outer tag; else -1.
long findNestedTlv(uint32_t outerTag, uint32_t innerTag, const uint8_t* p, std::size_t length, std::size_t& tagLength,
                   std::size_t& valueLength, std::size_t& lengthFieldLength);

std::vector<uint8_t> padLeft(std::vector<uint8_t> bytes, std::size_t length, uint8_t fill);
std::vector<uint8_t> concatBytes(const std::vector<uint8_t>& first, const std::vector<uint8_t>& second);

}  // namespace scframework::core
