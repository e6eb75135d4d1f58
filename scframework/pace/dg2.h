// Data group 2 of an ICAO 9303 travel document: the biometric information template group of the
// holder's face (and other biometrics), read from the card's bytes.
#pragma once

#include <memory>

#include "scframework/core/intbuffer.h"
#include "scframework/iso7816/biometrictemplates.h"
#include "scframework/pace/datagroup.h"

namespace scframework::icao {

class DG2 : public DataGroup {
 public:
  explicit DG2(std::unique_ptr<iso7816::BiometricInfoTemplateGroup> group) : m_group(std::move(group)) {}
  ~DG2() override = default;
  // Null when the value was no biometric information template group.
  const iso7816::BiometricInfoTemplateGroup* getGroup() const { return m_group.get(); }

 private:
  std::unique_ptr<iso7816::BiometricInfoTemplateGroup> m_group;
};

// Exactly one TLV with tag 75 filling the bytes, its value handed to the group parser; null for
// anything else (another tag, trailing bytes, a broken TLV).
std::unique_ptr<DG2> parseDG2(const core::IntBuffer<unsigned char>& bytes);

}  // namespace scframework::icao
