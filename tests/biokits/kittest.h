// The fixture of a service test: a fresh registry over a temporary folder that the test fills
// with a kit's stand-ins, and the control functions of the stand-in library it names.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/process.h"
#include "scframework/biometric/kitloader.h"
#include "tests/biokits/standins.h"

namespace biokits {

class StandInKitTest : public ::testing::Test {
 protected:
  template <typename Fn>
  Fn control(const char* name) {
    void* symbol = GetProcAddress(m_control, name);
    if (symbol == nullptr) throw std::runtime_error(name);
    return reinterpret_cast<Fn>(symbol);
  }
  static std::uint32_t capture(scframework::biometric::BiometricService& service,
                               std::unique_ptr<scframework::biometric::MinutiaeList>& minutiae,
                               scframework::biometric::BioStatusCallback callback = {}) {
    return service.getMinutiae(minutiae, 0, 255, 0, 0, nullptr, std::move(callback));
  }

  TempFolder m_folder;
  scframework::biometric::BioKitRegistry m_kits{
      scframework::biometric::BioKitRegistry::Folders{[this] { return m_folder.path(); },
                                                      [] { return std::string(); }},
      standInDigests()};
  HMODULE m_control = nullptr;  // the stand-in with the control functions, kept by the registry
};

}  // namespace biokits
