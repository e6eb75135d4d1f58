#include "minidriver/card/keptindices.h"

#include <set>

namespace kelvane::minidriver {

std::optional<KeptIndices> parseKeptIndices(const std::vector<std::uint8_t>& tail) {
  if (tail.size() < 3 || tail[0] != kKeptIndicesTag) return std::nullopt;
  const std::size_t length = tail[1];
  if (length < 1 || length > tail.size() - 2 || tail[2] != kKeptIndicesVersion) return std::nullopt;
  const std::size_t pairs = (length - 1) / 2;
  if ((length - 1) % 2 != 0 || pairs > kMaxKeptIndices) return std::nullopt;
  KeptIndices kept;
  std::set<std::uint8_t> indices;
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::uint8_t reference = tail[3 + 2 * i];
    const std::uint8_t index = tail[4 + 2 * i];
    if (!kept.emplace(reference, index).second || !indices.insert(index).second) return std::nullopt;
  }
  return kept;
}

std::vector<std::uint8_t> encodeKeptIndices(const KeptIndices& kept) {
  if (kept.empty()) return {};
  std::map<std::uint8_t, std::uint8_t> byIndex;
  for (const auto& [reference, index] : kept) byIndex.emplace(index, reference);
  std::vector<std::uint8_t> tail = {kKeptIndicesTag, 1, kKeptIndicesVersion};
  for (const auto& [index, reference] : byIndex) {
    if ((tail.size() - 3) / 2 == kMaxKeptIndices) break;
    tail.push_back(reference);
    tail.push_back(index);
  }
  tail[1] = static_cast<std::uint8_t>(tail.size() - 2);
  return tail;
}

KeptIndices keptIndicesOf(const ContainerMap& map) {
  KeptIndices kept;
  for (const auto& [index, entry] : map)
    if (entry.keyId.size() == 1) kept.emplace(entry.keyId.front(), index);
  return kept;
}

bool honoursKeptIndices(const ContainerMap& map, const KeptIndices& kept) {
  for (const auto& [reference, index] : kept) {
    const auto found = map.find(index);
    if (found == map.end() || found->second.keyId != std::vector<std::uint8_t>{reference}) return false;
  }
  return true;
}

}  // namespace kelvane::minidriver
