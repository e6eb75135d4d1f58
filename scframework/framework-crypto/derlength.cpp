/*
 * Writes DER length fields and walks DER elements without reading past a given end. The writer
 * sizes its field with derLengthFieldSize, so both agree on the form. A reader calls
 * nextDerElement repeatedly, each success leaving p at the next element.
 */
#include "scframework/framework-crypto/derlength.h"

namespace scframework::crypto {

// Length 300 (0x12C) takes two value bytes, so the size is 3 and the field is 82 01 2C.
std::size_t derLengthFieldSize(std::size_t length) {
  std::size_t size = 1;
  if (length >= 0x80)
    for (std::size_t rest = length; rest != 0; rest >>= 8) ++size;
  return size;
}

std::size_t writeDerLength(unsigned char* out, std::size_t length) {
  const std::size_t size = derLengthFieldSize(length);
  if (size == 1) {
    out[0] = static_cast<unsigned char>(length);
    return 1;
  }
  out[0] = static_cast<unsigned char>(0x80 | (size - 1));
  for (std::size_t i = size - 1, rest = length; i > 0; --i, rest >>= 8) out[i] = static_cast<unsigned char>(rest & 0xFF);
  return size;
}

bool nextDerElement(const std::uint8_t*& p, const std::uint8_t* end, DerElement& element) {
  if (p == nullptr || end - p < 2) return false;
  element.start = p;
  element.tag = *p++;
  if ((element.tag & 0x1F) == 0x1F) return false;
  std::size_t length = *p++;
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    // Four bytes at most keep the shifted length within 32 bits.
    if (count == 0 || count > 4 || static_cast<std::size_t>(end - p) < count) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | *p++;
  }
  // Compares against the bytes left, since forming p + length first could overflow.
  if (static_cast<std::size_t>(end - p) < length) return false;
  element.value = p;
  element.end = p + length;
  p = element.end;
  return true;
}

bool nextDerElement(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t tag, DerElement& element) {
  return nextDerElement(p, end, element) && element.tag == tag;
}

}  // namespace scframework::crypto
