/*
 * Builds the tagged 0x53 and 0x5C octet strings, strips the header from a received 0x53 object,
 * and checks and cuts a card number in binary-coded decimal, where assign decides what getDigits
 * later gives.
 */
#include "scframework/iso7816/smallelements.h"

#include "scframework/iso7816/constanttags.h"

namespace scframework::iso7816 {

DiscretionaryDo::DiscretionaryDo(const OctetString& value) : ImplicitOctetString(kTag53, value) {}
DiscretionaryDo::DiscretionaryDo(const std::uint8_t* bytes, std::size_t length)
    : ImplicitOctetString(kTag53, bytes, length) {}

TagList::TagList(const core::IntBuffer<unsigned char>& tags) : ImplicitOctetString(kTag5C, tags.data(), tags.size()) {}
TagList::TagList(const std::uint8_t* bytes, std::size_t length) : ImplicitOctetString(kTag5C, bytes, length) {}

std::unique_ptr<DiscretionaryDo> parseDiscretionaryDo(const core::IntBuffer<unsigned char>& bytes) {
  const std::uint8_t* value = skipTlvHeader(kTag53, bytes.data(), bytes.size());
  if (value == nullptr) return nullptr;
  // The subtraction counts the bytes left after the header: 53 02 AA BB has a two-byte header, so
  // 4 - 2 = 2.
  return std::make_unique<DiscretionaryDo>(value, bytes.size() - static_cast<std::size_t>(value - bytes.data()));
}

namespace {

// 0x39 passes; 0x3A fails on its low nibble, 10.
bool isBcdByte(std::uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; }

}  // namespace

bool BcdCardNumber::assign(const std::vector<std::uint8_t>& bytes) {
  m_bytes = bytes;
  // A failed assignment leaves no earlier number valid: the digits would be those of the new bytes.
  m_valid = false;
  if (bytes.size() < 4) return false;
  m_firstFour.assign(bytes.begin(), bytes.begin() + 4);
  for (std::uint8_t b : m_firstFour) {
    if (!isBcdByte(b)) {
      m_firstFour.clear();
      return false;
    }
  }
  m_valid = true;
  return true;
}

std::vector<std::uint8_t> BcdCardNumber::getDigits() const {
  if (!m_valid) return {};
  // 99 99 12 34 gives 12 34; 12 34 56 78 comes back whole.
  if ((m_bytes[0] >> 4) == 9) return std::vector<std::uint8_t>(m_bytes.begin() + 2, m_bytes.end());
  return m_bytes;
}

}  // namespace scframework::iso7816
