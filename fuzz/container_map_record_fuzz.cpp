// The "VIRTUAL_CONTAINER_MAP" record from the reader's data cache: loads, then re-encodes and
// compares.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "minidriver/card/containermap.h"

using kelvane::minidriver::ContainerMap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ContainerMap map;
  try {
    kelvane::minidriver::loadContainerMapFromBytes(std::vector<uint8_t>(data, data + size), map);
  } catch (const std::runtime_error&) {
    return 0;  // damaged records are refused; anything else escapes and is reported
  }
  const std::vector<uint8_t> first = kelvane::minidriver::saveContainerMapToBytes(map);
  ContainerMap again;
  kelvane::minidriver::loadContainerMapFromBytes(first, again);
  if (kelvane::minidriver::saveContainerMapToBytes(again) != first) std::abort();
  return 0;
}
