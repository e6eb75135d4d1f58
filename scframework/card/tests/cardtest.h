// Shared pieces of the card command tests: hexadecimal helpers and a fixture with a card over
// the scripted ApduStack that checks, after each test, that the script was followed exactly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "scframework/card/iso7816card.h"
#include "scframework/card/servicetypes.h"
#include "platform/winerror.h"
#include "scframework/core/protectedbuffer.h"
#include "scframework/core/textutils.h"
#include "scframework/iso7816/testing/scriptedapdustack.h"

namespace scframework::card {

inline void PrintTo(CardResult result, std::ostream* out) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) text.push_back(digits[(toCode(result) >> shift) & 0xF]);
  *out << text;
}

inline void PrintTo(ServiceResult result, std::ostream* out) { PrintTo(fromCode(toCode(result)), out); }

}  // namespace scframework::card

namespace scframework::card::testing {

inline std::vector<std::uint8_t> bytes(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  return core::hexToBytes(digits);
}
inline core::ByteBuffer buffer(const std::string& text) { return core::ByteBuffer(bytes(text)); }
inline std::string hexOf(const core::ByteBuffer& b) { return core::bytesToHex(b.toVector()); }
inline std::string hexOf(const std::vector<std::uint8_t>& b) { return core::bytesToHex(b); }
inline OwnedSecret secret(const std::string& text) {
  return std::make_unique<core::ProtectedBuffer>(bytes(text));
}
// n bytes counting up from start.
inline std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t start = 0) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}
inline std::vector<std::uint8_t> withSw(std::vector<std::uint8_t> data, std::uint16_t sw) {
  data.push_back(static_cast<std::uint8_t>(sw >> 8));
  data.push_back(static_cast<std::uint8_t>(sw));
  return data;
}

// Number of commands the stack was given.
inline std::size_t sentCount(const iso7816::testing::ScriptedApduStack& stack) {
  std::size_t n = 0;
  for (const auto& event : stack.events()) {
    if (event.kind == iso7816::testing::ApduEvent::Kind::Transmit) ++n;
  }
  return n;
}

// The script was followed exactly, every command inside the caller's transaction.
inline void expectScriptFollowed(const iso7816::testing::ScriptedApduStack& stack, const std::string& name,
                                 bool inTransaction = true) {
  EXPECT_TRUE(stack.mismatches().empty()) << name << ": " << ::testing::PrintToString(stack.mismatches());
  EXPECT_EQ(stack.pending(), 0u) << name << ": commands expected but not sent";
  for (const auto& event : stack.events()) {
    if (event.kind != iso7816::testing::ApduEvent::Kind::Transmit) continue;
    EXPECT_EQ(event.inTransaction, inTransaction) << name << ": " << hexOf(event.command);
  }
}

// One expected command and what the connection does with it.
struct Step {
  std::string command;
  std::string reply;   // data and status word
  DWORD transport = 0;  // a failure of the transmit
  bool noResponse = false;
};
inline Step answer(std::string command, std::string reply) { return Step{std::move(command), std::move(reply), 0, false}; }
inline Step answer(std::string command, const std::vector<std::uint8_t>& data, std::uint16_t sw) {
  return Step{std::move(command), hexOf(withSw(data, sw)), 0, false};
}
inline Step failure(std::string command, LONG transport) {
  return Step{std::move(command), {}, static_cast<DWORD>(transport), false};
}
inline Step noResponse(std::string command) { return Step{std::move(command), {}, 0, true}; }

inline void script(iso7816::testing::ScriptedApduStack& stack, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    if (step.noResponse) stack.expectNoResponse(step.command);
    else if (step.transport != 0) stack.expectFailure(step.command, step.transport);
    else stack.expect(step.command, step.reply);
  }
}

// A card over its own scripted connection, for one row of a table.
struct Bench {
  iso7816::testing::ScriptedApduStack stack;
  Iso7816Card card{&stack};
};

}  // namespace scframework::card::testing
