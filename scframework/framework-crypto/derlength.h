// The length field of a DER TLV (X.690 8.1.3, definite form): one byte below 0x80, else 0x80 plus
// the count of the big-endian bytes that follow, in as few bytes as the length takes.
#pragma once

#include <cstddef>

namespace scframework::crypto {

// The longest field: 0x88 and eight bytes.
constexpr std::size_t kMaxDerLengthFieldSize = 1 + sizeof(std::size_t);

std::size_t derLengthFieldSize(std::size_t length);
// Writes the field at out (room for derLengthFieldSize(length) bytes); returns its size.
std::size_t writeDerLength(unsigned char* out, std::size_t length);

}  // namespace scframework::crypto
