/*
 * Builds the MSE:Set AT command that opens PACE. The setters pass their values to one template
 * builder, and build turns that template into the bare data objects the command carries. The
 * command takes over that buffer and copies it out in writeData, whose output needs room for getNc
 * bytes.
 */
#include "scframework/pace/msesetpace.h"

#include <cstring>

namespace scframework::iso7816 {

MseSetPaceCApdu::MseSetPaceCApdu(std::uint8_t cla, std::uint8_t ins, core::IntBuffer<unsigned char>&& data)
    : ClaInsCApdu(cla, ins), m_data(std::move(data)) {}

std::uint64_t MseSetPaceCApdu::writeData(std::uint8_t* output) const {
  if (!m_data.empty()) std::memcpy(output, m_data.data(), m_data.size());
  return m_data.size();
}

MseSetPaceCApduBuilder& MseSetPaceCApduBuilder::setMechanism(core::IntBuffer<unsigned char> oidContent) {
  m_template.set80(std::move(oidContent));
  return *this;
}

MseSetPaceCApduBuilder& MseSetPaceCApduBuilder::setPasswordReference(std::uint8_t reference) {
  m_template.set83(&reference, 1);
  return *this;
}

MseSetPaceCApduBuilder& MseSetPaceCApduBuilder::setDomainParameterId(std::uint8_t id) {
  m_template.set84(&id, 1);
  return *this;
}

std::unique_ptr<CommandApdu> MseSetPaceCApduBuilder::build() {
  if (!m_data) {
    m_data = std::make_unique<core::IntBuffer<unsigned char>>();
    if (m_template.hasData()) {
      // The template's value is the data objects without the 7C header.
      std::unique_ptr<DynamicAuthenticationTemplate> objects = m_template.build();
      if (objects) {
        // valueSize sizes the buffer before the write; the second resize trims it to the count
        // writeValue returns and keeps the bytes.
        m_data->resize(objects->valueSize(), false);
        m_data->resize(objects->writeValue(m_data->data()), true);
      }
    }
  }
  return std::make_unique<MseSetPaceCApdu>(0x00, 0x22, std::move(*m_data));
}

}  // namespace scframework::iso7816
