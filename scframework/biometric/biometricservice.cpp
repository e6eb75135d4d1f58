#include "scframework/biometric/biometricservice.h"

#include <atomic>

namespace scframework::biometric {

namespace {
std::atomic<std::uint32_t> g_bioCaptureTimeout{10};
}  // namespace

std::uint32_t NoBiometricService::getMinutiae(std::unique_ptr<MinutiaeList>& minutiae, std::uintptr_t, std::uint8_t,
                                              std::int32_t, std::int32_t, void*, BioStatusCallback statusCallback) {
  minutiae.reset();
  statusCallback = nullptr;
  return 1;
}

std::unique_ptr<BiometricService> makeNoBiometricService() { return std::make_unique<NoBiometricService>(); }

std::unique_ptr<BiometricService> getBioInterface(const std::string&, const std::string&, bool, FileLogger*) {
  return makeNoBiometricService();
}

std::unique_ptr<BiometricService> loadBioKitsInParallel(FileLogger*) { return makeNoBiometricService(); }

void setBioCaptureTimeout(std::uint32_t seconds) { g_bioCaptureTimeout = seconds; }
std::uint32_t getBioCaptureTimeout() { return g_bioCaptureTimeout; }

}  // namespace scframework::biometric
