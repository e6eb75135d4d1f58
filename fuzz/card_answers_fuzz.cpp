// The card object and the entry points over card answers: the host's session (context, files,
// PIN, signature, release, a second context unless the first byte leaves it out) on the
// in-process virtual card, with answers of the card replaced from the input: at a command's
// position, to a GET DATA of a tag (the value raw, inside 53, or in 61xx pieces taken with GET
// RESPONSE), or to a READ BINARY of a record.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/entrybench.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The objects the card object reads while it builds a context and signs.
constexpr std::uint32_t kTags[] = {0x5FC102, 0x5FC105, 0x5FC10A, 0x5FC10B, 0x5FC101, 0x5FC10D, 0x5FC10C,
                                   0x5FC107, 0x7E,     0x3FF0,   0x3FF3,   0x3FF6,   0x3FF7,   0x5FC121};

Bytes tagBytes(std::uint32_t tag) {
  if (tag > 0xFFFF) return {static_cast<std::uint8_t>(tag >> 16), static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag)};
  if (tag > 0xFF) return {static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag)};
  return {static_cast<std::uint8_t>(tag)};
}

// GET DATA of the tag in the extended form (T=1) or the short one.
Bytes getDataPattern(std::uint32_t tag, bool extended) {
  const Bytes t = tagBytes(tag);
  const auto listLength = static_cast<std::uint8_t>(2 + t.size());
  Bytes pattern = {0x00, 0xCB, 0x3F, 0xFF};
  if (extended) pattern.insert(pattern.end(), {0x00, 0x00});
  pattern.push_back(listLength);
  pattern.insert(pattern.end(), {0x5C, static_cast<std::uint8_t>(t.size())});
  pattern.insert(pattern.end(), t.begin(), t.end());
  return pattern;
}

Bytes withStatus(Bytes data, std::uint16_t sw) {
  data.push_back(static_cast<std::uint8_t>(sw >> 8));
  data.push_back(static_cast<std::uint8_t>(sw));
  return data;
}

Bytes inside53(const Bytes& value) {
  Bytes out = {0x53};
  const std::size_t n = value.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

vcard::FaultRule rawAnswer(Bytes pattern, unsigned skip, Bytes answer) {
  vcard::FaultRule rule;
  rule.pattern = std::move(pattern);
  rule.skip = skip;
  rule.action = vcard::FaultRule::Action::Raw;
  rule.data = std::move(answer);
  return rule;
}

void addRules(fuzz::Reader& input, vcard::VirtualCard& card) {
  for (int count = 0; count < 6 && !input.empty(); ++count) {
    const std::uint8_t kind = input.byte();
    const unsigned skip = input.byte() % 8;
    switch (kind % 5) {
      case 0: {  // the answer at a command's position (interindustry commands only)
        vcard::FaultRule rule = rawAnswer({0x00}, input.byte() % 64, input.take(input.word() % 1200));
        rule.mask = {0x80};
        card.addFault(rule);
        break;
      }
      case 1: {  // the raw value of a tag
        const std::uint32_t tag = kTags[input.byte() % std::size(kTags)];
        card.addFault(rawAnswer(getDataPattern(tag, kind & 0x80), skip, withStatus(input.take(input.word() % 1600), 0x9000)));
        break;
      }
      case 2: {  // the value of a tag inside 53
        const std::uint32_t tag = kTags[input.byte() % std::size(kTags)];
        card.addFault(
            rawAnswer(getDataPattern(tag, kind & 0x80), skip, withStatus(inside53(input.take(input.word() % 1600)), 0x9000)));
        break;
      }
      case 3: {  // a tag's answer in 61xx pieces: a first piece, then GET RESPONSE answers
        const std::uint32_t tag = kTags[input.byte() % std::size(kTags)];
        const Bytes first = input.take(input.word() % 300);
        const std::uint8_t announced = input.byte();
        card.addFault(rawAnswer(getDataPattern(tag, kind & 0x80), skip, withStatus(first, 0x6100 | announced)));
        vcard::FaultRule more = rawAnswer({0x00, 0xC0}, 0, withStatus(input.take(input.word() % 300), input.word()));
        more.times = 1 + input.byte() % 3;
        card.addFault(more);
        break;
      }
      case 4: {  // READ BINARY of a record
        card.addFault(rawAnswer({0x00, 0xB0}, skip, withStatus(input.take(input.word() % 600), input.word())));
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::preferFlags(argc, argv);
  fuzz::keepForTheProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::onBench(data, size, [](fuzz::Reader& input, fuzz::EntryBench& bench) {
    addRules(input, bench.card());
    {
      auto host = bench.connect();
      bench.session(*host, false);
    }
    if (bench.wantsSecondContext()) bench.secondContext(false);
  });
}
