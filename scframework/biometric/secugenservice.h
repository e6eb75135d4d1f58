// The fingerprint reader service of SecuGen sensors, over the kit library "sgfplib.dll".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/wintypes.h"
#include "scframework/biometric/biometricservice.h"
#include "scframework/biometric/secugenkit.h"

namespace scframework::biometric {

class BioKitRegistry;

// The result of getMinutiae for a failed kit step.
std::uint32_t mapSecuGenStatus(secugen::Status status);
// The minutiae of a 0x0400 template of the reported length with the reported number of minutiae;
// null when the record is not one (it must lie inside the buffer).
std::unique_ptr<MinutiaeList> checkSecuGenTemplate(const unsigned char* buffer, std::size_t bufferLength,
                                                   std::uint32_t templateLength, std::uint32_t minutiaeCount);
// True when the sensor sits in the same composite USB device as the card reader.
bool checkCompositeReader(const std::string& readerInstanceId);
// The kit's last step: creates and releases a kit handle, keeps the kit libraries loaded.
bool probeSecuGenKit(BioKitRegistry& registry, const std::string& folder);

class SecuGenBiometricService : public BiometricService {
 public:
  SecuGenBiometricService(FileLogger* logger, BioKitRegistry& registry);
  ~SecuGenBiometricService() override;

  bool initialize() override;
  bool initializeDevice(const std::string& deviceInstanceId, const std::string& serialNumber) override;
  void finalize() override;
  std::uint32_t countBioDevice() override;
  std::uint32_t getMinutiae(std::unique_ptr<MinutiaeList>& minutiae, std::uintptr_t reserved1, std::uint8_t reserved2,
                            std::int32_t reserved3, std::int32_t reserved4, void* reserved5,
                            BioStatusCallback statusCallback) override;
  void cancel() override;
  std::string getKitFolder() override;

  struct Kit;  // the kit functions, bound by name

 private:
  class Capture;
  bool kitUsable();
  bool detectDevice(const std::string& deviceName);
  bool cancelSignalled() const;
  static std::uint32_t captureCallback(void* context);
  std::uint32_t capture(std::unique_ptr<MinutiaeList>& minutiae, BioStatusCallback statusCallback);
  // One kit step under the lock; 8 without a kit call when there is no handle.
  template <typename Step>
  secugen::Status step(const Step& kitStep);

  const std::uint32_t m_imageQuality = 60;
  BioKitRegistry& m_registry;
  std::unique_ptr<Kit> m_kit;
  secugen::Handle m_handle = nullptr;
  const secugen::SensorEntry* m_sensor = nullptr;
  std::uint32_t m_deviceCount = 0;
  std::string m_deviceName;
  std::mutex m_lock;  // around every kit call; never taken by cancel
  HANDLE m_cancelEvent = nullptr;
  std::atomic<bool> m_captureActive{false};
  FileLogger* m_logger;
};

}  // namespace scframework::biometric
