// The fingerprint reader service interface and the null service that stands in while no reader
// kit is usable. Until the kit services exist every factory hands out the null service.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class FileLogger;

namespace scframework::biometric {

// One minutia in the card's compact format, three bytes as the template stores them.
using Minutia = std::array<std::uint8_t, 3>;
using MinutiaeList = std::vector<Minutia>;
using BioStatusCallback = std::function<void(std::int32_t status)>;

class BiometricService {
 public:
  virtual ~BiometricService() = default;
  virtual bool initialize() = 0;
  virtual bool initializeDevice(const std::string& deviceInstanceId, const std::string& serialNumber) = 0;
  virtual void finalize() = 0;
  virtual std::uint32_t countBioDevice() = 0;
  // 0: the list holds the minutiae; any other result: it is empty. The five reserved arguments
  // are read by no service.
  virtual std::uint32_t getMinutiae(std::unique_ptr<MinutiaeList>& minutiae, std::uintptr_t reserved1,
                                    std::uint8_t reserved2, std::int32_t reserved3, std::int32_t reserved4,
                                    void* reserved5, BioStatusCallback statusCallback) = 0;
  virtual void cancel() {}
  virtual bool setStatusLed(std::uint32_t) { return false; }
  virtual std::string getKitFolder() = 0;
};

class NoBiometricService : public BiometricService {
 public:
  bool initialize() override { return false; }
  bool initializeDevice(const std::string&, const std::string&) override { return false; }
  void finalize() override {}
  std::uint32_t countBioDevice() override { return 0; }
  std::uint32_t getMinutiae(std::unique_ptr<MinutiaeList>& minutiae, std::uintptr_t, std::uint8_t, std::int32_t,
                            std::int32_t, void*, BioStatusCallback statusCallback) override;
  std::string getKitFolder() override { return {}; }
};

std::unique_ptr<BiometricService> makeNoBiometricService();

// The service of the sensor that belongs to the reader; never null.
std::unique_ptr<BiometricService> getBioInterface(const std::string& deviceInstanceId, const std::string& serialNumber,
                                                  bool fallbackToAny, FileLogger* logger);
// Loads the reader kits and gives the first usable service; never null.
std::unique_ptr<BiometricService> loadBioKitsInParallel(FileLogger* logger);

// The process-wide capture time-out in seconds (10 when the library loads).
void setBioCaptureTimeout(std::uint32_t seconds);
std::uint32_t getBioCaptureTimeout();

}  // namespace scframework::biometric
