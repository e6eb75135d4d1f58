// The PACE secure-messaging stack: opens an ISO 7816-4 secure channel keyed by PACE at the first
// command sent without an active session, and again once per command when the card reports the
// session lost; finds the password in its configuration, the credential cache or from the user;
// and continues a session that another process left in the shared cache.
//
// Path of a card-object command: PaceStack -> chaining layer (220 bytes) -> encapsulation layer
// -> response aggregation (61xx) -> channel. The PACE commands go from the protocol object straight
// to the channel.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/symmetriccipher.h"
#include "scframework/iso7816/apdustacklayer.h"
#include "scframework/iso7816/smstacklayer.h"
#include "scframework/pace/cardaccess.h"
#include "scframework/pace/pace.h"
#include "scframework/pace/paceencapsulationlayer.h"
#include "scframework/pace/pacestackconfiguration.h"

namespace scframework::pace {

// Results of PaceStack::establish.
enum PaceEstablishResult : int {
  kPaceEstablished = 0,
  kPacePasswordRefused = 2,  // no usable password, or the card refused it
  kPaceProtocolFailure = 3,
  kPaceNotAvailable = 4,  // no PACEInfo chosen, now or before
};

// Empty shared secrets in a row that end the establishment.
inline constexpr int kPaceKeyAgreementTries = 4;

class PaceStack : public iso7816::SmStackLayer {
 public:
  // The channel is borrowed; nothing is sent until the first command.
  explicit PaceStack(iso7816::ApduStack* channel);
  ~PaceStack() override;
  PaceStack(const PaceStack&) = delete;
  PaceStack& operator=(const PaceStack&) = delete;

  // Borrowed; read and written by every establishment.
  void setSmConfiguration(PaceStackConfiguration* configuration) { m_configuration = configuration; }
  // The context is a PaceStackConfiguration.
  void setSecureMessagingContext(void* configuration) override;
  bool isSecureMessagingActive() override { return m_encapsulation.isSecureMessagingActive(); }
  // Session inactive, counter zeroed, (false, counter, empty) reported through the parameter setter.
  void resetSecureMessaging() override { m_encapsulation.resetSession(); }
  DWORD transmit(const iso7816::CommandApdu& command, std::unique_ptr<iso7816::ResponseApdu>& response,
                 bool inTransaction) override;

  int establish() override;
  void setSmSessionStore(iso7816::SmSessionStore store) override;

  void setCredentialCacheCallbacks(PaceCredentialFetch fetch, PaceCredentialStore store) {
    m_credentialFetch = std::move(fetch);
    m_credentialStore = std::move(store);
  }
  void setPromptCallback(PaceCredentialPrompt prompt) { m_credentialPrompt = std::move(prompt); }

  // Parses EF.CardAccess (the given bytes, else read from the card), hands the chosen PACEInfo to
  // the protocol and gives the password types to try in order.
  void selectPaceInfo(std::vector<std::int32_t>& order, CardAccessInfo& info, const PaceBytes& efCardAccess);

  // For tests.
  PaceEncapsulationLayer& encapsulation() { return m_encapsulation; }
  int keyAgreementFailures() const { return m_keyAgreementFailures; }

 private:
  // A password and its type as the search found them; the bytes are wiped with the object.
  struct FoundPassword {
    std::int32_t type = 0;
    PACE::Bytes raw;
  };
  void findPassword(const std::vector<std::int32_t>& order, FoundPassword& found);
  // The keys and the card's public key of the last run, gone.
  void forgetDerivedKeys();
  // One run of the protocol with the prepared password; kPaceProtocolFailure with an empty
  // shared secret sets emptySecret.
  int runProtocol(const FoundPassword& found, const PACE::Bytes& prepared, bool& emptySecret);
  // runProtocol; an error the crypto classes raise over the card's values is kPaceProtocolFailure.
  int runGuarded(const FoundPassword& found, const PACE::Bytes& prepared, bool& emptySecret);
  int succeed(const FoundPassword& found);
  int refuse(const FoundPassword& found);
  // Takes over the session the store holds open (iso7816::SmSharedSession::takeOver); a record
  // whose keys build no channel, of another form, or of keys this stack used before is taken out
  // instead. The session the layer runs is kept with its counter.
  void restoreSession();
  // The cipher and MAC of the stored keys in the layer, active.
  bool installStored(const iso7816::SmSessionRecord& stored);
  // The command after a failed establishment: plain, unless it needs the secure channel
  // (SmStackLayer::needsSecureChannel).
  DWORD sendPlain(const iso7816::CommandApdu& command, std::unique_ptr<iso7816::ResponseApdu>& response);
  // Whether the answer just received shows the session lost before the command ran: the card's
  // plain secure-messaging error (6882, 6982, 6987, 6988), a command the layer did not send, or a
  // verified 6988, and 6985 or 6E00 once per command. An answer the layer refused (any other
  // plain status, or one that does not unwrap) or an exchange cut in the transport ended the
  // session too, but the card may have run the command.
  bool sessionLost(std::uint16_t sw) const;
  // Reset, the application selected again after 6E00, a new establishment and the resend.
  DWORD recover(const iso7816::CommandApdu& command, std::uint16_t sw, std::unique_ptr<iso7816::ResponseApdu>& response,
                bool inTransaction);

  PaceStackConfiguration* m_configuration = nullptr;
  iso7816::ApduStack* m_channel;
  PACE m_pace;
  iso7816::ResponseAggregationLayer m_aggregation;
  PaceEncapsulationLayer m_encapsulation;
  iso7816::CommandChainingLayer m_chaining;
  std::unique_ptr<crypto::Hash> m_macKey;
  std::unique_ptr<crypto::SymmetricCipher> m_cipher;
  PACE::Bytes m_cardPublicKey;
  // The keys of the last establishment as the protocol derived them.
  int m_derivedCipherKind = -1;
  int m_derivedMacKind = -1;
  iso7816::SmBytes m_derivedCipherKey;
  iso7816::SmBytes m_derivedMacKey;
  bool m_retryAllowed = true;
  int m_keyAgreementFailures = 0;
  PaceCredentialFetch m_credentialFetch;
  PaceCredentialStore m_credentialStore;
  PaceCredentialPrompt m_credentialPrompt;
};

}  // namespace scframework::pace
