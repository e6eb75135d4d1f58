// Response APDUs: data and status word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scframework/core/intbuffer.h"

namespace scframework::iso7816 {

class ResponseApdu {
 public:
  virtual ~ResponseApdu();
  virtual bool hasData() const = 0;
  virtual std::uint64_t getDataLength() const = 0;
  // A copy of the data (getDataLength bytes filled by writeData).
  virtual core::IntBuffer<unsigned char> getData() const;
  virtual std::uint64_t writeData(std::uint8_t* output) const = 0;
  virtual std::uint8_t getSw1() const = 0;
  virtual std::uint8_t getSw2() const = 0;
  virtual std::uint16_t getSw() const = 0;

  // The data must not appear in a trace (the command's effective hide-response value).
  bool isHidden() const { return m_hide != 0; }
  void setHidden(bool hide) { m_hide = hide ? 1 : 0; }

 protected:
  ResponseApdu() = default;
  explicit ResponseApdu(bool hide) : m_hide(hide ? 1 : 0) {}
  ResponseApdu(const ResponseApdu&) = default;
  ResponseApdu& operator=(const ResponseApdu&) = default;

  std::uint8_t m_hide = 0;
};

class ResponseApduBuffer : public ResponseApdu {
 public:
  // Takes over the bytes.
  ResponseApduBuffer(std::vector<std::uint8_t>&& data, std::uint16_t sw, bool hide);
  ResponseApduBuffer(core::IntBuffer<unsigned char>&& data, std::uint16_t sw, bool hide);
  // No data.
  ResponseApduBuffer(std::uint16_t sw, bool hide);
  explicit ResponseApduBuffer(const ResponseApdu& other);
  ResponseApduBuffer(const ResponseApduBuffer& other);
  ResponseApduBuffer(ResponseApduBuffer&& other) noexcept = default;
  ResponseApduBuffer& operator=(const ResponseApduBuffer& other);
  ResponseApduBuffer& operator=(ResponseApduBuffer&& other) noexcept = default;

  bool hasData() const override { return !m_data.empty(); }
  std::uint64_t getDataLength() const override { return m_data.size(); }
  std::uint64_t writeData(std::uint8_t* output) const override;
  std::uint8_t getSw1() const override { return static_cast<std::uint8_t>(m_sw >> 8); }
  std::uint8_t getSw2() const override { return static_cast<std::uint8_t>(m_sw); }
  std::uint16_t getSw() const override { return m_sw; }

  void setSw(std::uint16_t sw) { m_sw = sw; }
  // The first data byte, or null when there is none.
  const std::uint8_t* data() const { return m_data.empty() ? nullptr : m_data.data(); }
  // Replaces the data by a copy; length 0 empties it.
  void setData(const std::uint8_t* bytes, std::size_t length);
  // The data buffer itself, for appending further bytes.
  core::IntBuffer<unsigned char>& dataBuffer() { return m_data; }
  const core::IntBuffer<unsigned char>& dataBuffer() const { return m_data; }

 private:
  core::IntBuffer<unsigned char> m_data;
  std::uint16_t m_sw = 0;
};

}  // namespace scframework::iso7816
