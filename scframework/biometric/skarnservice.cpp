/*
 * Detects fingerprint sensors through the Tarsel SDK and captures one finger from the chosen
 * sensor as a compact template. A detection makes the device object and stores a sensor count and
 * an index; a capture refuses to run without them, so initializeDevice has to come first.
 * Detection and capture each hold m_lock from start to end, which is why cancel works without it,
 * through atomic flags that the capture raises and reads in a fixed order. SDK error numbers are
 * turned into the result codes of getMinutiae on the way out.
 */
#include "scframework/biometric/skarnservice.h"

#include <cstring>
#include <vector>

#include "minidriver/settings/filelogger.h"
#include "platform/process.h"
#include "platform/tarselsdk.h"
#include "scframework/biometric/kitloader.h"
#include "scframework/core/textutils.h"

namespace scframework::biometric {

namespace {

constexpr const char* kSkarnDriver = "Skarn100.dll";
constexpr const char* kSkarnSdk = "TARSEL_SDK.dll";
// The format asked of Capture; the fetched bytes go straight to makeCompactMinutiaeList, so the
// two have to agree.
constexpr T_TARSEL_TYPE_TEMPLATE kCompactCardTemplate = 8;
constexpr std::int32_t kSdkCancelled = -26;  // the SDK's answer to a cancelled capture

// Clears a flag however the scope is left.
struct FlagClear {
  // Held by reference, so the flag has to outlive the guard.
  std::atomic<bool>& flag;
  ~FlagClear() { flag.store(false); }
};

}  // namespace

// Numbers not listed become 1, and -64 and -65 share 8. A capture stopped with kSdkCancelled (-26)
// therefore leaves getMinutiae as 2.
std::uint32_t mapSkarnError(std::int32_t sdkError) {
  switch (sdkError) {
    case 0: return 0;
    case -2: return 3;
    case -3: return 4;
    case -5: return 5;
    case -19: return 7;
    case -26: return 2;
    case -42: return 9;
    case -46: return 10;
    case -47: return 11;
    case -64:
    case -65: return 8;
    case -66: return 15;
    case -73: return 14;
    case -74: return 13;
    case -75: return 12;
    default: return 1;
  }
}

std::int32_t skarnCaptureCallback(void* argument, std::int32_t command, void* data) {
  if (argument == nullptr || command != kTarselCallbackLiveState || data == nullptr) return 0;
  std::int32_t state = 0;
  // The SDK hands over an untyped pointer; copying the bytes avoids any assumption about its
  // alignment.
  std::memcpy(&state, data, sizeof state);
  // Indexed by the SDK's live state: state 0 reports 22 and state 5 reports 20. The -2 at state 6
  // marks a state that is not reported, and states below 0 or above 11 are dropped.
  static constexpr std::int32_t kStatus[] = {22, 23, 24, 25, 26, 20, -2, 21, 10, 12, 11, 0};
  if (state >= 0 && state < static_cast<std::int32_t>(std::size(kStatus)) && kStatus[state] != -2)
    reportBioStatus(static_cast<BioStatusAdapter*>(argument), kStatus[state]);
  return 0;
}

// Nothing is registered until both libraries are loaded and the SDK has answered, so a failed step
// leaves the registry as it was and frees what it loaded.
bool skarnKitLastStep(BioKitRegistry& registry, const std::string& folder) {
  HMODULE sdk = nullptr;
  HMODULE driver = nullptr;
  try {
    // Both answer the verified copies loaded by the pass.
    sdk = LoadLibraryA((folder + kSkarnSdk).c_str());
    if (sdk == nullptr) return false;
    {
      // The inner scope destroys the device and the binding before any FreeLibrary below can
      // unload the code they call.
      platform::TarselSdk binding(sdk);
      C_TARSEL_Device device(binding);
      std::int32_t count = 0;
      // The count is not looked at: the kit passes with no sensor attached, and only an exception
      // from the SDK fails it.
      device.InitUsbDevicesNameEnum(&count);
    }
    driver = LoadLibraryA((folder + kSkarnDriver).c_str());
    if (driver == nullptr) {
      FreeLibrary(sdk);
      return false;
    }
  } catch (...) {
    // The driver needs no release here, because nothing in the block throws once its handle is
    // assigned.
    if (sdk != nullptr) FreeLibrary(sdk);
    return false;
  }
  // The usable mark comes last, when both handles are already kept for keptLibrary to find.
  registry.keepLibrary(BioKitId::Skarn, kSkarnDriver, driver);
  registry.keepLibrary(BioKitId::Skarn, kSkarnSdk, sdk);
  registry.setUsable(BioKitId::Skarn, folder);
  return true;
}

// The registry is kept by reference and must outlive the service, whose destructor still calls it
// through finalize.
SkarnBiometricService::SkarnBiometricService(FileLogger* logger, BioKitRegistry& registry)
    : m_registry(registry), m_logger(logger) {}

SkarnBiometricService::~SkarnBiometricService() {
  // Called before the lock is taken, since finalize locks the same non-recursive mutex.
  finalize();
  std::lock_guard<std::mutex> lock(m_lock);
  m_serialNumber.clear();
  m_device.reset();
}

// Callers hold m_lock. The SDK binding is made at the first true check and reused afterwards.
bool SkarnBiometricService::kitUsable() {
  if (!m_registry.loadSkarnKit()) return false;
  if (!m_sdk) m_sdk = std::make_unique<platform::TarselSdk>(m_registry.keptLibrary(BioKitId::Skarn, kSkarnSdk));
  return true;
}

bool SkarnBiometricService::initialize() {
  logTrace(m_logger, u"SkarnBiometricService::initialize");
  if (m_registry.loadSkarnKit()) {
    std::string serial;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // Copied out so that the lock is free again when initializeDevice takes it. A repeated
      // initialize thus looks for the same sensor as the detection before it.
      serial = m_serialNumber;
    }
    initializeDevice("", serial);
  }
  const bool usable = m_registry.loadSkarnKit();
  logTrace(m_logger, u"SkarnBiometricService::initialize (Return = %d)", usable ? 1 : 0);
  return usable;
}

// The instance id is only logged; the sensor is chosen by serial number alone. The answer tells
// whether the kit is usable, so it can be true with no sensor found.
bool SkarnBiometricService::initializeDevice(const std::string& deviceInstanceId, const std::string& serialNumber) {
  logTrace(m_logger, u"SkarnBiometricService::initializeDevice ('%s' - '%s')", core::toWide(deviceInstanceId).c_str(),
           core::toWide(serialNumber).c_str());
  {
    std::lock_guard<std::mutex> lock(m_lock);
    try {
      if (kitUsable()) searchSensor(serialNumber);
    } catch (...) {
      m_registry.clearUsable(BioKitId::Skarn);
    }
  }
  const bool usable = m_registry.loadSkarnKit();
  logTrace(m_logger, u"SkarnBiometricService::initializeDevice (Return = %d)", usable ? 1 : 0);
  return usable;
}

// Under m_lock, after a true kit check.
void SkarnBiometricService::searchSensor(const std::string& serialNumber) {
  m_cancelPending.store(false);
  // Reset before the SDK is called: if a later step throws, the count stays 0 and getMinutiae
  // refuses.
  m_deviceCount = 0;
  m_sensorIndex = 0;
  m_device.reset();
  m_device = std::make_unique<C_TARSEL_Device>(*m_sdk);
  std::int32_t sensors = 0;
  m_device->InitUsbDevicesNameEnum(&sensors);
  if (!serialNumber.empty()) {
    // Remembered even if no sensor matches, so a later initialize searches for it again.
    m_serialNumber = serialNumber;
    for (std::int32_t i = 0; i < sensors; ++i) {
      const char* name = nullptr;
      const char* properties = nullptr;
      m_device->GetUsbDevicesNameEnum(static_cast<std::uint32_t>(i), name, properties);
      // The null test has to come first, as comparing a std::string with a null pointer is
      // undefined. With three sensors and a match at position 1, the count becomes 1 and the index
      // 1.
      if (name != nullptr && serialNumber == name) {
        m_deviceCount = 1;
        m_sensorIndex = static_cast<std::uint32_t>(i);
        break;
      }
    }
  } else {
    m_serialNumber.clear();
    // Without a serial number all sensors count, the index stays 0 and a capture opens the first.
    // A negative count becomes 0.
    m_deviceCount = sensors > 0 ? static_cast<std::uint32_t>(sensors) : 0;
  }
}

std::uint32_t SkarnBiometricService::countBioDevice() {
  std::uint32_t count = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The result of the last detection, not a new enumeration.
    count = m_deviceCount;
  }
  logTrace(m_logger, u"SkarnBiometricService::countBioDevice (Return = %d)", static_cast<int>(count));
  return count;
}

std::uint32_t SkarnBiometricService::getMinutiae(std::unique_ptr<MinutiaeList>& minutiae, std::uintptr_t,
                                                 std::uint8_t, std::int32_t, std::int32_t, void*,
                                                 BioStatusCallback statusCallback) {
  logTrace(m_logger, u"SkarnBiometricService::getMinutiae");
  std::lock_guard<std::mutex> lock(m_lock);
  // This return comes before the guard below, so a pending cancel survives it.
  if (!kitUsable() || !m_device || m_deviceCount == 0) {
    minutiae.reset();
    logTrace(m_logger, u"SkarnBiometricService::getMinutiae (Return = 0x%08X)", kBioCaptureFailed);
    return kBioCaptureFailed;
  }
  // A cancel is spent by the capture it reaches, however that ends.
  FlagClear cancelSpent{m_cancelPending};
  if (m_cancelPending.load()) {
    minutiae.reset();
    logTrace(m_logger, u"SkarnBiometricService::getMinutiae (Return = 0x%08X)", kBioCaptureCancelled);
    return kBioCaptureCancelled;
  }
  C_TARSEL_TemplateList templates(*m_sdk);
  std::vector<std::uint8_t> buffer(1024, 0);
  BioStatusAdapter adapter;

  const char* name = nullptr;
  const char* properties = nullptr;
  // Detection stored only an index, so the name needed for opening is looked up again.
  m_device->GetUsbDevicesNameEnum(m_sensorIndex, name, properties);
  const std::int32_t opened = m_device->OpenUsbDevice(name, m_openWait, nullptr);
  if (opened != 0) {
    minutiae.reset();
    const std::uint32_t result = mapSkarnError(opened);
    logTrace(m_logger, u"SkarnBiometricService::getMinutiae (Return = %08X : TarselErr = %d)", result, opened);
    return result;
  }
  FlagClear sensorOpen{m_sensorOpen};
  m_sensorOpen.store(true);
  if (statusCallback) adapter.m_statusCallback = std::move(statusCallback);
  reportBioStatus(&adapter, kBioStatusReset);
  std::int32_t captured = 0;
  {
    FlagClear capturing{m_capturing};
    m_capturing.store(true);
    reportBioStatus(&adapter, kBioStatusCapturing);
    // Set before the pending cancel is read, as cancel sets it before it reads the flags: a cancel
    // from here on reaches the SDK, one before it stops the capture here.
    if (m_cancelPending.load()) {
      captured = kSdkCancelled;
    } else {
      logTrace(m_logger, u"SkarnBiometricService::getMinutiae --> Capture");
      // The timeout is passed unscaled, unlike in the Suprema service, which multiplies it by
      // 1000. The adapter's address goes along as the callback's argument, so the adapter must
      // live until Capture returns.
      captured = m_device->Capture(static_cast<std::uint16_t>(getBioCaptureTimeout()), 1, kCompactCardTemplate, 0,
                                   255, 1, 1, skarnCaptureCallback, &adapter, templates, 0, 0, buffer.data(), 0, 3, 2,
                                   0, nullptr, 0, 0);
    }
  }
  if (captured != 0) {
    minutiae.reset();
    m_sensorOpen.store(false);
    const std::uint32_t result = mapSkarnError(captured);
    logTrace(m_logger, u"SkarnBiometricService::getMinutiae (Return = 0x%08X : TarselErr = %d)", result, captured);
    return result;
  }
  reportBioStatus(&adapter, kBioStatusCaptured);
  logTrace(m_logger, u"SkarnBiometricService::getMinutiae --> GetTemplate");
  T_TARSEL_TYPE_TEMPLATE type = 0;
  std::uint32_t length = 0;
  std::uint8_t* data = nullptr;
  std::uint8_t quality = 255;
  // One finger was captured, so the template at index 0 is taken; its type and quality are not
  // used.
  const std::int32_t fetched = templates.GetTemplate(0, type, length, data, quality);
  m_sensorOpen.store(false);
  if (fetched != 0) {
    minutiae.reset();
    const std::uint32_t result = mapSkarnError(fetched);
    logTrace(m_logger, u"SkarnBiometricService::getMinutiae (Return = 0x%08X : TarselErr = %d)", result, fetched);
    return result;
  }
  minutiae = makeCompactMinutiaeList(data, data != nullptr ? length : 0);
  logTrace(m_logger, u"SkarnBiometricService::getMinutiae (Return = 0x%08X)", kBioCaptureOk);
  return kBioCaptureOk;
}

// Without m_lock: a capture holds it. The device object cannot change while both flags are set.
// A cancel before the capture is kept for it.
void SkarnBiometricService::cancel() {
  if (m_registry.loadSkarnKit()) m_cancelPending.store(true);
  if (m_registry.loadSkarnKit() && m_sensorOpen.load() && m_capturing.load() && m_device) {
    try {
      m_device->CancelLiveAcquisition();
    } catch (...) {
      // With the flag down, further cancels skip the SDK until the next capture raises it.
      m_capturing.store(false);
    }
  }
  logTrace(m_logger, u"SkarnBiometricService::cancel");
}

// Unlike cancel this takes m_lock. The device object, the count and the serial number stay, so
// countBioDevice still gives the last detection's answer.
void SkarnBiometricService::finalize() {
  logTrace(m_logger, u"SkarnBiometricService::finalize");
  if (m_registry.loadSkarnKit()) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_device) {
      try {
        m_device->CancelLiveAcquisition();
      } catch (...) {
        m_capturing.store(false);
      }
    }
    m_sensorOpen.store(false);
    m_capturing.store(false);
  }
  logTrace(m_logger, u"SkarnBiometricService::finalize (Return)");
}

std::string SkarnBiometricService::getKitFolder() {
  return m_registry.loadSkarnKit() ? m_registry.kitFolder(BioKitId::Skarn) : std::string();
}

}  // namespace scframework::biometric
