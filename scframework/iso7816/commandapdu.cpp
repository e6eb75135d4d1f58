/*
 * Turns command objects into wire bytes and holds commands as plain values. The encoders ask a
 * command for its header, Nc and Ne through virtual calls and let it write its own data, so a
 * command must give the same answers throughout one encoding. The choice between short and
 * extended form is made in one place and governs the size, Lc and Le alike. Lengths over the
 * limits are turned into an empty field or no Le, without an error.
 */
#include "scframework/iso7816/commandapdu.h"

#include <cstring>
#include <utility>

namespace scframework::iso7816 {

CommandApdu::~CommandApdu() = default;

// Matches the default getNc() of 0; a command that overrides one must override the other.
std::uint64_t CommandApdu::writeData(std::uint8_t*) const { return 0; }

// The instruction outweighs the flag: setHideResponse(false) has no effect on these three INS
// values.
bool CommandApdu::hidesResponse() const {
  if (m_hideResponse != 0) return true;
  const std::uint8_t ins = getIns();
  return ins == kInsPerformSecurityOperation || ins == kInsGeneralAuthenticate ||
         ins == kInsGeneralAuthenticateChained;
}

bool needsExtendedLength(const CommandApdu& command) {
  return command.getNc() > 255 || command.getNe() > 256;
}

// Must agree with encodeLc and encodeLe. 10 data bytes with Ne 256 take 4 + 11 + 1 = 16; 300 data
// bytes with Ne 256 take 4 + 303 + 2 = 309; no data with Ne 65,536 takes 4 + 3 = 7.
std::size_t encodedSize(const CommandApdu& command) {
  const bool ext = needsExtendedLength(command);
  const std::uint64_t nc = command.getNc();
  std::size_t size = 4;
  if (nc != 0) size += static_cast<std::size_t>(nc) + (ext ? 3 : 1);
  if (command.getNe() != 0) size += !ext ? 1 : (nc == 0 ? 3 : 2);
  return size;
}

std::size_t encodeApduHeader(const CommandApdu& command, std::uint8_t* output) {
  output[0] = command.getCla();
  output[1] = command.getIns();
  output[2] = command.getP1();
  output[3] = command.getP2();
  return 4;
}

std::size_t encodeLc(const CommandApdu& command, std::uint8_t* output) {
  const std::uint64_t nc = command.getNc();
  if (nc == 0) return 0;
  // A large Ne forces the long form on short data too: 5 bytes with Ne 1000 give 00 00 05, and 300
  // bytes give 00 01 2C.
  if (needsExtendedLength(command)) {
    output[0] = 0x00;
    output[1] = static_cast<std::uint8_t>(nc >> 8);
    output[2] = static_cast<std::uint8_t>(nc);
    return 3;
  }
  output[0] = static_cast<std::uint8_t>(nc);
  return 1;
}

std::size_t encodeLe(const CommandApdu& command, std::uint8_t* output) {
  const std::uint64_t ne = command.getNe();
  if (ne == 0) return 0;
  if (!needsExtendedLength(command)) {
    output[0] = static_cast<std::uint8_t>(ne);  // 256 gives 00
    return 1;
  }
  std::size_t n = 0;
  // The leading 00 marks the extended form and is needed only when no Lc has already done so: Ne
  // 1000 is 00 03 E8 without data and 03 E8 after it.
  if (command.getNc() == 0) output[n++] = 0x00;
  output[n++] = static_cast<std::uint8_t>(ne >> 8);  // 65,536 gives 00 00
  output[n++] = static_cast<std::uint8_t>(ne);
  return n;
}

core::IntBuffer<unsigned char> encodeCommand(const CommandApdu& command) {
  core::IntBuffer<unsigned char> wire(encodedSize(command));
  std::uint8_t* out = wire.data();
  std::size_t pos = encodeApduHeader(command, out);
  pos += encodeLc(command, out + pos);
  pos += static_cast<std::size_t>(command.writeData(out + pos));
  pos += encodeLe(command, out + pos);
  // Cuts the buffer to what was really written, in case writeData returned less than getNc()
  // announced.
  wire.resize(pos, true);
  return wire;
}

CommandApduBuffer::CommandApduBuffer(const CommandApdu& other)
    : m_cla(other.getCla()),
      m_ins(other.getIns()),
      m_p1(other.getP1()),
      m_p2(other.getP2()),
      m_ne(0) {
  const std::uint64_t nc = other.getNc();
  // A command announcing more than kMaxNc bytes is copied without data, so writeData is never
  // called with a buffer that is too small for it.
  if (nc != 0 && nc <= kMaxNc) {
    m_data.resize(static_cast<std::size_t>(nc), false);
    other.writeData(m_data.data());
  }
  setNe(other.getNe());
  m_hideData = other.hidesData() ? 1 : 0;
  // Stores the effective value, so the copy keeps hiding its response even if setIns later changes
  // the instruction.
  m_hideResponse = other.hidesResponse() ? 1 : 0;
}

CommandApduBuffer::CommandApduBuffer(const CommandApduBuffer& other)
    : CommandApduBuffer(static_cast<const CommandApdu&>(other)) {}

CommandApduBuffer& CommandApduBuffer::operator=(const CommandApduBuffer& other) {
  if (this == &other) return *this;
  m_cla = other.m_cla;
  m_ins = other.m_ins;
  m_p1 = other.m_p1;
  m_p2 = other.m_p2;
  m_data.copyAssign(other.m_data);
  m_ne = other.m_ne;
  m_hideData = other.hidesData() ? 1 : 0;
  m_hideResponse = other.hidesResponse() ? 1 : 0;
  return *this;
}

std::uint64_t CommandApduBuffer::writeData(std::uint8_t* output) const {
  if (!m_data.empty()) std::memcpy(output, m_data.data(), m_data.size());
  return m_data.size();
}

void CommandApduBuffer::setData(core::IntBuffer<unsigned char>&& data) {
  // An oversized buffer also clears the data held before, so the old data cannot be sent by
  // mistake; the caller's buffer ends up empty as well.
  if (data.size() > kMaxNc) {
    data.resize(0, false);
    m_data.resize(0, false);
    return;
  }
  m_data.moveAssign(std::move(data));
}

void CommandApduBuffer::resizeData(std::uint64_t n) {
  m_data.resize(n > kMaxNc ? 0 : static_cast<std::size_t>(n), true);
}

void CommandApduBuffer::setNe(std::uint64_t n) { m_ne = n > kMaxNe ? 0 : n; }

EnvelopeCApdu::EnvelopeCApdu(std::uint8_t cla, const std::uint8_t* data, std::size_t length,
                             bool hideData, bool hideResponse)
    : ClaInsCApdu(cla, 0xC2) {
  // Data over the limit is not taken, which leaves an envelope with neither Lc nor data.
  if (length <= kMaxNc) m_data.assign(data, length);
  m_hideData = hideData ? 1 : 0;
  m_hideResponse = hideResponse ? 1 : 0;
}

std::uint64_t EnvelopeCApdu::writeData(std::uint8_t* output) const {
  if (!m_data.empty()) std::memcpy(output, m_data.data(), m_data.size());
  return m_data.size();
}

GetResponseCApdu::GetResponseCApdu(std::uint64_t ne, bool hideResponse)
    : ClaInsCApdu(0x00, 0xC0), m_ne(ne > kMaxNe ? 0 : ne) {
  m_hideResponse = hideResponse ? 1 : 0;
}

}  // namespace scframework::iso7816
