// The 16-byte credential status record the card object copies unchanged to the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace scframework::card {

struct CredentialStatus {
  std::uint8_t changeLocked = 0;    // 1 while the PIN may not yet be changed again
  std::uint8_t initialized = 0;
  std::uint8_t verified = 0;
  std::uint8_t reserved3 = 0;
  std::uint8_t triesRemaining = 0;  // untouched when the card gives no count
  std::uint8_t reserved5 = 0;
  std::uint8_t counters[4] = {};
  std::uint8_t reserved10[2] = {};
  std::uint8_t state[4] = {};       // signed 32-bit, little-endian

  void setState(std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) state[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::int32_t getState() const {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{state[i]} << (8 * i);
    return static_cast<std::int32_t>(v);
  }
};

static_assert(sizeof(CredentialStatus) == 16, "the host reads 16 bytes");
static_assert(std::is_standard_layout_v<CredentialStatus> && std::is_trivially_copyable_v<CredentialStatus>);
static_assert(offsetof(CredentialStatus, triesRemaining) == 4 && offsetof(CredentialStatus, counters) == 6 &&
              offsetof(CredentialStatus, state) == 12);

}  // namespace scframework::card
