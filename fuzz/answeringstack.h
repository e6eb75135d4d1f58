// A connection for the fuzz targets of the card command sets: every command is answered from
// the fuzz input.
//
// Input: a sequence of answers, each a control byte, then for control 0x00..0xFD a two-byte
// data length, the data and the status word. Control 0xFE: the transmit gives no response
// object; 0xFF: the transport fails. When the input runs out every further command fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "platform/winerror.h"
#include "scframework/iso7816/apdustacklayer.h"
#include "scframework/iso7816/testing/scriptedapdustack.h"

namespace fuzzing {

class AnsweringStack : public scframework::iso7816::testing::ScriptedApduStack {
 public:
  AnsweringStack(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

  DWORD transmit(const scframework::iso7816::CommandApdu&, std::unique_ptr<scframework::iso7816::ResponseApdu>& response,
                 bool) override {
    if (m_at >= m_size) return static_cast<DWORD>(SCARD_E_UNEXPECTED);
    const std::uint8_t control = m_data[m_at++];
    if (control == 0xFF) return static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION);
    if (control == 0xFE) {
      response.reset();
      return 0;
    }
    if (m_size - m_at < 2) return static_cast<DWORD>(SCARD_E_UNEXPECTED);
    std::size_t length = (static_cast<std::size_t>(m_data[m_at]) << 8) | m_data[m_at + 1];
    m_at += 2;
    if (length > m_size - m_at) length = m_size - m_at;
    std::vector<std::uint8_t> bytes(m_data + m_at, m_data + m_at + length);
    m_at += length;
    std::uint16_t sw = 0x9000;
    if (m_size - m_at >= 2) {
      sw = static_cast<std::uint16_t>((m_data[m_at] << 8) | m_data[m_at + 1]);
      m_at += 2;
    }
    response = std::make_unique<scframework::iso7816::ResponseApduBuffer>(std::move(bytes), sw, false);
    return 0;
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
};

// Between a secure-messaging stack and the card: a VERIFY that reaches the card plain (CLA bits
// 0C clear) is a finding, and so is a VERIFY sent again after an answer that says the card may
// have run it (the transport failed, or a plain status without data other than the
// secure-messaging errors 6882, 6982, 6987, 6988).
class PlainVerifyGuard : public scframework::iso7816::ApduStackLayer {
 public:
  using ApduStackLayer::ApduStackLayer;
  DWORD transmit(const scframework::iso7816::CommandApdu& command,
                 std::unique_ptr<scframework::iso7816::ResponseApdu>& response, bool inTransaction) override {
    const bool verify = command.getIns() == 0x20;
    fuzz::check(!(verify && (command.getCla() & 0x0C) == 0), "VERIFY sent plain");
    if (verify) fuzz::check(!m_verifyMayHaveRun, "VERIFY sent again after an answer that may be its own");
    const DWORD result = m_next->transmit(command, response, inTransaction);
    if (verify) {
      const std::uint16_t sw = response ? response->getSw() : 0;
      m_verifyMayHaveRun = result != 0 || !response ||
                           (!response->hasData() && sw != 0x6882 && sw != 0x6982 && sw != 0x6987 && sw != 0x6988);
    }
    return result;
  }

 private:
  bool m_verifyMayHaveRun = false;
};

}  // namespace fuzzing
