/*
 * Answers the two configuration-manager calls from one process-wide tree that setDeviceTree swaps
 * in as a whole. Each call takes its own shared_ptr under the mutex and then reads without the
 * lock, so a tree must be filled before it is installed and left unchanged afterwards. Devices are
 * added parents first and known by their index in the vector. Callers see that index plus one, so
 * a node number has meaning only for the tree it was looked up in.
 */
#include "platform/devicetree.h"

#include <cstring>
#include <mutex>

namespace platform {
namespace {

std::mutex g_treeMutex;
std::shared_ptr<const DeviceTree> g_tree;

std::shared_ptr<const DeviceTree> currentTree() {
  std::lock_guard<std::mutex> lock(g_treeMutex);
  return g_tree;
}

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool sameId(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool sameKey(const DEVPROPKEY& a, const DEVPROPKEY& b) {
  return a.pid == b.pid && std::memcmp(&a.fmtid, &b.fmtid, sizeof(GUID)) == 0;
}

// One id as UTF-16 with its terminator; device instance ids are ASCII.
void appendString(std::vector<BYTE>& out, const std::string& text) {
  for (char c : text) {
    // The cast through unsigned char keeps a byte above 0x7F from spreading its sign into the high
    // byte. The low byte goes first, so 'A' becomes 41 00.
    const char16_t unit = static_cast<unsigned char>(c);
    out.push_back(static_cast<BYTE>(unit & 0xFF));
    out.push_back(static_cast<BYTE>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

}  // namespace

// Ids stay unique without regard to letter case, and a parent has to be there already, so a
// parent's index is lower than its child's and no cycle can form.
bool DeviceTree::addDevice(const std::string& instanceId, const std::string& parentId) {
  if (instanceId.empty() || find(instanceId) >= 0) return false;
  int parent = -1;
  if (!parentId.empty()) {
    parent = find(parentId);
    if (parent < 0) return false;
  }
  m_devices.push_back({instanceId, parent, {}});
  return true;
}

bool DeviceTree::setProperty(const std::string& instanceId, const DEVPROPKEY& key, DEVPROPTYPE type,
                             std::vector<BYTE> value) {
  const int index = find(instanceId);
  if (index < 0) return false;
  auto& properties = m_devices[index].properties;
  for (Property& property : properties) {
    if (sameKey(property.key, key)) {
      property.type = type;
      property.value = std::move(value);
      return true;
    }
  }
  properties.push_back({key, type, std::move(value)});
  return true;
}

int DeviceTree::find(const std::string& instanceId) const {
  for (std::size_t i = 0; i < m_devices.size(); ++i)
    if (sameId(m_devices[i].instanceId, instanceId)) return static_cast<int>(i);
  return -1;
}

int DeviceTree::root() const {
  for (std::size_t i = 0; i < m_devices.size(); ++i)
    if (m_devices[i].parent < 0) return static_cast<int>(i);
  return -1;
}

bool DeviceTree::property(int index, const DEVPROPKEY& key, DEVPROPTYPE& type, std::vector<BYTE>& value) const {
  if (index < 0 || static_cast<std::size_t>(index) >= m_devices.size()) return false;
  const Device& device = m_devices[index];
  for (const Property& property : device.properties) {
    if (sameKey(property.key, key)) {
      type = property.type;
      value = property.value;
      return true;
    }
  }
  // A device at the top has no derived properties, not even siblings when there are other devices
  // at the top.
  if (device.parent < 0) return false;
  value.clear();
  if (sameKey(key, DEVPKEY_Device_Parent)) {
    type = DEVPROP_TYPE_STRING;
    appendString(value, m_devices[device.parent].instanceId);
    return true;
  }
  if (sameKey(key, DEVPKEY_Device_Siblings)) {
    for (std::size_t i = 0; i < m_devices.size(); ++i)
      if (m_devices[i].parent == device.parent && static_cast<int>(i) != index)
        appendString(value, m_devices[i].instanceId);
    // An only child has no sibling list at all, so the caller gets CR_NO_SUCH_VALUE.
    if (value.empty()) return false;
    // One more zero unit ends the list: siblings "A" and "B" give 41 00 00 00 42 00 00 00 00 00,
    // 10 bytes.
    value.push_back(0);
    value.push_back(0);
    type = DEVPROP_TYPE_STRING_LIST;
    return true;
  }
  return false;
}

void setDeviceTree(std::shared_ptr<const DeviceTree> tree) {
  std::lock_guard<std::mutex> lock(g_treeMutex);
  g_tree = std::move(tree);
}

}  // namespace platform

// A device node is the device's index in the installed tree plus one.
CONFIGRET CM_Locate_DevNodeA(PDEVINST pdnDevInst, DEVINSTID_A pDeviceID, ULONG ulFlags) {
  if (pdnDevInst == nullptr) return CR_INVALID_POINTER;
  *pdnDevInst = 0;
  // The known flag bits pass this check but do not change the lookup.
  if ((ulFlags & ~CM_LOCATE_DEVNODE_BITS) != 0) return CR_INVALID_FLAG;
  const auto tree = platform::currentTree();
  if (!tree) return CR_NO_SUCH_DEVNODE;
  const int index = pDeviceID == nullptr || *pDeviceID == 0 ? tree->root() : tree->find(pDeviceID);
  if (index < 0) return CR_NO_SUCH_DEVNODE;
  *pdnDevInst = static_cast<DEVINST>(index + 1);
  return CR_SUCCESS;
}

CONFIGRET CM_Get_DevNode_PropertyW(DEVINST dnDevInst, const DEVPROPKEY* PropertyKey, DEVPROPTYPE* PropertyType,
                                   PBYTE PropertyBuffer, PULONG PropertyBufferSize, ULONG ulFlags) {
  if (PropertyKey == nullptr || PropertyType == nullptr || PropertyBufferSize == nullptr) return CR_INVALID_POINTER;
  if (PropertyBuffer == nullptr && *PropertyBufferSize != 0) return CR_INVALID_POINTER;
  if (ulFlags != 0) return CR_INVALID_FLAG;
  const auto tree = platform::currentTree();
  // Node 0 has to be refused here, since the subtraction below would wrap around.
  if (!tree || dnDevInst == 0 || dnDevInst > tree->size()) return CR_INVALID_DEVNODE;
  DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
  std::vector<BYTE> value;
  if (!tree->property(static_cast<int>(dnDevInst - 1), *PropertyKey, type, value)) {
    *PropertyType = DEVPROP_TYPE_EMPTY;
    *PropertyBufferSize = 0;
    return CR_NO_SUCH_VALUE;
  }
  *PropertyType = type;
  const ULONG needed = static_cast<ULONG>(value.size());
  // The type is already stored, so a size query learns it too. A 10-byte value with a 4-byte
  // buffer sets the size to 10 and copies nothing.
  if (needed > *PropertyBufferSize) {
    *PropertyBufferSize = needed;
    return CR_BUFFER_SMALL;
  }
  if (needed != 0) std::memcpy(PropertyBuffer, value.data(), needed);
  *PropertyBufferSize = needed;
  return CR_SUCCESS;
}
