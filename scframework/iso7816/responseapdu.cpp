/*
 * Implements responses that hold their own data and status word. The base class builds getData
 * from the length and writeData of the concrete class, which lets one constructor turn any kind of
 * response into a buffer. The hide mark goes along with each copy, because a copy without it could
 * show its data in a trace.
 */
#include "scframework/iso7816/responseapdu.h"

#include <cstring>
#include <utility>

namespace scframework::iso7816 {

ResponseApdu::~ResponseApdu() = default;

core::IntBuffer<unsigned char> ResponseApdu::getData() const {
  const std::uint64_t n = getDataLength();
  core::IntBuffer<unsigned char> data(static_cast<std::size_t>(n));
  if (n != 0) writeData(data.data());
  return data;
}

ResponseApduBuffer::ResponseApduBuffer(std::vector<std::uint8_t>&& data, std::uint16_t sw, bool hide)
    : ResponseApdu(hide), m_sw(sw) {
  m_data.assign(std::move(data));
}

ResponseApduBuffer::ResponseApduBuffer(core::IntBuffer<unsigned char>&& data, std::uint16_t sw,
                                       bool hide)
    : ResponseApdu(hide), m_data(std::move(data)), m_sw(sw) {}

ResponseApduBuffer::ResponseApduBuffer(std::uint16_t sw, bool hide) : ResponseApdu(hide), m_sw(sw) {}

ResponseApduBuffer::ResponseApduBuffer(const ResponseApdu& other)
    : ResponseApdu(other.isHidden()), m_data(other.getData()), m_sw(other.getSw()) {}

ResponseApduBuffer::ResponseApduBuffer(const ResponseApduBuffer& other)
    : ResponseApdu(other.isHidden()), m_data(other.m_data), m_sw(other.m_sw) {}

ResponseApduBuffer& ResponseApduBuffer::operator=(const ResponseApduBuffer& other) {
  // Without this, copyAssign would get its own buffer as the source.
  if (this == &other) return *this;
  m_hide = other.m_hide;
  m_data.copyAssign(other.m_data);
  m_sw = other.m_sw;
  return *this;
}

// The caller provides room for getDataLength() bytes. The copy is skipped when there is no data,
// since memcpy needs valid pointers even for length 0.
std::uint64_t ResponseApduBuffer::writeData(std::uint8_t* output) const {
  if (!m_data.empty()) std::memcpy(output, m_data.data(), m_data.size());
  return m_data.size();
}

void ResponseApduBuffer::setData(const std::uint8_t* bytes, std::size_t length) {
  m_data.assign(bytes, length);
}

}  // namespace scframework::iso7816
