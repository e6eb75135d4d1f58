// Every key and data object of a virtual card's PIV application, to compare the card before and
// after a change.
#pragma once

#include <cstdint>
#include <map>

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

}  // namespace kelvane::testing
