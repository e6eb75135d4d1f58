// Small elements used as command parameters and data, and the BCD card number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/core/intbuffer.h"
#include "scframework/iso7816/dataelement.h"

namespace scframework::iso7816 {

// Short file identifier 1..30; 0 means none (and is what any other value becomes).
class Sfi : public ByteElement {
 public:
  explicit Sfi(int value = 0) : ByteElement(value >= 0 && value <= 30 ? value : 0) {}
};

// Key or PIN reference (P2 of the security commands); bits 0x60 are cleared.
class ReferenceDataQualifier : public ByteElement {
 public:
  explicit ReferenceDataQualifier(int value = 0) : ByteElement(value & 0x9F) {}
};

// One-byte algorithm reference (P1 of GENERAL AUTHENTICATE, MSE SET data).
class AlgorithmReference : public ByteElement {
 public:
  explicit AlgorithmReference(int value = 0) : ByteElement(value) {}
};

// Four-byte algorithm reference (MSE SET data).
class AlgorithmLongReference : public LongElement {
 public:
  explicit AlgorithmLongReference(std::uint32_t value = 0) : LongElement(value) {}
};

// Application identifier; no length limit is checked.
class Aid : public OctetString {
 public:
  Aid() = default;
  explicit Aid(const OctetString& bytes) : OctetString(bytes) {}
  explicit Aid(const std::string& hex) : OctetString(core::IntBuffer<unsigned char>(hex)) {}
  explicit Aid(const char* hex) : Aid(std::string(hex)) {}
  explicit Aid(const std::vector<std::uint8_t>& bytes) : OctetString(bytes) {}
  Aid(const std::uint8_t* bytes, std::size_t length) : OctetString(bytes, length) {}
};

// File path (SELECT by path): the concatenated file identifiers.
class Path : public OctetString {
 public:
  Path() = default;
  explicit Path(const OctetString& bytes) : OctetString(bytes) {}
  Path(const std::uint8_t* bytes, std::size_t length) : OctetString(bytes, length) {}
};

// Discretionary data object, tag 0x53 (the PIV data-object container).
class DiscretionaryDo : public ImplicitOctetString {
 public:
  explicit DiscretionaryDo(const OctetString& value);
  DiscretionaryDo(const std::uint8_t* bytes, std::size_t length);
};

// Tag list, tag 0x5C (GET DATA in the odd form).
class TagList : public ImplicitOctetString {
 public:
  explicit TagList(const core::IntBuffer<unsigned char>& tags);
  TagList(const std::uint8_t* bytes, std::size_t length);
};

// The value of a 0x53 object: every byte after its header (the declared length is not applied).
std::unique_ptr<DiscretionaryDo> parseDiscretionaryDo(const core::IntBuffer<unsigned char>& bytes);

// A card number in binary-coded decimal: valid when both nibbles of each of the first four
// bytes are decimal digits.
class BcdCardNumber {
 public:
  // False for fewer than four bytes or a non-decimal nibble; either way the number is then
  // not valid.
  bool assign(const std::vector<std::uint8_t>& bytes);
  // Empty unless valid; the bytes, without the first two when the first byte's high nibble is 9.
  std::vector<std::uint8_t> getDigits() const;
  bool isValid() const { return m_valid; }

 private:
  std::vector<std::uint8_t> m_bytes;
  std::vector<std::uint8_t> m_firstFour;
  bool m_valid = false;
};

}  // namespace scframework::iso7816
