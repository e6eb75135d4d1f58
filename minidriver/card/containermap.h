// One key container as the card object describes it to the entry points, the card object's
// container map and its "VIRTUAL_CONTAINER_MAP" cache record.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace kelvane::minidriver {

struct ContainerMapEntry {
  std::uint8_t index = 0;
  char name[40] = {};  // NUL-terminated, at most 39 characters
  std::uint8_t flags = 0;  // bit 0 valid, bit 1 default container
  std::uint32_t keySpec = 0;
  std::uint32_t keySize = 0;
  std::uint8_t pinId = 0;
  std::uint8_t altPinId = 0xFF;
  std::vector<std::uint8_t> keyId;
  std::vector<std::uint8_t> auxiliaryId;
  std::uint8_t userConsent = 0;
  std::uint8_t conditionFlag = 0;
  std::uint32_t mechanism = 0;
};

// Container index to entry; adding under a present index keeps the entry there.
using ContainerMap = std::map<std::uint8_t, ContainerMapEntry>;

// The cache key of the saved map.
inline constexpr char kContainerMapRecord[] = "VIRTUAL_CONTAINER_MAP";

// The record: an 8-byte count, then per entry its key byte and the entry, little-endian.
std::vector<std::uint8_t> saveContainerMapToBytes(const ContainerMap& map);
// Throws std::runtime_error on a record that ends early or names more than it holds; bytes after
// the record are ignored. The map is replaced only on success.
void loadContainerMapFromBytes(const std::vector<std::uint8_t>& record, ContainerMap& map);

// Each record under its index (the first of an index stays); the map's entries in index order.
ContainerMap containerMapFromRecords(const std::vector<ContainerMapEntry>& records);
std::vector<ContainerMapEntry> recordsFromContainerMap(const ContainerMap& map);

// The first 39 characters of a text into a name field, NUL-filled.
void setContainerEntryName(ContainerMapEntry& entry, const std::string& name);

class Smartcard;

// The saved map of the card object's reader: 0, SCARD_E_FILE_NOT_FOUND without a record,
// SCARD_F_UNKNOWN_ERROR without card object or cache manager. A damaged record throws.
DWORD loadContainerMap(Smartcard* card, ContainerMap& map);
DWORD saveContainerMap(Smartcard* card, const ContainerMap& map);

}  // namespace kelvane::minidriver
