// The bottom of every APDU chain: the card reached through PC/SC over the host's handles.
//
// On T=1 a command goes out as it is; on T=0 long commands are cut into ENVELOPEs, 6Cxx is
// answered by repeating the command with the length the card asks for and 61xx by GET RESPONSE.
// The PC/SC transaction is kept nested; a card reset by another process is reconnected.
// The reader has no lock: it runs under the minidriver's entry mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/wintypes.h"
#include "scframework/iso7816/apdustack.h"

class FileLogger;

namespace scframework::iso7816 {

class SCardReader : public ApduStack {
 public:
  // The handles stay the host's: the reader never disconnects nor releases them. Every user
  // passes an initial depth of 1, because the host holds the transaction around our calls.
  SCardReader(SCARDCONTEXT context, SCARDHANDLE card, FileLogger* logger, BYTE initialDepth, bool reconnectAllowed);
  ~SCardReader() override;
  SCardReader(const SCardReader&) = delete;
  SCardReader& operator=(const SCardReader&) = delete;

  const std::string& getReaderName() const;
  void setContactlessDetectionByName(bool byName) { m_contactlessByName = byName; }
  // One exchange with SCardTransmit.
  DWORD protocolTransmit(DWORD protocol, const CommandApdu& command, std::unique_ptr<ResponseApdu>& response);
  std::uint32_t getTransactionDepth() const { return m_transactionDepth; }
  // The first failure of the transport since clearTransportFailure (0: none). Once there is one,
  // transmit answers it without sending anything: a call stops at its first transport failure.
  DWORD getTransportFailure() const { return m_dwTransportFailure; }
  void clearTransportFailure() { m_dwTransportFailure = 0; }
  // Whether the card was reset, or reconnected, since the last call: its applications are no
  // longer selected and its security state is gone. Reading it clears it.
  bool takeCardReset();
  // Ends the PC/SC transactions the reader took again by itself after reconnecting the card.
  void endOwnTransactions();

  DWORD beginTransaction() override;
  DWORD endTransaction() override;
  SCARDCONTEXT getContext() override { return m_hContext; }
  SCARDHANDLE getCardHandle() override { return m_hCard; }
  void setHandles(SCARDCONTEXT context, SCARDHANDLE card) override;
  DWORD getProtocol(bool cached) override;
  DWORD getProtocol() override;
  DWORD getActiveStatus() override;
  core::IntBuffer<unsigned char> getAtr() override;
  DWORD reconnect(DWORD* activeProtocol, DWORD initialization) override;
  DWORD reconnect2(DWORD* activeProtocol, DWORD lastProtocol, DWORD initialization, DWORD preferredProtocols,
                   bool reenterTransaction) override;
  DWORD reconnect(DWORD initialization) override;
  CardInterface cardInterface() override;
  DWORD transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool inTransaction) override;
  std::string getReaderDeviceInstanceId() override;
  std::string getReaderSerialNumber() override;

 private:
  LONG reconnectCard(DWORD preferredProtocols, DWORD initialization);
  DWORD transmitCommand(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool inTransaction);
  // Keeps the first failure; a reset is remembered for the next call.
  DWORD noteTransportFailure(DWORD failure);
  bool contactlessByName() const;
  CardInterface interfaceByUid();
  CardInterface interfaceByAtr();

  SCARDCONTEXT m_hContext;
  SCARDHANDLE m_hCard;
  DWORD m_dwActiveProtocol = 0;
  DWORD m_dwShareMode;
  std::uint32_t m_transactionDepth;
  bool m_reconnectAllowed;
  bool m_contactlessByName = false;
  // The reader's answer to the UID probe on this connection: the interface does not change
  // while the handle lives, so it is asked once (a transport error is not kept).
  std::optional<bool> m_contactlessByUid;
  // What the connection's ATR tells of the interface (asked once it was read).
  std::optional<CardInterface> m_interfaceByAtr;
  DWORD m_dwTransportFailure = 0;
  bool m_bCardReset = false;
  std::uint32_t m_ownTransactions = 0;
  FileLogger* m_logger;
  std::u16string m_readerName;
  std::string m_narrowReaderName;  // m_readerName as the cache keys and logs name it
};

}  // namespace scframework::iso7816
