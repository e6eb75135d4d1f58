// MANAGE SECURITY ENVIRONMENT, Set for authentication (00 22 C1 A4) as PACE uses it.
#pragma once

#include <cstdint>
#include <memory>

#include "scframework/core/intbuffer.h"
#include "scframework/iso7816/commandapdu.h"
#include "scframework/iso7816/dynamicauthenticationtemplate.h"

namespace scframework::iso7816 {

// The data field holds the bare data objects 80, 83 and 84 (no 7C around them); no Le.
class MseSetPaceCApdu : public ClaInsCApdu {
 public:
  MseSetPaceCApdu(std::uint8_t cla, std::uint8_t ins, core::IntBuffer<unsigned char>&& data);
  ~MseSetPaceCApdu() override = default;

  std::uint8_t getP1() const override { return 0xC1; }
  std::uint8_t getP2() const override { return 0xA4; }
  std::uint64_t getNc() const override { return m_data.size(); }
  std::uint64_t writeData(std::uint8_t* output) const override;

 private:
  core::IntBuffer<unsigned char> m_data;
};

// Collects the data objects of one MSE:Set AT; each may be set once. The data objects come out in
// tag order whatever the order of the setters.
class MseSetPaceCApduBuilder {
 public:
  // The content bytes of the PACE protocol's object identifier (data object 80).
  MseSetPaceCApduBuilder& setMechanism(core::IntBuffer<unsigned char> oidContent);
  // Data object 83.
  MseSetPaceCApduBuilder& setPasswordReference(std::uint8_t reference);
  // Data object 84.
  MseSetPaceCApduBuilder& setDomainParameterId(std::uint8_t id);

  // The command; nothing set, or an object set twice, gives a command without data.
  std::unique_ptr<CommandApdu> build();

 private:
  DynamicAuthenticationTemplateBuilder m_template;
  std::unique_ptr<core::IntBuffer<unsigned char>> m_data;
};

}  // namespace scframework::iso7816
