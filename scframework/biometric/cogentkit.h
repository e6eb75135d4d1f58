// The functions of the Cogent capture library "CG4EssentialsApi.dll" and extractor
// "BIOSDK710.dll" as the Cogent service calls them, and the records they exchange.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scframework::biometric::cogent {

using Status = std::int32_t;

inline constexpr std::size_t kScannerInfoSize = 52;
inline constexpr std::size_t kScannerPresentOffset = 0;    // not 0: a scanner
inline constexpr std::size_t kScannerConnectedOffset = 20;  // 1: connected
inline constexpr Status kNoScannerAtLoad = -603;

// 56 bytes; only the first three fields are read.
struct ImageDescriptor {
  const unsigned char* pixels;
  std::int32_t width;
  std::int32_t height;
  unsigned char reserved[40];
};
static_assert(sizeof(ImageDescriptor) == 56);

inline constexpr std::size_t kExtractorInitSize = 257;
inline constexpr std::size_t kTemplateCapacity = 2048;

using DeviceCallback = void (*)(void* context, std::int32_t connected);
using PreviewCallback = void (*)(void* context, const ImageDescriptor* image);
using ResultCallback = void (*)(void* context, std::int32_t status, const ImageDescriptor* image);

using GetConnectedScanner = Status (*)(unsigned char* info);
using Initialize = Status (*)(std::int32_t version);
using DeInitialize = Status (*)();
using RegisterDeviceCallback = Status (*)(DeviceCallback callback, void* context);
using RegisterPreviewCallback = Status (*)(PreviewCallback callback, void* context);
using RegisterResultCallback = Status (*)(ResultCallback callback, void* context);
using SetMode = Status (*)(std::int32_t mode, std::int32_t resolution, std::int32_t automatic, std::int32_t option,
                           std::int32_t* width, std::int32_t* height, std::int32_t* third, std::int32_t* fourth);
using Start = Status (*)(std::int32_t mode, std::int32_t automatic);
using TakeResultImage = Status (*)();
using Abort = Status (*)();
using SetLEDs = Status (*)(std::int32_t group, std::int32_t on);
using Calibration = Status (*)();
using AcquireResultImage = Status (*)();
using Beeper = Status (*)(std::int32_t times);
using InitExtract = Status (*)(const char* first, const char* second, std::int32_t option, unsigned char* output);
// Our extractor: the finger minutiae record of the image into output (capacity bytes); result
// gets the record's length. 0: success.
using ExtractTemplate = Status (*)(const unsigned char* image, std::int32_t width, std::int32_t height,
                                   unsigned char* output, std::uint32_t capacity, std::int32_t* result);

}  // namespace scframework::biometric::cogent
