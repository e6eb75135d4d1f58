/*
 * Reduces a container map to its list of kept keys, turns that list into bytes and back, and
 * checks a container map against it. The reader refuses a malformed list whole instead of
 * salvaging entries, so the writer has to stay within the same limits. No state is shared between
 * the functions.
 */
#include "minidriver/card/keptindices.h"

#include <set>

#include "minidriver/entry/context/cardmod.h"

namespace kelvane::minidriver {

namespace {

constexpr std::size_t kEntrySize = 3;
constexpr std::uint8_t kDefaultContainerBit = 0x80;
constexpr std::uint8_t kDefaultContainerFlag = 0x02;  // CONTAINER_MAP_DEFAULT_CONTAINER

}  // namespace

std::optional<KeptIndices> parseKeptIndices(const std::vector<std::uint8_t>& tail) {
  if (tail.size() < 3 || tail[0] != kKeptIndicesTag) return std::nullopt;
  const std::size_t length = tail[1];
  // A length of 0 must be refused here, since length - 1 below is unsigned and would wrap. C1 07
  // 01 9A 00 82 9E 01 01 has length 7, so two entries: key 9A at index 0 with key spec 2 as
  // default, and key 9E at index 1 with key spec 1.
  if (length < 1 || length > tail.size() - 2 || tail[2] != kKeptIndicesVersion) return std::nullopt;
  const std::size_t entries = (length - 1) / kEntrySize;
  if ((length - 1) % kEntrySize != 0 || entries > kMaxKeptIndices) return std::nullopt;
  KeptIndices kept;
  std::set<std::uint8_t> indices;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::uint8_t* entry = tail.data() + 3 + kEntrySize * i;
    const KeptContainer container{entry[1], static_cast<std::uint8_t>(entry[2] & ~kDefaultContainerBit),
                                  (entry[2] & kDefaultContainerBit) != 0};
    if (container.keySpec > AT_ECDHE_P521) return std::nullopt;
    if (!kept.emplace(entry[0], container).second || !indices.insert(container.index).second) return std::nullopt;
  }
  return kept;
}

std::vector<std::uint8_t> encodeKeptIndices(const KeptIndices& kept) {
  if (kept.empty()) return {};
  // Keyed by index, so the cut at the maximum drops the highest indices; of two keys at one index,
  // the lower reference stays.
  std::map<std::uint8_t, std::pair<std::uint8_t, std::uint8_t>> byIndex;
  for (const auto& [reference, container] : kept) {
    // An out-of-range key spec becomes 0, because parseKeptIndices would reject the entire list
    // for it.
    const std::uint8_t keySpec = container.keySpec <= AT_ECDHE_P521 ? container.keySpec : 0;
    byIndex.emplace(container.index,
                    std::pair{reference, static_cast<std::uint8_t>(keySpec | (container.defaultContainer ? kDefaultContainerBit : 0))});
  }
  std::vector<std::uint8_t> tail = {kKeptIndicesTag, 1, kKeptIndicesVersion};
  for (const auto& [index, key] : byIndex) {
    if ((tail.size() - 3) / kEntrySize == kMaxKeptIndices) break;
    tail.insert(tail.end(), {key.first, index, key.second});
  }
  // Cannot overflow the byte: 48 entries give 1 + 3 * 48 = 145.
  tail[1] = static_cast<std::uint8_t>(tail.size() - 2);
  return tail;
}

KeptIndices keptIndicesOf(const ContainerMap& map) {
  KeptIndices kept;
  for (const auto& [index, entry] : map) {
    if (entry.keyId.size() != 1) continue;
    const std::uint8_t keySpec = entry.keySpec <= AT_ECDHE_P521 ? static_cast<std::uint8_t>(entry.keySpec) : 0;
    kept.emplace(entry.keyId.front(), KeptContainer{index, keySpec, (entry.flags & kDefaultContainerFlag) != 0});
  }
  return kept;
}

// One-way check: containers the list does not name are ignored, so an empty list fits any map.
bool honoursKeptIndices(const ContainerMap& map, const KeptIndices& kept) {
  for (const auto& [reference, container] : kept) {
    const auto found = map.find(container.index);
    if (found == map.end() || found->second.keyId != std::vector<std::uint8_t>{reference}) return false;
    if (container.keySpec != 0 && found->second.keySpec != container.keySpec) return false;
    if (((found->second.flags & kDefaultContainerFlag) != 0) != container.defaultContainer) return false;
  }
  return true;
}

}  // namespace kelvane::minidriver
