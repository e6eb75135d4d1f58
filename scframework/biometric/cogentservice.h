// The fingerprint reader service of Cogent scanners, over the capture library
// "CG4EssentialsApi.dll" and the extractor "BIOSDK710.dll".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/wintypes.h"
#include "scframework/biometric/biometricservice.h"
#include "scframework/biometric/cogentkit.h"

namespace scframework::biometric {

class BioKitRegistry;

// The mean of 255 - pixel over the image; 0 for an image without pixels.
double imageDarkness(const cogent::ImageDescriptor* image);
// Whether two consecutive preview darkness values show a finger lying still.
bool stillFinger(double previous, double last);
// Turns the image upside down when it holds width x height bytes; false when it is left as it is.
bool flipImageRows(core::IntBuffer<unsigned char>& image, std::int32_t width, std::int32_t height);
// The kit's last step: binds the sixteen functions and asks for a connected scanner.
bool probeCogentKit(BioKitRegistry& registry, const std::string& folder);

class CogentBiometricService : public BiometricService {
 public:
  CogentBiometricService(FileLogger* logger, BioKitRegistry& registry);
  ~CogentBiometricService() override;

  bool initialize() override;
  bool initializeDevice(const std::string& deviceInstanceId, const std::string& serialNumber) override;
  void finalize() override;
  std::uint32_t countBioDevice() override;
  std::uint32_t getMinutiae(std::unique_ptr<MinutiaeList>& minutiae, std::uintptr_t reserved1, std::uint8_t reserved2,
                            std::int32_t reserved3, std::int32_t reserved4, void* reserved5,
                            BioStatusCallback statusCallback) override;
  void cancel() override;
  std::string getKitFolder() override;

  // The capture mode the next detections choose: manual unless a test asks for the automatic one.
  void chooseAutomaticCapture(bool automatic) { m_chooseAutomatic.store(automatic); }

  struct Kit;  // the kit functions, bound by name

 private:
  bool kitUsable();
  bool cancelSignalled() const;
  // One kit call under the lock, only while the kit is initialised; -3 otherwise.
  template <typename Step>
  cogent::Status kitStep(const Step& step);
  void abortCapture();
  std::uint32_t captureSteps(std::unique_ptr<MinutiaeList>& minutiae, core::IntBuffer<unsigned char>& templ,
                             BioStatusAdapter& adapter, BioStatusCallback statusCallback);
  void closingSteps(std::uint32_t result, core::IntBuffer<unsigned char>& templ);
  void clearImage();
  void storeImage(const cogent::ImageDescriptor* image);
  static void deviceCallback(void* context, std::int32_t connected);
  static void previewCallback(void* context, const cogent::ImageDescriptor* image);
  static void resultCallback(void* context, std::int32_t status, const cogent::ImageDescriptor* image);
  static DWORD stopWorker(LPVOID service);
  static DWORD extractionWorker(LPVOID service);

  BioKitRegistry& m_registry;
  std::unique_ptr<Kit> m_kit;
  std::string m_deviceName;
  std::atomic<std::uint32_t> m_deviceCount{0};  // also written by the kit's device callback
  std::atomic<bool> m_kitInitialised{false};
  std::atomic<bool> m_captureRunning{false};
  std::mutex m_lock;  // around the kit calls; not held while waiting for an image
  HANDLE m_cancelEvent = nullptr;
  std::mutex m_imageLock;
  HANDLE m_imageEvent = nullptr;
  core::IntBuffer<unsigned char> m_image;
  std::int32_t m_width = 0;
  std::int32_t m_height = 0;
  double m_previousDarkness = 0;
  double m_lastDarkness = 0;
  bool m_imageReady = false;
  std::atomic<bool> m_automatic{false};
  std::atomic<bool> m_chooseAutomatic{false};
  core::IntBuffer<unsigned char>* m_template = nullptr;  // the extraction worker's output
  std::int32_t m_extractionResult = -1;
  FileLogger* m_logger;
};

}  // namespace scframework::biometric
