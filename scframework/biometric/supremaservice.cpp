/*
 * Runs captures on a Suprema scanner through its kit library and accepts the result only as an ISO
 * finger minutiae record. A detection initialises or refreshes the kit and counts scanners;
 * getMinutiae then rechecks, opens, captures and extracts, converts and releases, in that order.
 * Each kit step takes m_lock for itself, so a finalize can come between two steps, and the steps
 * test the shared atomic state again instead of relying on the one before. cancel takes no lock:
 * it signals an event that the capture reads and aborts the kit's capture from the calling thread.
 */
#include "scframework/biometric/supremaservice.h"

#include <cstring>
#include <vector>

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

constexpr const char* kSupremaKit = "UFScanner.dll";
// Also the status of a step that was skipped for want of an initialised kit or a scanner; it ends
// as kBioCaptureFailed.
constexpr std::int32_t kNoScanner = -1;
constexpr std::int32_t kKitFault = -999;  // what a kit step that raised reports
// When capture answers this, the capture is repeated with captureSecond and the template is read
// with extractSecond.
constexpr std::int32_t kSecondCapturePath = -111;
constexpr std::int32_t kTemplateTypeIso = 2002;
constexpr std::int32_t kParameterTimeout = 201;
constexpr const char* kHubId = "USB\\VID_0424&PID_2514";
constexpr const char* kScannerIds[] = {"USB\\VID_16D1&PID_0407", "USB\\VID_16D1&PID_0408"};
// Found beside the device in place of a scanner, this id sends the search one level up the tree.
constexpr const char* kIntermediateId = "USB\\VID_2B78&PID_0005";
// Format identifier and version of an ISO/IEC 19794-2:2005 finger minutiae record.
constexpr unsigned char kRecordHeader[8] = {'F', 'M', 'R', 0, ' ', '2', '0', 0};
// Longer than the 8 header bytes, so the header comparison stays inside the buffer.
constexpr std::size_t kShortestTemplate = 15;

std::size_t scannerMatches(const std::vector<std::string>& ids) {
  return countUsbIdMatches(ids, {kScannerIds[0], kScannerIds[1]});
}

}  // namespace

// Anything not listed counts as a failed capture, including the local codes kNoScanner (-1) and
// kKitFault (-999).
std::uint32_t mapSupremaStatus(std::int32_t status) {
  switch (status) {
    case 0: return kBioCaptureOk;
    case -241:
    case -11: return kBioCaptureNoFingerprint;
    case -112: return 5;
    default: return kBioCaptureFailed;
  }
}

std::uint32_t convertSupremaTemplate(std::unique_ptr<MinutiaeList>& minutiae, core::IntBuffer<unsigned char> buffer,
                                     std::int32_t length) {
  // Size and length are both tested before the bytes are read. The comparison of length is signed,
  // so a negative one is refused, as is a length of 14 whatever the content.
  const bool isRecord = buffer.size() >= kShortestTemplate && length >= static_cast<std::int32_t>(kShortestTemplate) &&
                        std::memcmp(buffer.data(), kRecordHeader, sizeof kRecordHeader) == 0;
  if (!isRecord) {
    buffer.resize(0, false);
    return kBioCaptureFailed;
  }
  return convertToCompactMinutiae(minutiae, std::move(buffer), 0, 0) ? kBioCaptureOk : kBioCaptureFailed;
}

bool probeSupremaKit(BioKitRegistry& registry, const std::string& folder) {
  return probeKitLibrary(registry, BioKitId::Suprema, folder, kSupremaKit, [](HMODULE kit) {
    platform::UfScanner scanner(kit);
    // A kit that did not initialise is not uninitialised.
    if (scanner.init() != 0) return false;
    scanner.uninit();
    return true;
  });
}

SupremaBiometricService::SupremaBiometricService(FileLogger* logger, BioKitRegistry& registry)
    : KitReaderService(logger, registry, BioKitId::Suprema,
                       {u"SupremaBiometricService", u"initializeDevice ('%s' - '%s')"}) {}

// finalize has to run while m_kit still exists, as it may uninitialise the kit.
SupremaBiometricService::~SupremaBiometricService() { finalize(); }

// Callers hold m_lock. The binding is made once, at the first true check, and is kept across
// finalize.
bool SupremaBiometricService::kitUsable() {
  if (!kitLoaded()) return false;
  if (!m_kit) m_kit = std::make_unique<platform::UfScanner>(m_registry.keptLibrary(BioKitId::Suprema, kSupremaKit));
  return true;
}

// The answer tells whether the kit is initialised, not whether a scanner was found: it can be true
// with a count of 0.
bool SupremaBiometricService::detectDevice(const std::string& deviceName) {
  std::lock_guard<std::mutex> lock(m_lock);
  try {
    if (!kitUsable()) return false;
    const bool wasInitialised = m_kitInitialised.load();
    // The first detection initialises the kit and later ones only refresh it. When a refresh fails
    // the kit is uninitialised, so the next detection begins with init again.
    if ((wasInitialised ? m_kit->update() : m_kit->init()) != 0) {
      m_deviceCount = 0;
      if (wasInitialised) {
        // Lowered before uninit, because cancel reads this flag without the lock before it calls
        // the kit.
        m_kitInitialised.store(false);
        m_kit->uninit();
      }
    } else {
      m_kitInitialised.store(true);
      m_deviceCount = 0;
      std::int32_t count = 0;
      if (m_kit->scannerCount(&count) == 0) {
        if (!deviceName.empty()) {
          m_deviceName = deviceName;
          // A name stands for one reader, so the count is at most 1: with three scanners attached,
          // a matching name gives 1 and an empty name gives 3.
          if (count > 0 && checkCompositeDevice(deviceName)) m_deviceCount = 1;
        } else {
          m_deviceName.clear();
          m_deviceCount = count > 0 ? count : 0;
        }
      }
    }
    if (kitLoaded()) armCancelEvent();
  } catch (...) {
    // An exception leaves the kit marked unusable and uninitialised, with no scanner counted, so
    // later captures stop before they reach it.
    m_registry.clearUsable(BioKitId::Suprema);
    m_kitInitialised.store(false);
    m_deviceCount = 0;
    return false;
  }
  return m_kitInitialised.load();
}

// Ties the named device to a scanner by their place in the USB tree. The device must hang on the
// known hub, with a scanner among its siblings. Failing that, one intermediate device among the
// siblings moves the search up: the grandparent must be the same kind of hub, with a scanner
// beside the parent.
bool SupremaBiometricService::checkCompositeDevice(const std::string& deviceName) {
  logTrace(m_logger, u"SupremaBiometricService::_checkCompositeDevice ('%s')", core::toWide(deviceName).c_str());
  auto fail = [this] {
    logTrace(m_logger, u"SupremaBiometricService::_checkCompositeDevice return 0");
    return false;
  };
  // The format must take one %d, for the number of ids.
  auto listed = [this](const char16_t* format, const std::vector<std::string>& ids) {
    logTrace(m_logger, format, static_cast<int>(ids.size()));
    for (const std::string& id : ids) logTrace(m_logger, u"%s", core::toWide(id).c_str());
  };
  const std::string parent = getParentDeviceId(deviceName);
  logTrace(m_logger, u"Device parent : '%s'", core::toWide(parent).c_str());
  if (!usbIdMatches(parent, kHubId)) return fail();
  const std::vector<std::string> siblings = getSiblingDeviceIds(deviceName);
  listed(u"Device Siblings : %d", siblings);
  std::size_t scanners = scannerMatches(siblings);
  // Exactly one is required; with none or two the search ends here as not found.
  if (scanners == 0 && countUsbIdMatches(siblings, {kIntermediateId}) == 1) {
    const std::string grandparent = getParentDeviceId(parent);
    logTrace(m_logger, u"Device Parent parent : '%s'", core::toWide(grandparent).c_str());
    if (!usbIdMatches(grandparent, kHubId)) return fail();
    const std::vector<std::string> parentSiblings = getSiblingDeviceIds(parent);
    listed(u"Device Parent Siblings : %d", parentSiblings);
    scanners = scannerMatches(parentSiblings);
  }
  const bool found = scanners > 0;
  logTrace(m_logger, u"SupremaBiometricService::_checkCompositeDevice return %d", found ? 1 : 0);
  return found;
}

std::int32_t SupremaBiometricService::recheckDevice() {
  std::lock_guard<std::mutex> lock(m_lock);
  std::int32_t status = kNoScanner;
  try {
    if (m_kitInitialised.load() && m_deviceCount != 0) {
      status = m_kit->update();
      if (status == 0) {
        std::int32_t count = 0;
        status = m_kit->scannerCount(&count);
        if (status == 0 && count <= 0) {
          // An empty scanner list is turned into an error although the kit answered 0, so that the
          // caller stops. The count stays 0, and later captures fail here until a new detection.
          m_deviceCount = 0;
          status = kNoScanner;
        }
      }
    }
  } catch (...) {
    status = kKitFault;
  }
  return status;
}

std::int32_t SupremaBiometricService::openScanner() {
  std::lock_guard<std::mutex> lock(m_lock);
  std::int32_t status = kNoScanner;
  try {
    if (m_kitInitialised.load() && m_deviceCount != 0) {
      UfsHandle handle = nullptr;
      // The first scanner is opened whatever device name the detection was given.
      status = m_kit->scannerByIndex(0, &handle);
      if (status == 0) {
        m_scanner.store(handle);
        // convertSupremaTemplate accepts no other format, so a failure here fails the opening.
        status = m_kit->setTemplateType(handle, kTemplateTypeIso);
      }
    }
  } catch (...) {
    status = kKitFault;
  }
  return status;
}

std::int32_t SupremaBiometricService::tryCaptureAndExtractTemplate(core::IntBuffer<unsigned char>& buffer,
                                                                   std::int32_t& length) {
  std::lock_guard<std::mutex> lock(m_lock);
  std::int32_t status = kNoScanner;
  length = 0;
  const UfsHandle handle = m_scanner.load();
  if (!m_kitInitialised.load() || handle == nullptr) return status;
  try {
    // Seconds to milliseconds: the default of 10 becomes 10000.
    std::int32_t timeout = static_cast<std::int32_t>(getBioCaptureTimeout() * 1000);
    status = m_kit->setParameter(handle, kParameterTimeout, &timeout);
    if (status != 0) return status;
    m_kitCapturing.store(true);
    // The flag is set before the event is read, as cancel signals before it reads the flag.
    if (cancelSignalled()) {
      m_kitCapturing.store(false);
      return 0;  // the caller finds the event
    }
    status = m_kit->capture(handle);
    // Remembered because the template has to be extracted by the same path that captured it.
    const bool second = status == kSecondCapturePath;
    if (second) status = m_kit->captureSecond(handle);
    // Lowered before the extraction: a cancel from here on only signals the event, which
    // getMinutiae reads afterwards.
    m_kitCapturing.store(false);
    if (status != 0) return status;
    std::int32_t extracted = 0;
    std::int32_t quality = 0;
    const std::int32_t extraction = (second ? m_kit->extractSecond : m_kit->extract)(
        handle, buffer.empty() ? nullptr : buffer.data(), &extracted, &quality);
    // The kit is refreshed even after a failed extraction, whose error then takes precedence. If
    // only the refresh fails, its status is returned and getMinutiae drops the template.
    const std::int32_t refreshed = m_kit->update();
    if (extraction != 0) return extraction;
    // The kit is not told the buffer's size: a length past it is not believed.
    if (extracted < 0 || static_cast<std::size_t>(extracted) > buffer.size()) return kNoScanner;
    // With a buffer of 1026 bytes, an extracted length of 300 cuts it to 300, while 1027 was
    // refused above.
    buffer.resize(static_cast<std::size_t>(extracted), true);
    length = extracted;
    status = refreshed;
  } catch (...) {
    buffer.resize(0, false);
    m_kitCapturing.store(false);
    status = kKitFault;
  }
  return status;
}

// Abort and refresh are guarded separately, so a failure in the first keeps neither the handle
// from being dropped nor the refresh from running.
void SupremaBiometricService::releaseScanner() {
  std::lock_guard<std::mutex> lock(m_lock);
  const UfsHandle handle = m_scanner.load();
  if (!m_kitInitialised.load() || handle == nullptr) return;
  try {
    std::int32_t capturing = 0;
    if (m_kit->isCapturing(handle, &capturing) == 0 && capturing != 0) m_kit->abortCapture(handle);
  } catch (...) {
    // The handle is dropped either way.
  }
  m_scanner.store(nullptr);
  try {
    m_kit->update();
  } catch (...) {
  }
}

std::uint32_t SupremaBiometricService::getMinutiae(std::unique_ptr<MinutiaeList>& minutiae, std::uintptr_t,
                                                   std::uint8_t, std::int32_t, std::int32_t, void*,
                                                   BioStatusCallback statusCallback) {
  logTrace(m_logger, u"SupremaBiometricService::getMinutiae");
  if (!kitLoaded()) {
    minutiae.reset();
    logTrace(m_logger, u"SupremaBiometricService::getMinutiae (Return = 0x%08X)", kBioCaptureFailed);
    return kBioCaptureFailed;
  }
  if (const std::int32_t rechecked = recheckDevice(); rechecked != 0) {
    minutiae.reset();
    logTrace(m_logger, u"SupremaBiometricService::getMinutiae (Return = 0x%08X : UfsErr = %d)", kBioCaptureFailed,
             rechecked);
    return kBioCaptureFailed;
  }
  core::IntBuffer<unsigned char> buffer;
  BioStatusAdapter adapter;
  const std::int32_t opened = openScanner();
  // Read once the scanner is open: an early cancel skips the capture but still passes through the
  // cleanup at the end, which releases the handle.
  const bool cancelledEarly = cancelSignalled();
  if (opened != 0) {
    minutiae.reset();
    const std::uint32_t result = mapSupremaStatus(opened);
    logTrace(m_logger, u"SupremaBiometricService::getMinutiae (Return = 0x%08X : UfsErr = %d)", result, opened);
    return result;
  }
  // cancel aborts the kit's capture only while this is set.
  m_captureActive.store(true);
  std::uint32_t result = kBioCaptureCancelled;
  if (!cancelledEarly) {
    buffer.resize(static_cast<std::size_t>(m_templateLimit) + 2, false);
    if (statusCallback) adapter.m_statusCallback = std::move(statusCallback);
    startBioCapture(adapter);
    logTrace(m_logger, u"SupremaBiometricService::getMinutiae::tryCaptureAndExtractTemplate");
    std::int32_t length = 0;
    const std::int32_t status = tryCaptureAndExtractTemplate(buffer, length);
    // The event is tested before the status, because an aborted capture may report an error and a
    // capture skipped for a cancel reports 0; both have to end as cancelled.
    if (cancelSignalled()) {
      result = kBioCaptureCancelled;
    } else if (status != 0) {
      result = mapSupremaStatus(status);
    } else if (!m_captureActive.load()) {
      // finalize lowers the flag if it gets the lock between two steps; the template is then not
      // delivered.
      result = kBioCaptureCancelled;
    } else {
      reportBioStatus(&adapter, kBioStatusCaptured);
      result = convertSupremaTemplate(minutiae, std::move(buffer), length);
    }
  }
  // A failed conversion leaves the caller's list as it was, so it is dropped here.
  if (result != kBioCaptureOk) minutiae.reset();
  buffer.resize(0, false);
  m_captureActive.store(false);
  // The cancel is spent; left signalled, it would end the next capture as well.
  if (m_cancelEvent != nullptr) ResetEvent(m_cancelEvent);
  releaseScanner();
  logTrace(m_logger, u"SupremaBiometricService::getMinutiae (Return = 0x%08X)", result);
  return result;
}

// Without m_lock: a capture holds it. The kit's query and abort run on this thread. A cancel before
// the capture stays signalled for it, until a detection or the capture's end.
void SupremaBiometricService::cancel() {
  if (kitLoaded() && m_cancelEvent != nullptr) SetEvent(m_cancelEvent);
  if (kitLoaded() && m_captureActive.load()) {
    const UfsHandle handle = m_scanner.load();
    if (m_kitInitialised.load() && handle != nullptr && m_kitCapturing.load() && m_kit) {
      try {
        std::int32_t capturing = 0;
        if (m_kit->isCapturing(handle, &capturing) == 0 && capturing != 0) m_kit->abortCapture(handle);
      } catch (...) {
        // The capture ends at its own time; the event is signalled.
      }
    }
  }
  logTrace(m_logger, u"SupremaBiometricService::cancel");
}

void SupremaBiometricService::finalize() {
  logTrace(m_logger, u"SupremaBiometricService::finalize");
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (kitLoaded()) {
      if (m_kitInitialised.load()) {
        // A capture that is between two steps finds the event and ends as cancelled.
        if (m_captureActive.load() && m_cancelEvent != nullptr) SetEvent(m_cancelEvent);
        // Lowered first, so that cancel and the remaining capture steps no longer call a kit that
        // is being shut down.
        m_kitInitialised.store(false);
        try {
          if (kitUsable()) m_kit->uninit();
        } catch (...) {
        }
      }
      m_captureActive.store(false);
      m_kitCapturing.store(false);
    }
    // Cleared even when the kit is not loaded.
    m_deviceCount = 0;
  }
  logTrace(m_logger, u"SupremaBiometricService::finalize (Return)");
}

}  // namespace scframework::biometric
