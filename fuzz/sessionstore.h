// The reader's session record of the secure-messaging stack targets and the check on what the
// stack sends under it.
//
// StaleStore keeps the record in memory, replaced whole as the shared cache does it, and at the
// loads the input names hands back an older record it held (an outside writer of the account,
// or a tear) or a record of another key set (another process's session). Input of the schedule:
// a count byte (at most 8), then per entry the number of the load and what it hands back: below
// 0x80 the record written that many saves before the last, else the initial record (80) or its
// session under keys of its own (the low bits pick them) at the initial counter.
//
// CounterGuard, between the stack and the card: a protected command (CLA bits 0C) under a
// counter that an earlier one of the same session keys went under is a finding. The pieces of
// one chained command (CLA bit 10 before the last) share their counter where piecesShareCounter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "scframework/iso7816/apdustacklayer.h"
#include "scframework/iso7816/smsharedsession.h"
#include "scframework/iso7816/smstacklayer.h"

namespace fuzzing {

class StaleStore {
 public:
  using Record = scframework::iso7816::SmSessionRecord;

  explicit StaleStore(Record initial) : m_record(std::move(initial)), m_initial(m_record) {}

  void readSchedule(fuzz::Reader& input) {
    const unsigned count = input.byte() % 9;
    for (unsigned i = 0; i < count; ++i) {
      const unsigned load = input.byte();
      m_schedule.emplace_back(load, input.byte());
    }
  }

  scframework::iso7816::SmSessionStore store() {
    return {[this](Record& out) {
              handBack(m_loads++);
              out = m_record;
              return true;
            },
            [this](const Record* expected, const Record& next) {
              if (expected != nullptr && !scframework::iso7816::SmSharedSession::sameRecord(*expected, m_record))
                return scframework::iso7816::SmReplace::kDiffers;
              m_record = next;
              if (m_written.size() < 64) m_written.push_back(next);
              return scframework::iso7816::SmReplace::kReplaced;
            }};
  }

 private:
  void handBack(unsigned load) {
    for (const auto& [at, what] : m_schedule) {
      if (at != load) continue;
      if (what >= 0x80) {
        m_record = m_initial;
        if (!m_record.cipherKey.empty()) m_record.cipherKey[0] ^= static_cast<unsigned char>(what - 0x80);
      } else if (!m_written.empty()) {
        m_record = m_written[m_written.size() - 1 - what % m_written.size()];
      }
    }
  }

  Record m_record;
  Record m_initial;
  std::vector<Record> m_written;
  std::vector<std::pair<unsigned, unsigned>> m_schedule;
  unsigned m_loads = 0;
};

class CounterGuard : public scframework::iso7816::ApduStackLayer {
 public:
  // The keys of the session the stack runs and the counter of the command it is sending.
  using State = std::function<void(scframework::iso7816::SmBytes& keys, scframework::iso7816::SmBytes& counter)>;

  CounterGuard(scframework::iso7816::ApduStack* next, bool piecesShareCounter)
      : ApduStackLayer(next), m_piecesShareCounter(piecesShareCounter) {}
  void watch(State state) { m_state = std::move(state); }

  DWORD transmit(const scframework::iso7816::CommandApdu& command,
                 std::unique_ptr<scframework::iso7816::ResponseApdu>& response, bool inTransaction) override {
    if ((command.getCla() & 0x0C) == 0x0C && m_state) {
      scframework::iso7816::SmBytes keys, counter;
      m_state(keys, counter);
      std::string sent(keys.data(), keys.data() + keys.size());
      sent.append(counter.data(), counter.data() + counter.size());
      const bool samePiece = m_piecesShareCounter && m_lastHadMore && sent == m_last;
      if (!samePiece) fuzz::check(m_sent.insert(sent).second, "a counter sent twice under one key set");
      m_last = std::move(sent);
      m_lastHadMore = (command.getCla() & 0x10) != 0;
    }
    return m_next->transmit(command, response, inTransaction);
  }

 private:
  bool m_piecesShareCounter;
  State m_state;
  std::set<std::string> m_sent;
  std::string m_last;
  bool m_lastHadMore = false;
};

}  // namespace fuzzing
