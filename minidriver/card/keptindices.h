// The containers a card keeps for its keys, so that every process numbers the card's containers
// alike and gives each the key spec it was made with: a list in record 2 after the eight-byte
// freshness stamp, written on with every stamp. The list is C1 L 01, then per key its reference,
// its container index and the container's key spec, with bit 7 set for the default container
// (L bytes after L). A card changed through the card object carries one entry per key of its
// container map; a card never changed that way carries none, and its keys take the running index
// and the key spec their slot gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "minidriver/card/containermap.h"

namespace kelvane::minidriver {

struct KeptContainer {
  std::uint8_t index = 0;
  std::uint8_t keySpec = 0;  // AT_KEYEXCHANGE .. AT_ECDHE_P521; 0: the one the slot gives
  bool defaultContainer = false;
  bool operator==(const KeptContainer& other) const {
    return index == other.index && keySpec == other.keySpec && defaultContainer == other.defaultContainer;
  }
};

// Key reference to its container.
using KeptIndices = std::map<std::uint8_t, KeptContainer>;

inline constexpr std::uint8_t kKeptIndicesTag = 0xC1;
inline constexpr std::uint8_t kKeptIndicesVersion = 0x01;
// More than a PIV card has key slots.
inline constexpr std::size_t kMaxKeptIndices = 48;

// The list at the start of the tail; none when the tail is empty, has another tag or version, or
// the list is cut short, not whole entries, longer than kMaxKeptIndices, names a reference or an
// index twice or a key spec past AT_ECDHE_P521. Bytes after the list are left alone.
std::optional<KeptIndices> parseKeptIndices(const std::vector<std::uint8_t>& tail);
// The tail for the list: empty for an empty list; at most kMaxKeptIndices entries, the lowest
// indices first (one key per index).
std::vector<std::uint8_t> encodeKeptIndices(const KeptIndices& kept);
// The entries of the map whose key is a slot's (a one-byte identifier), the first index of a key
// named twice.
KeptIndices keptIndicesOf(const ContainerMap& map);
// Whether a saved map puts every kept key at its index, with its key spec and default flag.
bool honoursKeptIndices(const ContainerMap& map, const KeptIndices& kept);

}  // namespace kelvane::minidriver
