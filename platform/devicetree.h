// Windows device configuration (the configuration manager's device-node queries) over an
// in-memory device tree.
//
// Linux has no Windows device tree, and pcsc-lite gives no device instance id for a reader, so the
// production tree is empty: every lookup answers CR_NO_SUCH_DEVNODE. Tests install a tree of
// their own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/wintypes.h"

using CONFIGRET = DWORD;
using DEVINST = DWORD;
using PDEVINST = DEVINST*;
// Windows passes the id as a plain CHAR*; nothing writes through it here.
using DEVINSTID_A = const CHAR*;
using DEVPROPTYPE = ULONG;
using PULONG = ULONG*;

struct DEVPROPKEY {
  GUID fmtid;
  ULONG pid;
};

#define CR_SUCCESS 0x00000000u
#define CR_INVALID_POINTER 0x00000003u
#define CR_INVALID_FLAG 0x00000004u
#define CR_INVALID_DEVNODE 0x00000005u
#define CR_NO_SUCH_DEVNODE 0x0000000Du
#define CR_BUFFER_SMALL 0x0000001Au
#define CR_INVALID_DEVICE_ID 0x0000001Eu
#define CR_NO_SUCH_VALUE 0x00000025u

#define CM_LOCATE_DEVNODE_NORMAL 0x00000000u
#define CM_LOCATE_DEVNODE_PHANTOM 0x00000001u
#define CM_LOCATE_DEVNODE_CANCELREMOVE 0x00000002u
#define CM_LOCATE_DEVNODE_NOVALIDATION 0x00000004u
#define CM_LOCATE_DEVNODE_BITS 0x00000007u

#define DEVPROP_TYPE_EMPTY 0x00000000u
#define DEVPROP_TYPE_STRING 0x00000012u
#define DEVPROP_TYPEMOD_LIST 0x00002000u
#define DEVPROP_TYPE_STRING_LIST (DEVPROP_TYPE_STRING | DEVPROP_TYPEMOD_LIST)

// The device's parent (a string) and the other children of that parent (a string list).
inline constexpr DEVPROPKEY DEVPKEY_Device_Parent = {
    {0x4340a6c5, 0x93fa, 0x4706, {0x97, 0x2c, 0x7b, 0x64, 0x80, 0x08, 0xa5, 0xa7}}, 8};
inline constexpr DEVPROPKEY DEVPKEY_Device_Siblings = {
    {0x4340a6c5, 0x93fa, 0x4706, {0x97, 0x2c, 0x7b, 0x64, 0x80, 0x08, 0xa5, 0xa7}}, 10};

// The device node of an instance id (letter case ignored); a null or empty id gives the root, the
// first device without a parent.
CONFIGRET CM_Locate_DevNodeA(PDEVINST pdnDevInst, DEVINSTID_A pDeviceID, ULONG ulFlags);

// A property of a device node. A null buffer with a size of 0 asks for the size: the answer is then
// CR_BUFFER_SMALL with the size (or CR_SUCCESS for a property of 0 bytes); a buffer that is too
// small gets the same answer and is left unchanged.
CONFIGRET CM_Get_DevNode_PropertyW(DEVINST dnDevInst, const DEVPROPKEY* PropertyKey, DEVPROPTYPE* PropertyType,
                                   PBYTE PropertyBuffer, PULONG PropertyBufferSize, ULONG ulFlags);

namespace platform {

// An in-memory device tree: devices in the order they were added, each under its parent. The
// parent and sibling properties come from the structure (strings of UTF-16 with their
// terminators); a property set by hand takes the place of what the structure gives.
class DeviceTree {
 public:
  // Adds a device under parentId (empty: a device at the top). False when the id is empty or
  // taken, or the parent is not in the tree.
  bool addDevice(const std::string& instanceId, const std::string& parentId = {});
  // Sets a property of a device as its type and raw bytes; false for a device not in the tree.
  bool setProperty(const std::string& instanceId, const DEVPROPKEY& key, DEVPROPTYPE type, std::vector<BYTE> value);

  // What the functions above read: the device index, or -1.
  int find(const std::string& instanceId) const;
  int root() const;
  std::size_t size() const { return m_devices.size(); }
  // The property of the device at index; false when it has none.
  bool property(int index, const DEVPROPKEY& key, DEVPROPTYPE& type, std::vector<BYTE>& value) const;

 private:
  struct Property {
    DEVPROPKEY key;
    DEVPROPTYPE type;
    std::vector<BYTE> value;
  };
  struct Device {
    std::string instanceId;
    int parent;
    std::vector<Property> properties;
  };
  std::vector<Device> m_devices;
};

// Installs the tree the functions read; null goes back to the production tree (empty).
void setDeviceTree(std::shared_ptr<const DeviceTree> tree);

class ScopedDeviceTree {
 public:
  explicit ScopedDeviceTree(std::shared_ptr<const DeviceTree> tree) { setDeviceTree(std::move(tree)); }
  ~ScopedDeviceTree() { setDeviceTree(nullptr); }
  ScopedDeviceTree(const ScopedDeviceTree&) = delete;
  ScopedDeviceTree& operator=(const ScopedDeviceTree&) = delete;
};

}  // namespace platform
