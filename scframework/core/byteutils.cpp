/*
 * Provides random bytes, a printable-text test, padding, joining and a bounded BER-TLV scanner.
 * The scanner is layered: parseTlvHeader reads one header, findTlv steps from element to element
 * with it, and findNestedTlv opens one outer element and searches its value with findTlv.
 * Positions are returned as offsets into the caller's buffer, and nothing is copied.
 */
#include "scframework/core/byteutils.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace scframework::core {

std::vector<uint8_t> generatePseudoRandomBytes(std::size_t count) {
  std::vector<uint8_t> bytes(count);
  if (count != 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) throw std::runtime_error("Random bytes error");
  return bytes;
}

// Accepts space through tilde; an empty range counts as printable.
bool isPrintableAscii(const uint8_t* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    if (bytes[i] < 0x20 || bytes[i] > 0x7E) return false;
  return true;
}

// For 82 01 10 the length is 0x0110, or 272, and the result is p + 3. An unchanged pointer signals
// failure, since a zero length alone is also valid. The value itself is not checked against end,
// so the caller must do that.
const uint8_t* decodeBerLength(const uint8_t* p, const uint8_t* end, std::size_t& length) {
  length = 0;
  if (p == nullptr || p >= end) return p;
  if (p[0] < 0x80) {
    length = p[0];
    return p + 1;
  }
  if (p[0] == 0x81 && end - p >= 2) {
    length = p[1];
    return p + 2;
  }
  if (p[0] == 0x82 && end - p >= 3) {
    length = (static_cast<std::size_t>(p[1]) << 8) | p[2];
    return p + 3;
  }
  return p;
}

// Low five bits all set in the first byte announce a longer tag: 7F 49 gives 0x7F49, and 5F C1 02
// gives 0x5FC102. Only the header has to fit before end; the value may run past it.
uint32_t parseTlvHeader(const uint8_t* p, const uint8_t* end, std::size_t& tagLength, std::size_t& valueLength,
                        std::size_t& lengthFieldLength) {
  tagLength = valueLength = lengthFieldLength = 0;
  if (p == nullptr || p >= end || p[0] == 0) return 0;
  const std::ptrdiff_t available = end - p;
  uint32_t tag;
  std::size_t tl;
  if ((p[0] & 0x1F) == 0x1F) {
    if (available < 2) return 0;
    if (p[1] & 0x80) {
      if (available < 3) return 0;
      tag = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | (p[2] & 0x7F);
      tl = 3;
    } else {
      tag = (static_cast<uint32_t>(p[0]) << 8) | p[1];
      tl = 2;
    }
  } else {
    tag = p[0];
    tl = 1;
  }
  // At least one length byte must follow the tag.
  if (available <= static_cast<std::ptrdiff_t>(tl)) return 0;
  const uint8_t first = p[tl];
  std::size_t value = 0, field;
  if (first < 0x80) {
    value = first;
    field = 1;
  } else {
    std::size_t n = first & 0x07;
    if (n == 0) n = 1;
    if (available < static_cast<std::ptrdiff_t>(tl + 1 + n)) return 0;
    for (std::size_t i = 0; i < n; ++i) value = (value << 8) | p[tl + 1 + i];
    field = n + 1;
  }
  // The outputs are set only once the whole header fits, so a tag length of 0 tells callers that
  // parsing failed.
  tagLength = tl;
  valueLength = value;
  lengthFieldLength = field;
  return tag;
}

long findTlv(uint32_t tag, const uint8_t* p, std::size_t length, std::size_t& tagLength, std::size_t& valueLength,
             std::size_t& lengthFieldLength) {
  tagLength = valueLength = lengthFieldLength = 0;
  if (p == nullptr) return -1;
  const uint8_t* const end = p + length;
  std::size_t offset = 0;
  while (offset < length) {
    // A zero byte where a tag should start ends the search, so elements after zero padding are not
    // found.
    if (p[offset] == 0) break;
    std::size_t tl, vl, lf;
    uint32_t found = parseTlvHeader(p + offset, end, tl, vl, lf);
    if (tl == 0) break;  // the header does not fit
    const std::size_t step = tl + lf + vl;
    if (step > length - offset) break;  // an element that runs past the data ends the search
    if (found == tag) {
      tagLength = tl;
      valueLength = vl;
      lengthFieldLength = lf;
      return static_cast<long>(offset);
    }
    offset += step;
  }
  tagLength = valueLength = lengthFieldLength = 0;
  return -1;
}

// In 7C 04 80 02 AA BB, searching for 80 inside 7C gives 2: the outer header takes two bytes and
// the inner element starts at offset 0 of the value. Only the element at p is tried as the outer
// one.
long findNestedTlv(uint32_t outerTag, uint32_t innerTag, const uint8_t* p, std::size_t length, std::size_t& tagLength,
                   std::size_t& valueLength, std::size_t& lengthFieldLength) {
  std::size_t tl, vl, lf;
  tagLength = valueLength = lengthFieldLength = 0;
  if (p == nullptr) return -1;
  uint32_t tag = parseTlvHeader(p, p + length, tl, vl, lf);
  if (tl == 0 || tag != outerTag) return -1;
  const std::size_t header = tl + lf;
  const std::size_t inside = vl < length - header ? vl : length - header;  // never past the data
  long inner = findTlv(innerTag, p + header, inside, tagLength, valueLength, lengthFieldLength);
  return inner < 0 ? -1 : static_cast<long>(header) + inner;
}

// Input already at or above the length is returned whole, never cut; 01 padded to three bytes with
// 00 becomes 00 00 01.
std::vector<uint8_t> padLeft(std::vector<uint8_t> bytes, std::size_t length, uint8_t fill) {
  if (bytes.size() < length) bytes.insert(bytes.begin(), length - bytes.size(), fill);
  return bytes;
}

std::vector<uint8_t> concatBytes(const std::vector<uint8_t>& first, const std::vector<uint8_t>& second) {
  std::vector<uint8_t> out;
  out.reserve(first.size() + second.size());
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

}  // namespace scframework::core
