/*
 * Drives a SecuGen sensor through functions bound at run time from its kit library. Detection
 * creates the kit handle and selects a sensor entry; a capture then opens that sensor, takes an
 * image, extracts a template and hands back its minutiae. Kit calls on the shared handle run under
 * m_lock one step at a time, so finalize or a new detection can come between two steps, and each
 * step looks at the handle again. Cancelling goes through an event instead of the lock; the kit's
 * callback and the checks between steps poll it. A capture needs an earlier detection that found a
 * sensor.
 */
#include "scframework/biometric/secugenservice.h"

#include <cstring>
#include <exception>

#include "minidriver/settings/filelogger.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "platform/winerror.h"
#include "scframework/biometric/kitloader.h"
#include "scframework/biometric/servicechoice.h"
#include "scframework/core/textutils.h"

namespace scframework::biometric {

namespace {

constexpr const char* kAmxLibrary = "sgfpamx.dll";
constexpr const char* kKitLibrary = "sgfplib.dll";
// The service's own answer for a step that made no kit call; the default case of mapSecuGenStatus
// turns it into kBioCaptureFailed.
constexpr secugen::Status kNoKitCall = 8;
constexpr std::uint32_t kBioCaptureTooBadQuality = 5;
constexpr std::uint32_t kCallbackGoOn = 0;
constexpr std::uint32_t kCallbackStop = 2;
// 24 bytes of record header and 4 of finger view header; the last of them, byte 27, holds the
// number of minutiae.
constexpr std::size_t kTemplateHeader = 28;

// The patterns are 21 characters long, up to the product number, so whatever follows in the id
// does not matter. The comparison is case-sensitive and relies on ids in upper case, as
// getParentDeviceId and getSiblingDeviceIds give them.
bool beginsWith(const std::string& id, const char* pattern) {
  return id.size() >= 21 && id.compare(0, 21, pattern, 21) == 0;
}

std::uint32_t readField(const unsigned char* record, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

}  // namespace

// The kit functions, bound by name on the verified "sgfplib.dll".
struct SecuGenBiometricService::Kit {
  secugen::Create Create = nullptr;
  secugen::Terminate Terminate = nullptr;
  secugen::EnumerateDevice EnumerateDevice = nullptr;
  secugen::Init Init = nullptr;
  secugen::SetTemplateFormat SetTemplateFormat = nullptr;
  secugen::OpenDevice OpenDevice = nullptr;
  secugen::GetDeviceInfo GetDeviceInfo = nullptr;
  secugen::GetMaxTemplateSize GetMaxTemplateSize = nullptr;
  secugen::SetCallBackFunction SetCallBackFunction = nullptr;
  secugen::SetLedOn SetLedOn = nullptr;
  secugen::GetImageEx GetImageEx = nullptr;
  secugen::GetImageQuality GetImageQuality = nullptr;
  secugen::CreateTemplate CreateTemplate = nullptr;
  secugen::GetTemplateSize GetTemplateSize = nullptr;
  secugen::GetNumOfMinutiae GetNumOfMinutiae = nullptr;
  secugen::CloseDevice CloseDevice = nullptr;

  // Null unless every function is there.
  static std::unique_ptr<Kit> bind(HMODULE module) {
    if (module == nullptr) return nullptr;
    auto kit = std::make_unique<Kit>();
    // One flag runs through all the bindings. A new function needs both a pointer above and a line
    // here; without the line it stays null while the kit still counts as complete.
    bool all = true;
    bindKitFunction(module, kit->Create, "SGFPM_Create", all);
    bindKitFunction(module, kit->Terminate, "SGFPM_Terminate", all);
    bindKitFunction(module, kit->EnumerateDevice, "SGFPM_EnumerateDevice", all);
    bindKitFunction(module, kit->Init, "SGFPM_Init", all);
    bindKitFunction(module, kit->SetTemplateFormat, "SGFPM_SetTemplateFormat", all);
    bindKitFunction(module, kit->OpenDevice, "SGFPM_OpenDevice", all);
    bindKitFunction(module, kit->GetDeviceInfo, "SGFPM_GetDeviceInfo", all);
    bindKitFunction(module, kit->GetMaxTemplateSize, "SGFPM_GetMaxTemplateSize", all);
    bindKitFunction(module, kit->SetCallBackFunction, "SGFPM_SetCallBackFunction", all);
    bindKitFunction(module, kit->SetLedOn, "SGFPM_SetLedOn", all);
    bindKitFunction(module, kit->GetImageEx, "SGFPM_GetImageEx", all);
    bindKitFunction(module, kit->GetImageQuality, "SGFPM_GetImageQuality", all);
    bindKitFunction(module, kit->CreateTemplate, "SGFPM_CreateTemplate", all);
    bindKitFunction(module, kit->GetTemplateSize, "SGFPM_GetTemplateSize", all);
    bindKitFunction(module, kit->GetNumOfMinutiae, "SGFPM_GetNumOfMinutiae", all);
    bindKitFunction(module, kit->CloseDevice, "SGFPM_CloseDevice", all);
    return all ? std::move(kit) : nullptr;
  }
};

std::uint32_t mapSecuGenStatus(secugen::Status status) {
  switch (status) {
    case 0: return kBioCaptureOk;
    case 3: return kBioCaptureTooBadQuality;
    case 54: return kBioCaptureNoFingerprint;
    default: return kBioCaptureFailed;
  }
}

// The kit's count is checked against the length, in 64 bits so that three times the count cannot
// overflow, and against byte 27 of the record, which also limits it to 255. With 30 minutiae, 28 +
// 90 = 118 bytes must fit in the template; bytes beyond them are accepted and ignored.
std::unique_ptr<MinutiaeList> checkSecuGenTemplate(const unsigned char* buffer, std::size_t bufferLength,
                                                   std::uint32_t templateLength, std::uint32_t minutiaeCount) {
  static const unsigned char kHeader[8] = {0x46, 0x4D, 0x52, 0x00, 0x20, 0x32, 0x30, 0x00};
  if (buffer == nullptr || bufferLength < kTemplateHeader || templateLength > bufferLength) return nullptr;
  const std::uint64_t needed = kTemplateHeader + 3ull * minutiaeCount;
  if (needed > templateLength || std::memcmp(buffer, kHeader, sizeof kHeader) != 0 || buffer[27] != minutiaeCount)
    return nullptr;
  return makeCompactMinutiaeList(buffer + kTemplateHeader, 3u * minutiaeCount);
}

// Climbs the device tree from the reader. Below a 072F:221A parent the search first moves up one
// level, to that parent. The device reached must have 05E3:0608 as its parent and 1162:2200 among
// its siblings. An id that cannot be read comes back empty and matches no pattern, which makes the
// answer false.
bool checkCompositeReader(const std::string& readerInstanceId) {
  std::string candidate = readerInstanceId;
  std::string parent = getParentDeviceId(candidate);
  if (beginsWith(parent, "USB\\VID_072F&PID_221A")) {
    candidate = parent;
    parent = getParentDeviceId(candidate);
  }
  if (!beginsWith(parent, "USB\\VID_05E3&PID_0608")) return false;
  for (const std::string& sibling : getSiblingDeviceIds(candidate))
    if (beginsWith(sibling, "USB\\VID_1162&PID_2200")) return true;
  return false;
}

bool probeSecuGenKit(BioKitRegistry& registry, const std::string& folder) {
  // Both answer the verified copies loaded by the pass.
  HMODULE amx = LoadLibraryA((folder + kAmxLibrary).c_str());
  HMODULE kit = LoadLibraryA((folder + kKitLibrary).c_str());
  bool usable = false;
  if (amx != nullptr && kit != nullptr) {
    if (auto functions = SecuGenBiometricService::Kit::bind(kit)) {
      secugen::Handle handle = nullptr;
      // A kit that loads but cannot create a handle is not usable. The trial handle is released at
      // once, because each service creates its own.
      if (functions->Create(&handle) == 0 && handle != nullptr) {
        functions->Terminate(handle);
        usable = true;
      }
    }
  }
  return keepKitLibraries(registry, BioKitId::SecuGen, folder, {{kAmxLibrary, amx}, {kKitLibrary, kit}}, usable);
}

SecuGenBiometricService::SecuGenBiometricService(FileLogger* logger, BioKitRegistry& registry)
    : m_registry(registry), m_logger(logger) {}

// finalize goes first because it may still signal the event that is closed next. The destructor is
// defined here, where Kit is a complete type, as the unique_ptr to it requires.
SecuGenBiometricService::~SecuGenBiometricService() {
  finalize();
  if (m_cancelEvent != nullptr) CloseHandle(m_cancelEvent);
}

// Binds the functions on first use and then keeps them. A binding that fails leaves m_kit null, so
// the next call tries again.
bool SecuGenBiometricService::kitUsable() {
  if (!m_registry.loadSecuGenKit()) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_kit) m_kit = Kit::bind(m_registry.keptLibrary(BioKitId::SecuGen, kKitLibrary));
  return m_kit != nullptr;
}

// The zero timeout makes this a poll. The event is manual-reset, so looking does not clear it, and
// the callback and the later checks all see the same cancel. Without an event nothing counts as
// cancelled.
bool SecuGenBiometricService::cancelSignalled() const {
  return m_cancelEvent != nullptr && WaitForSingleObject(m_cancelEvent, 0) == WAIT_OBJECT_0;
}

// GetImageEx runs inside step with m_lock held, so this must not take the lock: the capture could
// deadlock on itself.
std::uint32_t SecuGenBiometricService::captureCallback(void* context) {
  if (context == nullptr) return kCallbackStop;
  return static_cast<SecuGenBiometricService*>(context)->cancelSignalled() ? kCallbackStop : kCallbackGoOn;
}

// Holds m_lock for the whole of kitStep, so finalize cannot terminate the handle under a running
// kit call. kitStep must therefore not call anything that takes the lock again, such as
// countBioDevice.
template <typename Step>
secugen::Status SecuGenBiometricService::step(const Step& kitStep) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_handle == nullptr || !m_kit) return kNoKitCall;
  return kitStep(*m_kit, m_handle);
}

bool SecuGenBiometricService::initialize() {
  logTrace(m_logger, u"SecuGenBiometricService::initialize");
  bool result = false;
  if (kitUsable()) {
    std::string name;
    {
      // Copied in a scope of its own, because detectDevice takes the same lock. A name left by an
      // earlier initializeDevice is looked for again; an empty one accepts the enumerated sensors
      // without the composite test.
      std::lock_guard<std::mutex> lock(m_lock);
      name = m_deviceName;
    }
    result = detectDevice(name);
  }
  logTrace(m_logger, u"SecuGenBiometricService::initialize (Return = %d)", result ? 1 : 0);
  return result;
}

// serialNumber goes only into the log; the choice rests on the instance id. kitUsable must come
// first, since detectDevice uses m_kit unchecked.
bool SecuGenBiometricService::initializeDevice(const std::string& deviceInstanceId, const std::string& serialNumber) {
  logTrace(m_logger, u"SecuGenBiometricService::initializeDevice ('%s' - '%s')",
           core::toWide(deviceInstanceId).c_str(), core::toWide(serialNumber).c_str());
  const bool result = kitUsable() && detectDevice(deviceInstanceId);
  logTrace(m_logger, u"SecuGenBiometricService::initializeDevice (Return = %d)", result ? 1 : 0);
  return result;
}

// Returns whether there is a kit handle, not whether a sensor was found; countBioDevice tells
// that. The old selection is dropped first, so a failed enumeration leaves none. An existing
// handle is used again.
bool SecuGenBiometricService::detectDevice(const std::string& deviceName) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_deviceCount = 0;
  m_sensor = nullptr;
  if (m_handle == nullptr) {
    secugen::Handle handle = nullptr;
    if (m_kit->Create(&handle) != 0 || handle == nullptr) {
      // Every SecuGen service of the process now behaves as if the kit had not loaded.
      m_registry.clearUsable(BioKitId::SecuGen);
      handle = nullptr;
    }
    m_handle = handle;
  }
  if (m_handle != nullptr) {
    std::uint32_t count = 0;
    secugen::SensorEntry* list = nullptr;
    if (m_kit->EnumerateDevice(m_handle, &count, &list) == 0) {
      if (!deviceName.empty()) {
        m_deviceName = deviceName;
        // A named reader gets at most one sensor, the first of the list, and only if it passes the
        // composite test. With three sensors enumerated the count is then 1; without a name it
        // would be 3, again with the first selected.
        if (count != 0 && list != nullptr && checkCompositeReader(deviceName)) {
          m_deviceCount = 1;
          m_sensor = list;
        }
      } else {
        m_deviceName.clear();
        m_deviceCount = list != nullptr ? count : 0;
        m_sensor = list;
      }
    }
  }
  if (m_registry.loadSecuGenKit()) {
    // The manual-reset event is created once, not signalled; later detections clear a cancel left
    // over from before.
    if (m_cancelEvent == nullptr)
      m_cancelEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    else
      ResetEvent(m_cancelEvent);
  }
  return m_handle != nullptr;
}

std::uint32_t SecuGenBiometricService::countBioDevice() {
  std::uint32_t count = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    count = m_deviceCount;
  }
  logTrace(m_logger, u"SecuGenBiometricService::countBioDevice (Return = %d)", static_cast<int>(count));
  return count;
}

// The closing steps of a capture that opened the sensor, however it ends.
class SecuGenBiometricService::Capture {
 public:
  Capture(SecuGenBiometricService& service) : m_service(service) { m_service.m_captureActive.store(true); }
  // Runs on every way out of capture once the sensor is open, exceptions included. The callback is
  // removed so that the kit keeps no pointer to this service. After finalize the handle is null
  // and step makes no kit call, so a terminated handle is not used again.
  ~Capture() {
    image.resize(0, false);
    templ.resize(0, false);
    m_service.m_captureActive.store(false);
    if (m_service.m_cancelEvent != nullptr) ResetEvent(m_service.m_cancelEvent);
    m_service.step([](Kit& kit, secugen::Handle handle) {
      kit.SetCallBackFunction(handle, 1, nullptr, nullptr);
      kit.SetLedOn(handle, 0);
      return kit.CloseDevice(handle);
    });
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  core::IntBuffer<unsigned char> image;
  core::IntBuffer<unsigned char> templ;

 private:
  SecuGenBiometricService& m_service;
};

std::uint32_t SecuGenBiometricService::getMinutiae(std::unique_ptr<MinutiaeList>& minutiae, std::uintptr_t,
                                                   std::uint8_t, std::int32_t, std::int32_t, void*,
                                                   BioStatusCallback statusCallback) {
  logTrace(m_logger, u"SecuGenBiometricService::getMinutiae");
  std::unique_ptr<MinutiaeList> list;
  std::uint32_t result = kBioCaptureFailed;
  try {
    result = capture(list, std::move(statusCallback));
  } catch (const std::exception&) {
    result = kBioCaptureFailed;  // no memory for the buffers
  }
  minutiae = result == kBioCaptureOk ? std::move(list) : nullptr;
  logTrace(m_logger, u"SecuGenBiometricService::getMinutiae (Return = %08X)", result);
  return result;
}

std::uint32_t SecuGenBiometricService::capture(std::unique_ptr<MinutiaeList>& minutiae,
                                               BioStatusCallback statusCallback) {
  if (!kitUsable()) return kBioCaptureFailed;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_handle == nullptr || m_sensor == nullptr || m_deviceCount == 0) return kBioCaptureFailed;
  }
  BioStatusAdapter adapter;
  secugen::Status status = step([&](Kit& kit, secugen::Handle handle) {
    // The selection as it stands under the lock: a detection in between may have changed it.
    if (m_sensor == nullptr) return kNoKitCall;
    const secugen::Status initialised = kit.Init(handle, m_sensor->name);
    return initialised != 0 ? initialised : kit.SetTemplateFormat(handle, secugen::kTemplateFormat);
  });
  if (cancelSignalled()) return kBioCaptureCancelled;
  if (status != 0) return mapSecuGenStatus(status);

  status = step([&](Kit& kit, secugen::Handle handle) {
    return m_sensor != nullptr ? kit.OpenDevice(handle, m_sensor->deviceId) : kNoKitCall;
  });
  // A successful open is followed by the Capture object even when a cancel has come, because its
  // destructor closes the sensor. A failed open has nothing to close and reports its own status.
  const bool cancelledAtOpen = cancelSignalled();
  if (status != 0) return mapSecuGenStatus(status);
  Capture capture(*this);
  if (cancelledAtOpen) return kBioCaptureCancelled;
  // After each step: the event first (a cancelled kit's own status is ignored), then the step,
  // then whether finalize ended the capture.
  auto outcome = [&](secugen::Status stepStatus) -> std::uint32_t {
    if (cancelSignalled()) return kBioCaptureCancelled;
    if (stepStatus != 0) return mapSecuGenStatus(stepStatus);
    return m_captureActive.load() ? kBioCaptureOk : kBioCaptureCancelled;
  };

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t maxTemplate = 0;
  status = step([&](Kit& kit, secugen::Handle handle) {
    unsigned char info[secugen::kSensorInfoSize] = {};
    secugen::Status s = kit.GetDeviceInfo(handle, info);
    if (s != 0) return s;
    width = readField(info, secugen::kSensorWidthOffset);
    height = readField(info, secugen::kSensorHeightOffset);
    s = kit.GetMaxTemplateSize(handle, &maxTemplate);
    return s != 0 ? s : kit.SetCallBackFunction(handle, 1, &captureCallback, this);
  });
  if (const std::uint32_t result = outcome(status); result != kBioCaptureOk) return result;

  // Sized from what the sensor has just reported: 300 by 400 pixels make 120,002 bytes with the
  // two extra. If the memory runs out, getMinutiae answers kBioCaptureFailed and the Capture
  // destructor still closes the sensor.
  capture.image.resize(static_cast<std::size_t>(width) * height + 2, false);
  capture.templ.resize(static_cast<std::size_t>(maxTemplate) + 2, false);
  if (statusCallback) adapter.m_statusCallback = std::move(statusCallback);
  status = step([](Kit& kit, secugen::Handle handle) { return kit.SetLedOn(handle, 1); });
  if (status != 0) return mapSecuGenStatus(status);

  startBioCapture(adapter);
  logTrace(m_logger, u"SecuGenBiometricService::getMinutiae::tryCaptureImage");
  // Seconds to the milliseconds that GetImageEx takes: 30 becomes 30000.
  const std::uint32_t timeout = getBioCaptureTimeout() * 1000;
  status = step([&](Kit& kit, secugen::Handle handle) {
    return kit.GetImageEx(handle, capture.image.empty() ? nullptr : capture.image.data(), timeout, nullptr,
                          m_imageQuality);
  });
  if (const std::uint32_t result = outcome(status); result != kBioCaptureOk) return result;

  reportBioStatus(&adapter, kBioStatusCaptured);
  logTrace(m_logger, u"SecuGenBiometricService::getMinutiae::tryGetImageQuality");
  std::uint32_t quality = 0;
  // With no image or a zero dimension the kit is not asked, and kNoKitCall ends the capture as
  // failed.
  status = capture.image.empty() || width == 0 || height == 0
               ? kNoKitCall
               : step([&](Kit& kit, secugen::Handle handle) {
                   return kit.GetImageQuality(handle, width, height, capture.image.data(), &quality);
                 });
  if (const std::uint32_t result = outcome(status); result != kBioCaptureOk) return result;

  logTrace(m_logger, u"SecuGenBiometricService::getMinutiae::tryExtractTemplate");
  std::uint32_t templateLength = static_cast<std::uint32_t>(capture.templ.size());
  std::uint32_t count = 0;
  // The three calls share one step, so neither a detection nor finalize can slip in between making
  // the template and measuring it. Each runs only if the one before succeeded.
  status = capture.image.empty() ? kNoKitCall : step([&](Kit& kit, secugen::Handle handle) {
    const secugen::FingerInfo finger{0, 1, 0, static_cast<std::uint16_t>(quality)};
    unsigned char* templ = capture.templ.empty() ? nullptr : capture.templ.data();
    secugen::Status s = kit.CreateTemplate(handle, &finger, capture.image.data(), templ);
    if (s == 0) s = kit.GetTemplateSize(handle, templ, &templateLength);
    if (s == 0) s = kit.GetNumOfMinutiae(handle, secugen::kTemplateFormat, templ, &count);
    return s;
  });
  // The image is given up as soon as the template step is over. From here a cancel no longer
  // changes the result; the step's status and the template check decide.
  capture.image.resize(0, false);
  if (status != 0) return mapSecuGenStatus(status);

  std::unique_ptr<MinutiaeList> list =
      checkSecuGenTemplate(capture.templ.data(), capture.templ.size(), templateLength, count);
  if (!list) return kBioCaptureFailed;
  minutiae = std::move(list);
  return kBioCaptureOk;
}

// Without the lock: a capture holds it for the whole kit capture call.
// A cancel before the capture stays signalled for it, until a detection or the capture's end.
void SecuGenBiometricService::cancel() {
  // This only signals: the capture reacts when the kit next runs captureCallback or at the next
  // check between steps.
  if (m_registry.loadSecuGenKit() && m_cancelEvent != nullptr) SetEvent(m_cancelEvent);
  logTrace(m_logger, u"SecuGenBiometricService::cancel");
}

// Waits on m_lock for a kit step in progress. For a capture caught between two steps, the
// signalled event makes its next check answer cancelled, and the null handle keeps its closing
// step away from the kit. The functions stay bound, so a later detection can create a new handle.
void SecuGenBiometricService::finalize() {
  logTrace(m_logger, u"SecuGenBiometricService::finalize");
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_registry.loadSecuGenKit() && m_kit) {
      if (m_handle != nullptr) {
        if (m_captureActive.load() && m_cancelEvent != nullptr) SetEvent(m_cancelEvent);
        m_kit->Terminate(m_handle);
      }
      m_handle = nullptr;
      m_captureActive.store(false);
    }
    m_sensor = nullptr;
    m_deviceCount = 0;
  }
  logTrace(m_logger, u"SecuGenBiometricService::finalize (Return)");
}

std::string SecuGenBiometricService::getKitFolder() {
  return m_registry.loadSecuGenKit() ? m_registry.kitFolder(BioKitId::SecuGen) : std::string();
}

}  // namespace scframework::biometric
