/*
 * Turns values into BER-TLV bytes and back. Encoding takes two passes: size() tells how much room
 * an element needs, then write() fills a caller's buffer and returns the count, which DataObject
 * uses to place tag, length and value one after another. Decoding measures a field first, then
 * builds the tag or length from exactly that many bytes; a measured size of 0 means malformed and
 * ends in a null result.
 */
#include "scframework/iso7816/dataelement.h"

#include <cstring>

namespace scframework::iso7816 {

std::size_t ByteElement::write(std::uint8_t* output) const {
  output[0] = m_value;
  return 1;
}

std::size_t ShortElement::write(std::uint8_t* output) const {
  output[0] = static_cast<std::uint8_t>(m_value >> 8);
  output[1] = static_cast<std::uint8_t>(m_value);
  return 2;
}

std::size_t LongElement::write(std::uint8_t* output) const {
  for (int i = 0; i < 4; ++i) output[i] = static_cast<std::uint8_t>(m_value >> (24 - 8 * i));
  return 4;
}

OctetString& OctetString::operator=(const OctetString& other) {
  if (this == &other) return *this;
  if (other.empty()) {
    resize(0, false);
    return *this;
  }
  copyAssign(other);
  return *this;
}

std::size_t OctetString::write(std::uint8_t* output) const {
  const std::size_t n = IntBuffer::size();
  // memcpy must not get a null pointer or overlapping ranges, so an empty string and a write onto
  // its own storage skip the copy.
  if (n != 0 && output != data()) std::memcpy(output, data(), n);
  return n;
}

// A first byte with its low five bits set announces further bytes, and a second byte of 0x80 or
// more announces a third. So 0x7F4C passes, while 0x7F81 fails because its last byte asks for one
// more.
bool BerTag::isValid(std::uint32_t number) {
  if (number == 0 || number > 0xFFFFFF) return false;
  if (number <= 0xFF) return true;
  if (number <= 0xFFFF) {
    const std::uint32_t first = number >> 8, second = number & 0xFF;
    return (first & 0x1F) == 0x1F && second < 0x80;
  }
  const std::uint32_t first = number >> 16, second = (number >> 8) & 0xFF, third = number & 0xFF;
  return (first & 0x1F) == 0x1F && second >= 0x80 && third < 0x80;
}

// A bad number raises no error here. kInvalid has the shape of a three-byte tag, so it passes
// isValid itself and is written as 1F 80 00; parseBerTag is the way to notice a bad tag.
BerTag::BerTag(std::uint32_t number) : m_tag(isValid(number) ? number : kInvalid) {}

namespace {

std::uint32_t bigEndian(const std::uint8_t* bytes, std::size_t n) {
  std::uint32_t number = 0;
  for (std::size_t i = 0; i < n; ++i) number = (number << 8) | bytes[i];
  return number;
}

}  // namespace

BerTag::BerTag(const std::uint8_t* bytes, std::size_t n)
    : BerTag(bytes == nullptr || n == 0 || n > 3 ? 0u : bigEndian(bytes, n)) {}

// Magnitude is enough, because a valid tag of several bytes starts with a non-zero byte: 0x7F4C
// needs 2.
std::size_t BerTag::size() const { return m_tag < 0x100 ? 1 : (m_tag < 0x10000 ? 2 : 3); }

std::size_t BerTag::write(std::uint8_t* output) const {
  const std::size_t n = size();
  for (std::size_t i = 0; i < n; ++i) output[i] = static_cast<std::uint8_t>(m_tag >> (8 * (n - 1 - i)));
  return n;
}

// The form byte and fieldSize must agree: 82 01 00 with size 3 gives 256. A refused field holds 0,
// just like a true zero length; parseBerLength tells the two apart.
BerLength::BerLength(const std::uint8_t* field, std::size_t fieldSize) : m_length(0) {
  if (field == nullptr || fieldSize == 0) return;
  if (field[0] < 0x80 && fieldSize == 1) m_length = field[0];
  else if (field[0] == 0x81 && fieldSize == 2) m_length = field[1];
  else if (field[0] == 0x82 && fieldSize == 3) m_length = (static_cast<std::uint64_t>(field[1]) << 8) | field[2];
}

std::size_t BerLength::size() const { return m_length <= 0x7F ? 1 : (m_length <= 0xFF ? 2 : 3); }

// Picks the shortest form: 127 is 7F, 200 is 81 C8, 256 is 82 01 00. The branches must match
// size(), which DataObject::size counts on.
std::size_t BerLength::write(std::uint8_t* output) const {
  if (m_length <= 0x7F) {
    output[0] = static_cast<std::uint8_t>(m_length);
    return 1;
  }
  if (m_length <= 0xFF) {
    output[0] = 0x81;
    output[1] = static_cast<std::uint8_t>(m_length);
    return 2;
  }
  output[0] = 0x82;
  output[1] = static_cast<std::uint8_t>(m_length >> 8);
  output[2] = static_cast<std::uint8_t>(m_length);
  return 3;
}

std::size_t DataObject::size() const {
  const std::size_t value = valueSize();
  return m_tag.size() + BerLength(value).size() + value;
}

// The length goes out before the value, so a subclass's writeValue must produce exactly
// valueSize() bytes.
std::size_t DataObject::write(std::uint8_t* output) const {
  std::size_t pos = m_tag.write(output);
  pos += BerLength(valueSize()).write(output + pos);
  pos += writeValue(output + pos);
  return pos;
}

// Looks at a byte only once available covers it. 7F 4C gives 2; 7F alone gives 0, as does a tag
// running past three bytes.
std::size_t tagSizeAt(const std::uint8_t* p, std::size_t available) {
  if (p == nullptr || available == 0) return 0;
  if ((p[0] & 0x1F) != 0x1F) return 1;
  if (available >= 2 && p[1] < 0x80) return 2;
  if (available >= 3 && p[1] >= 0x80 && p[2] < 0x80) return 3;
  return 0;
}

std::unique_ptr<BerTag> parseBerTag(const std::uint8_t* p, std::size_t n) {
  if (p == nullptr || n == 0 || n > 3) return nullptr;
  const std::uint32_t number = bigEndian(p, n);
  if (!BerTag::isValid(number)) return nullptr;
  return std::make_unique<BerTag>(number);
}

// Measures the field alone, not whether the value behind it fits. First bytes 0x80 and 0x83
// upwards give 0.
std::size_t lengthFieldSizeAt(const std::uint8_t* p, std::size_t available) {
  if (p == nullptr || available == 0) return 0;
  if (p[0] <= 0x7F) return 1;
  if (p[0] == 0x81 && available >= 2) return 2;
  if (p[0] == 0x82 && available >= 3) return 3;
  return 0;
}

// The zero test matters: lengthFieldSizeAt returns 0 for a malformed field, which would otherwise
// equal a fieldSize of 0 and pass.
std::unique_ptr<BerLength> parseBerLength(const std::uint8_t* p, std::size_t fieldSize) {
  if (fieldSize == 0 || lengthFieldSizeAt(p, fieldSize) != fieldSize) return nullptr;
  return std::make_unique<BerLength>(p, fieldSize);
}

std::size_t berLengthFieldSize(std::uint64_t length) {
  if (length <= 0x7F) return 1;
  if (length <= 0xFF) return 2;
  if (length <= 0xFFFF) return 3;
  return 0;
}

namespace {

struct TlvHeader {
  std::unique_ptr<BerTag> tag;
  std::size_t tagSize = 0;
  std::unique_ptr<BerLength> length;
  std::size_t lengthSize = 0;
};

// Tag and length field at p, both within n bytes; false when either is malformed.
bool readHeader(const std::uint8_t* p, std::size_t n, TlvHeader& header) {
  // For null or malformed input the tag size is 0 and parseBerTag fails, so p is not advanced.
  header.tagSize = tagSizeAt(p, n);
  header.tag = parseBerTag(p, header.tagSize);
  if (!header.tag) return false;
  header.lengthSize = lengthFieldSizeAt(p + header.tagSize, n - header.tagSize);
  header.length = parseBerLength(p + header.tagSize, header.lengthSize);
  return static_cast<bool>(header.length);
}

}  // namespace

const std::uint8_t* skipTlvHeader(const BerTag& expectedTag, const std::uint8_t* p, std::size_t n) {
  TlvHeader header;
  if (!readHeader(p, n, header) || *header.tag != expectedTag) return nullptr;
  return p + header.tagSize + header.lengthSize;
}

std::unique_ptr<ImplicitOctetString> parseImplicitOctetString(const std::uint8_t* p, std::size_t n) {
  TlvHeader header;
  if (!readHeader(p, n, header)) return nullptr;
  // Both sizes were measured within n, so n - headerSize cannot wrap. For 80 02 AA BB the header
  // takes 2, and 4 - 2 matches the length 2.
  const std::size_t headerSize = header.tagSize + header.lengthSize;
  // Exactly one TLV: trailing bytes and a truncated value are both refused.
  if (n - headerSize != header.length->getValue()) return nullptr;
  return std::make_unique<ImplicitOctetString>(*header.tag, p + headerSize, n - headerSize);
}

std::unique_ptr<ImplicitOctetString> parseImplicitOctetString(const core::IntBuffer<unsigned char>& bytes) {
  return parseImplicitOctetString(bytes.data(), bytes.size());
}

std::unique_ptr<ByteElement> parseByteElement(const std::uint8_t* p, std::size_t n) {
  if (p == nullptr || n != 1) return nullptr;
  return std::make_unique<ByteElement>(p[0]);
}

std::unique_ptr<ShortElement> parseShortElement(const std::uint8_t* p, std::size_t n) {
  if (p == nullptr || n != 2) return nullptr;
  return std::make_unique<ShortElement>(static_cast<std::uint16_t>((p[0] << 8) | p[1]));
}

std::unique_ptr<ShortElement> parseShortElement(const core::IntBuffer<unsigned char>& bytes) {
  return parseShortElement(bytes.data(), bytes.size());
}

// Unlike the fixed-size parsers this one does not refuse: a null pointer gives an empty string,
// not a null result.
std::unique_ptr<OctetString> parseOctetString(const std::uint8_t* p, std::size_t n) {
  return std::make_unique<OctetString>(p, p == nullptr ? 0 : n);
}

std::unique_ptr<DataElement> makeByteElement(const std::uint8_t* p, std::size_t n) { return parseByteElement(p, n); }
std::unique_ptr<DataElement> makeShortElement(const std::uint8_t* p, std::size_t n) { return parseShortElement(p, n); }
std::unique_ptr<DataElement> makeOctetStringElement(const std::uint8_t* p, std::size_t n) {
  return parseOctetString(p, n);
}

core::IntBuffer<unsigned char> dataElementToBytes(const DataElement& element) {
  core::IntBuffer<unsigned char> bytes(element.size());
  element.write(bytes.data());
  return bytes;
}

}  // namespace scframework::iso7816
