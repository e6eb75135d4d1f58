// The length field of a DER TLV (X.690 8.1.3, definite form): one byte below 0x80, else 0x80 plus
// the count of the big-endian bytes that follow, in as few bytes as the length takes; and one
// element read within its bounds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scframework::crypto {

// The longest field: 0x88 and eight bytes.
constexpr std::size_t kMaxDerLengthFieldSize = 1 + sizeof(std::size_t);

std::size_t derLengthFieldSize(std::size_t length);
// Writes the field at out (room for derLengthFieldSize(length) bytes); returns its size.
std::size_t writeDerLength(unsigned char* out, std::size_t length);

// One element with a one-byte tag: its whole encoding runs from start to end, its value from value.
struct DerElement {
  std::uint8_t tag = 0;
  const std::uint8_t* start = nullptr;
  const std::uint8_t* value = nullptr;
  const std::uint8_t* end = nullptr;
};

// Reads the element at p, which must end by end, and moves p past it; false (p anywhere) for a tag
// of more bytes than one, a length of more than four bytes or the indefinite form, or an element
// that runs past end. A length longer than it needs to be is taken.
bool nextDerElement(const std::uint8_t*& p, const std::uint8_t* end, DerElement& element);
// The same, and false when the element has another tag.
bool nextDerElement(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t tag, DerElement& element);

}  // namespace scframework::crypto
