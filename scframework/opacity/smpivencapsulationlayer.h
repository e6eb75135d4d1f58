// Secure messaging of NIST SP 800-73-4 Part 2, opened by the OPACITY key establishment.
//
// Differs from the ISO form below it: the counter advances once per command-response pair, in
// the wrap; a 16-byte MAC chaining value (the whole C-MAC of the last command) takes the counter's
// place in the unpadded MAC input; command data always go into 87 01 ‖ cryptogram, 97 01 00 only
// for a command with Le, and the protected command always ends with Le 00 and is chained (CLA
// 1C, no Le before the last piece) past 255 bytes of protected data; the response IV is the
// encipherment of the counter with its first byte set to 80, and responses are MACed with a key
// of their own over a chain of their own (16 zero bytes, then the whole R-MAC of the last
// verified response). 61xx answers are gathered with GET RESPONSE 00 C0 00 00 xx before the
// unwrap.
//
// A session ends at any answer that is not a verified protected one (SP 800-73-4 Part 2 4.5: an
// outer status other than 9000 and 61xx is an error in secure messaging; the command's own status
// travels in 99 under the R-MAC), at an exchange cut in the transport, and on resetSession: its keys, counter and chaining values are gone, and a
// session that lived in the reader's store is taken out of it. Nothing else restarts the counter
// or a chain.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "scframework/iso7816/smisoencapsulationlayer.h"

namespace scframework::opacity {

class SmPivEncapsulationLayer : public iso7816::SmIsoEncapsulationLayer {
 public:
  static constexpr std::size_t kMacChainingBytes = 16;
  // The chaining value stored for the reader: C-MAC chain ‖ R-MAC chain.
  static constexpr std::size_t kStoredChainingBytes = 2 * kMacChainingBytes;

  // The last answer (SmEncapsulationLayer::Answer, judged as in the ISO form): kVerified when its
  // R-MAC verified.
  // Told when a session ends: why (kNone for resetSession) and whether it lived in the store.
  using SessionEndHandler = std::function<void(Answer why, bool shared)>;
  // Gathering a 61xx answer stops with SCARD_E_COMM_DATA_LOST past either bound.
  static constexpr unsigned kMaxGetResponseRounds = 256;
  static constexpr std::size_t kMaxGatheredBytes = 65536;

  explicit SmPivEncapsulationLayer(iso7816::ApduStack* next);
  ~SmPivEncapsulationLayer() override;

  std::unique_ptr<iso7816::CommandApdu> wrapCommand(const iso7816::CommandApdu& command) override;
  std::unique_ptr<iso7816::ResponseApdu> unwrapResponse(std::unique_ptr<iso7816::ResponseApdu> response) override;
  // Always 87 01 ‖ cryptogram; the INS does not matter.
  iso7816::SmBytes buildCryptogramObject(crypto::SymmetricCipher& cipher, const crypto::ISO9797Padding& padding,
                                         std::uint8_t ins, const iso7816::SmBytes& data) override;
  // chaining value ‖ padded header ‖ first ‖ second, never padded; counter and padding unused.
  iso7816::SmBytes buildMacInput(const crypto::ISO9797Padding* padding, const iso7816::SmBytes& paddedHeader,
                                 const iso7816::SmBytes& counter, const iso7816::SmBytes& first,
                                 const iso7816::SmBytes& second) override;

  // Active with the counter, both chaining values and the response IV input zeroed, not shared;
  // nothing is reported.
  void openChannel();
  // A shared session lives in the reader's store (sharedSession()): each command claims the
  // stored record it continues (its counter and both chains, never older than the layer's own;
  // under a cleared open flag only as this layer left them) and replaces it by the command's
  // counter and C-MAC chain alone, incomplete, so that no one continues from it until the
  // verified answer's R-MAC chain is stored beside it. A claim that does not take ends the
  // session before the command is sent (kSessionGone); an older state found in the store is
  // taken out of it. A store that does not take the answer's chains leaves the session this
  // process's own. A session that is not shared uses and reports nothing of the store.
  bool isShared() const { return m_session.isShared(); }
  // Takes the counter and the stored chaining value (C-MAC chain ‖ R-MAC chain) as the layer's
  // state, as a claim does with the stored record.
  void takeState(const iso7816::SmBytes& counter, const iso7816::SmBytes& storedChaining);
  // Puts the running session in the store at its current counter and chains; false (the
  // session stays this process's own) when the store did not take it.
  bool share();
  void setSessionEndHandler(SessionEndHandler handler) { m_onSessionEnd = std::move(handler); }
  // The MAC made from the response-MAC key; without one every protected response is a fault.
  void setResponseMac(std::unique_ptr<crypto::Hash> mac);

  const iso7816::SmBytes& getMacChainingValue() const { return m_mcv; }
  const iso7816::SmBytes& getResponseMacChainingValue() const { return m_rmcv; }
  const iso7816::SmBytes& getResponseIvInput() const { return m_responseIvInput; }

 private:
  // The command under the active channel: claimed in a shared session, wrapped, sent in pieces
  // past 255 bytes, its 61xx answer gathered, then judged.
  DWORD sendProtected(const iso7816::CommandApdu& command, std::unique_ptr<iso7816::ResponseApdu>& response,
                      bool inTransaction) override;
  // C-MAC chain ‖ R-MAC chain.
  iso7816::SmBytes storedChaining() const;
  // The command is not sent: the session ends here, the store untouched, 6988 handed up.
  DWORD endUnsent(std::unique_ptr<iso7816::ResponseApdu>& response);
  // Ends the session for the reason (the last answer, kNone for resetSession): both chaining
  // values, response IV input and counter zeroed (lengths kept), the cipher and both MACs
  // destroyed, inactive; a shared session is taken out of the store unless the store no longer
  // held it (kSessionGone); the handler is told.
  void endSession(Answer why) override;
  // A session the store no longer holds is not the store's to change.
  bool clearsStoreAtEnd(Answer why) const override { return why != Answer::kSessionGone; }
  // Sends the protected command in pieces of 255 bytes, Le 00 in the last only; the last piece's
  // result and response come back as any single exchange's would. A piece before the last that
  // fails or answers anything but 9000 ends the exchange (endedEarly) with its result and response.
  DWORD transmitChained(const iso7816::CommandApdu& plain, const iso7816::CommandApdu& wrapped,
                        std::unique_ptr<iso7816::ResponseApdu>& response, bool inTransaction, bool& endedEarly);
  // GET RESPONSE 00 C0 00 00 SW2 (00 for 256) while the card answers 61xx; the data appended,
  // the last status word kept.
  DWORD gather(const iso7816::CommandApdu& plain, std::unique_ptr<iso7816::ResponseApdu>& response);

  iso7816::SmBytes m_mcv;
  iso7816::SmBytes m_rmcv;
  iso7816::SmBytes m_responseIvInput;
  std::unique_ptr<crypto::Hash> m_pResponseMac;
  SessionEndHandler m_onSessionEnd;
};

// The layer that the OPACITY stack holds.
class OpacityEncapsulationLayer : public SmPivEncapsulationLayer {
 public:
  using SmPivEncapsulationLayer::SmPivEncapsulationLayer;
};

}  // namespace scframework::opacity
