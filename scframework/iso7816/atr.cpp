/*
 * Reads an answer to reset (ATR) and answers questions about the card from it. parse walks the
 * interface bytes to locate the historical bytes and keeps their offset and count beside a copy of
 * the input. A malformed ATR still gives an object, only without historical bytes. The capability
 * queries build on those bytes, while the contactless checks look at the stored copy directly.
 */
#include "scframework/iso7816/atr.h"

namespace scframework::iso7816 {

std::unique_ptr<Atr> Atr::parse(const core::IntBuffer<unsigned char>& bytes) {
  return parse(bytes.data(), bytes.size());
}

std::unique_ptr<Atr> Atr::parse(const std::uint8_t* bytes, std::size_t length) {
  std::unique_ptr<Atr> atr(new Atr());
  if (bytes == nullptr) length = 0;
  atr->m_bytes.assign(bytes, length);
  if (length < 2 || (bytes[0] != 0x3B && bytes[0] != 0x3F)) return atr;

  const std::uint8_t t0 = bytes[1];
  const std::size_t k = t0 & 0x0F;
  std::size_t position = 2;
  // The high half of T0, and then of each TD, tells which of TA, TB, TC and TD follow. For 3B 81
  // 80 01 and two more bytes, the walk stops at position 4, leaving one historical byte and TCK.
  unsigned y = t0 >> 4;
  if (t0 >= 0x10) {
    while (position < length) {
      // TAi, TBi, TCi
      position += (y & 1) + ((y >> 1) & 1) + ((y >> 2) & 1);
      if ((y & 8) == 0) break;
      if (position >= length) return atr;
      const std::uint8_t td = bytes[position++];
      y = td >> 4;
      if (td < 0x10) break;
    }
  }
  // Without a check byte, or with TCK last (its value is not verified).
  if (k != 0 && (position + k == length || position + k + 1 == length)) {
    atr->m_historicalOffset = static_cast<std::uint32_t>(position);
    atr->m_historicalCount = static_cast<std::uint32_t>(k);
  }
  return atr;
}

core::IntBuffer<unsigned char> Atr::getHistoricalBytes() const {
  if (m_historicalCount == 0) return {};
  return core::IntBuffer<unsigned char>(m_bytes.data() + m_historicalOffset, m_historicalCount);
}

// Walks compact TLV entries, whose first byte holds the tag in its high half and the length in its
// low half. In 80 31 C0 73 C0 01 40 the entry 31 is skipped and 73 yields C0 01 40.
core::IntBuffer<unsigned char> Atr::getCardCapabilities() const {
  constexpr unsigned kCardCapabilities = 7;
  const core::IntBuffer<unsigned char> historical = getHistoricalBytes();
  const std::size_t n = historical.size();
  if (n < 2 || (historical[0] != 0x00 && historical[0] != 0x80)) return {};
  // After a category indicator of 00 the last three bytes are the status indicator.
  std::size_t end = n;
  if (historical[0] == 0x00) {
    if (n < 5) return {};
    end = n - 3;
  }
  std::size_t at = 1;
  while (at < end) {
    const unsigned tag = historical[at] >> 4;
    const std::size_t length = historical[at] & 0x0F;
    // An entry that runs past the end makes the rest unreadable, so the search gives up.
    if (length > end - at - 1) return {};
    if (tag == kCardCapabilities) return core::IntBuffer<unsigned char>(historical.data() + at + 1, length);
    at += 1 + length;
  }
  return {};
}

bool Atr::announcesExtendedLength() const {
  const core::IntBuffer<unsigned char> capabilities = getCardCapabilities();
  // Missing or short capabilities count as support; only a third byte with bit 0x40 clear denies
  // it.
  return capabilities.size() < 3 || (capabilities[2] & 0x40) != 0;
}

bool Atr::hasContactlessHead() const {
  return m_bytes.size() >= 4 && m_bytes[0] == 0x3B && (m_bytes[1] & 0xF0) == 0x80 && m_bytes[2] == 0x80 &&
         m_bytes[3] == 0x01;
}

bool Atr::hasContactlessForm() const {
  const std::size_t length = m_bytes.size();
  if (length < 5 || !hasContactlessHead()) return false;
  // Five fixed bytes (TS, T0, TD1, TD2, TCK) plus the historical bytes counted in T0: 8F requires
  // 20 in all.
  if (length != 5 + static_cast<std::size_t>(m_bytes[1] & 0x0F)) return false;
  // TCK: T0 to TCK exclusive-ored give 0.
  std::uint8_t check = 0;
  for (std::size_t i = 1; i < length; ++i) check ^= m_bytes[i];
  return check == 0;
}

}  // namespace scframework::iso7816
