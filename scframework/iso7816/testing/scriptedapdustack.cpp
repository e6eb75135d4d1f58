/*
 * Replays a scripted card conversation. The expect functions append entries to the m_script queue,
 * and transmit consumes them strictly in order, one for each command it receives while any are
 * left. Calls that leave a trace go to m_events in call order, while departures from the script go
 * to m_mismatches as text. A test therefore fills the script first, runs the code above, then
 * checks mismatches(), pending() for entries never used, and trail() for the order of calls.
 */
#include "scframework/iso7816/testing/scriptedapdustack.h"

#include "scframework/core/textutils.h"

namespace scframework::iso7816::testing {

namespace {

// Drops space characters only; other separators reach hexToBytes unchanged.
std::vector<std::uint8_t> hexBytes(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  return core::hexToBytes(digits);
}

}  // namespace

// Nothing is checked here: a reply shorter than its two status bytes is noticed only when transmit
// reaches the entry.
void ScriptedApduStack::expect(const std::string& commandHex, const std::string& replyHex) {
  expect(hexBytes(commandHex), hexBytes(replyHex));
}

void ScriptedApduStack::expect(std::vector<std::uint8_t> command, std::vector<std::uint8_t> reply) {
  m_script.push_back(Expectation{std::move(command), std::move(reply), 0, false});
}

void ScriptedApduStack::expectFailure(const std::string& commandHex, DWORD result) {
  m_script.push_back(Expectation{hexBytes(commandHex), {}, result, false});
}

void ScriptedApduStack::expectNoResponse(const std::string& commandHex) {
  m_script.push_back(Expectation{hexBytes(commandHex), {}, 0, true});
}

// The hide flags do not appear in this text; a test that cares about them has to read events().
std::vector<std::string> ScriptedApduStack::trail() const {
  std::vector<std::string> out;
  for (const auto& e : m_events) {
    if (e.kind == ApduEvent::Kind::Begin) out.push_back("begin");
    else if (e.kind == ApduEvent::Kind::End) out.push_back("end");
    else if (e.kind == ApduEvent::Kind::DisableSecureMessaging) out.push_back("disable sm");
    else if (e.kind == ApduEvent::Kind::EnableSecureMessaging) out.push_back("enable sm");
    else if (e.kind == ApduEvent::Kind::Reconnect) out.push_back("reconnect " + std::to_string(e.initialization));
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
  // The depth is not held at zero, so an end without a begin makes openTransactions() return -1.
  --m_depth;
  return 0;
}

DWORD ScriptedApduStack::reconnect(DWORD initialization) {
  ApduEvent event;
  event.kind = ApduEvent::Kind::Reconnect;
  event.initialization = initialization;
  m_events.push_back(event);
  return 0;
}

void ScriptedApduStack::disableSecureMessaging() {
  m_events.push_back(ApduEvent{ApduEvent::Kind::DisableSecureMessaging, {}, false, false, false});
}

void ScriptedApduStack::enableSecureMessaging() {
  m_events.push_back(ApduEvent{ApduEvent::Kind::EnableSecureMessaging, {}, false, false, false});
}

// Leaves no event, so trail() shows only reconnects made through the overload that takes an
// initialization.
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
  // Recorded before the script is consulted, so commands that turn out to be unexpected still
  // appear in the trail.
  m_events.push_back(
      ApduEvent{ApduEvent::Kind::Transmit, encoded, inTransaction, command.hidesData(), command.hidesResponse()});
  if (m_script.empty()) {
    m_mismatches.push_back("unexpected " + core::bytesToHex(encoded));
    return static_cast<DWORD>(SCARD_E_UNEXPECTED);
  }
  // The entry is removed before the comparison. A wrong command therefore uses it up, and the next
  // command is compared with the following entry.
  Expectation next = std::move(m_script.front());
  m_script.pop_front();
  if (next.command != encoded) {
    m_mismatches.push_back("expected " + core::bytesToHex(next.command) + " got " + core::bytesToHex(encoded));
    return static_cast<DWORD>(SCARD_E_UNEXPECTED);
  }
  // A scripted failure returns without touching response. A result of 0 does not count as a
  // failure and falls through to the reply checks.
  if (next.result != 0) return next.result;
  if (next.noResponse) {
    response.reset();
    return 0;
  }
  if (next.reply.size() < 2) {
    m_mismatches.push_back("reply without status word");
    return static_cast<DWORD>(SCARD_F_UNKNOWN_ERROR);
  }
  // The last two bytes form the status word, high byte first: 01 02 90 00 gives 0x9000 and leaves
  // 01 02 as data.
  const std::uint16_t sw = static_cast<std::uint16_t>((next.reply[next.reply.size() - 2] << 8) | next.reply.back());
  next.reply.resize(next.reply.size() - 2);
  response = std::make_unique<ResponseApduBuffer>(std::move(next.reply), sw, command.hidesResponse());
  return 0;
}

}  // namespace scframework::iso7816::testing
