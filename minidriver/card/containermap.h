// One key container as the card object describes it to the entry points.
#pragma once

#include <cstdint>
#include <vector>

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

}  // namespace kelvane::minidriver
