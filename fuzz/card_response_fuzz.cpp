// Card answers of any shape to the card command set: the whole-file read, the selections with
// FCP, data objects, version and life-cycle data and a key operation.
//
// Input: a sequence of answers, each a control byte, then for control 0x00..0xFD a two-byte
// data length, the data and the status word. Control 0xFE: the transmit gives no response
// object; 0xFF: the transport fails. When the input runs out every further command fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/winerror.h"
#include "scframework/card/iso7816card.h"
#include "scframework/iso7816/testing/scriptedapdustack.h"

namespace {

using scframework::card::CardResult;
using scframework::card::Iso7816Card;
using scframework::core::ByteBuffer;

class AnsweringStack : public scframework::iso7816::testing::ScriptedApduStack {
 public:
  AnsweringStack(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

  DWORD transmit(const scframework::iso7816::CommandApdu&, std::unique_ptr<scframework::iso7816::ResponseApdu>& response,
                 bool) override {
    if (m_at >= m_size) return static_cast<DWORD>(SCARD_E_UNEXPECTED);
    const std::uint8_t control = m_data[m_at++];
    if (control == 0xFF) return static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION);
    if (control == 0xFE) {
      response.reset();
      return 0;
    }
    if (m_size - m_at < 2) return static_cast<DWORD>(SCARD_E_UNEXPECTED);
    std::size_t length = (static_cast<std::size_t>(m_data[m_at]) << 8) | m_data[m_at + 1];
    m_at += 2;
    if (length > m_size - m_at) length = m_size - m_at;
    std::vector<std::uint8_t> bytes(m_data + m_at, m_data + m_at + length);
    m_at += length;
    std::uint16_t sw = 0x9000;
    if (m_size - m_at >= 2) {
      sw = static_cast<std::uint16_t>((m_data[m_at] << 8) | m_data[m_at + 1]);
      m_at += 2;
    }
    response = std::make_unique<scframework::iso7816::ResponseApduBuffer>(std::move(bytes), sw, false);
    return 0;
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
};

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
