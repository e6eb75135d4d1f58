// The two bases of secure messaging in an APDU chain: the stack that opens the channel and the
// encapsulation layer below it that protects commands and unprotects responses.
#pragma once

#include <cstdint>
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
  // Whether the command never travels plain where secure messaging is wanted and not had:
  // reference data, a key's use or key material, unless the card is known to be on the contact
  // interface (where the interface is not known it may be the contactless one).
  bool needsSecureChannel(const CommandApdu& command);
  bool m_bSmEnabled = true;
  unsigned m_suspensions = 0;  // disables not yet matched by an enable
};

// Protects every command and unprotects every response while a channel is active; passes both
// through unchanged while none is. Owns the channel's cipher (CBC, no cipher padding), MAC and
// send sequence counter.
class SmEncapsulationLayer : public ApduStackLayer {
 public:
  // What the last protected exchange brought back. All but kVerified (and kNone) ended the session.
  enum class Answer {
    kNone,         // nothing sent under the channel yet
    kVerified,     // a protected answer whose MAC verified
    kSmError,      // the card's plain secure-messaging error: it did not run the command (6988 handed up)
    kRefused,      // any other answer that is not a verified protected one: a plain status or data that
                   // do not unwrap (6988 handed up); the card may have run the command
    kCut,          // the exchange ended in the transport, or without an answer
    kSessionGone,  // the stored session ended elsewhere, or the store failed it: nothing was sent (6988)
  };

  explicit SmEncapsulationLayer(ApduStack* next) : ApduStackLayer(next) {}
  ~SmEncapsulationLayer() override;

  bool isSecureMessagingActive() override { return m_bActive; }
  // The last answer is cleared; while no channel is active the command passes through unchanged,
  // else it goes protected (sendProtected). A plain answer to a protected command is never the
  // command's result: whatever does not come as a verified protected answer (a plain status, with
  // or without data, or data that do not unwrap, a cipher or MAC error included) comes back as
  // 6988 and ends the session (judgeAnswer); a transport failure returns its result and ends it
  // too.
  DWORD transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool inTransaction) final;

  // Ends the session as any answer that ends it does (endSession), for no answer.
  void resetSession() { endSession(Answer::kNone); }
  // Takes both over; the counter becomes as many zero bytes as the cipher's IV. The active flag
  // is not changed.
  virtual void setSessionKeys(std::unique_ptr<crypto::SymmetricCipher> cipher, std::unique_ptr<crypto::Hash> mac);
  virtual std::unique_ptr<CommandApdu> wrapCommand(const CommandApdu& command) = 0;
  // Faults of the protected form come back as status word 6988 without data, never as a result;
  // an answer that unwraps sets the last answer to kVerified.
  virtual std::unique_ptr<ResponseApdu> unwrapResponse(std::unique_ptr<ResponseApdu> response) = 0;

  // Active, counter zeroed (its length kept).
  void activate();
  const SmBytes& getSendSequenceCounter() const { return m_ssc; }
  Answer lastAnswer() const { return m_lastAnswer; }
  // The status word of the plain answer that the last judgement refused (kSmError, kRefused);
  // 0 otherwise.
  std::uint16_t lastPlainStatus() const { return m_lastPlainSw; }
  void clearLastAnswer() {
    m_lastAnswer = Answer::kNone;
    m_lastPlainSw = 0;
  }

 protected:
  // The command under the active channel, whose keys are there: wrapped, sent and its answer
  // judged (sendWrapped).
  virtual DWORD sendProtected(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                              bool inTransaction) = 0;
  // Sends a wrapped command and judges its answer as transmit does.
  DWORD sendWrapped(const CommandApdu& protectedCommand, std::unique_ptr<ResponseApdu>& response, bool inTransaction);
  // The one judgement of what came back for a protected command, in both forms: a transport
  // failure or no answer is kCut (its result and response handed on); anything else goes
  // through judgeAnswer.
  DWORD judgeExchange(DWORD result, std::unique_ptr<ResponseApdu> raw, std::unique_ptr<ResponseApdu>& response);
  // The answer to a protected command. Only a verified protected one (unwrapResponse) is the
  // card's: its status is the one inside, under the MAC. Every other answer ends the session and
  // comes back as 6988: the card's plain 6882, 6982, 6987 and 6988 as kSmError (it did not run
  // the command), anything else (9000, 61xx, 62xx, 63xx, 6A82, 6A88, ..., with or without data)
  // as kRefused.
  std::unique_ptr<ResponseApdu> judgeAnswer(std::unique_ptr<ResponseApdu> raw);
  // The one end of a session, why being the last answer (kNone for resetSession): inactive,
  // counter zeroed (its length kept); the keys stay.
  virtual void endSession(Answer why);
  // Status word 6988 without data.
  static std::unique_ptr<ResponseApdu> faultResponse();

  std::unique_ptr<crypto::SymmetricCipher> m_pCipher;
  std::unique_ptr<crypto::Hash> m_pMac;
  SmBytes m_ssc;
  bool m_bActive = false;
  Answer m_lastAnswer = Answer::kNone;
  std::uint16_t m_lastPlainSw = 0;
};

// A PIN or other reference data: VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER with data.
bool carriesReferenceData(const CommandApdu& command);
// The use of any private or secret key: GENERAL AUTHENTICATE with any key but the card
// authentication key 9E (signatures, decryptions, key agreements), PERFORM SECURITY OPERATION and
// INTERNAL AUTHENTICATE with any; key material (PUT DATA of a key object with a value: an import);
// and any command whose data the caller keeps out of the trace.
bool usesKeyOrKeyMaterial(const CommandApdu& command);

// The statuses that SP 800-73-4 Part 2 (Error Handling) and ICAO Doc 9303 let a card answer in
// plain to a protected command: an error in secure messaging, the command not run. 6882 (secure
// messaging not supported), 6982 (no session keys), 6987 (expected data objects missing) and
// 6988 (data objects incorrect).
bool isSecureMessagingError(std::uint16_t sw);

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
