// What the services of the one-library kits (Lumidigm, Suprema) share: the kit check, the
// remembered device name and the device count, the lock, the cancel event, and the detection
// entry points with their trace lines.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/wintypes.h"
#include "scframework/biometric/biometricservice.h"
#include "scframework/biometric/kitloader.h"

namespace scframework::biometric {

class KitReaderService : public BiometricService {
 public:
  bool initialize() override;
  bool initializeDevice(const std::string& deviceInstanceId, const std::string& serialNumber) override;
  std::uint32_t countBioDevice() override;
  std::string getKitFolder() override;

 protected:
  // The trace lines' class name, and the format of the initializeDevice line (two texts).
  struct TraceNames {
    const char16_t* className;
    const char16_t* initializeDevice;
  };
  KitReaderService(FileLogger* logger, BioKitRegistry& registry, BioKitId kit, TraceNames names);
  ~KitReaderService() override;  // closes the cancel event; the derived destructor finalizes

  // Runs with the name the caller gave, or for initialize the remembered one; after a true kit
  // check, without m_lock.
  virtual bool detectDevice(const std::string& deviceName) = 0;

  bool kitLoaded() { return m_registry.loadKit(m_kitId); }
  // Under m_lock, while the kit is usable: a new unsignalled event, or the one there reset.
  void armCancelEvent();
  bool cancelSignalled() const;
  void trace(const char16_t* operation, int result) const;
  void trace(const char16_t* operation) const;

  FileLogger* m_logger;
  BioKitRegistry& m_registry;
  const BioKitId m_kitId;
  std::string m_deviceName;
  std::int32_t m_deviceCount = 0;
  std::mutex m_lock;  // around the kit calls; never taken by cancel
  HANDLE m_cancelEvent = nullptr;

 private:
  TraceNames m_names;
};

}  // namespace scframework::biometric
