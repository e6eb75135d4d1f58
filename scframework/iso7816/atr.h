// Answer-to-reset (ISO/IEC 7816-3): the bytes and where their historical bytes lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "scframework/core/intbuffer.h"

namespace scframework::iso7816 {

class Atr {
 public:
  // Never fails: a malformed ATR simply has no historical bytes.
  static std::unique_ptr<Atr> parse(const std::uint8_t* bytes, std::size_t length);
  static std::unique_ptr<Atr> parse(const core::IntBuffer<unsigned char>& bytes);

  // A copy of the historical bytes; empty when none were found.
  core::IntBuffer<unsigned char> getHistoricalBytes() const;
  const core::IntBuffer<unsigned char>& getBytes() const { return m_bytes; }
  std::uint32_t getHistoricalOffset() const { return m_historicalOffset; }
  // 0 when none were found.
  std::uint32_t getHistoricalCount() const { return m_historicalCount; }
  // The value of the card capabilities (compact-TLV tag 7) in historical bytes whose category
  // indicator is 00 or 80; empty when there are none or the objects run past their end.
  core::IntBuffer<unsigned char> getCardCapabilities() const;
  // False only when the third card-capabilities byte is there with its bit 40 (extended Lc and
  // Le fields) clear.
  bool announcesExtendedLength() const;
  // The form a PC/SC contactless reader gives the ATR of a card it reaches over the air (PC/SC
  // Part 3, 3.1.3.2.3): 3B 8n 80 01, the n historical bytes, and a check byte that holds.
  bool hasContactlessForm() const;
  // The leading bytes 3B 8n 80 01 of that form, whether or not its length and check byte hold.
  bool hasContactlessHead() const;

 private:
  Atr() = default;

  core::IntBuffer<unsigned char> m_bytes;
  std::uint32_t m_historicalOffset = 0;
  std::uint32_t m_historicalCount = 0;
};

}  // namespace scframework::iso7816
