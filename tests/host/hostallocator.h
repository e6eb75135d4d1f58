// The host's memory callbacks for tests: they count live blocks and bytes, poison what is freed,
// and fail on request (the N-th call, or any call above a size).
//
// The CARD_DATA callbacks carry no context: cspAlloc, cspReAlloc and cspFree reach the allocator
// that is current in the process, the one constructed last and still alive. A host of several
// contexts gives each CARD_DATA the callbacks of its own allocator instead (ownCallbacks), so that
// a block freed through another context's callbacks is reported. Freed blocks stay poisoned (0xDD)
// until the allocator ends, so a read after free sees the poison and a second free is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "minidriver/entry/context/cardmod.h"

namespace kelvane::testing {

class HostAllocator {
 public:
  static constexpr BYTE kPoison = 0xDD;

  HostAllocator();
  ~HostAllocator();
  HostAllocator(const HostAllocator&) = delete;
  HostAllocator& operator=(const HostAllocator&) = delete;

  // The callbacks of CARD_DATA.
  static LPVOID cspAlloc(SIZE_T cBytes);
  static LPVOID cspReAlloc(LPVOID pvMem, SIZE_T cBytes);
  static void cspFree(LPVOID pvMem);
  static HostAllocator* current();
  // Callbacks that reach this allocator alone, whichever is current; the current one's when all
  // kOwnCallbackSlots allocators alive already have their own.
  void ownCallbacks(CARD_DATA& cardData);
  static constexpr std::size_t kOwnCallbackSlots = 16;

  std::size_t liveBlocks() const { return m_live.size(); }
  std::size_t liveBytes() const;
  std::size_t calls() const { return m_calls; }
  std::size_t failures() const { return m_failures; }
  // Frees of blocks this allocator does not hold (unknown pointers, second frees).
  std::size_t badFrees() const { return m_badFrees; }

  // The call with this number (1 = the next one) answers NULL; 0 fails none.
  void failCall(std::size_t callNumberFromNow);
  // Every call asking for more than this many bytes answers NULL.
  void failAbove(std::size_t maxBytes) { m_maxBytes = maxBytes; }
  void failNothing();

 private:
  LPVOID allocate(SIZE_T cBytes);
  LPVOID reallocate(LPVOID pvMem, SIZE_T cBytes);
  void release(LPVOID pvMem);
  bool shouldFail(SIZE_T cBytes);

  template <std::size_t Slot>
  friend struct OwnCallbacks;

  HostAllocator* m_previous = nullptr;
  std::size_t m_slot = kOwnCallbackSlots;  // none taken
  std::map<void*, std::size_t> m_live;
  std::vector<void*> m_quarantine;
  std::size_t m_calls = 0;
  std::size_t m_failAt = 0;
  std::size_t m_maxBytes = static_cast<std::size_t>(-1);
  std::size_t m_failures = 0;
  std::size_t m_badFrees = 0;
};

}  // namespace kelvane::testing
