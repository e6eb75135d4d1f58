/*
 * Checks CM_Locate_DevNodeA and CM_Get_DevNode_PropertyW against a device tree built by hand.
 * compositeTree builds the tree, ScopedDeviceTree installs it for the length of a test, and
 * properties are then asked for by the node number that the lookup gave. The first test installs
 * nothing and so sees the tree that a process starts with. Some rows expect fixed node numbers, so
 * the order of the addDevice calls matters to them.
 */
#include "platform/devicetree.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A composite USB device with a card reader and a sensor, and a hub with one device.
std::shared_ptr<platform::DeviceTree> compositeTree() {
  auto tree = std::make_shared<platform::DeviceTree>();
  // Nodes are numbered from 1 in the order of adding, one more than the digit that ends each id:
  // the root is 1, VID_1162 is 4 and the hub is 6. A parent has to be added before its children.
  EXPECT_TRUE(tree->addDevice("HTREE\\ROOT\\0"));
  EXPECT_TRUE(tree->addDevice("USB\\VID_05E3&PID_0608\\1", "HTREE\\ROOT\\0"));
  EXPECT_TRUE(tree->addDevice("USB\\VID_076B&PID_5427&MI_00\\2", "USB\\VID_05E3&PID_0608\\1"));
  EXPECT_TRUE(tree->addDevice("USB\\VID_1162&PID_2200\\3", "USB\\VID_05E3&PID_0608\\1"));
  EXPECT_TRUE(tree->addDevice("USB\\VID_076B&PID_5427&MI_01\\4", "USB\\VID_05E3&PID_0608\\1"));
  EXPECT_TRUE(tree->addDevice("USB\\HUB\\5", "HTREE\\ROOT\\0"));
  EXPECT_TRUE(tree->addDevice("USB\\VID_0001&PID_0001\\6", "USB\\HUB\\5"));
  return tree;
}

// Joins byte pairs with the low byte first, so 55 00 becomes 'U'. A single last byte is dropped.
// Zero units are kept, which lets the tests compare terminators too.
std::u16string utf16(const std::vector<BYTE>& bytes) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return text;
}

TEST(DeviceTree, TheProductionTreeIsEmpty) {
  // Starts at 7 so that the 0 afterwards shows a failed lookup clearing its output.
  DEVINST node = 7;
  EXPECT_EQ(CM_Locate_DevNodeA(&node, "USB\\VID_076B&PID_5427\\1", CM_LOCATE_DEVNODE_NORMAL), CR_NO_SUCH_DEVNODE);
  EXPECT_EQ(node, 0u);
  // An empty id means the root, and this tree has none.
  EXPECT_EQ(CM_Locate_DevNodeA(&node, "", 0), CR_NO_SUCH_DEVNODE);
  DEVPROPTYPE type = 0;
  ULONG size = 0;
  EXPECT_EQ(CM_Get_DevNode_PropertyW(1, &DEVPKEY_Device_Parent, &type, nullptr, &size, 0), CR_INVALID_DEVNODE);
}

TEST(DeviceTree, LocatesDevicesIgnoringLetterCase) {
  platform::ScopedDeviceTree installed(compositeTree());
  struct Row {
    const char* name;
    const char* id;
    ULONG flags;
    CONFIGRET result;
    DEVINST node;
  };
  const Row rows[] = {
      {"as added", "USB\\VID_1162&PID_2200\\3", 0, CR_SUCCESS, 4},
      {"lower case", "usb\\vid_1162&pid_2200\\3", 0, CR_SUCCESS, 4},
      {"null id: the root", nullptr, 0, CR_SUCCESS, 1},
      {"empty id: the root", "", 0, CR_SUCCESS, 1},
      {"phantom flag", "USB\\HUB\\5", CM_LOCATE_DEVNODE_PHANTOM, CR_SUCCESS, 6},
      {"unknown", "USB\\VID_1162&PID_2200\\9", 0, CR_NO_SUCH_DEVNODE, 0},
      {"a prefix of an id", "USB\\VID_1162", 0, CR_NO_SUCH_DEVNODE, 0},
      {"unknown flag", "USB\\HUB\\5", 0x10, CR_INVALID_FLAG, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The tree has 7 nodes, so 99 cannot be mistaken for a result. Failed rows expect it to be
    // overwritten with 0.
    DEVINST node = 99;
    EXPECT_EQ(CM_Locate_DevNodeA(&node, row.id, row.flags), row.result);
    EXPECT_EQ(node, row.node);
  }
  EXPECT_EQ(CM_Locate_DevNodeA(nullptr, "USB\\HUB\\5", 0), CR_INVALID_POINTER);
}

TEST(DeviceTree, ParentAndSiblingsComeFromTheStructure) {
  platform::ScopedDeviceTree installed(compositeTree());
  DEVINST reader = 0;
  ASSERT_EQ(CM_Locate_DevNodeA(&reader, "USB\\VID_076B&PID_5427&MI_00\\2", 0), CR_SUCCESS);

  // The size first, then the value into a buffer of that size.
  DEVPROPTYPE type = 0;
  ULONG size = 0;
  ASSERT_EQ(CM_Get_DevNode_PropertyW(reader, &DEVPKEY_Device_Parent, &type, nullptr, &size, 0), CR_BUFFER_SMALL);
  EXPECT_EQ(type, DEVPROP_TYPE_STRING);
  const std::u16string parent = u"USB\\VID_05E3&PID_0608\\1";
  // 23 characters and a terminator, at two bytes each, make 48.
  ASSERT_EQ(size, (parent.size() + 1) * 2);
  std::vector<BYTE> buffer(size, 0xEE);
  ASSERT_EQ(CM_Get_DevNode_PropertyW(reader, &DEVPKEY_Device_Parent, &type, buffer.data(), &size, 0), CR_SUCCESS);
  EXPECT_EQ(utf16(buffer), parent + u'\0');

  // The size still holds the 48 of the parent. A null buffer with a size other than 0 would be
  // refused with CR_INVALID_POINTER.
  size = 0;
  ASSERT_EQ(CM_Get_DevNode_PropertyW(reader, &DEVPKEY_Device_Siblings, &type, nullptr, &size, 0), CR_BUFFER_SMALL);
  EXPECT_EQ(type, DEVPROP_TYPE_STRING_LIST);
  buffer.assign(size, 0xEE);
  ASSERT_EQ(CM_Get_DevNode_PropertyW(reader, &DEVPKEY_Device_Siblings, &type, buffer.data(), &size, 0), CR_SUCCESS);
  // The other children of the same parent in the order of adding, without the device itself. Each
  // string ends in a zero, and one more zero ends the list.
  const std::u16string siblings[] = {u"USB\\VID_1162&PID_2200\\3", u"USB\\VID_076B&PID_5427&MI_01\\4"};
  EXPECT_EQ(utf16(buffer), siblings[0] + u'\0' + siblings[1] + u'\0' + u'\0');

  // A buffer one byte short is left alone and told the size.
  ULONG shortSize = size - 1;
  std::vector<BYTE> shortBuffer(shortSize, 0xEE);
  EXPECT_EQ(CM_Get_DevNode_PropertyW(reader, &DEVPKEY_Device_Siblings, &type, shortBuffer.data(), &shortSize, 0),
            CR_BUFFER_SMALL);
  EXPECT_EQ(shortSize, size);
  EXPECT_EQ(shortBuffer, std::vector<BYTE>(size - 1, 0xEE));
}

TEST(DeviceTree, MissingPropertiesAndBadArguments) {
  auto tree = compositeTree();
  // Set by hand: a parent property of 0 bytes.
  ASSERT_TRUE(tree->setProperty("USB\\HUB\\5", DEVPKEY_Device_Parent, DEVPROP_TYPE_STRING, {}));
  EXPECT_FALSE(tree->setProperty("USB\\NONE\\1", DEVPKEY_Device_Parent, DEVPROP_TYPE_STRING, {}));
  // Differs from the existing id in letter case alone, so ids are unique without regard to case.
  EXPECT_FALSE(tree->addDevice("usb\\hub\\5", "HTREE\\ROOT\\0")) << "the id is taken";
  EXPECT_FALSE(tree->addDevice("USB\\ORPHAN\\1", "USB\\NONE\\1")) << "no such parent";
  platform::ScopedDeviceTree installed(tree);
  DEVINST root = 0, hub = 0, reader = 0, onlyChild = 0;
  ASSERT_EQ(CM_Locate_DevNodeA(&root, nullptr, 0), CR_SUCCESS);
  ASSERT_EQ(CM_Locate_DevNodeA(&hub, "USB\\HUB\\5", 0), CR_SUCCESS);
  ASSERT_EQ(CM_Locate_DevNodeA(&reader, "USB\\VID_076B&PID_5427&MI_00\\2", 0), CR_SUCCESS);
  ASSERT_EQ(CM_Locate_DevNodeA(&onlyChild, "USB\\VID_0001&PID_0001\\6", 0), CR_SUCCESS);
  constexpr DEVPROPKEY kOther = {{0x4340a6c5, 0x93fa, 0x4706, {0x97, 0x2c, 0x7b, 0x64, 0x80, 0x08, 0xa5, 0xa7}}, 9};
  BYTE buffer[8] = {};
  struct Row {
    const char* name;
    DEVINST node;
    const DEVPROPKEY* key;
    bool typeOut;
    BYTE* buffer;
    ULONG size;
    ULONG flags;
    CONFIGRET result;
    // Becomes or stays 0 when there is no value. Refused arguments leave it as it was, as the 8 in
    // the last two rows shows.
    ULONG sizeAfter;
  };
  // The hub's parent was set to 0 bytes above and hides the one from the structure. It succeeds
  // without a buffer, as there is nothing to copy, and so differs from a missing value, which
  // gives CR_NO_SUCH_VALUE.
  const Row rows[] = {
      {"the root has no parent", root, &DEVPKEY_Device_Parent, true, nullptr, 0, 0, CR_NO_SUCH_VALUE, 0},
      {"the root has no siblings", root, &DEVPKEY_Device_Siblings, true, nullptr, 0, 0, CR_NO_SUCH_VALUE, 0},
      {"an only child has no siblings", onlyChild, &DEVPKEY_Device_Siblings, true, nullptr, 0, 0, CR_NO_SUCH_VALUE, 0},
      {"a parent of 0 bytes", hub, &DEVPKEY_Device_Parent, true, nullptr, 0, 0, CR_SUCCESS, 0},
      {"another property", reader, &kOther, true, nullptr, 0, 0, CR_NO_SUCH_VALUE, 0},
      {"no such node", 42, &DEVPKEY_Device_Parent, true, nullptr, 0, 0, CR_INVALID_DEVNODE, 0},
      {"node 0", 0, &DEVPKEY_Device_Parent, true, nullptr, 0, 0, CR_INVALID_DEVNODE, 0},
      {"no key", reader, nullptr, true, nullptr, 0, 0, CR_INVALID_POINTER, 0},
      {"no type", reader, &DEVPKEY_Device_Parent, false, nullptr, 0, 0, CR_INVALID_POINTER, 0},
      {"a size without a buffer", reader, &DEVPKEY_Device_Parent, true, nullptr, 8, 0, CR_INVALID_POINTER, 8},
      {"a flag", reader, &DEVPKEY_Device_Parent, true, buffer, 8, 1, CR_INVALID_FLAG, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DEVPROPTYPE type = 0;
    ULONG size = row.size;
    EXPECT_EQ(CM_Get_DevNode_PropertyW(row.node, row.key, row.typeOut ? &type : nullptr, row.buffer, &size, row.flags),
              row.result);
    EXPECT_EQ(size, row.sizeAfter);
  }
  DEVPROPTYPE type = 0;
  // Stands apart from the table because every row there passes a pointer to a size.
  EXPECT_EQ(CM_Get_DevNode_PropertyW(reader, &DEVPKEY_Device_Parent, &type, buffer, nullptr, 0), CR_INVALID_POINTER);
}

}  // namespace
