/*
 * Fits commands and responses to what a card handles in one exchange: one layer gathers a 61xx
 * response with GET RESPONSE, the other splits long data into a command chain. Both keep the next
 * object's transaction open for the whole sequence, unless the caller already holds it, and pass
 * true for inTransaction meanwhile. ResponseChainBound decides before each GET RESPONSE whether
 * the card may send more.
 */
#include "scframework/iso7816/apdustacklayer.h"

#include <algorithm>
#include <optional>

#include "platform/winerror.h"

namespace scframework::iso7816 {

namespace {

// Holds the next object's transaction for the whole operation, also when an exception leaves it.
class TransactionBracket {
 public:
  // A null m_next records that the caller holds the transaction, so the destructor must not end
  // it.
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

// The size a BER-TLV announces (tag, length and value), or nothing while its header is not all
// in or cannot be read (indefinite or oversized length).
std::optional<std::size_t> announcedTlvSize(const std::uint8_t* data, std::size_t length) {
  std::size_t at = 0;
  if (length == 0) return std::nullopt;
  // Five set low bits mean that the tag number continues in the following bytes, up to one whose
  // top bit is clear.
  if ((data[at++] & 0x1F) == 0x1F) {
    while (at < length && (data[at] & 0x80) != 0 && at < 4) ++at;
    if (at >= length) return std::nullopt;
    ++at;
  }
  if (at >= length) return std::nullopt;
  const std::uint8_t first = data[at++];
  // Short form: 53 04 announces 2 + 4 = 6 bytes. In the long form below, 53 82 01 00 announces 4 +
  // 256 = 260, and nothing is returned until both length bytes are in.
  if (first < 0x80) return at + first;
  const std::size_t bytes = first & 0x7F;
  if (bytes == 0 || bytes > 3 || at + bytes > length) return std::nullopt;
  std::size_t size = 0;
  for (std::size_t i = 0; i < bytes; ++i) size = (size << 8) | data[at++];
  return at + size;
}

}  // namespace

ResponseChainBound::ResponseChainBound(const CommandApdu& command)
    : m_bDataObject(command.getIns() == 0xCA || command.getIns() == 0xCB) {}

bool ResponseChainBound::allowsMore(const std::uint8_t* data, std::size_t length, unsigned rounds) const {
  // This cap comes first, so it holds for data objects too, whatever size they announce.
  if (length >= kMaxResponse) return false;
  if (!m_bDataObject) return rounds < kMaxShortAnswerRounds;
  const std::optional<std::size_t> size = announcedTlvSize(data, length);
  // The header comes with the first bytes: a card that sends none of them in a few rounds is not
  // sending an object.
  if (!size) return rounds < kMaxShortAnswerRounds;
  // With 260 bytes announced, 259 collected allow another round and 260 do not.
  return length < *size;
}

DWORD ResponseAggregationLayer::transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                                         bool inTransaction) {
  TransactionBracket bracket(m_next, inTransaction);
  DWORD r = m_next->transmit(command, response, true);
  if (r != 0) return r;
  if (!response || response->getSw1() != 0x61) return 0;

  // The response owns the growing buffer from here on, so every early return below leaves the
  // caller the data gathered so far. The raw pointer stays valid because later answers go into a
  // separate object.
  auto collected = std::make_unique<ResponseApduBuffer>(*response);
  ResponseApduBuffer* buffer = collected.get();
  response = std::move(collected);
  std::uint8_t n = buffer->getSw2();
  const ResponseChainBound bound(command);
  for (unsigned rounds = 0;; ++rounds) {
    // Bounded by what the command can return, and every answer must bring data.
    if (!bound.allowsMore(buffer->dataBuffer().data(), buffer->dataBuffer().size(), rounds))
      return static_cast<DWORD>(SCARD_E_COMM_DATA_LOST);
    // SW2 is the number of bytes waiting: 6110 asks for 16. With 6100 it gives no exact count, so
    // the Ne of the command is used.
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
    // Stored before the checks below, so the caller sees the latest status word even when the loop
    // ends with an error.
    buffer->setSw(more->getSw());
    if (more->getSw1() != 0x61) return 0;
    // A data object of known size has no limit on rounds, so an empty answer that promises more
    // would otherwise repeat without the length ever growing.
    if (brought == 0) return static_cast<DWORD>(SCARD_E_COMM_DATA_LOST);
    n = more->getSw2();
  }
}

DWORD CommandChainingLayer::transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                                     bool inTransaction) {
  const std::uint64_t m = m_maxDataSize;
  const std::uint64_t total = command.getNc();
  // Testing m first also keeps zero out of the divisions below. The protocol, where 2 is T=1 in
  // PC/SC, is asked for only when the command needs extended length and may pass whole.
  const bool chain =
      m != 0 && total > m && (!needsExtendedLength(command) || !m_extendedLength || m_next->getProtocol() != 2);
  if (!chain) return m_next->transmit(command, response, inTransaction);

  TransactionBracket bracket(m_next, inTransaction);
  // Wiped when released: the data may be a key or a PIN block.
  core::IntBuffer<unsigned char> data(static_cast<std::size_t>(total));
  command.writeData(data.data());
  // The last block is never empty. With m = 255, 600 bytes make two full blocks and a last one of
  // 90, while 510 make one full block and a last one of 255.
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
    // The card refused a block: the exchange itself worked, so the result is 0, the status word
    // tells the reason and the remaining blocks are not sent.
    if (!response || response->getSw() != 0x9000) return 0;
  }
  // The CLA of the command, without the added chaining bit, tells the card that this block
  // completes the chain.
  chunk.setCla(command.getCla());
  chunk.resizeData(last);
  std::copy_n(data.data() + full * m, last, chunk.dataBytes());
  return m_next->transmit(chunk, response, true);
}

}  // namespace scframework::iso7816
