// The two bases of secure messaging in an APDU chain: the stack that opens the channel and the
// encapsulation layer below it that protects commands and unprotects responses.
#pragma once

#include <memory>

#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/symmetriccipher.h"
#include "scframework/iso7816/apdustacklayer.h"
#include "scframework/iso7816/smcallbacks.h"

namespace scframework::iso7816 {

// Base of the OPACITY and PACE stacks. Secure messaging is switched off between
// disableSecureMessaging and enableSecureMessaging; the pairs nest, so a block that suspends the
// channel and calls an operation that suspends and resumes it again stays plain until its own
// resume. An enable without a pending disable leaves the channel on.
class SmStackLayer : public ApduStackLayer {
 public:
  explicit SmStackLayer(ApduStack* next) : ApduStackLayer(next) {}
  ~SmStackLayer() override;

  void disableSecureMessaging() override;
  void enableSecureMessaging() override;

  // Opens the secure channel; 0 when it is open, otherwise a failure code of the stack.
  virtual int establish() = 0;
  // The reader's store of the shared session; without one every session is this process's own.
  virtual void setSmSessionStore(SmSessionStore store) { (void)store; }

  bool isSecureMessagingEnabled() const { return m_bSmEnabled; }

 protected:
  bool m_bSmEnabled = true;
  unsigned m_suspensions = 0;  // disables not yet matched by an enable
};

// Protects every command and unprotects every response with data while a channel is active;
// passes both through unchanged while none is. Owns the channel's cipher (CBC, no cipher padding),
// MAC and send sequence counter.
class SmEncapsulationLayer : public ApduStackLayer {
 public:
  explicit SmEncapsulationLayer(ApduStack* next) : ApduStackLayer(next) {}
  ~SmEncapsulationLayer() override;

  bool isSecureMessagingActive() override { return m_bActive; }
  // A transport failure, a status word without data and the card's own 6988 come back as
  // received; only other answers with data are unwrapped. Cipher and MAC errors pass out.
  DWORD transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool inTransaction) override;

  // Inactive, counter zeroed (its length kept); the keys stay.
  virtual void resetSession();
  // Takes both over; the counter becomes as many zero bytes as the cipher's IV. The active flag
  // is not changed.
  virtual void setSessionKeys(std::unique_ptr<crypto::SymmetricCipher> cipher, std::unique_ptr<crypto::Hash> mac);
  virtual std::unique_ptr<CommandApdu> wrapCommand(const CommandApdu& command) = 0;
  // Faults of the protected form come back as status word 6988 without data, never as a result.
  virtual std::unique_ptr<ResponseApdu> unwrapResponse(std::unique_ptr<ResponseApdu> response) = 0;

  // Active, counter zeroed (its length kept).
  void activate();
  const SmBytes& getSendSequenceCounter() const { return m_ssc; }

 protected:
  // Sends a wrapped command and unwraps its answer as transmit does.
  DWORD sendWrapped(const CommandApdu& protectedCommand, std::unique_ptr<ResponseApdu>& response, bool inTransaction);

  std::unique_ptr<crypto::SymmetricCipher> m_pCipher;
  std::unique_ptr<crypto::Hash> m_pMac;
  SmBytes m_ssc;
  bool m_bActive = false;
};

// Uses cached session keys once: a key of the wrong length for its kind builds a cipher or MAC
// that fails only at its first use. Throws what that use throws; the MACs are reset afterwards.
void useSessionKeysOnce(crypto::SymmetricCipher& cipher, crypto::Hash& mac, crypto::Hash* responseMac = nullptr);

// Kinds and keys of a session in one buffer, what tells one stored session from another.
SmBytes sessionKeysOf(int cipherKind, const SmBytes& cipherKey, int macKind, const SmBytes& macKey,
                      const SmBytes& responseMacKey = SmBytes());
bool sameBytes(const SmBytes& a, const SmBytes& b);

// Adds one to the counter, an unsigned big-endian number of any length; all FF becomes all 00.
void incrementCounter(SmBytes& counter);

}  // namespace scframework::iso7816
