// Command APDUs (ISO/IEC 7816-3/7816-4, short and extended length) and their wire encoding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scframework/core/intbuffer.h"

namespace scframework::iso7816 {

// Largest data field and largest expected length of one command (65,536 = "all", extended form).
inline constexpr std::uint64_t kMaxNc = 65535;
inline constexpr std::uint64_t kMaxNe = 65536;

// INS bytes whose answers always carry secrets (deciphered data, agreed keys, signatures).
inline constexpr std::uint8_t kInsPerformSecurityOperation = 0x2A;
inline constexpr std::uint8_t kInsGeneralAuthenticate = 0x86;
inline constexpr std::uint8_t kInsGeneralAuthenticateChained = 0x87;

// A command answers questions; the wire bytes are produced only when it is sent.
class CommandApdu {
 public:
  virtual ~CommandApdu();
  virtual std::uint8_t getCla() const = 0;
  virtual std::uint8_t getIns() const = 0;
  virtual std::uint8_t getP1() const { return 0; }
  virtual std::uint8_t getP2() const { return 0; }
  // Number of data bytes (at most 65,535).
  virtual std::uint64_t getNc() const { return 0; }
  // Writes exactly getNc() bytes to a buffer the caller sized from getNc(); returns the count.
  virtual std::uint64_t writeData(std::uint8_t* output) const;
  // Expected response length, 0 = no Le (at most 65,536).
  virtual std::uint64_t getNe() const { return 0; }

  bool hasData() const { return getNc() != 0; }
  bool hasLe() const { return getNe() != 0; }

  // The command's data must not appear in a trace.
  bool hidesData() const { return m_hideData != 0; }
  // The answer's data must not appear in a trace; always set for PERFORM SECURITY OPERATION and
  // GENERAL AUTHENTICATE. This effective value is what copies, responses and GET RESPONSE carry.
  bool hidesResponse() const;
  void setHideData(bool hide) { m_hideData = hide ? 1 : 0; }
  void setHideResponse(bool hide) { m_hideResponse = hide ? 1 : 0; }

 protected:
  CommandApdu() = default;
  CommandApdu(const CommandApdu&) = default;
  CommandApdu& operator=(const CommandApdu&) = default;

  std::uint8_t m_hideData = 0;
  std::uint8_t m_hideResponse = 0;
};

// Nc > 255 or Ne > 256: Lc and Le both take the extended form.
bool needsExtendedLength(const CommandApdu& command);
// Length of the complete encoding: header, Lc, data, Le.
std::size_t encodedSize(const CommandApdu& command);
// CLA INS P1 P2; returns 4.
std::size_t encodeApduHeader(const CommandApdu& command, std::uint8_t* output);
// Returns the bytes written: 0, 1 or 3.
std::size_t encodeLc(const CommandApdu& command, std::uint8_t* output);
// Returns the bytes written: 0, 1, 2 or 3.
std::size_t encodeLe(const CommandApdu& command, std::uint8_t* output);
// The whole wire form (header, Lc, data, Le) in one buffer of encodedSize() bytes.
core::IntBuffer<unsigned char> encodeCommand(const CommandApdu& command);

// A command held as plain values; the layers copy and rewrite commands through it.
class CommandApduBuffer : public CommandApdu {
 public:
  CommandApduBuffer() = default;
  // Header from getCla..getP2, data through writeData, Ne, and both (effective) flags.
  explicit CommandApduBuffer(const CommandApdu& other);
  CommandApduBuffer(const CommandApduBuffer& other);
  CommandApduBuffer(CommandApduBuffer&& other) noexcept = default;
  CommandApduBuffer& operator=(const CommandApduBuffer& other);
  CommandApduBuffer& operator=(CommandApduBuffer&& other) noexcept = default;

  std::uint8_t getCla() const override { return m_cla; }
  std::uint8_t getIns() const override { return m_ins; }
  std::uint8_t getP1() const override { return m_p1; }
  std::uint8_t getP2() const override { return m_p2; }
  std::uint64_t getNc() const override { return m_data.size(); }
  std::uint64_t writeData(std::uint8_t* output) const override;
  std::uint64_t getNe() const override { return m_ne; }

  void setCla(std::uint8_t cla) { m_cla = cla; }
  void setIns(std::uint8_t ins) { m_ins = ins; }
  void setP1(std::uint8_t p1) { m_p1 = p1; }
  void setP2(std::uint8_t p2) { m_p2 = p2; }

  // Takes over the buffer; a buffer longer than 65,535 bytes is emptied instead.
  void setData(core::IntBuffer<unsigned char>&& data);
  // n bytes (new ones zero, removed ones wiped), or none when n is above 65,535.
  void resizeData(std::uint64_t n);
  // n, or 0 (no Le) when n is above 65,536.
  void setNe(std::uint64_t n);

  const core::IntBuffer<unsigned char>& getData() const { return m_data; }
  // Writing in place; the length changes only through resizeData/setData.
  std::uint8_t* dataBytes() { return m_data.data(); }

 private:
  std::uint8_t m_cla = 0;
  std::uint8_t m_ins = 0;
  std::uint8_t m_p1 = 0;
  std::uint8_t m_p2 = 0;
  core::IntBuffer<unsigned char> m_data;
  std::uint64_t m_ne = 0;
};

// Base of every command whose instruction is fixed by its class.
class ClaInsCApdu : public CommandApdu {
 public:
  ClaInsCApdu(std::uint8_t cla, std::uint8_t ins) : m_cla(cla), m_ins(ins) {}
  std::uint8_t getCla() const override { return m_cla; }
  std::uint8_t getIns() const override { return m_ins; }

 protected:
  std::uint8_t m_cla;
  std::uint8_t m_ins;
};

// ENVELOPE (INS C2): a copy of the data, no Le.
class EnvelopeCApdu : public ClaInsCApdu {
 public:
  EnvelopeCApdu(std::uint8_t cla, const std::uint8_t* data, std::size_t length, bool hideData,
                bool hideResponse);
  std::uint64_t getNc() const override { return m_data.size(); }
  std::uint64_t writeData(std::uint8_t* output) const override;

 private:
  core::IntBuffer<unsigned char> m_data;
};

// GET RESPONSE (00 C0 00 00, Le).
class GetResponseCApdu : public ClaInsCApdu {
 public:
  // Ne above 65,536 becomes 0.
  GetResponseCApdu(std::uint64_t ne, bool hideResponse);
  // On behalf of a command: carries that command's effective hide-response value.
  GetResponseCApdu(std::uint64_t ne, const CommandApdu& original)
      : GetResponseCApdu(ne, original.hidesResponse()) {}
  std::uint64_t getNe() const override { return m_ne; }

 private:
  std::uint64_t m_ne;
};

}  // namespace scframework::iso7816
