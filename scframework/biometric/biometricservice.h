// The fingerprint reader service interface, the status relay of a capture, the conversion of a
// finger minutiae record into the card's compact minutiae, and the null service that stands in
// while no reader kit is usable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scframework/core/intbuffer.h"

class FileLogger;

namespace scframework::biometric {

// One minutia in the card's compact format, three bytes as the template stores them.
using Minutia = std::array<std::uint8_t, 3>;
// Match-on-card verification data: the storage is wiped whenever it is released.
using MinutiaeList = std::vector<Minutia, core::WipingAllocator<Minutia>>;
using BioStatusCallback = std::function<void(std::int32_t status)>;

// What the card object's 1024-byte verification buffer holds.
inline constexpr std::size_t kMaxCompactMinutiae = 1024 / 3;

// Results of getMinutiae.
inline constexpr std::uint32_t kBioCaptureOk = 0;
inline constexpr std::uint32_t kBioCaptureFailed = 1;
inline constexpr std::uint32_t kBioCaptureCancelled = 2;
inline constexpr std::uint32_t kBioCaptureNoFingerprint = 7;

// Status codes of a capture.
inline constexpr std::int32_t kBioStatusReset = -1;
inline constexpr std::int32_t kBioStatusCaptured = 10;
inline constexpr std::int32_t kBioStatusCapturing = 22;

class BiometricService {
 public:
  virtual ~BiometricService() = default;
  virtual bool initialize() = 0;
  virtual bool initializeDevice(const std::string& deviceInstanceId, const std::string& serialNumber) = 0;
  virtual void finalize() = 0;
  virtual std::uint32_t countBioDevice() = 0;
  // 0: the list holds the minutiae; any other result: it is empty. The five reserved arguments
  // are read by no service. The status callback is released before the call returns, on every
  // path: services move it into their BioStatusAdapter first.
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

// The status relay of one capture; owns the caller's callback, so the callback goes when the
// adapter does, also when an exception leaves the capture.
struct BioStatusAdapter {
  explicit BioStatusAdapter(BioStatusCallback callback = {}) : m_statusCallback(std::move(callback)) {}
  BioStatusAdapter(const BioStatusAdapter&) = delete;
  BioStatusAdapter& operator=(const BioStatusAdapter&) = delete;

  BioStatusCallback m_statusCallback;
  std::int32_t m_iLastStatus = 0;
};

// Records the code and relays it to the callback when it is a code callers see (0, 10, 11, 20 to
// 26). False for no adapter, a repeat of the last code, or a code that is not relayed.
bool reportBioStatus(BioStatusAdapter* adapter, std::int32_t code);
// The start of a capture: reset, then 22 just before the kit is asked to capture.
void startBioCapture(BioStatusAdapter& adapter);

// Takes over one ISO/IEC 19794-2:2005 finger minutiae record and, when it converts into at least
// one compact minutia, replaces the caller's list with them; otherwise the list stays as it was.
// The record's bytes are wiped in every case. The two options are reserved; callers pass 0, 0.
bool convertToCompactMinutiae(std::unique_ptr<MinutiaeList>& minutiae, core::IntBuffer<unsigned char> record,
                              std::int32_t option1, std::int32_t option2);
// The minutiae of a compact template, three bytes each in order: a remainder of fewer than three
// bytes is not taken, nor any minutia past kMaxCompactMinutiae.
std::unique_ptr<MinutiaeList> makeCompactMinutiaeList(const unsigned char* compact, std::size_t size);

// The service of the sensor that belongs to the reader, else (fallbackToAny) the first sensor of
// any kit; never null.
std::unique_ptr<BiometricService> getBioInterface(const std::string& deviceInstanceId, const std::string& serialNumber,
                                                  bool fallbackToAny, FileLogger* logger);
// The first kit with a sensor; never null.
std::unique_ptr<BiometricService> getAnyBioInterface(FileLogger* logger);
// Loads the reader kits and gives the first usable service; never null.
std::unique_ptr<BiometricService> loadBioKitsInParallel(FileLogger* logger);

// The process-wide capture time-out in seconds (10 when the library loads). A capture reads it
// once, when it starts.
void setBioCaptureTimeout(std::uint32_t seconds);
std::uint32_t getBioCaptureTimeout();

}  // namespace scframework::biometric
