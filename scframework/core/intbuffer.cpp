/*
 * Keeps the process-wide hook that ObservedAllocator calls for each block it releases, and
 * instantiates IntBuffer for bytes and unsigned ints.
 */
#include "scframework/core/intbuffer.h"

#include <atomic>

namespace scframework::core {
namespace {
std::atomic<ReleaseHook> g_releaseHook{nullptr};
}

void setReleaseHook(ReleaseHook hook) { g_releaseHook.store(hook); }
ReleaseHook releaseHook() { return g_releaseHook.load(std::memory_order_relaxed); }

// The copy is an ordinary vector that does not wipe itself.
std::vector<uint8_t> toByteVector(const IntBuffer<unsigned char>& buffer) {
  return std::vector<uint8_t>(buffer.begin(), buffer.end());
}

template class IntBuffer<unsigned char>;
template class IntBuffer<unsigned int>;

}  // namespace scframework::core
