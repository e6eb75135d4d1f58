// Layers for tests of the secure-messaging stacks: one records every command on its way to the
// layer below (its encoding and its transaction hint) and forwards it, one plays a relay that
// hands the host a recorded protected answer; and a short command maker.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "scframework/iso7816/apdustacklayer.h"
#include "scframework/iso7816/responseapdu.h"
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

// A relay that keeps the card's answer to every protected command (CLA with 0C) and, when
// armed, sends the next protected command on to the card but hands the host, in place of the
// card's answer, the one the card gave to an earlier protected command.
class ReplayingLayer : public ApduStackLayer {
 public:
  using ApduStackLayer::ApduStackLayer;
  DWORD transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool inTransaction) override {
    const DWORD result = m_next->transmit(command, response, inTransaction);
    if ((command.getCla() & 0x0C) != 0x0C) return result;
    answers.push_back(result == 0 && response ? std::make_unique<ResponseApduBuffer>(*response) : nullptr);
    if (m_replay < 0 || static_cast<std::size_t>(m_replay) >= answers.size() - 1 || !answers[m_replay]) return result;
    response = std::make_unique<ResponseApduBuffer>(*answers[m_replay]);
    m_replay = -1;
    ++replayed;
    return 0;
  }
  // The number the next protected command gets.
  std::size_t next() const { return answers.size(); }
  // The next protected command's answer is the one the card gave to protected command number.
  void replayAtNext(std::size_t number) { m_replay = static_cast<long>(number); }

  std::vector<std::unique_ptr<ResponseApduBuffer>> answers;
  unsigned replayed = 0;

 private:
  long m_replay = -1;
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

// The command as a piece before the last of a chain (CLA bit 10).
inline CommandApduBuffer chainedPiece(CommandApduBuffer command) {
  command.setCla(static_cast<std::uint8_t>(command.getCla() | 0x10));
  return command;
}

// A command sent where secure messaging is wanted and cannot be had.
struct WithoutSessionRow {
  const char* name;
  CommandApduBuffer command;
  bool plain;  // may go out plain; else held back, nothing sent
};

}  // namespace scframework::iso7816::testing
