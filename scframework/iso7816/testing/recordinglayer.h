// A layer for tests of the secure-messaging stacks: records every command on its way to the
// layer below (its encoding and its transaction hint) and forwards it; and a short command maker.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "scframework/iso7816/apdustacklayer.h"
#include "scframework/iso7816/smcallbacks.h"

namespace scframework::iso7816::testing {

class RecordingLayer : public ApduStackLayer {
 public:
  using ApduStackLayer::ApduStackLayer;
  DWORD transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool inTransaction) override {
    sent.push_back(encodeCommand(command).toVector());
    hints.push_back(inTransaction);
    return m_next->transmit(command, response, inTransaction);
  }
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<bool> hints;  // the transaction hint of each command in sent
};

inline CommandApduBuffer makeCommand(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                                     const std::vector<std::uint8_t>& data, std::uint64_t ne) {
  CommandApduBuffer command;
  command.setIns(ins);
  command.setP1(p1);
  command.setP2(p2);
  if (!data.empty()) command.setData(SmBytes(data));
  command.setNe(ne);
  return command;
}

}  // namespace scframework::iso7816::testing
