// Result codes of the card command set: 0, or 0xA0020000 plus a reason. A status word that no
// mapping names travels in the low 16 bits; a transport code is passed on as it is where an
// operation says so.
#pragma once

#include <cstdint>

namespace scframework::card {

enum class CardResult : std::uint32_t {
  Success = 0x00000000,
  GeneralError = 0xA0020000,
  NotFound = 0xA0020001,
  AlreadyExists = 0xA0020002,
  ConditionsNotSatisfied = 0xA0020003,
  SelectionFailed = 0xA0020004,
  FileDeactivated = 0xA0020005,
  NoCurrentFile = 0xA0020006,
  SecurityIssue = 0xA0020008,
  SecureMessagingError = 0xA0020009,
  AccessDenied = 0xA002000A,
  InvalidParameter = 0xA002000B,
  VerificationFailed = 0xA002000D,
  WrongPinLength = 0xA002000E,
  Blocked = 0xA002000F,
  NoMemory = 0xA0020010,
  NotSupported = 0xA0020011,
  NotImplemented = 0xA0020012,
  WrongLength = 0xA0020014,
  CardReset = 0xA0020017,
};

inline constexpr std::uint32_t toCode(CardResult result) { return static_cast<std::uint32_t>(result); }
inline constexpr CardResult fromCode(std::uint32_t code) { return static_cast<CardResult>(code); }
// 0xA0020000 + the status word.
inline constexpr CardResult unmappedStatusWord(std::uint16_t sw) { return fromCode(0xA0020000u + sw); }

// Retry counter of the VERIFY mapping: no counter reported (success, or 6300).
inline constexpr std::uint8_t kNoRetryCounter = 0xFF;

}  // namespace scframework::card
