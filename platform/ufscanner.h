// The Suprema kit library ("UFScanner.dll") as the Suprema service uses it: the functions it binds
// by ordinal (on ELF, the exports "UFS_ORD_<n>"), resolved on the kit's verified handle.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

extern "C" {
using UfsHandle = void*;
using UfsStatusFn = std::int32_t (*)();
using UfsCountFn = std::int32_t (*)(std::int32_t* count);
using UfsScannerByIndexFn = std::int32_t (*)(std::int32_t index, UfsHandle* handle);
using UfsSetTemplateTypeFn = std::int32_t (*)(UfsHandle handle, std::int32_t type);
using UfsSetParameterFn = std::int32_t (*)(UfsHandle handle, std::int32_t parameter, void* value);
using UfsScannerFn = std::int32_t (*)(UfsHandle handle);
using UfsExtractFn = std::int32_t (*)(UfsHandle handle, std::uint8_t* buffer, std::int32_t* length,
                                      std::int32_t* quality);
using UfsIsCapturingFn = std::int32_t (*)(UfsHandle handle, std::int32_t* capturing);
}

namespace platform {
// The kit's functions; raises std::runtime_error when an ordinal is missing. Exceptions of the kit
// pass through.
struct UfScanner {
  explicit UfScanner(HMODULE kit);
  UfsStatusFn init;                      // 1
  UfsStatusFn update;                    // 2
  UfsStatusFn uninit;                    // 3
  UfsCountFn scannerCount;               // 6
  UfsScannerByIndexFn scannerByIndex;    // 7
  UfsSetTemplateTypeFn setTemplateType;  // 38
  UfsSetParameterFn setParameter;        // 13
  UfsScannerFn capture;                  // 68
  UfsScannerFn captureSecond;            // 16
  UfsExtractFn extract;                  // 78
  UfsExtractFn extractSecond;            // 20
  UfsIsCapturingFn isCapturing;          // 18
  UfsScannerFn abortCapture;             // 19
};
}  // namespace platform
