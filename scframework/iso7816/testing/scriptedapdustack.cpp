#include "scframework/iso7816/testing/scriptedapdustack.h"

#include "scframework/core/textutils.h"

namespace scframework::iso7816::testing {

void ScriptedApduStack::expect(const std::string& commandHex, const std::string& replyHex) {
  expect(core::hexToBytes(commandHex), core::hexToBytes(replyHex));
}

void ScriptedApduStack::expect(std::vector<std::uint8_t> command, std::vector<std::uint8_t> reply) {
  m_script.push_back(Expectation{std::move(command), std::move(reply), 0});
}

void ScriptedApduStack::expectFailure(const std::string& commandHex, DWORD result) {
  m_script.push_back(Expectation{core::hexToBytes(commandHex), {}, result});
}

std::vector<std::string> ScriptedApduStack::trail() const {
  std::vector<std::string> out;
  for (const auto& e : m_events) {
    if (e.kind == ApduEvent::Kind::Begin) out.push_back("begin");
    else if (e.kind == ApduEvent::Kind::End) out.push_back("end");
    else out.push_back("tx " + core::bytesToHex(e.command) + (e.inTransaction ? "" : " (outside)"));
  }
  return out;
}

DWORD ScriptedApduStack::beginTransaction() {
  m_events.push_back(ApduEvent{ApduEvent::Kind::Begin, {}, false, false, false});
  ++m_depth;
  return 0;
}

DWORD ScriptedApduStack::endTransaction() {
  m_events.push_back(ApduEvent{ApduEvent::Kind::End, {}, false, false, false});
  --m_depth;
  return 0;
}

DWORD ScriptedApduStack::reconnect(DWORD* activeProtocol, DWORD) {
  if (activeProtocol != nullptr) *activeProtocol = m_protocol;
  return 0;
}

DWORD ScriptedApduStack::reconnect2(DWORD* activeProtocol, DWORD, DWORD, DWORD, bool) {
  if (activeProtocol != nullptr) *activeProtocol = m_protocol;
  return 0;
}

DWORD ScriptedApduStack::transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                                  bool inTransaction) {
  const std::vector<std::uint8_t> encoded = encodeCommand(command).toVector();
  m_events.push_back(
      ApduEvent{ApduEvent::Kind::Transmit, encoded, inTransaction, command.hidesData(), command.hidesResponse()});
  if (m_script.empty()) {
    m_mismatches.push_back("unexpected " + core::bytesToHex(encoded));
    return static_cast<DWORD>(SCARD_E_UNEXPECTED);
  }
  Expectation next = std::move(m_script.front());
  m_script.pop_front();
  if (next.command != encoded) {
    m_mismatches.push_back("expected " + core::bytesToHex(next.command) + " got " + core::bytesToHex(encoded));
    return static_cast<DWORD>(SCARD_E_UNEXPECTED);
  }
  if (next.result != 0) return next.result;
  if (next.reply.size() < 2) {
    m_mismatches.push_back("reply without status word");
    return static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR);
  }
  const std::uint16_t sw = static_cast<std::uint16_t>((next.reply[next.reply.size() - 2] << 8) | next.reply.back());
  next.reply.resize(next.reply.size() - 2);
  response = std::make_unique<ResponseApduBuffer>(std::move(next.reply), sw, command.hidesResponse());
  return 0;
}

}  // namespace scframework::iso7816::testing
