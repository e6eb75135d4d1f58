#include "tests/host/hostallocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kelvane::testing {

namespace {
HostAllocator* g_current = nullptr;
}  // namespace

HostAllocator::HostAllocator() : m_previous(g_current) { g_current = this; }

HostAllocator::~HostAllocator() {
  if (g_current == this) g_current = m_previous;
  for (auto& [block, size] : m_live) std::free(block);
  for (void* block : m_quarantine) std::free(block);
}

HostAllocator* HostAllocator::current() { return g_current; }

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
  m_failAt = callNumberFromNow == 0 ? 0 : m_calls + callNumberFromNow;
}

void HostAllocator::failNothing() {
  m_failAt = 0;
  m_maxBytes = static_cast<std::size_t>(-1);
}

bool HostAllocator::shouldFail(SIZE_T cBytes) {
  ++m_calls;
  if ((m_failAt != 0 && m_calls == m_failAt) || cBytes > m_maxBytes) {
    ++m_failures;
    return true;
  }
  return false;
}

LPVOID HostAllocator::allocate(SIZE_T cBytes) {
  if (shouldFail(cBytes)) return nullptr;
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
  if (shouldFail(cBytes)) return nullptr;
  void* block = std::malloc(cBytes == 0 ? 1 : cBytes);
  if (block == nullptr) return nullptr;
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
  std::memset(pvMem, kPoison, it->second);
  m_quarantine.push_back(pvMem);
  m_live.erase(it);
}

}  // namespace kelvane::testing
