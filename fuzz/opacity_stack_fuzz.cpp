// The OPACITY stack over cached session parameters and the card's answers: the take-over of a
// session that the shared cache flags active (cipher and MAC kinds, their keys, the response-MAC
// key, the counter and the chaining value, as another process left them), the establishment the
// stack runs when there is none or the cached one is refused, and the recovery on a lost session.
// Input: a selector byte, for a cached session the kinds, keys, counter and chaining value (each
// a length byte and its bytes), with selector bit 40 the schedule of fuzz/sessionstore.h (the
// store handing back older records and other sessions), then the answers of
// fuzz/answeringstack.h. Invariants: nothing leaves transmit as an exception, VERIFY never
// reaches the card plain nor goes again after an answer that may be its own, and no counter goes
// out twice under one key set.
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/answeringstack.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/sessionstore.h"
#include "scframework/core/protectedbuffer.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/opacity/opacitystack.h"

namespace {

namespace iso7816 = scframework::iso7816;
namespace opacity = scframework::opacity;
using iso7816::SmBytes;
using Bytes = std::vector<std::uint8_t>;

// A discovery object with the virtual contact interface and no pairing waiver (policy 4810).
const Bytes kDiscovery = {0x7E, 0x12, 0x4F, 0x0B, 0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00,
                          0x10, 0x00, 0x01, 0x00, 0x5F, 0x2F, 0x02, 0x48, 0x10};

iso7816::CommandApduBuffer command(std::uint8_t ins, std::uint8_t p2, const Bytes& data, std::uint64_t ne) {
  iso7816::CommandApduBuffer out;
  out.setIns(ins);
  out.setP1(ins == 0xCB ? 0x3F : 0x00);
  out.setP2(p2);
  if (!data.empty()) out.setData(SmBytes(data));
  out.setNe(ne);
  return out;
}

// What another process left in the shared cache for the reader.
struct Cached {
  bool active = false;
  int cipherKind = -1;
  int macKind = -1;
  SmBytes cipherKey;
  SmBytes macKey;
  SmBytes responseMacKey;
  SmBytes counter;
  SmBytes chaining;
};

SmBytes piece(fuzz::Reader& input) {
  const Bytes bytes = input.take(input.byte() % 49);
  return SmBytes(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scframework::crypto::loadProviders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  fuzz::Reader input(data, size);
  const std::uint8_t selector = input.byte();
  Cached cached;
  if ((selector & 0x01) != 0) {
    cached.active = true;
    // Cipher kinds 0-8, MAC kinds 12-25 (and a few others on either side).
    cached.cipherKind = static_cast<int>(input.byte() % 12) - 1;
    cached.macKind = static_cast<int>(input.byte() % 20) + 8;
    cached.cipherKey = piece(input);
    cached.macKey = piece(input);
    cached.responseMacKey = piece(input);
    cached.counter = piece(input);
    cached.chaining = piece(input);
  }
  // The reader's record as the fuzzer gave it, replaced whole as the shared cache does it.
  iso7816::SmSessionRecord initial;
  initial.open = cached.active;
  initial.cipherKind = cached.cipherKind;
  initial.cipherKey = cached.cipherKey;
  initial.macKind = cached.macKind;
  initial.macKey = cached.macKey;
  initial.responseMacKey = cached.responseMacKey;
  initial.counter = cached.counter;
  initial.chaining = cached.chaining;
  fuzzing::StaleStore store(std::move(initial));
  if ((selector & 0x40) != 0) store.readSchedule(input);
  const Bytes rest = input.rest();
  fuzzing::AnsweringStack card(rest.data(), rest.size());
  card.setProtocol((selector & 0x02) != 0 ? 1 : 2);
  fuzzing::PlainVerifyGuard guard(&card);
  // The pieces of a chained protected command go under one counter.
  fuzzing::CounterGuard counters(&guard, true);
  opacity::OpacityStack stack(&counters);
  counters.watch([&stack](SmBytes& keys, SmBytes& counter) {
    keys = iso7816::sessionKeysOf(stack.encapsulation().sharedSession().record());
    counter = stack.encapsulation().getSendSequenceCounter();
  });

  opacity::OpacityStackConfiguration configuration;
  if ((selector & 0x04) != 0) configuration.suiteNumber = 0x27;
  if ((selector & 0x08) != 0) configuration.discoveryObject = kDiscovery;
  if ((selector & 0x10) != 0) {
    const Bytes code = {'1', '2', '3', '4', '5', '6', '7', '8'};
    configuration.pairingCode = std::make_unique<scframework::core::ProtectedBuffer>(code);
  }
  if ((selector & 0x20) != 0) configuration.evaluateDiscovery = 0;
  stack.setSecureMessagingContext(&configuration);
  stack.setPromptCallback([](Bytes& code, iso7816::ApduStack*) {
    code = {'1', '2', '3', '4', '5', '6', '7', '8'};
    return true;
  });
  Bytes stored;
  stack.setCredentialCacheCallbacks([&](const std::string&, Bytes& code) { code = stored; },
                                    [&](const std::string&, const Bytes& code) { stored = code; });
  stack.setSmSessionStore(store.store());

  std::unique_ptr<iso7816::ResponseApdu> response;
  (void)stack.transmit(command(0xCB, 0xFF, {0x5C, 0x03, 0x5F, 0xC1, 0x02}, 256), response, false);
  (void)stack.transmit(command(0x20, 0x80, {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0xFF, 0xFF}, 0), response, false);
  const Bytes big(300, 0x5A);
  (void)stack.transmit(command(0xDB, 0xFF, big, 0), response, true);
  // More sessions, for the store to hand older ones back in between.
  for (int i = 0; i < 5; ++i) (void)stack.transmit(command(0xCB, 0xFF, {0x5C, 0x01, 0x7E}, 256), response, false);
  return 0;
}
