// The 61xx chain of one command through the response aggregation layer, every answer from the
// input: the bound on what the command can return (a GET DATA object's announced TLV size, a few
// rounds otherwise) must end every chain, and the collected data never pass the largest response.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/answeringstack.h"
#include "scframework/iso7816/apdustacklayer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the command: GET DATA (odd and even form) or another instruction.
  static constexpr std::uint8_t kInstructions[] = {0xCB, 0xCA, 0x87, 0xB0};
  const std::uint8_t ins = kInstructions[data[0] % 4];
  fuzzing::AnsweringStack below(data + 1, size - 1);
  scframework::iso7816::ResponseAggregationLayer layer(&below);
  scframework::iso7816::CommandApduBuffer command;
  command.setCla(0x00);
  command.setIns(ins);
  command.setNe((data[0] & 0x80) != 0 ? 65536 : 256);
  std::unique_ptr<scframework::iso7816::ResponseApdu> response;
  layer.transmit(command, response, false);
  if (response && response->getDataLength() > scframework::iso7816::ResponseChainBound::kMaxResponse + 0x10000)
    __builtin_trap();
  return 0;
}
