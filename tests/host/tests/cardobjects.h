// Every key and data object of a virtual card's PIV application, to compare the card before and
// after a change; what its key history announces and what it should.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "tests/card/pivobjects.h"
#include "tests/card/virtualcard.h"

namespace kelvane::testing {

struct CardObjects {
  std::map<std::uint8_t, vcard::Bytes> keys;
  std::map<vcard::Bytes, vcard::Bytes> objects;
  bool operator==(const CardObjects&) const = default;
};

inline CardObjects cardObjects(const vcard::VirtualCard& card) {
  const vcard::CardState state = card.state();
  CardObjects objects;
  for (const auto& [slot, key] : state.applications.at(0).keys) objects.keys[slot] = key.key;
  objects.objects = state.applications.at(0).objects;
  return objects;
}

// The key history's C1 and C2 (keys of retired slots with their certificate on the card, and
// elsewhere); none when the card holds no 53 template there.
inline std::optional<std::pair<int, int>> keyHistoryCounts(const vcard::VirtualCard& card) {
  const std::optional<vcard::Bytes> object = card.object({0x5F, 0xC1, 0x0C});
  if (!object || object->size() < 2 || object->front() != 0x53) return std::nullopt;
  std::pair<int, int> counts{0, 0};
  for (std::size_t at = 2; at + 2 < object->size(); at += 2 + (*object)[at + 1]) {
    if ((*object)[at + 1] != 1) continue;
    if ((*object)[at] == 0xC1) counts.first = (*object)[at + 2];
    if ((*object)[at] == 0xC2) counts.second = (*object)[at + 2];
  }
  return counts;
}

// The retired key-management slots 82 to 95 that hold a key, and of those the ones whose
// certificate container holds something: what the key history announces.
inline std::pair<int, int> retiredKeys(const vcard::VirtualCard& card) {
  const vcard::CardState state = card.state();
  std::pair<int, int> counts{0, 0};
  for (const auto& [slot, key] : state.applications.at(0).keys) {
    if (slot < 0x82 || slot > 0x95 || !key.present()) continue;
    ++counts.first;
    if (card.object(vcard::certificateTag(slot))) ++counts.second;
  }
  return counts;
}

}  // namespace kelvane::testing
