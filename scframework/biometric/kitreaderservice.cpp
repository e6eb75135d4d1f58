#include "scframework/biometric/kitreaderservice.h"

#include "minidriver/settings/filelogger.h"
#include "platform/handles.h"
#include "platform/threads.h"
#include "platform/winerror.h"
#include "scframework/core/textutils.h"

namespace scframework::biometric {

KitReaderService::KitReaderService(FileLogger* logger, BioKitRegistry& registry, BioKitId kit, TraceNames names)
    : m_logger(logger), m_registry(registry), m_kitId(kit), m_names(names) {}

KitReaderService::~KitReaderService() {
  if (m_cancelEvent != nullptr) CloseHandle(m_cancelEvent);
}

void KitReaderService::trace(const char16_t* operation) const {
  logTrace(m_logger, (std::u16string(m_names.className) + u"::" + operation).c_str());
}

void KitReaderService::trace(const char16_t* operation, int result) const {
  logTrace(m_logger, (std::u16string(m_names.className) + u"::" + operation + u" (Return = %d)").c_str(), result);
}

bool KitReaderService::initialize() {
  trace(u"initialize");
  bool result = false;
  if (kitLoaded()) {
    std::string name;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      name = m_deviceName;
    }
    result = detectDevice(name);
  }
  trace(u"initialize", result ? 1 : 0);
  return result;
}

bool KitReaderService::initializeDevice(const std::string& deviceInstanceId, const std::string& serialNumber) {
  logTrace(m_logger, (std::u16string(m_names.className) + u"::" + m_names.initializeDevice).c_str(),
           core::toWide(deviceInstanceId).c_str(), core::toWide(serialNumber).c_str());
  const bool result = kitLoaded() && detectDevice(deviceInstanceId);
  trace(u"initializeDevice", result ? 1 : 0);
  return result;
}

std::uint32_t KitReaderService::countBioDevice() {
  std::int32_t count = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    count = m_deviceCount;
  }
  trace(u"countBioDevice", count);
  return static_cast<std::uint32_t>(count);
}

std::string KitReaderService::getKitFolder() { return kitLoaded() ? m_registry.kitFolder(m_kitId) : std::string(); }

void KitReaderService::armCancelEvent() {
  if (m_cancelEvent == nullptr)
    m_cancelEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  else
    ResetEvent(m_cancelEvent);
}

bool KitReaderService::cancelSignalled() const {
  return m_cancelEvent != nullptr && WaitForSingleObject(m_cancelEvent, 0) == WAIT_OBJECT_0;
}

}  // namespace scframework::biometric
