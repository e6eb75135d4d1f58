// The OPACITY secure-messaging stack of a PIV card: decides per command whether it travels plain
// or wrapped, opens a session when none is active (the one-pass key establishment with the card's
// static key and a fresh host key, the card-certificate check, the key confirmation and the
// pairing code of the virtual contact interface), continues a session that another process left
// in the shared cache, and recovers once per command when the card reports the session lost.
//
// A session that ends takes its keys and its parameters out of the shared cache. After two
// sessions of one card connection ended in failure no session is opened again until the card is
// reset or reconnected. Cards without extended length (told by the ATR or by a 6700 to an
// extended command of the establishment) get the establishment in the short form.
//
// Path of a wrapped command: OpacityStack -> chaining layer (32767) -> encapsulation layer -> the
// lower stack. Plain commands go straight to the lower stack.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scframework/core/protectedbuffer.h"
#include "scframework/iso7816/smstacklayer.h"
#include "scframework/opacity/ciphersuite.h"
#include "scframework/opacity/sessionkeys.h"
#include "scframework/opacity/smpivencapsulationlayer.h"

namespace scframework::crypto {
class ECKey;
}  // namespace scframework::crypto

namespace scframework::opacity {

using OpacityBytes = std::vector<std::uint8_t>;

// Asks for the pairing code; false or an empty code: none obtained.
using OpacityCredentialPrompt = std::function<bool(OpacityBytes& code, iso7816::ApduStack* lower)>;
// The pairing code stored for the card identifier (16 upper-case hex digits), or nothing.
using OpacityCredentialFetch = std::function<void(const std::string& cardId, OpacityBytes& code)>;
// Stores the code for the card identifier; an empty code asks the store to forget it (only when the
// card refused the stored code under a verified answer).
using OpacityCredentialStore = std::function<void(const std::string& cardId, const OpacityBytes& code)>;

// Optional settings of an establishment; borrowed by the stack.
struct OpacityStackConfiguration {
  int suiteNumber = 0;                                   // 0: the card's choice
  OpacityBytes discoveryObject;                          // used instead of reading 7E when not empty
  std::unique_ptr<core::ProtectedBuffer> pairingCode;    // taken out, sent and freed when not empty
  OpacityBytes applicationId;                            // empty: the PIV application
  std::uint8_t evaluateDiscovery = 1;                    // 0: no pairing code is needed
  std::uint8_t keyReference = 4;
};

// The 82 value of the GENERAL AUTHENTICATE answer: CB_ICC ‖ N_ICC ‖ AuthCryptogram_ICC (16) ‖ C_ICC.
struct CardAuthentication {
  std::uint8_t cardControl = 0;
  OpacityBytes nonce;
  OpacityBytes cryptogram;
  OpacityBytes certificate;
};

// Takes the 7C answer apart. False when it is no 7C template, holds no 82, or its 82 value is not
// longer than nonceLength + 19 bytes (so C_ICC has at least one byte).
bool parseCardAuthentication(const core::IntBuffer<unsigned char>& answer, std::size_t nonceLength,
                             CardAuthentication& out);

// Results of OpacityStack::establish.
enum OpacityEstablishResult : int {
  kOpacityEstablished = 0,
  kOpacityKeyEstablishmentFailed = 1,
  kOpacityPairingCodeMissing = 2,
  kOpacityNoCipherSuite = 9,
};

class OpacityStack;

// The protocol steps of one establishment, over the stack's chaining layer.
class OpacityContext {
 public:
  explicit OpacityContext(iso7816::ApduStack* commandStack);
  ~OpacityContext();

  // SELECT by AID; an FCI answer replaces the suite by the one it announces (or none).
  void selectApplication(const OpacityBytes& aid);
  void setCipherSuite(std::unique_ptr<OpacityCipherSuite> suite) { m_suite = std::move(suite); }
  void setKeyReference(std::uint32_t reference) { m_keyReference = reference; }
  bool hasCipherSuite() const { return m_suite != nullptr; }
  const OpacityCipherSuite* cipherSuite() const { return m_suite.get(); }
  // GET DATA 7E; false unless answered 9000.
  bool readDiscoveryObject(OpacityBytes& out);
  // GET DATA 5FC122; false unless answered 9000.
  bool readCertificateSigner(OpacityBytes& out);
  std::unique_ptr<crypto::ECKey> generateEphemeralKey();
  bool generalAuthenticate(const OpacityBytes& hostKey, CardAuthentication& out);
  bool verifyCardCertificate(const OpacityBytes& certificate, OpacityBytes& cardPublicKey);
  // ECDH x-coordinate; empty on failure.
  core::IntBuffer<unsigned char> computeSharedSecret(const crypto::ECKey& ephemeral, const OpacityBytes& cardPublicKey);
  // Z is wiped afterwards.
  void deriveSessionKeys(core::IntBuffer<unsigned char>& z, const OpacityBytes& hostKey, const OpacityBytes& cardId,
                         const OpacityBytes& nonce, OpacitySessionKeys& keys);
  bool confirmKeys(const OpacitySessionKeys& keys, const OpacityBytes& hostKey, const OpacityBytes& cardId,
                   const OpacityBytes& cryptogram);
  std::unique_ptr<crypto::Hash> makeSessionMac(const OpacitySessionKeys& keys);
  std::unique_ptr<crypto::SymmetricCipher> makeSessionCipher(const OpacitySessionKeys& keys);
  std::unique_ptr<crypto::Hash> makeResponseMac(const OpacitySessionKeys& keys);
  // VERIFY 98 under secure messaging; the code is wiped and freed. The status word of the answer
  // (as the layer gives it: whether the card's own, the layer tells), 0 without one.
  std::uint16_t verifyPairingCode(std::unique_ptr<core::ProtectedBuffer> code);
  // Whether the establishment's commands go in the short form on T=1: the ATR says the card has
  // no extended length, or the card refused an extended command with 6700.
  bool usesShortApdus() const { return m_shortApdus; }

  // A PEM file of the roots the card's signer certificate must chain to; empty: no such check.
  void setTrustedRootsFile(std::string path) { m_trustedRootsFile = std::move(path); }
  const OpacityBytes& hostId() const { return m_hostId; }

 private:
  // T=1 with extended length: the command stack with Ne 65536, once more in the short form when
  // the card answers 6700. Otherwise the short form: chained past 255 bytes of data, Ne
  // shortNe, the answer gathered with GET RESPONSE.
  DWORD send(iso7816::CommandApduBuffer& command, std::uint64_t shortNe,
             std::unique_ptr<iso7816::ResponseApdu>& response);
  DWORD sendShort(iso7816::CommandApduBuffer& command, std::uint64_t shortNe,
                  std::unique_ptr<iso7816::ResponseApdu>& response);
  bool getData(const OpacityBytes& tagList, std::uint64_t shortNe, OpacityBytes& out);
  bool isT1();

  iso7816::ApduStack* m_commandStack;
  iso7816::CommandChainingLayer m_shortChaining;
  iso7816::ResponseAggregationLayer m_aggregation;
  std::unique_ptr<OpacityCipherSuite> m_suite;
  OpacityBytes m_hostId;
  std::uint32_t m_keyReference = 4;
  std::string m_trustedRootsFile;
  bool m_atrRead = false;
  bool m_shortApdus = false;
};

class OpacityStack : public iso7816::SmStackLayer {
 public:
  explicit OpacityStack(iso7816::ApduStack* lower);
  ~OpacityStack() override;

  // The configuration is an OpacityStackConfiguration, borrowed.
  void setSecureMessagingContext(void* configuration) override;
  bool isSecureMessagingActive() override { return m_encapsulation.isSecureMessagingActive(); }
  // Ends the session, in the shared cache too.
  void resetSecureMessaging() override { m_encapsulation.resetSession(); }
  DWORD transmit(const iso7816::CommandApdu& command, std::unique_ptr<iso7816::ResponseApdu>& response,
                 bool inTransaction) override;
  // A reconnection, another card handle or a reset card lets a failed establishment be tried
  // again; until then a failed one is not repeated.
  DWORD reconnect(DWORD* activeProtocol, DWORD initialization) override;
  DWORD reconnect2(DWORD* activeProtocol, DWORD lastProtocol, DWORD initialization, DWORD preferredProtocols,
                   bool reenterTransaction) override;
  DWORD reconnect(DWORD initialization) override;
  void setHandles(SCARDCONTEXT context, SCARDHANDLE card) override;

  int establish() override;
  void setSmSessionStore(iso7816::SmSessionStore store) override;

  void setPromptCallback(OpacityCredentialPrompt prompt) { m_prompt = std::move(prompt); }
  void setTrustedRootsFile(std::string path) { m_context.setTrustedRootsFile(std::move(path)); }
  void setCredentialCacheCallbacks(OpacityCredentialFetch fetch, OpacityCredentialStore store) {
    m_fetch = std::move(fetch);
    m_store = std::move(store);
  }

  // Established sessions of this card connection that ended in failure; at this many no session
  // is opened again until the card is reset or reconnected.
  static constexpr unsigned kMaxFailedSessions = 2;
  unsigned failedSessions() const { return m_failedSessions; }

  // For tests and the benchmark.
  OpacityEncapsulationLayer& encapsulation() { return m_encapsulation; }
  const OpacityContext& context() const { return m_context; }

 private:
  // Continues a session that the shared cache holds open with its counter and both chains
  // (iso7816::SmSharedSession::takeOver); a stored session without them, whose keys build no
  // cipher or MAC, or of keys this stack used before, leaves the cache.
  void restoreSession();
  // The cipher and both MACs of the stored keys in the layer, active.
  bool installStored(const iso7816::SmSessionRecord& stored);
  // A reset or a reconnection may be asked for a session again; a reset card has ended its own.
  void noteCardReset(bool sessionLost);
  bool blocked() const { return m_establishmentFailed || m_failedSessions >= kMaxFailedSessions; }
  void onSessionEnd(SmPivEncapsulationLayer::Answer why, bool shared);
  DWORD sendWithoutSession(const iso7816::CommandApdu& command, std::unique_ptr<iso7816::ResponseApdu>& response,
                           bool inTransaction);
  DWORD sendPlain(const iso7816::CommandApdu& command, std::unique_ptr<iso7816::ResponseApdu>& response,
                  bool inTransaction);
  DWORD sendWrapped(const iso7816::CommandApdu& command, std::unique_ptr<iso7816::ResponseApdu>& response,
                    bool inTransaction);
  int runEstablishment();
  enum class PairingAnswer { kAccepted, kRefused, kUnverified };
  // VERIFY 98: accepted (90 00) or refused (any other status) only under an answer the layer
  // verified.
  PairingAnswer verifyPairingCode(std::unique_ptr<core::ProtectedBuffer> code);
  int pairingStep(bool needed, const OpacityBytes& cardId);
  bool pairingCodeNeeded();
  // Installs cipher and MACs in the layer, active: a session of the record's keys with zero
  // counter and chaining value that is not shared yet.
  void activate(iso7816::SmSessionRecord keys, std::unique_ptr<crypto::SymmetricCipher> cipher,
                std::unique_ptr<crypto::Hash> mac, std::unique_ptr<crypto::Hash> responseMac);

  OpacityStackConfiguration* m_configuration = nullptr;
  OpacityCredentialPrompt m_prompt;
  OpacityCredentialFetch m_fetch;
  OpacityCredentialStore m_store;
  iso7816::ApduStack* m_lower;
  OpacityEncapsulationLayer m_encapsulation;
  iso7816::CommandChainingLayer m_chaining;
  OpacityContext m_context;
  bool m_recovery = true;
  bool m_establishmentFailed = false;  // the last establishment left no session
  unsigned m_failedSessions = 0;
  bool m_lastPlain = true;             // the last command went plain (its GET RESPONSE follows it)
};

}  // namespace scframework::opacity
