// The HID Lumidigm kit library ("LumidigmVCom.dll") as the Lumidigm service uses it: its C
// functions, the device record they fill and read, and the 64-byte command structure. The record
// layout is ours; the tests' stand-in kit is built from this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wintypes.h"

extern "C" {
// Filled by V100_Open, read by every later call.
struct V100_DEVICE_RECORD {
  std::uint32_t deviceIndex;
  std::uint32_t session;
  std::uint8_t reserved[24];
};
inline constexpr std::size_t kV100CommandSize = 64;
// The sensor's settings; the capture timeout (seconds) is the 16-bit field at byte offset 2.
inline constexpr std::size_t kV100TimeoutOffset = 2;
struct V100_CMD {
  std::uint8_t bytes[kV100CommandSize];
};
// The progress callback: one event code; 0 goes on, -2 stops the capture.
using V100_PROGRESS_CALLBACK = std::int32_t (*)(std::int32_t event);

using V100GetNumDevicesFn = std::int32_t (*)(std::int32_t* count);
using V100OpenFn = std::int32_t (*)(V100_DEVICE_RECORD* device);
using V100GetCmdFn = std::int32_t (*)(const V100_DEVICE_RECORD* device, V100_CMD* command);
using V100SetOptionFn = std::int32_t (*)(const V100_DEVICE_RECORD* device, std::int32_t option, void* value,
                                         std::uint32_t length);
using V100SetCmdFn = std::int32_t (*)(const V100_DEVICE_RECORD* device, const V100_CMD* command);
using V100CaptureCbFn = std::int32_t (*)(const V100_DEVICE_RECORD* device, std::int32_t mode, std::uint32_t* out1,
                                         std::uint32_t* out2, void* image, std::uint32_t* out3, std::uint32_t* out4,
                                         std::int32_t a8, std::int32_t a9, V100_PROGRESS_CALLBACK callback);
using V100GetTemplateFn = std::int32_t (*)(const V100_DEVICE_RECORD* device, std::uint8_t* buffer,
                                           std::uint32_t* size);
using V100SetLedFn = std::int32_t (*)(const V100_DEVICE_RECORD* device, std::int32_t light);
using V100CloseFn = std::int32_t (*)(V100_DEVICE_RECORD* device);
}

namespace platform {
// The kit's functions, resolved on the kit's verified handle; raises std::runtime_error when one
// is missing. Exceptions of the kit pass through.
struct LumidigmVCom {
  explicit LumidigmVCom(HMODULE kit);
  V100GetNumDevicesFn getNumDevices;
  V100OpenFn open;
  V100GetCmdFn getCmd;
  V100SetOptionFn setOption;
  V100SetCmdFn setCmd;
  V100CaptureCbFn captureCb;
  V100GetTemplateFn getTemplate;
  V100SetLedFn setLed;
  V100CloseFn close;
};
}  // namespace platform
