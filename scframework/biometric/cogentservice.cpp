/*
 * Takes a fingerprint with a Cogent scanner and turns it into compact minutiae. A detection by
 * initializeDevice must come first: it sets the device count that getMinutiae checks and creates
 * the cancel event. getMinutiae then initialises the kit, captureSteps starts the capture and
 * waits, the kit's callbacks store an image and signal it, and two worker threads stop the capture
 * and extract the record. closingSteps cleans up after captureSteps. m_lock guards kit calls and
 * m_imageLock guards the image and its measurements; where both are held, m_lock is taken first.
 */
#include "scframework/biometric/cogentservice.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "minidriver/settings/filelogger.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "platform/winerror.h"
#include "scframework/biometric/kitloader.h"
#include "scframework/core/textutils.h"

namespace scframework::biometric {

namespace {

constexpr const char* kCaptureLibrary = "CG4EssentialsApi.dll";
constexpr const char* kExtractorLibrary = "BIOSDK710.dll";
// Negative and not 0, so a step skipped by kitStep fails both the "< 0" and the "!= 0" checks of
// its callers.
constexpr cogent::Status kNotInitialised = -3;
constexpr std::int32_t kKitVersion = 303;
constexpr std::int32_t kLedGroup = 2;

// Copies the bytes because the record is a plain byte array with no alignment promise for a 32-bit
// read. The caller keeps offset + 4 within the record: the connected field at 20 ends at 24 of 52.
std::int32_t readSignedField(const unsigned char* record, std::size_t offset) {
  std::int32_t value = 0;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

// Widens both sides before multiplying, since 50000 x 50000 = 2,500,000,000 does not fit a signed
// 32-bit integer. A zero or negative side gives 0, which callers treat as no image.
std::size_t pixelCount(std::int32_t width, std::int32_t height) {
  return width > 0 && height > 0 ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height) : 0;
}

}  // namespace

// The sixteen kit functions, bound by name on the two verified libraries.
struct CogentBiometricService::Kit {
  cogent::GetConnectedScanner GetConnectedScanner = nullptr;
  cogent::Initialize Initialize = nullptr;
  cogent::DeInitialize DeInitialize = nullptr;
  cogent::RegisterDeviceCallback RegisterCallbackDeviceIsConnected = nullptr;
  cogent::RegisterPreviewCallback RegisterCallbackPreviewImage = nullptr;
  cogent::RegisterResultCallback RegisterCallbackResultImage = nullptr;
  cogent::SetMode SetMode = nullptr;
  cogent::Start Start = nullptr;
  cogent::TakeResultImage TakeResultImage = nullptr;
  cogent::Abort Abort = nullptr;
  cogent::SetLEDs SetLEDs = nullptr;
  cogent::Calibration Calibration = nullptr;
  cogent::AcquireResultImage AcquireResultImage = nullptr;
  cogent::Beeper Beeper = nullptr;
  cogent::InitExtract InitExtract = nullptr;
  cogent::ExtractTemplate ExtractTemplate = nullptr;

  // Null unless every function is there.
  static std::unique_ptr<Kit> bind(HMODULE capture, HMODULE extractor) {
    // A library that failed to load arrives here as a null handle, so callers need no check of
    // their own.
    if (capture == nullptr || extractor == nullptr) return nullptr;
    auto kit = std::make_unique<Kit>();
    bool all = true;
    bindKitFunction(capture, kit->GetConnectedScanner, "CG4_Main_GetConnectedScanner", all);
    bindKitFunction(capture, kit->Initialize, "CG4_Main_Initialize", all);
    bindKitFunction(capture, kit->DeInitialize, "CG4_Main_DeInitialize", all);
    bindKitFunction(capture, kit->RegisterCallbackDeviceIsConnected, "CG4_Capture_RegisterCallbackDeviceIsConnected", all);
    bindKitFunction(capture, kit->RegisterCallbackPreviewImage, "CG4_Capture_RegisterCallbackPreviewImage", all);
    bindKitFunction(capture, kit->RegisterCallbackResultImage, "CG4_Capture_RegisterCallbackResultImage", all);
    bindKitFunction(capture, kit->SetMode, "CG4_Capture_SetMode", all);
    bindKitFunction(capture, kit->Start, "CG4_Capture_Start", all);
    bindKitFunction(capture, kit->TakeResultImage, "CG4_Capture_TakeResultImage", all);
    bindKitFunction(capture, kit->Abort, "CG4_Capture_Abort", all);
    bindKitFunction(capture, kit->SetLEDs, "CG4_Controls_SetLEDs", all);
    bindKitFunction(capture, kit->Calibration, "CG4_Capture_Calibration", all);
    bindKitFunction(capture, kit->AcquireResultImage, "CG4_Capture_AcquireResultImage", all);
    bindKitFunction(capture, kit->Beeper, "CG4_Controls_Beeper", all);
    bindKitFunction(extractor, kit->InitExtract, "COGENT_BIOSDK710_INIT_EXTRACT", all);
    bindKitFunction(extractor, kit->ExtractTemplate, "COGENT_BIOSDK710_EXTRACT_TEMPLATE", all);
    return all ? std::move(kit) : nullptr;
  }
};

// White (255) adds nothing and black (0) adds 255, so pixels 255 and 155 give (0 + 100) / 2 = 50.
// An unusable image gives 0, which stillFinger never accepts.
double imageDarkness(const cogent::ImageDescriptor* image) {
  if (image == nullptr || image->pixels == nullptr) return 0;
  const std::size_t count = pixelCount(image->width, image->height);
  if (count == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += 255 - image->pixels[i];
  return sum / static_cast<double>(count);
}

// The change is relative to the darker of the two values, and a faint image must be steadier than
// a dark one. 50 then 46 changes by 4 / 50 = 0.08 and passes the first test. 25 then 24 changes by
// 0.04 and fails both, while 30 then 29.5 changes by about 0.017 and passes the second.
bool stillFinger(double previous, double last) {
  const double largest = std::max(previous, last);
  // Keeps the division below from dividing by zero when both values are 0.
  if (largest <= 0) return false;
  const double change = std::fabs(last - previous) / largest;
  return (previous >= 40 && last >= 40 && change <= 0.1) || (previous >= 20 && last >= 20 && change <= 0.02);
}

bool flipImageRows(core::IntBuffer<unsigned char>& image, std::int32_t width, std::int32_t height) {
  const std::size_t count = pixelCount(width, height);
  if (count == 0 || image.size() < count) return false;
  const std::size_t rowLength = static_cast<std::size_t>(width);
  core::IntBuffer<unsigned char> row(rowLength);
  // Swaps rows from the outside in and stops at the middle: with height 5, rows 0 and 4 and then 1
  // and 3 change places, and row 2 stays. Running over the full height would swap every pair back.
  for (std::int32_t i = 0; i < height / 2; ++i) {
    unsigned char* top = image.data() + static_cast<std::size_t>(i) * rowLength;
    unsigned char* bottom = image.data() + static_cast<std::size_t>(height - 1 - i) * rowLength;
    std::memcpy(row.data(), top, rowLength);
    std::memcpy(top, bottom, rowLength);
    std::memcpy(bottom, row.data(), rowLength);
  }
  // The spare row still holds a line of the fingerprint.
  row.wipe();
  return true;
}

// The folder must end with a path separator, because the file names are appended to it directly.
// The functions bound here serve only this probe; each service binds its own set in kitUsable.
bool probeCogentKit(BioKitRegistry& registry, const std::string& folder) {
  // Both answer the verified copies loaded by the pass.
  HMODULE capture = LoadLibraryA((folder + kCaptureLibrary).c_str());
  HMODULE extractor = LoadLibraryA((folder + kExtractorLibrary).c_str());
  bool usable = false;
  if (auto kit = CogentBiometricService::Kit::bind(capture, extractor)) {
    unsigned char info[cogent::kScannerInfoSize] = {};
    const cogent::Status status = kit->GetConnectedScanner(info);
    // A kit without a scanner attached still counts as usable, so that one can be found by a later
    // detection.
    usable = status == 0 || status == cogent::kNoScannerAtLoad;
  }
  return keepKitLibraries(registry, BioKitId::Cogent, folder, {{kCaptureLibrary, capture}, {kExtractorLibrary, extractor}}, usable);
}

// The image event resets itself when a wait takes it, so one stored image ends one wait. The
// cancel event does not exist until initializeDevice creates it.
CogentBiometricService::CogentBiometricService(FileLogger* logger, BioKitRegistry& registry)
    : m_registry(registry), m_imageEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)), m_logger(logger) {}

CogentBiometricService::~CogentBiometricService() {
  // Must run before the handles are closed, since it may still signal the cancel event.
  finalize();
  if (m_imageEvent != nullptr) CloseHandle(m_imageEvent);
  if (m_cancelEvent != nullptr) CloseHandle(m_cancelEvent);
  m_image.resize(0, false);
}

// Binds the functions on first success and keeps them for the life of the service, so m_kit is not
// null once this has returned true. It takes m_lock, which is not recursive, so callers must not
// hold it.
bool CogentBiometricService::kitUsable() {
  if (!m_registry.loadCogentKit()) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_kit)
    m_kit = Kit::bind(m_registry.keptLibrary(BioKitId::Cogent, kCaptureLibrary),
                      m_registry.keptLibrary(BioKitId::Cogent, kExtractorLibrary));
  return m_kit != nullptr;
}

// A wait of zero only looks at the event. As the event is manual-reset, looking does not use up
// the signal, and later checks still see it.
bool CogentBiometricService::cancelSignalled() const {
  return m_cancelEvent != nullptr && WaitForSingleObject(m_cancelEvent, 0) == WAIT_OBJECT_0;
}

template <typename Step>
cogent::Status CogentBiometricService::kitStep(const Step& step) {
  // The initialised flag is tested under the same lock as the call, so closingSteps or finalize
  // cannot shut the kit down between the two. A step must not call kitStep or abortCapture itself,
  // as that would lock m_lock twice.
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_kitInitialised.load() || !m_kit) return kNotInitialised;
  return step(*m_kit);
}

void CogentBiometricService::abortCapture() {
  kitStep([](Kit& kit) { return kit.Abort(); });
}

bool CogentBiometricService::initialize() {
  logTrace(m_logger, u"CogentBiometricService::initialize");
  bool usable = false;
  if (kitUsable()) {
    std::string name;
    {
      // Copies the name and lets go of the lock, because initializeDevice takes the same lock.
      std::lock_guard<std::mutex> lock(m_lock);
      name = m_deviceName;
    }
    usable = initializeDevice(name, "");
  }
  logTrace(m_logger, u"CogentBiometricService::initialize (Return = %d)", usable ? 1 : 0);
  return usable;
}

// The return value says only that the kit can be used. Whether a scanner was found shows in
// countBioDevice.
bool CogentBiometricService::initializeDevice(const std::string& deviceInstanceId, const std::string&) {
  logTrace(m_logger, u"CogentBiometricService::initializeDevice");
  const bool usable = kitUsable();
  if (usable) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Cleared first, so a detection that finds no scanner does not leave the count of an earlier
    // one.
    m_deviceCount.store(0);
    unsigned char info[cogent::kScannerInfoSize] = {};
    if (m_kit->GetConnectedScanner(info) == 0 && readSignedField(info, cogent::kScannerPresentOffset) != 0 &&
        readSignedField(info, cogent::kScannerConnectedOffset) == 1) {
      // The mode is ours to choose: the manual one, whose still-finger detection is our own.
      m_automatic.store(m_chooseAutomatic.load());
      // The flag lives in the registry, not in this object, so services sharing the registry share
      // the extractor's set-up. A negative result leaves it clear and the next detection tries
      // again.
      std::atomic<bool>& extractorReady = m_registry.serviceFlag(BioKitId::Cogent);
      if (!extractorReady.load()) {
        unsigned char output[cogent::kExtractorInitSize] = {};
        if (m_kit->InitExtract("", "", 0, output) >= 0) extractorReady.store(true);
      }
      if (!deviceInstanceId.empty()) {
        m_deviceName = deviceInstanceId;
      } else {
        m_deviceName.clear();
        m_deviceCount.store(1);
      }
    }
    // The event is manual-reset and this is the only place that clears it. A cancel therefore
    // holds through every check of a capture until the device is detected again.
    if (m_cancelEvent == nullptr)
      m_cancelEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    else
      ResetEvent(m_cancelEvent);
  }
  logTrace(m_logger, u"CogentBiometricService::initializeDevice (Return = %d)", usable ? 1 : 0);
  return usable;
}

// Reports what the last detection left, without asking the scanner; the device callback sets it
// back to 0 when the scanner goes.
std::uint32_t CogentBiometricService::countBioDevice() {
  const std::uint32_t count = m_deviceCount.load();
  logTrace(m_logger, u"CogentBiometricService::countBioDevice (Return = %d)", static_cast<int>(count));
  return count;
}

std::uint32_t CogentBiometricService::getMinutiae(std::unique_ptr<MinutiaeList>& minutiae, std::uintptr_t,
                                                  std::uint8_t, std::int32_t, std::int32_t, void*,
                                                  BioStatusCallback statusCallback) {
  logTrace(m_logger, u"CogentBiometricService::getMinutiae");
  std::unique_ptr<MinutiaeList> list;
  std::uint32_t result = kBioCaptureFailed;
  if (kitUsable() && m_deviceCount.load() != 0) {
    core::IntBuffer<unsigned char> templ;
    BioStatusAdapter adapter;
    // Drops a signal left from earlier, which would otherwise end the coming wait without a new
    // image.
    ResetEvent(m_imageEvent);
    bool wasInitialised = true;
    {
      // Testing and initialising under one lock lets a single caller own the capture. A second
      // call during it finds the kit initialised, skips both the capture and the closing steps,
      // and returns kBioCaptureFailed, so it cannot disturb the first.
      std::lock_guard<std::mutex> lock(m_lock);
      wasInitialised = m_kitInitialised.load();
      if (!wasInitialised && m_kit->Initialize(kKitVersion) == 0) m_kitInitialised.store(true);
    }
    if (!wasInitialised && m_kitInitialised.load()) {
      try {
        result = captureSteps(list, templ, adapter, std::move(statusCallback));
      } catch (const std::exception&) {
        result = kBioCaptureFailed;  // no memory for the buffers
      }
      // Runs after a normal return and after a caught exception alike, so the early returns of
      // captureSteps need not clean up the image or the template.
      closingSteps(result, templ);
    }
  }
  // The caller's list is replaced on every path, so minutiae of an earlier capture do not survive
  // a failed one.
  minutiae = result == kBioCaptureOk ? std::move(list) : nullptr;
  logTrace(m_logger, u"CogentBiometricService::getMinutiae (Return = %08X)", result);
  return result;
}

// Runs the capture from the LEDs to the converted minutiae and returns one of the kBioCapture
// results. It looks for a cancel between the set-up steps, so a cancel that came early ends the
// call before the scanner starts.
std::uint32_t CogentBiometricService::captureSteps(std::unique_ptr<MinutiaeList>& minutiae,
                                                   core::IntBuffer<unsigned char>& templ, BioStatusAdapter& adapter,
                                                   BioStatusCallback statusCallback) {
  if (cancelSignalled()) return kBioCaptureCancelled;
  if (kitStep([](Kit& kit) { return kit.SetLEDs(kLedGroup, 1); }) < 0) return kBioCaptureFailed;
  cogent::Status status = kitStep([this](Kit& kit) {
    // Each registration runs only if the one before returned 0, so the first failure is the status
    // reported. The service itself is the context that the static callbacks cast back.
    cogent::Status s = kit.RegisterCallbackDeviceIsConnected(&deviceCallback, this);
    if (s == 0) s = kit.RegisterCallbackPreviewImage(&previewCallback, this);
    if (s == 0) s = kit.RegisterCallbackResultImage(&resultCallback, this);
    return s;
  });
  if (status != 0) return kBioCaptureFailed;
  if (cancelSignalled()) return kBioCaptureCancelled;
  // Read once, so that SetMode, Start and the handling after the wait agree on the mode.
  const bool automatic = m_automatic.load();
  std::int32_t width = 0;
  std::int32_t height = 0;
  status = kitStep([&](Kit& kit) {
    std::int32_t third = 0;
    std::int32_t fourth = 0;
    return kit.SetMode(1, 500, automatic ? 1 : 0, 0, &width, &height, &third, &fourth);
  });
  if (status != 0) return kBioCaptureFailed;
  if (cancelSignalled()) return kBioCaptureCancelled;
  {
    std::lock_guard<std::mutex> lock(m_imageLock);
    // With the darkness back at 0, the first preview is compared with 0 and cannot pass as still;
    // it takes at least two previews to accept a finger.
    m_imageReady = false;
    m_previousDarkness = 0;
    m_lastDarkness = 0;
    m_width = width;
    m_height = height;
    m_image.resize(pixelCount(width, height), false);
  }
  // The callback is handed over only now, so a failure or cancel during set-up reports no status
  // through it.
  if (statusCallback) adapter.m_statusCallback = std::move(statusCallback);
  startBioCapture(adapter);

  logTrace(m_logger, u"CogentBiometricService::getMinutiae::tryStartCapture");
  status = kitStep([&](Kit& kit) { return kit.Start(1, automatic ? 1 : 0); });
  // Must be read before the SetEvent below, which would make every failed start look cancelled. If
  // the start failed as well, the failure decides the result.
  const bool cancelledAtStart = cancelSignalled();
  if (status != 0 || cancelledAtStart) {
    abortCapture();
    SetEvent(m_cancelEvent);
    return status != 0 ? kBioCaptureFailed : kBioCaptureCancelled;
  }

  // A cancel that arrives before this line sees the flag clear and does not abort, but its event
  // stays set and ends the wait below at once.
  m_captureRunning.store(true);
  // The order matters: when both events are set, the wait reports the lower index, so a cancel
  // wins over an image.
  const HANDLE events[2] = {m_cancelEvent, m_imageEvent};
  // The time-out is kept in seconds and the wait takes milliseconds: 10 becomes 10000.
  const DWORD waited = WaitForMultipleObjects(2, events, FALSE, getBioCaptureTimeout() * 1000);
  if (waited == WAIT_OBJECT_0 + 1) {
    if (automatic) {
      m_captureRunning.store(false);
      kitStep([](Kit& kit) { return kit.SetLEDs(kLedGroup, 0); });
    } else {
      // The wait has used up one signal; this drops another that a further still preview may have
      // raised since.
      ResetEvent(m_imageEvent);
      logTrace(m_logger, u"CogentBiometricService::getMinutiae::tryTakeImage");
      status = kitStep([](Kit& kit) { return kit.TakeResultImage(); });
      m_captureRunning.store(false);
      if (status != 0) {
        abortCapture();
        SetEvent(m_cancelEvent);
        return kBioCaptureFailed;
      }
    }
  } else {
    // Reached on a cancel, a time-out or a failed wait; all but the cancel report
    // kBioCaptureNoFingerprint. Clearing the flag first keeps closingSteps from aborting a second
    // time.
    m_captureRunning.store(false);
    abortCapture();
    SetEvent(m_cancelEvent);
    return waited == WAIT_OBJECT_0 ? kBioCaptureCancelled : kBioCaptureNoFingerprint;
  }

  reportBioStatus(&adapter, kBioStatusCaptured);
  // Lends the workers the buffer that getMinutiae owns. Both threads must have ended before the
  // pointer is cleared and the buffer is moved on.
  m_template = &templ;
  m_extractionResult = -1;
  // The stop worker first, then the extraction worker, each joined in that order.
  HANDLE stop = CreateThread(nullptr, 0, &stopWorker, this, 0, nullptr);
  HANDLE extraction = CreateThread(nullptr, 0, &extractionWorker, this, 0, nullptr);
  // A worker that did start is waited for even if the other could not be created, because it uses
  // this object and the borrowed buffer.
  if (stop != nullptr) WaitForSingleObject(stop, INFINITE);
  if (extraction != nullptr) WaitForSingleObject(extraction, INFINITE);
  const bool started = stop != nullptr && extraction != nullptr;
  if (stop != nullptr) CloseHandle(stop);
  if (extraction != nullptr) CloseHandle(extraction);
  m_template = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_imageLock);
    // The raw fingerprint image is not needed once the extraction has ended.
    m_image.resize(0, false);
  }
  if (!started) return kBioCaptureFailed;
  if (m_extractionResult < 0) return kBioCaptureNoFingerprint;
  return convertToCompactMinutiae(minutiae, std::move(templ), 0, 0) ? kBioCaptureOk : kBioCaptureNoFingerprint;
}

// Only a manual capture is aborted here; for an automatic one the thread ends without touching the
// kit.
DWORD CogentBiometricService::stopWorker(LPVOID parameter) {
  auto* service = static_cast<CogentBiometricService*>(parameter);
  if (!service->m_automatic.load()) {
    service->m_captureRunning.store(false);
    service->abortCapture();
  }
  return 0;
}

DWORD CogentBiometricService::extractionWorker(LPVOID parameter) {
  auto* service = static_cast<CogentBiometricService*>(parameter);
  // Held through the whole extraction, so an image arriving late from a callback waits instead of
  // resizing or overwriting the pixels being read.
  std::lock_guard<std::mutex> lock(service->m_imageLock);
  core::IntBuffer<unsigned char>& templ = *service->m_template;
  service->m_extractionResult = -1;
  if (service->m_image.empty()) return 0;
  templ.resize(cogent::kTemplateCapacity, false);
  // Works in place on the stored image, so a second call would turn it back.
  flipImageRows(service->m_image, service->m_width, service->m_height);
  logTrace(service->m_logger, u"CogentBiometricService::getMinutiae::tryExtractTemplate");
  std::int32_t result = -1;
  // Calls the kit directly: kitStep would take m_lock while m_imageLock is held, the reverse of
  // the order in finalize, and the two threads could block each other.
  const cogent::Status status =
      service->m_kit->ExtractTemplate(service->m_image.data(), service->m_width, service->m_height, templ.data(),
                                      static_cast<std::uint32_t>(templ.size()), &result);
  // A record longer than the buffer it was given is no record.
  if (status != 0 || result < 0 || static_cast<std::size_t>(result) > templ.size()) {
    // For example, a reported length of 2100 for the 2048-byte buffer ends here. The -1 makes
    // captureSteps return kBioCaptureNoFingerprint.
    templ.resize(0, false);
    result = -1;
  }
  service->m_extractionResult = result;
  return 0;
}

// The caller must hold m_imageLock, as closingSteps and finalize do.
void CogentBiometricService::clearImage() {
  m_image.resize(0, false);
  m_previousDarkness = 0;
  m_lastDarkness = 0;
  m_width = 0;
  m_height = 0;
  m_imageReady = false;
}

void CogentBiometricService::closingSteps(std::uint32_t result, core::IntBuffer<unsigned char>& templ) {
  {
    // The lock is let go before abortCapture takes m_lock, which keeps the two locks from being
    // taken in the reverse order.
    std::lock_guard<std::mutex> lock(m_imageLock);
    clearImage();
  }
  templ.resize(0, false);
  // Every return of captureSteps has already cleared the flag, so it is still set only when an
  // exception left a running capture. The abort has to come before the kit is shut down, as
  // kitStep does nothing afterwards.
  if (m_captureRunning.exchange(false)) abortCapture();
  ResetEvent(m_imageEvent);
  if (result == kBioCaptureNoFingerprint) return;  // the kit stays initialised
  std::lock_guard<std::mutex> lock(m_lock);
  // A finalize on another thread may have shut the kit down in the meantime.
  if (!m_kitInitialised.load()) return;
  m_kit->SetLEDs(kLedGroup, 0);
  m_kit->DeInitialize();
  m_kitInitialised.store(false);
}

// Shared by the preview and result callbacks: copies the pixels into the service's own buffer, and
// a later image overwrites an earlier one. An image without pixels is ignored and raises no
// signal.
void CogentBiometricService::storeImage(const cogent::ImageDescriptor* image) {
  const std::size_t count = image != nullptr && image->pixels != nullptr ? pixelCount(image->width, image->height) : 0;
  if (count == 0) return;
  {
    std::lock_guard<std::mutex> lock(m_imageLock);
    // The buffer was sized from what SetMode reported; an image of another size replaces that
    // size, so the copy below always fits.
    if (m_image.empty() || m_image.size() != count) {
      m_width = image->width;
      m_height = image->height;
      m_image.resize(count, false);
    }
    std::memcpy(m_image.data(), image->pixels, count);
    m_imageReady = true;
  }
  // Directly: a capture holds no lock while it waits, but cancel or finalize may.
  if (m_kit) m_kit->SetLEDs(kLedGroup, 0);
  // Comes last, so that the woken capture finds the whole image in place and m_imageLock free.
  SetEvent(m_imageEvent);
}

// Acts only on a disconnection. It clears the device count and the extractor flag, so the next
// detection sets the extractor up again, and it ends a waiting capture through the cancel event.
void CogentBiometricService::deviceCallback(void* context, std::int32_t connected) {
  if (context == nullptr || connected != 0) return;
  auto* service = static_cast<CogentBiometricService*>(context);
  service->m_deviceCount.store(0);
  service->m_registry.serviceFlag(BioKitId::Cogent).store(false);
  if (service->m_registry.loadCogentKit() && service->m_kitInitialised.load() && service->m_cancelEvent != nullptr)
    SetEvent(service->m_cancelEvent);
}

void CogentBiometricService::previewCallback(void* context, const cogent::ImageDescriptor* image) {
  if (context == nullptr) return;
  auto* service = static_cast<CogentBiometricService*>(context);
  // An automatic capture takes its image from the result callback alone.
  if (service->m_automatic.load()) return;
  bool still = false;
  {
    std::lock_guard<std::mutex> lock(service->m_imageLock);
    service->m_previousDarkness = service->m_lastDarkness;
    service->m_lastDarkness = imageDarkness(image);
    still = stillFinger(service->m_previousDarkness, service->m_lastDarkness);
  }
  // Called after the lock is released, because storeImage takes m_imageLock again and the mutex is
  // not recursive.
  if (still) service->storeImage(image);
}

void CogentBiometricService::resultCallback(void* context, std::int32_t status, const cogent::ImageDescriptor* image) {
  // A negative status drops the image without a signal, so the capture keeps waiting until another
  // image, a cancel or the time-out.
  if (context == nullptr || status < 0) return;
  static_cast<CogentBiometricService*>(context)->storeImage(image);
}

// A cancel before the capture stays signalled for it, until the next detection.
void CogentBiometricService::cancel() {
  // Before the first detection there is no event, and a cancel has no effect.
  if (m_registry.loadCogentKit() && m_cancelEvent != nullptr) {
    // Set before the abort, so the waiting capture ends as cancelled whether or not the abort call
    // succeeds.
    SetEvent(m_cancelEvent);
    if (m_captureRunning.load()) abortCapture();
  }
  logTrace(m_logger, u"CogentBiometricService::cancel");
}

void CogentBiometricService::finalize() {
  logTrace(m_logger, u"CogentBiometricService::finalize");
  // Called before m_lock is taken, since kitUsable locks it too.
  if (kitUsable()) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_kitInitialised.load()) {
      if (m_captureRunning.load()) {
        // Wakes a capture that is still waiting. Its own later kit steps then find the kit no
        // longer initialised and do nothing.
        if (m_cancelEvent != nullptr) SetEvent(m_cancelEvent);
        // Called directly, because abortCapture would lock m_lock a second time.
        m_kit->Abort();
        m_captureRunning.store(false);
      }
      m_kit->SetLEDs(kLedGroup, 0);
      m_kitInitialised.store(false);
    }
    m_kit->DeInitialize();
    {
      // Taken inside m_lock; code that holds m_imageLock must therefore not wait for m_lock.
      std::lock_guard<std::mutex> imageLock(m_imageLock);
      clearImage();
    }
    m_kitInitialised.store(false);
    m_captureRunning.store(false);
  }
  // Cleared even without a usable kit, so getMinutiae refuses to capture until a new detection
  // finds a scanner.
  m_deviceCount.store(0);
  logTrace(m_logger, u"CogentBiometricService::finalize (Return)");
}

std::string CogentBiometricService::getKitFolder() {
  // The folder is empty when the kit cannot be loaded.
  return m_registry.loadCogentKit() ? m_registry.kitFolder(BioKitId::Cogent) : std::string();
}

}  // namespace scframework::biometric
