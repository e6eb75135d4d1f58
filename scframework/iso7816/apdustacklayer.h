// Layers of an APDU chain: each is an ApduStack that hands every operation to the object below
// it and changes only what it exists for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "scframework/iso7816/apdustack.h"

namespace scframework::iso7816 {

// Forwards slots 1 to 12 and 18 to 21 to the next object; the secure-messaging hooks keep the
// ApduStack defaults. The next object is not owned.
class ApduStackLayer : public ApduStack {
 public:
  explicit ApduStackLayer(ApduStack* next) : m_next(next) {}
  ApduStack* getNext() const { return m_next; }

  DWORD beginTransaction() override { return m_next->beginTransaction(); }
  DWORD endTransaction() override { return m_next->endTransaction(); }
  SCARDCONTEXT getContext() override { return m_next->getContext(); }
  SCARDHANDLE getCardHandle() override { return m_next->getCardHandle(); }
  void setHandles(SCARDCONTEXT context, SCARDHANDLE card) override { m_next->setHandles(context, card); }
  DWORD getProtocol(bool cached) override { return m_next->getProtocol(cached); }
  DWORD getProtocol() override { return m_next->getProtocol(); }
  DWORD getActiveStatus() override { return m_next->getActiveStatus(); }
  core::IntBuffer<unsigned char> getAtr() override { return m_next->getAtr(); }
  DWORD reconnect(DWORD* activeProtocol, DWORD initialization) override {
    return m_next->reconnect(activeProtocol, initialization);
  }
  DWORD reconnect2(DWORD* activeProtocol, DWORD lastProtocol, DWORD initialization, DWORD preferredProtocols,
                   bool reenterTransaction) override {
    return m_next->reconnect2(activeProtocol, lastProtocol, initialization, preferredProtocols, reenterTransaction);
  }
  DWORD reconnect(DWORD initialization) override { return m_next->reconnect(initialization); }
  CardInterface cardInterface() override { return m_next->cardInterface(); }
  DWORD transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool inTransaction) override {
    return m_next->transmit(command, response, inTransaction);
  }
  std::string getReaderDeviceInstanceId() override { return m_next->getReaderDeviceInstanceId(); }
  std::string getReaderSerialNumber() override { return m_next->getReaderSerialNumber(); }

 protected:
  ApduStack* m_next;
};

// What one command may bring back through a 61xx chain. A GET DATA answer is one BER-TLV: once
// its header is in, the chain may not go past the size it announces. Other commands answer a few
// hundred bytes at most and get a few rounds.
class ResponseChainBound {
 public:
  static constexpr std::size_t kMaxResponse = 65536;
  static constexpr unsigned kMaxShortAnswerRounds = 8;
  explicit ResponseChainBound(const CommandApdu& command);
  // Whether a further GET RESPONSE may follow the data collected after that many rounds.
  bool allowsMore(const std::uint8_t* data, std::size_t length, unsigned rounds) const;

 private:
  bool m_bDataObject;
};

// Collects the rest of a response (61xx) with GET RESPONSE, inside one transaction.
class ResponseAggregationLayer : public ApduStackLayer {
 public:
  using ApduStackLayer::ApduStackLayer;
  // A card that keeps answering 61xx past what the command can return (ResponseChainBound) ends
  // the loop with this code; the response holds the data gathered so far and the last status word.
  static constexpr std::size_t kMaxResponse = ResponseChainBound::kMaxResponse;
  DWORD transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool inTransaction) override;
};

// Splits data longer than the chunk size into an ISO command chain (CLA bit 0x10).
class CommandChainingLayer : public ApduStackLayer {
 public:
  // A size of 65,536 or more turns chaining off (0).
  CommandChainingLayer(ApduStack* next, std::uint64_t maxDataSize)
      : ApduStackLayer(next), m_maxDataSize(maxDataSize >= 65536 ? 0 : maxDataSize) {}
  void setMaxDataSize(std::uint64_t size) { m_maxDataSize = size; }
  std::uint64_t getMaxDataSize() const { return m_maxDataSize; }
  // Set (the default): on T=1 an extended-length command passes whole. Clear, for a card
  // without extended lengths: it is chained on T=1 as on T=0.
  void setExtendedLength(bool passesWhole) { m_extendedLength = passesWhole; }
  bool getExtendedLength() const { return m_extendedLength; }
  DWORD transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool inTransaction) override;

 private:
  std::uint64_t m_maxDataSize;
  bool m_extendedLength = true;
};

}  // namespace scframework::iso7816
