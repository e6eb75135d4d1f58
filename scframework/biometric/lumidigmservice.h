// The fingerprint reader service of HID Lumidigm sensors, over the kit library "LumidigmVCom.dll".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/lumidigmvcom.h"
#include "platform/wintypes.h"
#include "scframework/biometric/kitreaderservice.h"

namespace platform {
class KernelObject;
}

namespace scframework::biometric {


// The kit record of the sensor and what the progress callback reads of the capture.
struct LumidigmDeviceContext {
  V100_DEVICE_RECORD record;
  // A second reference to the service's cancel event, held while a capture runs.
  std::shared_ptr<platform::KernelObject> cancelEvent;
  BioStatusAdapter* adapter;
  std::uint8_t open;
};

// The context of the capture in progress in the process, null otherwise: the kit's callback has
// no argument of its own.
extern std::atomic<LumidigmDeviceContext*> currentLumidigmCapture;

// The result of getMinutiae for a kit status.
std::uint32_t mapLumidigmStatus(std::int32_t status);
// The kit's progress callback: -2 once the current capture is cancelled, else relays the event.
std::int32_t onCaptureProgress(std::int32_t event);
// The kit's last step: the kit must count its sensors (status 0); the library then stays loaded.
bool probeLumidigmKit(BioKitRegistry& registry, const std::string& folder);

class LumidigmBiometricService : public KitReaderService {
 public:
  LumidigmBiometricService(FileLogger* logger, BioKitRegistry& registry);
  ~LumidigmBiometricService() override;

  void finalize() override;
  std::uint32_t getMinutiae(std::unique_ptr<MinutiaeList>& minutiae, std::uintptr_t reserved1, std::uint8_t reserved2,
                            std::int32_t reserved3, std::int32_t reserved4, void* reserved5,
                            BioStatusCallback statusCallback) override;
  void cancel() override;
  bool setStatusLed(std::uint32_t light) override;

 private:
  bool kitUsable();
  bool detectDevice(const std::string& deviceName) override;
  std::int32_t prepareCapture();
  std::int32_t tryCapture();
  std::int32_t tryGetTemplate(core::IntBuffer<unsigned char>& buffer);
  void releaseCapture();

  LumidigmDeviceContext m_context{};
  std::atomic<bool> m_captureActive{false};
  std::unique_ptr<platform::LumidigmVCom> m_kit;
};

}  // namespace scframework::biometric
