// An ApduStack for tests of the layers and card services above the reader.
//
// Each expected command is given as its complete encoding (header, Lc, data, Le as
// encodeCommand gives it) together with the card's reply (data and status word) or a transport
// result, or as answered without a response object. Commands that do not match the next
// expectation, or come when none is left, are recorded in mismatches() and answered with
// SCARD_E_UNEXPECTED. Every transaction call, secure-messaging suspend and resume, reconnect and
// command (with its in-transaction flag and hide flags) is recorded in events(). Hexadecimal text
// may contain spaces.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/winerror.h"
#include "scframework/iso7816/apdustack.h"

namespace scframework::iso7816::testing {

struct ApduEvent {
  enum class Kind { Begin, End, Transmit, DisableSecureMessaging, EnableSecureMessaging, Reconnect };
  Kind kind = Kind::Transmit;
  std::vector<std::uint8_t> command;  // Transmit: the encoding
  bool inTransaction = false;
  bool hideData = false;
  bool hideResponse = false;
  DWORD initialization = 0;  // Reconnect
};

class ScriptedApduStack : public ApduStack {
 public:
  explicit ScriptedApduStack(DWORD protocol = 2) : m_protocol(protocol) {}

  // Hexadecimal text or bytes; the reply's last two bytes are the status word.
  void expect(const std::string& commandHex, const std::string& replyHex);
  void expect(std::vector<std::uint8_t> command, std::vector<std::uint8_t> reply);
  void expectFailure(const std::string& commandHex, DWORD result);
  // The transmit succeeds but gives no response object.
  void expectNoResponse(const std::string& commandHex);
  std::size_t pending() const { return m_script.size(); }
  const std::vector<std::string>& mismatches() const { return m_mismatches; }
  const std::vector<ApduEvent>& events() const { return m_events; }
  // "begin", "end", "tx <hex>" (with " (outside)" when sent outside a transaction),
  // "disable sm", "enable sm" and "reconnect <initialization>", in order.
  std::vector<std::string> trail() const;
  int openTransactions() const { return m_depth; }
  void setProtocol(DWORD protocol) { m_protocol = protocol; }
  // What isSecureMessagingActive answers; suspend and resume do not change it.
  void setSecureMessagingActive(bool active) { m_secureMessagingActive = active; }

  DWORD beginTransaction() override;
  DWORD endTransaction() override;
  SCARDCONTEXT getContext() override { return m_context; }
  SCARDHANDLE getCardHandle() override { return m_card; }
  void setHandles(SCARDCONTEXT context, SCARDHANDLE card) override {
    m_context = context;
    m_card = card;
  }
  DWORD getProtocol(bool) override { return m_protocol; }
  DWORD getProtocol() override { return m_protocol; }
  DWORD getActiveStatus() override { return 0; }
  core::IntBuffer<unsigned char> getAtr() override { return m_atr; }
  DWORD reconnect(DWORD* activeProtocol, DWORD) override;
  DWORD reconnect2(DWORD* activeProtocol, DWORD, DWORD, DWORD, bool) override;
  DWORD reconnect(DWORD initialization) override;
  bool isSecureMessagingActive() override { return m_secureMessagingActive; }
  void disableSecureMessaging() override;
  void enableSecureMessaging() override;
  CardInterface cardInterface() override { return m_interface; }
  DWORD transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool inTransaction) override;
  std::string getReaderDeviceInstanceId() override { return {}; }
  std::string getReaderSerialNumber() override { return {}; }

  core::IntBuffer<unsigned char> m_atr;
  CardInterface m_interface = CardInterface::kUnknown;

 private:
  struct Expectation {
    std::vector<std::uint8_t> command;
    std::vector<std::uint8_t> reply;
    DWORD result = 0;
    bool noResponse = false;
  };
  DWORD m_protocol;
  bool m_secureMessagingActive = false;
  SCARDCONTEXT m_context = 1;
  SCARDHANDLE m_card = 1;
  int m_depth = 0;
  std::deque<Expectation> m_script;
  std::vector<std::string> m_mismatches;
  std::vector<ApduEvent> m_events;
};

}  // namespace scframework::iso7816::testing
