#include "scframework/iso7816/apdustacklayer.h"

#include <algorithm>

#include "platform/winerror.h"

namespace scframework::iso7816 {

namespace {

// Holds the next object's transaction for the whole operation, also when an exception leaves it.
class TransactionBracket {
 public:
  TransactionBracket(ApduStack* next, bool inTransaction) : m_next(inTransaction ? nullptr : next) {
    if (m_next != nullptr) m_next->beginTransaction();
  }
  ~TransactionBracket() {
    if (m_next != nullptr) m_next->endTransaction();
  }
  TransactionBracket(const TransactionBracket&) = delete;
  TransactionBracket& operator=(const TransactionBracket&) = delete;

 private:
  ApduStack* m_next;
};

}  // namespace

DWORD ResponseAggregationLayer::transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                                         bool inTransaction) {
  TransactionBracket bracket(m_next, inTransaction);
  DWORD r = m_next->transmit(command, response, true);
  if (r != 0) return r;
  if (!response || response->getSw1() != 0x61) return 0;

  auto collected = std::make_unique<ResponseApduBuffer>(*response);
  ResponseApduBuffer* buffer = collected.get();
  response = std::move(collected);
  std::uint8_t n = buffer->getSw2();
  unsigned rounds = 0;
  for (;;) {
    // Bounded: the data can never exceed the largest response a command may ask for, an answer
    // must bring data, and without Ne the number of rounds is limited.
    if (buffer->getDataLength() > kMaxResponse || (command.getNe() == 0 && rounds >= kMaxRoundsWithoutNe))
      return static_cast<DWORD>(SCARD_E_COMM_DATA_LOST);
    ++rounds;
    GetResponseCApdu getResponse(n != 0 ? n : command.getNe(), command);
    std::unique_ptr<ResponseApdu> more;
    r = m_next->transmit(getResponse, more, true);
    if (r != 0) return r;
    if (!more) return static_cast<DWORD>(SCARD_E_COMM_DATA_LOST);
    const std::uint64_t brought = more->getDataLength();
    if (brought != 0) {
      core::IntBuffer<unsigned char>& data = buffer->dataBuffer();
      const std::size_t old = data.size();
      data.resize(old + static_cast<std::size_t>(brought), true);
      more->writeData(data.data() + old);
    }
    buffer->setSw(more->getSw());
    if (more->getSw1() != 0x61) return 0;
    if (brought == 0) return static_cast<DWORD>(SCARD_E_COMM_DATA_LOST);
    n = more->getSw2();
  }
}

DWORD CommandChainingLayer::transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                                     bool inTransaction) {
  const std::uint64_t m = m_maxDataSize;
  const std::uint64_t total = command.getNc();
  const bool chain =
      m != 0 && total > m && (!needsExtendedLength(command) || !m_extendedLength || m_next->getProtocol() != 2);
  if (!chain) return m_next->transmit(command, response, inTransaction);

  TransactionBracket bracket(m_next, inTransaction);
  // Wiped when released: the data may be a key or a PIN block.
  core::IntBuffer<unsigned char> data(static_cast<std::size_t>(total));
  command.writeData(data.data());
  const std::uint64_t last = total % m != 0 ? total % m : m;
  const std::uint64_t full = (total - last) / m;

  CommandApduBuffer chunk;
  chunk.setCla(static_cast<std::uint8_t>(command.getCla() | 0x10));
  chunk.setIns(command.getIns());
  chunk.setP1(command.getP1());
  chunk.setP2(command.getP2());
  chunk.setNe(command.getNe());
  chunk.setHideData(command.hidesData());
  chunk.setHideResponse(command.hidesResponse());
  chunk.resizeData(m);
  for (std::uint64_t i = 0; i < full; ++i) {
    std::copy_n(data.data() + i * m, m, chunk.dataBytes());
    DWORD r = m_next->transmit(chunk, response, true);
    if (r != 0) return r;
    if (!response || response->getSw() != 0x9000) return 0;
  }
  chunk.setCla(command.getCla());
  chunk.resizeData(last);
  std::copy_n(data.data() + full * m, last, chunk.dataBytes());
  return m_next->transmit(chunk, response, true);
}

}  // namespace scframework::iso7816
