// The fixture of a service test: a fresh registry over a temporary folder that the test fills
// with a kit's stand-ins, and the control functions of the stand-in library it names; and the
// check that a cancel which comes before the kit captures stops the capture.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "platform/process.h"
#include "scframework/biometric/biometricservice.h"
#include "scframework/biometric/kitloader.h"
#include "tests/biokits/standins.h"

namespace biokits {

// A cancel that comes before the kit captures: before getMinutiae, or from the status callback at
// 22, which every service reports just before it asks its kit to capture. The capture's result;
// the list is left empty.
enum class EarlyCancel { BeforeGetMinutiae, AtCaptureStart };
inline std::uint32_t captureCancelledEarly(scframework::biometric::BiometricService& service, EarlyCancel when) {
  auto minutiae = std::make_unique<scframework::biometric::MinutiaeList>(1);
  if (when == EarlyCancel::BeforeGetMinutiae) service.cancel();
  const std::uint32_t result = service.getMinutiae(minutiae, 0, 255, 0, 0, nullptr, [&](std::int32_t code) {
    if (when == EarlyCancel::AtCaptureStart && code == scframework::biometric::kBioStatusCapturing) service.cancel();
  });
  EXPECT_EQ(minutiae, nullptr);
  return result;
}

// For each early cancel, on a fresh detected service of the kits: the capture ends with 2 and
// kitCapturedOn answers false; after the next detection the service captures again. prepare runs
// before each capture.
template <typename Service>
void expectEarlyCancelsStopTheCapture(scframework::biometric::BioKitRegistry& kits,
                                      const std::function<void()>& prepare,
                                      const std::function<bool()>& kitCapturedOn) {
  for (EarlyCancel when : {EarlyCancel::BeforeGetMinutiae, EarlyCancel::AtCaptureStart}) {
    SCOPED_TRACE(when == EarlyCancel::BeforeGetMinutiae ? "before getMinutiae" : "at the capture's start");
    Service service(nullptr, kits);
    ASSERT_TRUE(service.initialize());
    prepare();
    EXPECT_EQ(captureCancelledEarly(service, when), scframework::biometric::kBioCaptureCancelled);
    EXPECT_FALSE(kitCapturedOn()) << "the kit captured on";
    ASSERT_TRUE(service.initialize());
    prepare();
    std::unique_ptr<scframework::biometric::MinutiaeList> minutiae;
    EXPECT_EQ(service.getMinutiae(minutiae, 0, 255, 0, 0, nullptr, {}), scframework::biometric::kBioCaptureOk)
        << "the cancel was spent";
  }
}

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
