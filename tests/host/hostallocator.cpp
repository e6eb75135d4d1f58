/*
 * Serves a minidriver's memory requests in tests and records misuse. The static callbacks forward
 * to the allocator in g_current, which a constructor replaces and a destructor can hand back;
 * ownCallbacks instead ties an allocator to one entry of a slot table that template-generated
 * callbacks read. Both routes end in the same allocate, reallocate and release, and a released
 * block moves from the live map to the quarantine.
 */
#include "tests/host/hostallocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kelvane::testing {

namespace {
HostAllocator* g_current = nullptr;
// The allocators that gave their own callbacks out, by slot.
std::array<HostAllocator*, HostAllocator::kOwnCallbackSlots> g_slots{};
}  // namespace

// The callbacks of one slot: a call after its allocator ended fails the test.
template <std::size_t Slot>
struct OwnCallbacks {
  static HostAllocator* owner(const char* callback) {
    if (g_slots[Slot] == nullptr) ADD_FAILURE() << callback << " of a host allocator that has ended";
    return g_slots[Slot];
  }
  static LPVOID alloc(SIZE_T cBytes) {
    HostAllocator* allocator = owner("pfnCspAlloc");
    return allocator != nullptr ? allocator->allocate(cBytes) : nullptr;
  }
  static LPVOID reAlloc(LPVOID pvMem, SIZE_T cBytes) {
    HostAllocator* allocator = owner("pfnCspReAlloc");
    return allocator != nullptr ? allocator->reallocate(pvMem, cBytes) : nullptr;
  }
  static void free(LPVOID pvMem) {
    if (HostAllocator* allocator = owner("pfnCspFree")) allocator->release(pvMem);
  }
};

namespace {

struct CallbackSet {
  PFN_CSP_ALLOC alloc;
  PFN_CSP_REALLOC reAlloc;
  PFN_CSP_FREE free;
};

template <std::size_t... Slots>
constexpr std::array<CallbackSet, sizeof...(Slots)> callbackSets(std::index_sequence<Slots...>) {
  // A callback receives no context, so the slot has to be part of the function itself: expanding
  // the pack gives each index its own trio, and set i reaches g_slots[i].
  return {CallbackSet{&OwnCallbacks<Slots>::alloc, &OwnCallbacks<Slots>::reAlloc, &OwnCallbacks<Slots>::free}...};
}

constexpr auto kCallbackSets = callbackSets(std::make_index_sequence<HostAllocator::kOwnCallbackSlots>());

}  // namespace

HostAllocator::HostAllocator() : m_previous(g_current) { g_current = this; }

HostAllocator::~HostAllocator() {
  if (g_current == this) g_current = m_previous;
  if (m_slot < kOwnCallbackSlots) g_slots[m_slot] = nullptr;
  for (auto& [block, size] : m_live) std::free(block);
  for (void* block : m_quarantine) std::free(block);
}

HostAllocator* HostAllocator::current() { return g_current; }

void HostAllocator::ownCallbacks(CARD_DATA& cardData) {
  // m_slot equal to kOwnCallbackSlots means no slot yet, so a second call for another CARD_DATA
  // reuses the slot already taken. With slots 0 and 1 occupied, the search stops at index 2.
  if (m_slot == kOwnCallbackSlots) {
    const auto free = std::find(g_slots.begin(), g_slots.end(), nullptr);
    if (free != g_slots.end()) {
      *free = this;
      m_slot = static_cast<std::size_t>(free - g_slots.begin());
    }
  }
  if (m_slot == kOwnCallbackSlots) {
    cardData.pfnCspAlloc = &cspAlloc;
    cardData.pfnCspReAlloc = &cspReAlloc;
    cardData.pfnCspFree = &cspFree;
    return;
  }
  cardData.pfnCspAlloc = kCallbackSets[m_slot].alloc;
  cardData.pfnCspReAlloc = kCallbackSets[m_slot].reAlloc;
  cardData.pfnCspFree = kCallbackSets[m_slot].free;
}

LPVOID HostAllocator::cspAlloc(SIZE_T cBytes) {
  if (g_current == nullptr) {
    ADD_FAILURE() << "pfnCspAlloc called without a HostAllocator";
    return nullptr;
  }
  return g_current->allocate(cBytes);
}

LPVOID HostAllocator::cspReAlloc(LPVOID pvMem, SIZE_T cBytes) {
  if (g_current == nullptr) {
    ADD_FAILURE() << "pfnCspReAlloc called without a HostAllocator";
    return nullptr;
  }
  return g_current->reallocate(pvMem, cBytes);
}

void HostAllocator::cspFree(LPVOID pvMem) {
  if (g_current == nullptr) {
    ADD_FAILURE() << "pfnCspFree called without a HostAllocator";
    return;
  }
  g_current->release(pvMem);
}

std::size_t HostAllocator::liveBytes() const {
  std::size_t total = 0;
  for (const auto& [block, size] : m_live) total += size;
  return total;
}

void HostAllocator::failCall(std::size_t callNumberFromNow) {
  // The target is an absolute call number: after 5 calls, failCall(2) sets 7, so the next call is
  // let through, the one after it fails, and later ones are let through again.
  m_failAt = callNumberFromNow == 0 ? 0 : m_calls + callNumberFromNow;
}

void HostAllocator::failNothing() {
  m_failAt = 0;
  m_maxBytes = static_cast<std::size_t>(-1);
}

bool HostAllocator::shouldFail(SIZE_T cBytes) {
  // Counted before the test, so refused calls use up numbers too. A request of exactly m_maxBytes
  // is not refused.
  ++m_calls;
  if ((m_failAt != 0 && m_calls == m_failAt) || cBytes > m_maxBytes) {
    ++m_failures;
    return true;
  }
  return false;
}

LPVOID HostAllocator::allocate(SIZE_T cBytes) {
  if (shouldFail(cBytes)) return nullptr;
  // malloc(0) may return null, which would look like a failure. A zero request therefore gets one
  // byte but is recorded as 0, adding to liveBlocks and not to liveBytes.
  void* block = std::malloc(cBytes == 0 ? 1 : cBytes);
  if (block == nullptr) return nullptr;
  m_live.emplace(block, cBytes);
  return block;
}

LPVOID HostAllocator::reallocate(LPVOID pvMem, SIZE_T cBytes) {
  if (pvMem == nullptr) return allocate(cBytes);
  auto it = m_live.find(pvMem);
  if (it == m_live.end()) {
    ++m_badFrees;
    ADD_FAILURE() << "pfnCspReAlloc of a block the host does not hold";
    return nullptr;
  }
  // A refusal here, or a failed malloc below, leaves the old block live and unchanged, as realloc
  // does.
  if (shouldFail(cBytes)) return nullptr;
  void* block = std::malloc(cBytes == 0 ? 1 : cBytes);
  if (block == nullptr) return nullptr;
  // The smaller size bounds the copy: 8 to 20 bytes copies 8, and 20 to 8 copies 8 as well. The
  // old block must still be live here, since release poisons it.
  std::memcpy(block, pvMem, std::min<std::size_t>(it->second, cBytes));
  m_live.emplace(block, cBytes);
  release(pvMem);
  return block;
}

void HostAllocator::release(LPVOID pvMem) {
  if (pvMem == nullptr) return;
  auto it = m_live.find(pvMem);
  if (it == m_live.end()) {
    ++m_badFrees;
    ADD_FAILURE() << "pfnCspFree of a block the host does not hold";
    return;
  }
  // The fill comes before the erase, which discards the recorded size. The memory is not given
  // back to malloc here, so the address cannot be issued again and a second free misses m_live.
  std::memset(pvMem, kPoison, it->second);
  m_quarantine.push_back(pvMem);
  m_live.erase(it);
}

}  // namespace kelvane::testing
