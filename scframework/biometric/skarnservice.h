// The fingerprint reader service of the maker's own readers, over the device SDK of the Skarn kit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "scframework/biometric/biometricservice.h"

class C_TARSEL_Device;
namespace platform {
struct TarselSdk;
}

namespace scframework::biometric {

class BioKitRegistry;

// The result of getMinutiae for an SDK error number.
std::uint32_t mapSkarnError(std::int32_t sdkError);
// The SDK's status callback during a capture: relays live states (command 1) to the adapter.
std::int32_t skarnCaptureCallback(void* adapter, std::int32_t command, void* data);
// The kit's last step: tries the SDK and keeps the reader driver and the SDK loaded.
bool skarnKitLastStep(BioKitRegistry& registry, const std::string& folder);

class SkarnBiometricService : public BiometricService {
 public:
  SkarnBiometricService(FileLogger* logger, BioKitRegistry& registry);
  ~SkarnBiometricService() override;

  bool initialize() override;
  bool initializeDevice(const std::string& deviceInstanceId, const std::string& serialNumber) override;
  void finalize() override;
  std::uint32_t countBioDevice() override;
  std::uint32_t getMinutiae(std::unique_ptr<MinutiaeList>& minutiae, std::uintptr_t reserved1, std::uint8_t reserved2,
                            std::int32_t reserved3, std::int32_t reserved4, void* reserved5,
                            BioStatusCallback statusCallback) override;
  void cancel() override;
  std::string getKitFolder() override;

 private:
  bool kitUsable();
  void searchSensor(const std::string& serialNumber);
  void stopCapture();

  const std::uint32_t m_openWait = 10000;
  BioKitRegistry& m_registry;
  std::unique_ptr<platform::TarselSdk> m_sdk;
  std::unique_ptr<C_TARSEL_Device> m_device;
  std::string m_serialNumber;
  std::uint32_t m_deviceCount = 0;
  std::uint32_t m_sensorIndex = 0;  // the sensor a capture opens: the one matched by serial number
  std::atomic<bool> m_sensorOpen{false};
  std::atomic<bool> m_capturing{false};
  // A cancel that came while no capture ran: the next capture ends at once (a detection drops it).
  std::atomic<bool> m_cancelPending{false};
  FileLogger* m_logger;
  std::mutex m_lock;  // around the kit calls; never taken by cancel
};

}  // namespace scframework::biometric
