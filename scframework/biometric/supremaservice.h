// The fingerprint reader service of Suprema scanners, over the kit library "UFScanner.dll".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ufscanner.h"
#include "platform/wintypes.h"
#include "scframework/biometric/kitreaderservice.h"

namespace scframework::biometric {


// The result of getMinutiae for a kit status.
std::uint32_t mapSupremaStatus(std::int32_t status);
// The kit's extracted template, of the length it reported: 0 with the caller's list replaced
// when it is an ISO/IEC 19794-2:2005 finger minutiae record that converts, else 1 with the list
// as it was. The bytes are wiped in every case.
std::uint32_t convertSupremaTemplate(std::unique_ptr<MinutiaeList>& minutiae, core::IntBuffer<unsigned char> buffer,
                                     std::int32_t length);
// The kit's last step: the kit must initialise (status 0); it is uninitialised again and the
// library stays loaded.
bool probeSupremaKit(BioKitRegistry& registry, const std::string& folder);

class SupremaBiometricService : public KitReaderService {
 public:
  SupremaBiometricService(FileLogger* logger, BioKitRegistry& registry);
  ~SupremaBiometricService() override;

  void finalize() override;
  std::uint32_t getMinutiae(std::unique_ptr<MinutiaeList>& minutiae, std::uintptr_t reserved1, std::uint8_t reserved2,
                            std::int32_t reserved3, std::int32_t reserved4, void* reserved5,
                            BioStatusCallback statusCallback) override;
  void cancel() override;

 private:
  bool kitUsable();
  bool detectDevice(const std::string& deviceName) override;
  bool checkCompositeDevice(const std::string& deviceName);
  std::int32_t recheckDevice();
  std::int32_t openScanner();
  std::int32_t tryCaptureAndExtractTemplate(core::IntBuffer<unsigned char>& buffer, std::int32_t& length);
  void releaseScanner();

  const std::int32_t m_templateLimit = 1024;
  std::atomic<UfsHandle> m_scanner{nullptr};
  std::atomic<bool> m_kitInitialised{false};
  std::atomic<bool> m_captureActive{false};
  std::atomic<bool> m_kitCapturing{false};
  std::unique_ptr<platform::UfScanner> m_kit;
};

}  // namespace scframework::biometric
