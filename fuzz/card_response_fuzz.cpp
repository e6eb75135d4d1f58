// Card answers of any shape to the card command set: the whole-file read, the selections with
// FCP, data objects, version and life-cycle data and a key operation.
// Input: the answers of fuzz/answeringstack.h.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/answeringstack.h"
#include "platform/winerror.h"
#include "scframework/card/iso7816card.h"

namespace {

using fuzzing::AnsweringStack;
using scframework::card::CardResult;
using scframework::card::Iso7816Card;
using scframework::core::ByteBuffer;

class ExtendedCard : public Iso7816Card {
 public:
  using Iso7816Card::Iso7816Card;
  bool extendedLengthSupported() override { return true; }
  std::size_t maxExtendedResponseLength() override { return 65536; }
};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  AnsweringStack stack(data, size);
  Iso7816Card card(&stack);
  ExtendedCard extended(&stack);

  ByteBuffer content;
  if (card.readFile(0x0101, content, -1) != CardResult::Success) check(content.empty());
  // Nothing is read past the last offset READ BINARY can address.
  check(content.size() <= 0x8000 + 256);
  if (extended.readBinary(content, -1) != CardResult::Success) check(content.empty());
  check(content.size() <= 0x8000 + 65536);

  ByteBuffer fcp;
  extended.selectPathWithFcp(scframework::iso7816::Path(data, size < 4 ? size : 4), fcp);
  ByteBuffer value;
  if (card.getData(0x5FC102, value, false) != CardResult::Success) check(value.empty());
  card.getData(0x7F61, value, true);
  std::uint32_t version = 0;
  card.getAppletVersion(version);
  card.getCommercialVersion(value);
  ByteBuffer cplc;
  if (card.getCardIdentificationData(cplc) == CardResult::Success) check(cplc.size() <= 65536);
  ByteBuffer challenge;
  if (card.getChallenge(challenge, 8) == CardResult::Success) check(challenge.size() == 16);
  std::uint8_t tries = 0x55;
  card.getVerificationStatus(0x80, 0, tries);
  ByteBuffer signature;
  card.ecComputeSignature(0x9C, 36, 0, ByteBuffer(32), signature);
  card.updateBinary(ByteBuffer(600));
  return 0;
}
