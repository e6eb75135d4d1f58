// The card object's interface: everything the entry points and the prompt workers do with a
// card goes through these operations, in this order. Results are SCARD codes (0 for success)
// unless an operation says otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/card/authenticatorservicecontainer.h"
#include "minidriver/card/containermap.h"
#include "minidriver/entry/context/cardmod.h"
#include "platform/wintypes.h"
#include "scframework/card/cardcapabilities.h"
#include "scframework/card/credentialstatus.h"
#include "scframework/core/protectedbuffer.h"
#include "scframework/datamodel/credential.h"

class FileLogger;

namespace scframework::crypto {
class Key;
}
namespace scframework::iso7816 {
class ApduStack;
}

namespace kelvane::minidriver {

using Bytes = std::vector<std::uint8_t>;
// PIN id to credential; the credentials stay the card service's.
using PinIdMap = std::map<std::uint8_t, scframework::datamodel::Credential*>;

class SmartcardInterface {
 public:
  SmartcardInterface(const SmartcardInterface&) = delete;
  SmartcardInterface& operator=(const SmartcardInterface&) = delete;
  virtual ~SmartcardInterface() = default;

  // Card identity and root files.
  virtual DWORD getCardId(Bytes& cardId) = 0;
  virtual DWORD getSerialNumber(Bytes& serialNumber) = 0;
  virtual DWORD getCardCf(Bytes& cardCf) = 0;
  virtual DWORD getCardApps(Bytes& cardApps) = 0;
  virtual DWORD writeCardId(const Bytes& cardId) = 0;
  virtual DWORD writeCardCf(const Bytes& cardCf) = 0;
  virtual DWORD getCMapFile(PCARD_DATA pCardData, Bytes& content) = 0;

  // The card's files in the context and the file operations of the file system.
  virtual DWORD loadFileSystem(PCARD_DATA pCardData) = 0;
  virtual DWORD createKeyFiles(PCARD_DATA pCardData) = 0;
  virtual DWORD createDirectory(PCARD_DATA pCardData, const std::string& directory,
                                CARD_DIRECTORY_ACCESS_CONDITION accessCondition) = 0;
  virtual DWORD deleteDirectory(PCARD_DATA pCardData, const std::string& directory) = 0;
  virtual DWORD createFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                           DWORD initialSize, CARD_FILE_ACCESS_CONDITION accessCondition) = 0;
  virtual DWORD deleteFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file) = 0;
  virtual DWORD readFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                         Bytes& content) = 0;
  virtual DWORD writeFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                          const Bytes& content) = 0;

  // Key containers.
  virtual DWORD generateKey(BYTE containerIndex, DWORD keySpec, DWORD keySize, BYTE pinId,
                            std::string& containerName, Bytes& keyId) = 0;
  // A key for a container in use (the old key's spec and identifier), generated on the card
  // (privateKey null) or imported from the caller's key: nothing on the card changes before the
  // card took the new key; then the old key and its certificate go, unless the new key took its
  // slot, where the card replaced it. When the card refuses one of those steps after it took the
  // new key, the result is the card's reason and the name and identifier of the new key are set,
  // as on success (the container holds the new key). keyId names the slot on the way in (empty: a
  // slot of the card object's choice) and on the way out is the new key's identifier exactly when
  // the card holds the new key; on every other failure it is empty. The same holds for
  // generateKey and importKey.
  virtual DWORD replaceKey(BYTE containerIndex, DWORD keySpec, DWORD keySize, BYTE pinId, DWORD oldKeySpec,
                           const Bytes& oldKeyId, const scframework::crypto::Key* privateKey,
                           std::string& containerName, Bytes& keyId) = 0;
  virtual DWORD importKey(BYTE containerIndex, DWORD keySpec, DWORD keySize, BYTE pinId,
                          const scframework::crypto::Key* privateKey, std::string& containerName, Bytes& keyId) = 0;
  virtual DWORD deleteContainer(BYTE containerIndex, DWORD keySpec, Bytes keyId) = 0;

  // Authentication and PINs. Secrets and outputs given as pointers may be null.
  virtual DWORD getPinInfoExtended(scframework::datamodel::Credential* credential,
                                   scframework::card::CredentialStatus& state) = 0;
  virtual DWORD getAuthenticatedStateSso(scframework::datamodel::Credential* credential, bool& authenticated,
                                         bool trySingleSignOn) = 0;
  // capture, when given, links a fingerprint capture with the prompt that may cancel it from
  // another thread; a capture cancelled through it answers SCARD_W_CANCELLED_BY_USER.
  virtual DWORD authenticate(scframework::datamodel::Credential* credential,
                             const scframework::core::ProtectedBuffer* secret, int* triesLeft, bool verifyGivenSecret,
                             scframework::core::ProtectedBuffer* usedSecret, CaptureCancellation* capture) = 0;
  virtual DWORD deauthenticate(scframework::datamodel::Credential* credential) = 0;
  virtual DWORD changePin(scframework::datamodel::Credential* credential,
                          const scframework::core::ProtectedBuffer* currentSecret,
                          const scframework::core::ProtectedBuffer* newSecret, int* triesLeft) = 0;
  virtual DWORD unblockPin(scframework::datamodel::Credential* credential,
                           const scframework::core::ProtectedBuffer* newPin, int* triesLeft) = 0;
  virtual DWORD getChallenge(Bytes& challenge) = 0;
  virtual DWORD authenticateChallenge(const scframework::core::ProtectedBuffer& key, const Bytes& challenge,
                                      Bytes& response) = 0;

  virtual DWORD getContainerInfo(Bytes keyId, Bytes& subjectPublicKeyInfo) = 0;

  // Container map.
  virtual DWORD updateCMapFile(PCARD_DATA pCardData, const Bytes& content) = 0;
  virtual DWORD updateContainerGuidKeyId(BYTE containerIndex, const Bytes& oldKeyId, const Bytes& newKeyId) = 0;
  virtual DWORD removeContainerGuidKeyId(BYTE containerIndex, const Bytes& keyId, const std::string& guid) = 0;

  virtual DWORD getFreeSpace(DWORD& freeSpace) = 0;
  virtual DWORD getContainerCount(DWORD& count) = 0;
  virtual DWORD getMaxContainerCount(DWORD& count) = 0;
  virtual DWORD getKeySizes(DWORD keySpec, CARD_KEY_SIZES& keySizes) = 0;

  // Private-key operations.
  virtual DWORD signData(Bytes keyId, DWORD mechanism, bool userConsent, bool secureMessaging, bool alreadyPadded,
                         bool strictSelection, const Bytes& input, Bytes& signature) = 0;
  virtual DWORD decryptData(Bytes keyId, bool secureMessaging, const Bytes& input, Bytes& plain, DWORD padding,
                            DWORD oaepHashId) = 0;
  virtual DWORD agreeKey(Bytes keyId, bool secureMessaging, const Bytes& peerPoint, Bytes& sharedSecret) = 0;
  virtual DWORD getAssociatedEcdhKey(const Bytes& keyId, Bytes& ecdhKeyId) = 0;

  virtual std::vector<ContainerMapEntry>& enumerateContainers(std::vector<ContainerMapEntry>& containers,
                                                              bool rebuild) = 0;
  virtual PinIdMap getCredentials(bool includeBiometric) = 0;
  virtual BYTE getChallengeLength() = 0;

  virtual DWORD initializeFileSystem(PCARD_DATA pCardData) = 0;
  virtual void setCardHandles(SCARDCONTEXT hSCardCtx, SCARDHANDLE hScard) = 0;
  virtual scframework::iso7816::ApduStack* getApduStack() = 0;
  virtual bool hasRootCertificates() = 0;
  virtual bool isSecureMessagingActive() = 0;
  virtual bool isValid() = 0;
  virtual bool isBiometricEnabled() = 0;
  virtual bool isPinSubstitutedWithBio() = 0;
  virtual bool isSsoEnabled() = 0;
  virtual DWORD getCredentialReference(BYTE pinId, BYTE& credentialId, BYTE& secondCredentialId) = 0;
  virtual DWORD getCardCapabilities(scframework::card::CardCapabilities& capabilities) = 0;
  virtual void getContainerName(std::string& name, const std::string& label, const Bytes& keyId) = 0;
  virtual void mapContainerGuid(Bytes& keyId, const std::string& guid, const Bytes& currentKeyId) = 0;
  virtual bool findStoredContainer(const Bytes& keyId, ContainerMapEntry& record, DWORD keySpec, DWORD flags) = 0;
  virtual AuthenticatorServiceHolder createAuthenticatorServiceContainer(const std::string& deviceInstanceId,
                                                                         const std::string& serialNumber,
                                                                         bool fallbackToAnyReader,
                                                                         FileLogger* logger) = 0;
  virtual bool isKelvanePackedPin(const BYTE* bytes, DWORD length) = 0;
  virtual bool extractKelvanePackedPin(const BYTE* bytes, DWORD length, int& pinId, int& secondPinId,
                                       scframework::core::ProtectedBuffer& secret, BYTE& biometricMode) = 0;
  // Whether packed PINs are taken in place of a typed PIN (the second construction flag).
  bool isPackedPinAccepted() const noexcept { return m_bPackedPinAccepted; }
  // Whether the single-sign-on state may be asked of this card object (the first construction flag).
  bool isSsoStateOffered() const noexcept { return m_bSsoAllowed; }

  // The frame of every entry point: beginCall when the call gets the card object (a card reset
  // since the last call is recovered from: the application selected again, the context's roles
  // and the card-side state dropped), endCall with the call's result at its exit, which gives the
  // result the host gets (the transport's own code when the transport failed during the call).
  virtual void beginCall(PCARD_DATA) {}
  virtual DWORD endCall(DWORD result) { return result; }
  // Resets the card on the host's handle, as the host's own reset would: every security status
  // on the card ends, for every process, and the context's PIN ids with it; the application is
  // selected again (a secure-messaging stack opens a new session with it). For a status that no
  // card command ends alone (the administration key). 0 once the card was reset; otherwise the
  // PC/SC code of the failed reset, and the card may keep its statuses.
  virtual DWORD resetCard(PCARD_DATA) { return 0x80100022; }
  // Why a card object is not valid: the transport's code or the failed load's mapped code.
  virtual DWORD constructionResult() { return static_cast<DWORD>(0x8010001F); }
  // A failed acquisition leaves nothing of this card in the reader's cache: what it read may be
  // the half of a view.
  virtual void forgetCachedCard() {}
  // Whether this object worked from entries of the reader's cache that it did not write itself,
  // with no transport failure on the way: a failure may then come from those entries (another
  // process writes the same cache), and the card is read once more without them.
  virtual bool workedFromCache() { return false; }
  // Whether a typed secret that authenticate accepted for the credential was verified by the
  // card: an unblock code that the card service only keeps for a later unblock is not.
  virtual bool verifiedByCard(const scframework::datamodel::Credential*) { return true; }
  // Whether a PIN (a password credential's secret) is refused on this card's interface: a
  // contactless reader without secure messaging. Every call that presents, changes or unblocks a
  // PIN answers SCARD_W_SECURITY_VIOLATION then, before anything goes to the card.
  virtual bool refusesPins() { return false; }
  // Whether the container map lacks keys for the same cause: certificates the card withheld on
  // this interface, which without the secure channel it will not give.
  virtual bool withholdsContainers() { return false; }
  // Once the user PIN was verified: reads what the card released only then (certificates it
  // refused before); true when the content grew, and the containers and their files are then
  // brought up to date with refreshContainerFiles after the context's map took the new ones.
  virtual bool readContentAfterPin() { return false; }
  virtual DWORD refreshContainerFiles(PCARD_DATA) { return 0; }
  // The card's freshness record (the record behind "cardcf") read from the card past every cache,
  // and whether it differs from the one this object last read or wrote: another process or
  // account changed the card since. SCARD_E_UNSUPPORTED_FEATURE when the card does not tell.
  virtual DWORD readCardFreshness(Bytes&, bool& changed) {
    changed = false;
    return static_cast<DWORD>(0x80100022);
  }
  // After such a change: the card's content loaded again as a new card object loads it, over the
  // same connection and secure-messaging session; what the reader's cache holds of the card goes
  // first unless the change came through it. userPinVerified: the context holds the user PIN, so
  // what the card releases only after it is read again too (readContentAfterPin).
  virtual DWORD reloadCardContent(bool) { return static_cast<DWORD>(0x80100022); }

 protected:
  // The Smartcard constructor lays both flags.
  SmartcardInterface() = default;

  bool m_bSsoAllowed = false;
  bool m_bPackedPinAccepted = false;
};

}  // namespace kelvane::minidriver
