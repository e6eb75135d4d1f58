#include "scframework/biometric/lumidigmservice.h"

#include <cstring>

#include "minidriver/settings/filelogger.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "platform/winerror.h"
#include "scframework/biometric/deviceids.h"
#include "scframework/biometric/kitloader.h"
#include "scframework/biometric/servicechoice.h"
#include "scframework/core/textutils.h"

namespace scframework::biometric {

namespace {

constexpr const char* kLumidigmKit = "LumidigmVCom.dll";
constexpr std::int32_t kNoSensor = 132;  // also what a kit step that raised reports
constexpr std::uint32_t kTemplateLimit = 2048;
constexpr std::int32_t kOptionReady = 0x1001;
constexpr std::int32_t kOptionTemplate = 4;

bool signalled(const std::shared_ptr<platform::KernelObject>& event) {
  return event && event->wait(0) == WAIT_OBJECT_0;
}

// The card reader sits in the composite device of a Lumidigm sensor.
bool isLumidigmCompositeReader(const std::string& deviceName) {
  if (!usbIdMatches(getParentDeviceId(deviceName), "USB\\VID_04B4&PID_6570")) return false;
  return countUsbIdMatches(getSiblingDeviceIds(deviceName), {"USB\\VID_1FAE&PID_0021"}) > 0;
}

}  // namespace

std::atomic<LumidigmDeviceContext*> currentLumidigmCapture{nullptr};

std::uint32_t mapLumidigmStatus(std::int32_t status) {
  switch (status) {
    case 0: return kBioCaptureOk;
    case 134:
    case 136: return 5;
    case 137:
    case 154: return kBioCaptureNoFingerprint;
    case 170: return kBioCaptureCancelled;
    default: return kBioCaptureFailed;
  }
}

std::int32_t onCaptureProgress(std::int32_t event) {
  LumidigmDeviceContext* capture = currentLumidigmCapture.load();
  if (capture == nullptr) return 0;
  if (signalled(capture->cancelEvent)) return -2;
  if (capture->adapter == nullptr) return 0;
  std::int32_t status = -1;
  switch (event) {
    case 0: status = 10; break;
    case 2:
    case 4: status = 22; break;
    case 5: status = 23; break;
    case 6: status = 24; break;
    case 7: status = 25; break;
    case 8: status = 26; break;
    case 12: status = 12; break;
    default: return 0;
  }
  reportBioStatus(capture->adapter, status);
  return 0;
}

bool probeLumidigmKit(BioKitRegistry& registry, const std::string& folder) {
  return probeKitLibrary(registry, BioKitId::Lumidigm, folder, kLumidigmKit, [](HMODULE kit) {
    std::int32_t count = 0;
    return platform::LumidigmVCom(kit).getNumDevices(&count) == 0;
  });
}

LumidigmBiometricService::LumidigmBiometricService(FileLogger* logger, BioKitRegistry& registry)
    : KitReaderService(logger, registry, BioKitId::Lumidigm,
                       {u"LumidigmBiometricService", u"initializeDevice('%s' - '%s')"}) {}

LumidigmBiometricService::~LumidigmBiometricService() { finalize(); }

bool LumidigmBiometricService::kitUsable() {
  if (!kitLoaded()) return false;
  if (!m_kit) m_kit = std::make_unique<platform::LumidigmVCom>(m_registry.keptLibrary(BioKitId::Lumidigm, kLumidigmKit));
  return true;
}

bool LumidigmBiometricService::detectDevice(const std::string& deviceName) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    try {
      m_deviceCount = 0;
      if (!kitUsable()) return false;
      std::int32_t count = 0;
      if (m_kit->getNumDevices(&count) != 0) {
        m_registry.clearUsable(BioKitId::Lumidigm);
      } else if (!deviceName.empty()) {
        m_deviceName = deviceName;
        m_deviceCount = isLumidigmCompositeReader(deviceName) ? 1 : 0;
      } else {
        m_deviceName.clear();
        m_deviceCount = count > 0 ? count : 0;
      }
      if (kitLoaded()) armCancelEvent();
    } catch (...) {
      m_registry.clearUsable(BioKitId::Lumidigm);
      m_deviceCount = 0;
      return false;
    }
  }
  if (kitLoaded() && m_deviceCount != 0) {
    prepareCapture();  // a failure is repeated at the next capture
    return true;
  }
  return m_deviceCount != 0;
}

std::int32_t LumidigmBiometricService::prepareCapture() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_deviceCount == 0) return kNoSensor;
  try {
    if (m_context.open == 0) {
      m_context = LumidigmDeviceContext{};
      if (const std::int32_t opened = m_kit->open(&m_context.record); opened != 0) return opened;
      m_context.open = 1;
    }
    V100_CMD command{};
    if (const std::int32_t got = m_kit->getCmd(&m_context.record, &command); got != 0) return got;
    std::uint32_t ready = 1;
    m_kit->setOption(&m_context.record, kOptionReady, &ready, sizeof ready);
    std::uint32_t templ = 2;
    if (const std::int32_t set = m_kit->setOption(&m_context.record, kOptionTemplate, &templ, sizeof templ); set != 0)
      return set;
    const std::uint16_t timeout = static_cast<std::uint16_t>(getBioCaptureTimeout() & 0xFFFF);
    std::memcpy(command.bytes + kV100TimeoutOffset, &timeout, sizeof timeout);
    return m_kit->setCmd(&m_context.record, &command);
  } catch (...) {
    return kNoSensor;
  }
}

std::int32_t LumidigmBiometricService::tryCapture() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_deviceCount == 0) return kNoSensor;
  try {
    std::uint32_t out1 = 0, out2 = 0, out3 = 0, out4 = 0;
    return m_kit->captureCb(&m_context.record, 0, &out1, &out2, nullptr, &out3, &out4, 0, 0, onCaptureProgress);
  } catch (...) {
    return kNoSensor;
  }
}

std::int32_t LumidigmBiometricService::tryGetTemplate(core::IntBuffer<unsigned char>& buffer) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_deviceCount == 0) return kNoSensor;
  try {
    buffer.resize(kTemplateLimit, false);
    std::uint32_t size = kTemplateLimit;
    const std::int32_t status = m_kit->getTemplate(&m_context.record, buffer.data(), &size);
    // A length past the buffer is not believed: no template.
    if (status == 0 && size > 0 && size <= kTemplateLimit)
      buffer.resize(size, true);
    else
      buffer.resize(0, false);
    return status;
  } catch (...) {
    buffer.resize(0, false);
    return kNoSensor;
  }
}

void LumidigmBiometricService::releaseCapture() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_deviceCount != 0) m_context.cancelEvent.reset();
}

std::uint32_t LumidigmBiometricService::getMinutiae(std::unique_ptr<MinutiaeList>& minutiae, std::uintptr_t,
                                                    std::uint8_t, std::int32_t, std::int32_t, void*,
                                                    BioStatusCallback statusCallback) {
  logTrace(m_logger, u"LumidigmBiometricService::getMinutiae");
  if (!kitLoaded()) {
    minutiae.reset();
    logTrace(m_logger, u"LumidigmBiometricService::getMinutiae (Return = %08X)", kBioCaptureFailed);
    return kBioCaptureFailed;
  }
  core::IntBuffer<unsigned char> buffer;
  BioStatusAdapter adapter;
  const std::int32_t prepared = prepareCapture();
  const bool cancelledEarly = cancelSignalled();
  if (prepared != 0) {
    minutiae.reset();
    const std::uint32_t result = mapLumidigmStatus(prepared);
    logTrace(m_logger, u"LumidigmBiometricService::getMinutiae (Return = %08X)", result);
    return result;
  }
  m_captureActive.store(true);
  std::uint32_t result = kBioCaptureCancelled;
  if (!cancelledEarly) {
    currentLumidigmCapture.store(&m_context);
    m_context.cancelEvent = platform::referenceFromHandle(m_cancelEvent);
    if (statusCallback) adapter.m_statusCallback = std::move(statusCallback);
    m_context.adapter = &adapter;
    startBioCapture(adapter);
    logTrace(m_logger, u"LumidigmBiometricService::getMinutiae::tryCapture");
    const std::int32_t captured = tryCapture();
    if (cancelSignalled()) {
      result = kBioCaptureCancelled;
    } else if (captured != 0) {
      result = mapLumidigmStatus(captured);
    } else if (!m_captureActive.load()) {
      result = kBioCaptureCancelled;
    } else {
      reportBioStatus(&adapter, kBioStatusCaptured);
      logTrace(m_logger, u"LumidigmBiometricService::getMinutiae::tryGetTemplate");
      const std::int32_t fetched = tryGetTemplate(buffer);
      if (fetched != 0) {
        buffer.resize(0, false);
        result = mapLumidigmStatus(fetched);
      } else {
        result = convertToCompactMinutiae(minutiae, std::move(buffer), 0, 0) ? kBioCaptureOk : kBioCaptureNoFingerprint;
      }
    }
  }
  if (result != kBioCaptureOk) minutiae.reset();
  currentLumidigmCapture.store(nullptr);
  m_context.adapter = nullptr;
  buffer.resize(0, false);
  m_captureActive.store(false);
  if (m_cancelEvent != nullptr) ResetEvent(m_cancelEvent);
  releaseCapture();
  logTrace(m_logger, u"LumidigmBiometricService::getMinutiae (Return = %08X)", result);
  return result;
}

// Without m_lock: a capture holds it. A cancel before the capture stays signalled for it, until a
// detection or the capture's end.
void LumidigmBiometricService::cancel() {
  if (kitLoaded() && m_cancelEvent != nullptr) SetEvent(m_cancelEvent);
  logTrace(m_logger, u"LumidigmBiometricService::cancel");
}

bool LumidigmBiometricService::setStatusLed(std::uint32_t light) {
  if (!kitLoaded()) return false;
  const std::int32_t kitLight = light == 1 ? 1 : light == 2 ? 4 : 0;
  bool result = true;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    try {
      if (m_deviceCount != 0 && kitUsable()) m_kit->setLed(&m_context.record, kitLight);
    } catch (...) {
      result = false;
    }
  }
  logTrace(m_logger, u"LumidigmBiometricService::setStatusLed (Return = %d)", result ? 1 : 0);
  return result;
}

void LumidigmBiometricService::finalize() {
  logTrace(m_logger, u"LumidigmBiometricService::finalize");
  if (kitLoaded()) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_captureActive.load() && m_cancelEvent != nullptr) SetEvent(m_cancelEvent);
    m_context.cancelEvent.reset();
    try {
      if (m_context.open != 0 && kitUsable()) m_kit->close(&m_context.record);
    } catch (...) {
      // The sensor is given up either way.
    }
    m_context.open = 0;
    m_captureActive.store(false);
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_deviceCount = 0;
  }
  logTrace(m_logger, u"LumidigmBiometricService::finalize (Return)");
}

}  // namespace scframework::biometric
