// A memory protection for tests that works across forked processes: XOR with 0xA5 (or the
// pattern set, as another key would give). It remembers the flags it was given and can refuse,
// all calls or the cross-process ones only.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>

#include "platform/memprotect.h"
#include "platform/winerror.h"

namespace platform::testing {

class XorProtection : public MemoryProtection {
 public:
  BOOL protect(void* data, DWORD length, DWORD flags) override { return apply(data, length, flags); }
  BOOL unprotect(void* data, DWORD length, DWORD flags) override { return apply(data, length, flags); }
  // A fixed key per purpose, refused as the cross-process calls are.
  BOOL atRestKey(const char* purpose, unsigned char (&key)[kAtRestKeyBytes]) override {
    if (refuse || refuseCrossProcess) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    for (std::size_t i = 0; i < kAtRestKeyBytes; ++i)
      key[i] = static_cast<uint8_t>(pattern ^ i ^ static_cast<uint8_t>(purpose[i % (std::strlen(purpose) + 1)]));
    return TRUE;
  }
  uint8_t pattern = 0xA5;  // the key: another pattern undoes nothing this one did
  DWORD lastFlags = 0xFFFFFFFF;
  bool refuse = false;
  bool refuseCrossProcess = false;  // as for a process that may not read the machine's key
  std::function<void()> onCall;     // runs inside every call

 private:
  BOOL apply(void* data, DWORD length, DWORD flags) {
    lastFlags = flags;
    if (onCall) onCall();
    if (refuse || (refuseCrossProcess && (flags & CRYPTPROTECTMEMORY_CROSS_PROCESS) != 0) || length % 16 != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    auto* bytes = static_cast<uint8_t*>(data);
    for (DWORD i = 0; i < length; ++i) bytes[i] ^= pattern;
    return TRUE;
  }
};

}  // namespace platform::testing
