// The PACE stack over the card's answers: the establishment driven by the stack (EF.CardAccess read
// or given, the protocol steps, the refusal and the bound on empty shared secrets), the take-over
// of cached keys, the unwrapping of protected answers and the recovery on 6988, 6985 and 6E00.
// Input: a selector byte, for a session taken over the cipher-key kind and 16 key bytes, with
// selector bit 10 the schedule of fuzz/sessionstore.h (the store handing back older records and
// other sessions), then the answers of fuzz/answeringstack.h. Invariants: no exception leaves
// transmit (what the crypto classes refuse of the card's values is a failure of the protocol or
// of the answer), VERIFY never reaches the card plain nor goes again after an answer that may be
// its own, and no counter goes out twice under one key set.
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/answeringstack.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/sessionstore.h"
#include "scframework/pace/pacestack.h"

namespace {

namespace iso7816 = scframework::iso7816;
namespace pace = scframework::pace;
using iso7816::SmBytes;

// One PACEInfo: generic mapping over ECDH, AES-128, P-256 (id 12).
const std::vector<std::uint8_t> kCardAccess = {0x31, 0x14, 0x30, 0x12, 0x06, 0x0A, 0x04, 0x00, 0x7F, 0x00, 0x07, 0x02,
                                               0x02, 0x04, 0x02, 0x02, 0x02, 0x01, 0x02, 0x02, 0x01, 0x0C};

iso7816::CommandApduBuffer command(std::uint8_t ins, std::uint8_t p2, std::vector<std::uint8_t> data, std::uint64_t ne) {
  iso7816::CommandApduBuffer out;
  out.setIns(ins);
  out.setP1(ins == 0xCB ? 0x3F : 0x00);
  out.setP2(p2);
  out.setData(SmBytes(data));
  out.setNe(ne);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  std::size_t at = 1;
  const bool cached = (selector & 0x01) != 0;
  int cipherKind = -1;
  SmBytes key;
  if (cached) {
    if (size < at + 17) return 0;
    cipherKind = data[at] % 6;  // 2 to 5 are cipher kinds
    key = SmBytes(data + at + 1, 16);
    at += 17;
  }
  // A store that holds the fuzzer's keys open at the start of a session (AES counters of 16
  // bytes, triple-DES ones of 8) and keeps what it is given.
  iso7816::SmSessionRecord initial;
  if (cached) {
    initial.open = true;
    initial.cipherKind = cipherKind;
    initial.cipherKey = key;
    initial.macKind = 15;
    initial.macKey = key;
    initial.counter = SmBytes(cipherKind == 2 ? 8 : 16);
  }
  fuzzing::StaleStore store(std::move(initial));
  if ((selector & 0x10) != 0) {
    fuzz::Reader schedule(data + at, size - at);
    store.readSchedule(schedule);
    at = size - schedule.rest().size();
  }
  fuzzing::AnsweringStack card(data + at, size - at);
  card.setProtocol((selector & 0x02) != 0 ? 2 : 1);
  fuzzing::PlainVerifyGuard guard(&card);
  // Every piece of a chained command is a protected command of its own.
  fuzzing::CounterGuard counters(&guard, false);
  pace::PaceStack stack(&counters);
  counters.watch([&stack](SmBytes& keys, SmBytes& counter) {
    keys = iso7816::sessionKeysOf(stack.encapsulation().sharedSession().record());
    counter = stack.encapsulation().getSendSequenceCounter();
  });

  pace::PaceStackConfiguration configuration;
  configuration.passwordType = (selector & 0x04) != 0 ? 3 : 2;
  configuration.applicationId = {0xA0, 0x00, 0x00, 0x03, 0x08};
  if ((selector & 0x08) != 0) configuration.efCardAccess = kCardAccess;
  stack.setSmConfiguration(&configuration);
  stack.setPromptCallback([](std::int32_t, std::vector<std::uint8_t>& password, iso7816::ApduStack*) {
    password = {'1', '2', '3', '4', '5', '6'};
    return true;
  });
  stack.setSmSessionStore(store.store());

  std::unique_ptr<iso7816::ResponseApdu> response;
  const auto send = [&](const iso7816::CommandApdu& apdu, bool inTransaction) {
    (void)stack.transmit(apdu, response, inTransaction);
  };
  send(command(0xCB, 0xFF, {0x5C, 0x03, 0x5F, 0xC1, 0x02}, 256), false);
  send(command(0x20, 0x80, {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0xFF, 0xFF}, 0), false);
  std::vector<std::uint8_t> big(300, 0x5A);
  send(command(0xDB, 0xFF, big, 0), true);
  // More sessions, for the store to hand older ones back in between.
  for (int i = 0; i < 5; ++i) send(command(0xCB, 0xFF, {0x5C, 0x01, 0x7E}, 256), false);
  return 0;
}
