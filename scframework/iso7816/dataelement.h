// BER-TLV elements (ISO/IEC 7816-4): encodable values that report their size and write
// themselves into a caller's buffer, and strict parsers that return an owned element or nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "scframework/core/intbuffer.h"

namespace scframework::iso7816 {

class DataElement {
 public:
  virtual ~DataElement() = default;
  // The number of bytes write produces.
  virtual std::size_t size() const = 0;
  // Writes exactly size() bytes at output (a buffer the caller sized) and returns the count.
  virtual std::size_t write(std::uint8_t* output) const = 0;
};

class ByteElement : public DataElement {
 public:
  explicit ByteElement(int value) : m_value(static_cast<std::uint8_t>(value)) {}
  std::uint8_t getValue() const { return m_value; }
  std::size_t size() const override { return 1; }
  std::size_t write(std::uint8_t* output) const override;

 private:
  std::uint8_t m_value;
};

class ShortElement : public DataElement {
 public:
  explicit ShortElement(std::uint16_t value) : m_value(value) {}
  std::uint16_t getValue() const { return m_value; }
  std::size_t size() const override { return 2; }
  std::size_t write(std::uint8_t* output) const override;

 private:
  std::uint16_t m_value;
};

class LongElement : public DataElement {
 public:
  explicit LongElement(std::uint32_t value) : m_value(value) {}
  std::uint32_t getValue() const { return m_value; }
  std::size_t size() const override { return 4; }
  std::size_t write(std::uint8_t* output) const override;

 private:
  std::uint32_t m_value;
};

// A byte string whose bytes are wiped whenever they are released.
class OctetString : public core::IntBuffer<unsigned char>, public DataElement {
 public:
  OctetString() = default;
  explicit OctetString(core::IntBuffer<unsigned char>&& bytes) : IntBuffer(std::move(bytes)) {}
  explicit OctetString(const std::vector<std::uint8_t>& bytes) : IntBuffer(bytes.data(), bytes.size()) {}
  OctetString(const std::uint8_t* bytes, std::size_t length) : IntBuffer(bytes, length) {}
  OctetString(const OctetString& other) : IntBuffer(other), DataElement() {}
  OctetString& operator=(const OctetString& other);

  std::size_t size() const override { return IntBuffer::size(); }
  std::size_t write(std::uint8_t* output) const override;
};

// A BER tag of one to three bytes held as one big-endian number; an invalid number becomes
// kInvalid (the three-byte form of tag number 0, equal to no tag in use).
class BerTag : public DataElement {
 public:
  static constexpr std::uint32_t kInvalid = 0x1F8000;
  explicit BerTag(std::uint32_t number);
  BerTag(const std::uint8_t* bytes, std::size_t n);
  static bool isValid(std::uint32_t number);

  std::uint32_t getValue() const { return m_tag; }
  std::size_t size() const override;
  std::size_t write(std::uint8_t* output) const override;
  bool operator==(const BerTag& other) const { return m_tag == other.m_tag; }
  bool operator!=(const BerTag& other) const { return m_tag != other.m_tag; }

 private:
  std::uint32_t m_tag;
};

// A definite length of at most 0xFFFF (anything longer holds 0).
class BerLength {
 public:
  explicit BerLength(std::uint64_t length) : m_length(length <= 0xFFFF ? length : 0) {}
  // From a length field of exactly fieldSize bytes; an unsupported form gives 0.
  BerLength(const std::uint8_t* field, std::size_t fieldSize);
  std::uint64_t getValue() const { return m_length; }
  std::size_t size() const;
  std::size_t write(std::uint8_t* output) const;

 private:
  std::uint64_t m_length;
};

// A tagged object: tag, length, value. Subclasses give the value.
class DataObject : public DataElement {
 public:
  explicit DataObject(const BerTag& tag) : m_tag(tag) {}
  std::size_t size() const override;
  std::size_t write(std::uint8_t* output) const override;
  virtual std::size_t valueSize() const = 0;
  virtual std::size_t writeValue(std::uint8_t* output) const = 0;
  BerTag getTag() const { return m_tag; }

 protected:
  BerTag m_tag;
};

class ImplicitByteElement : public DataObject {
 public:
  ImplicitByteElement(const BerTag& tag, int value) : DataObject(tag), m_value(value) {}
  std::size_t valueSize() const override { return m_value.size(); }
  std::size_t writeValue(std::uint8_t* output) const override { return m_value.write(output); }
  std::uint8_t getValue() const { return m_value.getValue(); }

 private:
  ByteElement m_value;
};

class ImplicitShortElement : public DataObject {
 public:
  ImplicitShortElement(const BerTag& tag, int value) : DataObject(tag), m_value(static_cast<std::uint16_t>(value)) {}
  std::size_t valueSize() const override { return m_value.size(); }
  std::size_t writeValue(std::uint8_t* output) const override { return m_value.write(output); }
  std::uint16_t getValue() const { return m_value.getValue(); }

 private:
  ShortElement m_value;
};

class ImplicitOctetString : public DataObject {
 public:
  ImplicitOctetString(const BerTag& tag, const OctetString& value) : DataObject(tag), m_value(value) {}
  ImplicitOctetString(const BerTag& tag, const std::uint8_t* bytes, std::size_t length)
      : DataObject(tag), m_value(bytes, length) {}
  std::size_t valueSize() const override { return m_value.size(); }
  std::size_t writeValue(std::uint8_t* output) const override { return m_value.write(output); }
  core::IntBuffer<unsigned char> getValueBytes() const { return core::IntBuffer<unsigned char>(m_value); }
  OctetString getValue() const { return m_value; }

 private:
  OctetString m_value;
};

class ImplicitNullElement : public DataObject {
 public:
  explicit ImplicitNullElement(const BerTag& tag) : DataObject(tag) {}
  std::size_t valueSize() const override { return 0; }
  std::size_t writeValue(std::uint8_t*) const override { return 0; }
};

// Parsers and factories: none reads beyond the count it is given.
std::size_t tagSizeAt(const std::uint8_t* p, std::size_t available);
std::unique_ptr<BerTag> parseBerTag(const std::uint8_t* p, std::size_t n);
std::size_t lengthFieldSizeAt(const std::uint8_t* p, std::size_t available);
std::unique_ptr<BerLength> parseBerLength(const std::uint8_t* p, std::size_t fieldSize);
std::size_t berLengthFieldSize(std::uint64_t length);
// The start of the value of the TLV at p when its tag is expectedTag, else null. The length is
// not compared with n: the caller gets everything after the header.
const std::uint8_t* skipTlvHeader(const BerTag& expectedTag, const std::uint8_t* p, std::size_t n);
// Exactly one whole TLV.
std::unique_ptr<ImplicitOctetString> parseImplicitOctetString(const std::uint8_t* p, std::size_t n);
std::unique_ptr<ImplicitOctetString> parseImplicitOctetString(const core::IntBuffer<unsigned char>& bytes);
std::unique_ptr<ByteElement> parseByteElement(const std::uint8_t* p, std::size_t n);
std::unique_ptr<ShortElement> parseShortElement(const std::uint8_t* p, std::size_t n);
std::unique_ptr<ShortElement> parseShortElement(const core::IntBuffer<unsigned char>& bytes);
std::unique_ptr<OctetString> parseOctetString(const std::uint8_t* p, std::size_t n);
// Element factories of the template rules: (value, length) → element or nothing.
std::unique_ptr<DataElement> makeByteElement(const std::uint8_t* p, std::size_t n);
std::unique_ptr<DataElement> makeShortElement(const std::uint8_t* p, std::size_t n);
std::unique_ptr<DataElement> makeOctetStringElement(const std::uint8_t* p, std::size_t n);
core::IntBuffer<unsigned char> dataElementToBytes(const DataElement& element);

}  // namespace scframework::iso7816
