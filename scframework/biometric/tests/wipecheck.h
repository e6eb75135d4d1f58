// Counts the wiping blocks released while it lives that still held a non-zero byte.
#pragma once

#include <atomic>
#include <cstddef>

#include "scframework/core/intbuffer.h"

namespace scframework::biometric::testing {

class WipeCheck {
 public:
  WipeCheck() {
    s_dirty = 0;
    core::setReleaseHook(&record);
  }
  ~WipeCheck() { core::setReleaseHook(nullptr); }
  WipeCheck(const WipeCheck&) = delete;
  WipeCheck& operator=(const WipeCheck&) = delete;

  int dirtyBlocks() const { return s_dirty; }

 private:
  static void record(const void* storage, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(storage);
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] != 0) {
        ++s_dirty;
        return;
      }
    }
  }
  static inline std::atomic<int> s_dirty{0};
};

}  // namespace scframework::biometric::testing
