// The capability record that getCardCapabilities fills: option values and the command-size limits
// of the card. The caller provides it; every field is written.
#pragma once

#include <array>
#include <cstdint>

namespace scframework::card {

struct CardCapabilities {
  std::uint8_t option1 = 0;
  std::uint8_t option2 = 0;
  std::array<std::uint8_t, 4> options3{};
  std::uint16_t options4 = 0;
  std::uint8_t option5 = 0;
  std::uint8_t option6 = 0;  // set by the PIV service only
  std::uint8_t extendedLength = 0;  // the card takes extended-length commands
  std::uint8_t pathSelection = 0;   // the card selects a whole path at once
  std::uint32_t mode = 0;
  std::uint64_t maxShortResponseLength = 0;
  std::uint64_t maxExtendedResponseLength = 0;
  std::uint64_t maxRsaKeySize = 0;  // key-size limits, set by the PIV service only
  std::uint64_t maxEcKeySize = 0;
  std::uint64_t maxChallengeLength = 0;
};

}  // namespace scframework::card
