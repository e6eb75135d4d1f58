// Secure messaging of NIST SP 800-73-4 Part 2, opened by the OPACITY key establishment.
//
// Differs from the ISO form below it: the counter advances once per command-response pair, in
// the wrap; a 16-byte MAC chaining value (the whole C-MAC of the last command) takes the counter's
// place in the unpadded MAC input; command data always go into 87 01 ‖ cryptogram; the response
// IV is the encipherment of the counter with its first byte set to 80, and responses are MACed
// with a key of their own. Long PUT DATA and GENERAL AUTHENTICATE commands are chained here, and
// 61xx answers gathered before the unwrap.
#pragma once

#include <cstdint>
#include <memory>

#include "scframework/iso7816/smisoencapsulationlayer.h"

namespace scframework::opacity {

class SmPivEncapsulationLayer : public iso7816::SmIsoEncapsulationLayer {
 public:
  static constexpr std::size_t kMacChainingBytes = 16;
  // Gathering a 61xx answer stops with SCARD_E_COMM_DATA_LOST past either bound.
  static constexpr unsigned kMaxGetResponseRounds = 256;
  static constexpr std::size_t kMaxGatheredBytes = 65536;

  explicit SmPivEncapsulationLayer(iso7816::ApduStack* next);
  ~SmPivEncapsulationLayer() override;

  DWORD transmit(const iso7816::CommandApdu& command, std::unique_ptr<iso7816::ResponseApdu>& response,
                 bool inTransaction) override;
  // Chaining value, response IV input and counter zeroed (lengths kept), inactive; reports
  // (false, the zeroed counter, no chaining value).
  void resetSession() override;
  std::unique_ptr<iso7816::CommandApdu> wrapCommand(const iso7816::CommandApdu& command) override;
  std::unique_ptr<iso7816::ResponseApdu> unwrapResponse(std::unique_ptr<iso7816::ResponseApdu> response) override;
  // Always 87 01 ‖ cryptogram; the INS does not matter.
  iso7816::SmBytes buildCryptogramObject(crypto::SymmetricCipher& cipher, const crypto::ISO9797Padding& padding,
                                         std::uint8_t ins, const iso7816::SmBytes& data) override;
  // chaining value ‖ padded header ‖ first ‖ second, never padded; counter and padding unused.
  iso7816::SmBytes buildMacInput(const crypto::ISO9797Padding* padding, const iso7816::SmBytes& paddedHeader,
                                 const iso7816::SmBytes& counter, const iso7816::SmBytes& first,
                                 const iso7816::SmBytes& second) override;

  // Active with the counter, the chaining value and the response IV input zeroed; nothing is
  // reported (the stored values, when there are any, are loaded before the next wrap).
  void openChannel();
  // The MAC made from the response-MAC key; without one every protected response is a fault.
  void setResponseMac(std::unique_ptr<crypto::Hash> mac);

  const iso7816::SmBytes& getMacChainingValue() const { return m_mcv; }
  const iso7816::SmBytes& getResponseIvInput() const { return m_responseIvInput; }

 private:
  void reportParameters(bool channelOpen);
  // Sends the protected command in pieces of 255 bytes; the last piece's result and response
  // come back as any single exchange's would. A piece before the last that fails or answers
  // anything but 9000 ends the exchange (endedEarly) with its result and response as received.
  DWORD transmitChained(const iso7816::CommandApdu& plain, const iso7816::CommandApdu& wrapped,
                        std::unique_ptr<iso7816::ResponseApdu>& response, bool inTransaction, bool& endedEarly);
  // GET RESPONSE while the card answers 61xx; the data appended, the last status word kept.
  DWORD gather(const iso7816::CommandApdu& plain, std::unique_ptr<iso7816::ResponseApdu>& response);

  iso7816::SmBytes m_mcv;
  iso7816::SmBytes m_responseIvInput;
  std::unique_ptr<crypto::Hash> m_pResponseMac;
};

// The layer that the OPACITY stack holds.
class OpacityEncapsulationLayer : public SmPivEncapsulationLayer {
 public:
  using SmPivEncapsulationLayer::SmPivEncapsulationLayer;
};

}  // namespace scframework::opacity
