// The container indices a card keeps in record 2 after its freshness stamp: parses, then
// re-encodes (the list alone, without the bytes after it) and compares.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "minidriver/card/keptindices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> tail(data, data + size);
  const auto kept = kelvane::minidriver::parseKeptIndices(tail);
  if (!kept) return 0;
  if (kept->size() > kelvane::minidriver::kMaxKeptIndices) std::abort();
  std::set<uint8_t> indices;
  for (const auto& [reference, container] : *kept)
    if (!indices.insert(container.index).second) std::abort();
  const std::vector<uint8_t> encoded = kelvane::minidriver::encodeKeptIndices(*kept);
  if (kept->empty() ? !encoded.empty() : encoded.size() != 3 + 3 * kept->size()) std::abort();
  if (!kept->empty() && kelvane::minidriver::parseKeptIndices(encoded) != kept) std::abort();
  return 0;
}
