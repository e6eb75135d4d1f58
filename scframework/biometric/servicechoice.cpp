/*
 * Picks the biometric service for a card reader and answers questions about the device tree. Both
 * choices walk a kit table in order, let the service of each usable kit look for sensors and keep
 * the first that counts one; they differ in how the service is made ready. The overloads without a
 * table pass the process-wide one. The parent and sibling lookups read the Windows configuration
 * manager and give ids in upper case, which the SecuGen reader test relies on.
 */
#include "scframework/biometric/servicechoice.h"


#include "minidriver/settings/filelogger.h"
#include "platform/devicetree.h"
#include "scframework/biometric/kitloader.h"
#include "scframework/core/textutils.h"

namespace scframework::biometric {

namespace {

// The first kit whose service, made ready by prepare, counts a sensor; null when none does.
template <typename Prepare>
std::unique_ptr<BiometricService> firstServiceWithSensor(std::span<const BioKit> kits, FileLogger* logger,
                                                         const Prepare& prepare) {
  // The table order is the priority. prepare must run before countBioDevice, which for SecuGen
  // only repeats what the detection found. A service that is turned down is destroyed before the
  // next one is made.
  for (const BioKit& kit : kits) {
    if (!kit.isUsable || !kit.makeService || !kit.isUsable()) continue;
    std::unique_ptr<BiometricService> service = kit.makeService(logger);
    if (service && prepare(*service) && service->countBioDevice() != 0) return service;
  }
  return nullptr;
}

// The UTF-16 units of a string property of the device, as long as the property is; empty when
// the device, the property or a property of the expected type cannot be read.
std::u16string readDeviceProperty(const std::string& deviceInstanceId, const DEVPROPKEY& key,
                                  DEVPROPTYPE expectedType) {
  DEVINST node = 0;
  if (CM_Locate_DevNodeA(&node, deviceInstanceId.c_str(), 0) != CR_SUCCESS) return {};
  DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
  ULONG size = 0;
  // Without a buffer this call only asks for the size in bytes. An odd size is rounded up for the
  // buffer and down for the result: 7 bytes get 4 units, of which 3 remain. If the property grows
  // before the second call, that call fails and the result is empty.
  const CONFIGRET asked = CM_Get_DevNode_PropertyW(node, &key, &type, nullptr, &size, 0);
  if ((asked != CR_SUCCESS && asked != CR_BUFFER_SMALL) || size == 0) return {};
  std::u16string units((size + 1) / 2, u'\0');
  if (CM_Get_DevNode_PropertyW(node, &key, &type, reinterpret_cast<BYTE*>(units.data()), &size, 0) != CR_SUCCESS ||
      type != expectedType)
    return {};
  units.resize(size / 2);
  return units;
}

std::string deviceIdText(const std::u16string& units) { return core::toUpper(core::toNarrow(units)); }

}  // namespace

std::span<const BioKit> bioKits() {
  // Built on the first call and kept for the process, so the returned spans stay valid.
  static const std::vector<BioKit> kits = bioKitTable(processBioKitRegistry);
  return kits;
}

std::unique_ptr<BiometricService> getAnyBioInterface(std::span<const BioKit> kits, FileLogger* logger) {
  logTrace(logger, u"getAnyBioInterface");
  if (auto service = firstServiceWithSensor(kits, logger, [](BiometricService& s) { return s.initialize(); }))
    return service;
  return makeNoBiometricService();
}

std::unique_ptr<BiometricService> getBioInterface(std::span<const BioKit> kits, const std::string& deviceInstanceId,
                                                  const std::string& serialNumber, bool fallbackToAny,
                                                  FileLogger* logger) {
  logTrace(logger, u"getBioInterface ('%s' - '%s' - %d)", core::toWide(deviceInstanceId).c_str(),
           core::toWide(serialNumber).c_str(), fallbackToAny ? 1 : 0);
  if (auto service = firstServiceWithSensor(
          kits, logger, [&](BiometricService& s) { return s.initializeDevice(deviceInstanceId, serialNumber); }))
    return service;
  // The fallback walks the table again with newly made services, so a SecuGen service has no
  // reader name from the first round to restrict it.
  return fallbackToAny ? getAnyBioInterface(kits, logger) : makeNoBiometricService();
}

std::unique_ptr<BiometricService> getAnyBioInterface(FileLogger* logger) {
  return getAnyBioInterface(bioKits(), logger);
}

std::unique_ptr<BiometricService> getBioInterface(const std::string& deviceInstanceId, const std::string& serialNumber,
                                                  bool fallbackToAny, FileLogger* logger) {
  return getBioInterface(bioKits(), deviceInstanceId, serialNumber, fallbackToAny, logger);
}

std::string getParentDeviceId(const std::string& deviceInstanceId) {
  const std::u16string units = readDeviceProperty(deviceInstanceId, DEVPKEY_Device_Parent, DEVPROP_TYPE_STRING);
  // Cuts at the first null; without one, find gives npos and the whole text is kept.
  return deviceIdText(units.substr(0, units.find(u'\0')));
}

std::vector<std::string> getSiblingDeviceIds(const std::string& deviceInstanceId) {
  const std::u16string units = readDeviceProperty(deviceInstanceId, DEVPKEY_Device_Siblings, DEVPROP_TYPE_STRING_LIST);
  std::vector<std::string> ids;
  std::size_t at = 0;
  // The ids are separated by nulls and an empty one closes the list. For A, null, B, null, null
  // the ids start at 0 and 2, the empty piece at 4 is skipped and the loop ends at 5.
  while (at < units.size()) {
    std::size_t end = units.find(u'\0', at);
    if (end == std::u16string::npos) end = units.size();
    if (end > at) ids.push_back(deviceIdText(units.substr(at, end - at)));
    at = end + 1;
  }
  return ids;
}

}  // namespace scframework::biometric
