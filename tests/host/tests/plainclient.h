// A plain PC/SC client of the stack tests, without the minidriver: commands on a connection with
// their answers fetched whole, and a connection of its own to the card of vpcd's second slot.
#pragma once

#include <vector>

#include "platform/pcsc/winscard.h"
#include "tests/host/tests/secondslotcard.h"

namespace kelvane::testing {

// One APDU on the connection, its answer fetched whole with GET RESPONSE: the data and the last
// status word; empty when nothing came back.
inline std::vector<BYTE> transmitWhole(SCARDHANDLE card, DWORD protocol, std::vector<BYTE> command) {
  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  std::vector<BYTE> whole;
  for (;;) {
    BYTE response[4096] = {};
    DWORD length = sizeof(response);
    if (SCardTransmit(card, pci, command.data(), static_cast<DWORD>(command.size()), nullptr, response, &length) !=
            SCARD_S_SUCCESS ||
        length < 2)
      return {};
    whole.insert(whole.end(), response, response + length - 2);
    if (response[length - 2] != 0x61) {
      whole.insert(whole.end(), response + length - 2, response + length);
      return whole;
    }
    command = {0x00, 0xC0, 0x00, 0x00, response[length - 1]};
  }
}

// One APDU on the host's connection, past the minidriver, under the connection's protocol.
inline std::vector<BYTE> transmitWhole(SCARDHANDLE card, std::vector<BYTE> command) {
  DWORD state = 0, protocol = 0, atrLength = 0;
  SCardStatusW(card, nullptr, nullptr, &state, &protocol, nullptr, &atrLength);
  return transmitWhole(card, protocol, std::move(command));
}

// The status word that ends an answer (0 for none).
inline unsigned statusWord(const std::vector<BYTE>& answer) {
  return answer.size() < 2 ? 0 : (static_cast<unsigned>(answer[answer.size() - 2]) << 8) | answer.back();
}

// A shared connection of its own to the second slot's card, released with the object.
class PlainConnection {
 public:
  PlainConnection() {
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_context) != SCARD_S_SUCCESS) return;
    if (SCardConnectW(m_context, kSecondSlotReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_card,
                      &m_protocol) != SCARD_S_SUCCESS)
      m_card = 0;
  }
  ~PlainConnection() {
    if (m_card != 0) SCardDisconnect(m_card, SCARD_LEAVE_CARD);
    if (m_context != 0) SCardReleaseContext(m_context);
  }
  PlainConnection(const PlainConnection&) = delete;
  PlainConnection& operator=(const PlainConnection&) = delete;

  bool connected() const { return m_card != 0; }
  std::vector<BYTE> transmit(std::vector<BYTE> command) const {
    return transmitWhole(m_card, m_protocol, std::move(command));
  }

 private:
  SCARDCONTEXT m_context = 0;
  SCARDHANDLE m_card = 0;
  DWORD m_protocol = 0;
};

}  // namespace kelvane::testing
