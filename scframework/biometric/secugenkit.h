// The functions of the SecuGen kit library "sgfplib.dll" as the SecuGen service calls them, and
// the records it exchanges with them (only the fields the service reads or writes are named).
#pragma once

#include <cstdint>

namespace scframework::biometric::secugen {

using Status = std::uint32_t;
using Handle = void*;
// Answers 0 to let the capture go on, 2 to stop it.
using CaptureCallback = std::uint32_t (*)(void* context);

struct SensorEntry {
  std::uint32_t name;      // for SGFPM_Init
  std::uint32_t deviceId;  // for SGFPM_OpenDevice
};

inline constexpr std::size_t kSensorInfoSize = 56;
inline constexpr std::size_t kSensorWidthOffset = 28;
inline constexpr std::size_t kSensorHeightOffset = 32;

struct FingerInfo {
  std::uint16_t fingerNumber;
  std::uint16_t viewNumber;
  std::uint16_t impressionType;
  std::uint16_t imageQuality;
};

inline constexpr std::uint16_t kTemplateFormat = 0x0400;

using Create = Status (*)(Handle* handle);
using Terminate = Status (*)(Handle handle);
using EnumerateDevice = Status (*)(Handle handle, std::uint32_t* count, SensorEntry** list);
using Init = Status (*)(Handle handle, std::uint32_t name);
using SetTemplateFormat = Status (*)(Handle handle, std::uint16_t format);
using OpenDevice = Status (*)(Handle handle, std::uint32_t deviceId);
using GetDeviceInfo = Status (*)(Handle handle, unsigned char* info);
using GetMaxTemplateSize = Status (*)(Handle handle, std::uint32_t* size);
using SetCallBackFunction = Status (*)(Handle handle, std::uint32_t which, CaptureCallback callback, void* context);
using SetLedOn = Status (*)(Handle handle, std::uint32_t on);
using GetImageEx = Status (*)(Handle handle, unsigned char* image, std::uint32_t timeoutMs, void* window,
                              std::uint32_t quality);
using GetImageQuality = Status (*)(Handle handle, std::uint32_t width, std::uint32_t height, const unsigned char* image,
                                   std::uint32_t* quality);
using CreateTemplate = Status (*)(Handle handle, const FingerInfo* finger, const unsigned char* image,
                                  unsigned char* templ);
using GetTemplateSize = Status (*)(Handle handle, const unsigned char* templ, std::uint32_t* size);
using GetNumOfMinutiae = Status (*)(Handle handle, std::uint16_t format, const unsigned char* templ,
                                    std::uint32_t* count);
using CloseDevice = Status (*)(Handle handle);

}  // namespace scframework::biometric::secugen
