// The generic card object over a card service. Operations whose behaviour comes with later work
// answer SCARD_E_UNSUPPORTED_FEATURE (or their neutral value) for now.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "minidriver/card/containermap.h"
#include "minidriver/card/keptindices.h"
#include "minidriver/card/smartcardinterface.h"
#include "scframework/card/cardservice.h"
#include "scframework/iso7816/scardreader.h"

namespace scframework::piv {
class PivService;
}

namespace kelvane::minidriver {

// Names of the single sign-on credentials in the credential cache.
inline constexpr char kSsoPinCredential[] = "SSO_GLOBAL_PIN";
inline constexpr char kSsoFingerprintCredential[] = "SSO_GLOBAL_BIO_FINGERPRINT";

class CacheManager;
class FileSystem;
class SmApduStackMgr;

class Smartcard : public SmartcardInterface {
 public:
  Smartcard(SCARDCONTEXT hSCardCtx, SCARDHANDLE hScard, bool ssoAllowed, bool packedPinAccepted);
  ~Smartcard() override;

  DWORD getCardId(Bytes& cardId) override;
  DWORD getSerialNumber(Bytes& serialNumber) override;
  DWORD getCardCf(Bytes& cardCf) override;
  DWORD getCardApps(Bytes& cardApps) override;
  DWORD writeCardId(const Bytes& cardId) override;
  DWORD writeCardCf(const Bytes& cardCf) override;
  DWORD getCMapFile(PCARD_DATA pCardData, Bytes& content) override;
  DWORD loadFileSystem(PCARD_DATA pCardData) override;
  DWORD createKeyFiles(PCARD_DATA pCardData) override;
  DWORD createDirectory(PCARD_DATA pCardData, const std::string& directory,
                        CARD_DIRECTORY_ACCESS_CONDITION accessCondition) override;
  DWORD deleteDirectory(PCARD_DATA pCardData, const std::string& directory) override;
  DWORD createFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file, DWORD initialSize,
                   CARD_FILE_ACCESS_CONDITION accessCondition) override;
  DWORD deleteFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file) override;
  DWORD readFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                 Bytes& content) override;
  DWORD writeFile(PCARD_DATA pCardData, const std::string& directory, const std::string& file,
                  const Bytes& content) override;
  DWORD generateKey(BYTE containerIndex, DWORD keySpec, DWORD keySize, BYTE pinId, std::string& containerName,
                    Bytes& keyId) override;
  DWORD replaceKey(BYTE containerIndex, DWORD keySpec, DWORD keySize, BYTE pinId, DWORD oldKeySpec,
                   const Bytes& oldKeyId, const scframework::crypto::Key* privateKey, std::string& containerName,
                   Bytes& keyId) override;
  DWORD importKey(BYTE containerIndex, DWORD keySpec, DWORD keySize, BYTE pinId,
                  const scframework::crypto::Key* privateKey, std::string& containerName, Bytes& keyId) override;
  DWORD deleteContainer(BYTE containerIndex, DWORD keySpec, Bytes keyId) override;
  DWORD getPinInfoExtended(scframework::datamodel::Credential* credential,
                           scframework::card::CredentialStatus& state) override;
  DWORD getAuthenticatedStateSso(scframework::datamodel::Credential* credential, bool& authenticated,
                                 bool trySingleSignOn) override;
  DWORD authenticate(scframework::datamodel::Credential* credential, const scframework::core::ProtectedBuffer* secret,
                     int* triesLeft, bool verifyGivenSecret, scframework::core::ProtectedBuffer* usedSecret,
                     CaptureCancellation* capture) override;
  DWORD deauthenticate(scframework::datamodel::Credential* credential) override;
  DWORD changePin(scframework::datamodel::Credential* credential, const scframework::core::ProtectedBuffer* currentSecret,
                  const scframework::core::ProtectedBuffer* newSecret, int* triesLeft) override;
  DWORD unblockPin(scframework::datamodel::Credential* credential, const scframework::core::ProtectedBuffer* newPin,
                   int* triesLeft) override;
  DWORD getChallenge(Bytes& challenge) override;
  DWORD authenticateChallenge(const scframework::core::ProtectedBuffer& key, const Bytes& challenge,
                              Bytes& response) override;
  DWORD getContainerInfo(Bytes keyId, Bytes& subjectPublicKeyInfo) override;
  DWORD updateCMapFile(PCARD_DATA pCardData, const Bytes& content) override;
  DWORD updateContainerGuidKeyId(BYTE containerIndex, const Bytes& oldKeyId, const Bytes& newKeyId) override;
  DWORD removeContainerGuidKeyId(BYTE containerIndex, const Bytes& keyId, const std::string& guid) override;
  DWORD getFreeSpace(DWORD& freeSpace) override;
  DWORD getContainerCount(DWORD& count) override;
  DWORD getMaxContainerCount(DWORD& count) override;
  DWORD getKeySizes(DWORD keySpec, CARD_KEY_SIZES& keySizes) override;
  DWORD signData(Bytes keyId, DWORD mechanism, bool userConsent, bool secureMessaging, bool alreadyPadded,
                 bool strictSelection, const Bytes& input, Bytes& signature) override;
  DWORD decryptData(Bytes keyId, bool secureMessaging, const Bytes& input, Bytes& plain, DWORD padding,
                    DWORD oaepHashId) override;
  DWORD agreeKey(Bytes keyId, bool secureMessaging, const Bytes& peerPoint, Bytes& sharedSecret) override;
  DWORD getAssociatedEcdhKey(const Bytes& keyId, Bytes& ecdhKeyId) override;
  std::vector<ContainerMapEntry>& enumerateContainers(std::vector<ContainerMapEntry>& containers,
                                                      bool rebuild) override;
  PinIdMap getCredentials(bool includeBiometric) override;
  BYTE getChallengeLength() override;
  DWORD initializeFileSystem(PCARD_DATA pCardData) override;
  void setCardHandles(SCARDCONTEXT hSCardCtx, SCARDHANDLE hScard) override;
  scframework::iso7816::ApduStack* getApduStack() override;
  bool hasRootCertificates() override;
  bool isSecureMessagingActive() override;
  bool refusesPins() override;
  bool withholdsContainers() override;
  bool isValid() override;
  bool isBiometricEnabled() override;
  bool isPinSubstitutedWithBio() override;
  bool isSsoEnabled() override;
  DWORD getCredentialReference(BYTE pinId, BYTE& credentialId, BYTE& secondCredentialId) override;
  DWORD getCardCapabilities(scframework::card::CardCapabilities& capabilities) override;
  void beginCall(PCARD_DATA pCardData) override;
  DWORD resetCard(PCARD_DATA pCardData) override;
  DWORD endCall(DWORD result) override;
  DWORD constructionResult() override;
  void forgetCachedCard() override;
  bool workedFromCache() override;
  bool verifiedByCard(const scframework::datamodel::Credential* credential) override;
  bool readContentAfterPin() override;
  DWORD refreshContainerFiles(PCARD_DATA pCardData) override;
  DWORD readCardFreshness(Bytes& record, bool& changed) override;
  DWORD reloadCardContent(bool userPinVerified) override;
  void getContainerName(std::string& name, const std::string& label, const Bytes& keyId) override;
  void mapContainerGuid(Bytes& keyId, const std::string& guid, const Bytes& currentKeyId) override;
  bool findStoredContainer(const Bytes& keyId, ContainerMapEntry& record, DWORD keySpec, DWORD flags) override;

  // Added by the generic card object.
  virtual scframework::iso7816::SCardReader* getReader();
  virtual CacheManager* getCacheManager();
  // The reader's cache entry under the key (false without one), noting one that this object did
  // not write; and the write of an entry, which this object then counts as its own.
  bool readCacheEntry(const std::string& key, Bytes& value);
  bool writeCacheEntry(const scframework::card::CacheAdmission& admission, const std::string& key, const Bytes& value,
                       bool update = false);
  bool writeCacheEntryUnlessMarked(const scframework::card::CacheAdmission& admission, const std::string& key,
                                   const std::string& markKey, const Bytes& value, bool& marked);
  // A record built from the card content (container map, file set), when the door lets it into
  // the shared cache: false when the content holds a value that stays with this context.
  // It is kept with this object then, and readContentRecord answers from that copy first.
  bool writeContentRecord(const std::string& key, const Bytes& value);
  bool readContentRecord(const std::string& key, Bytes& value);
  bool removeCacheEntry(const std::string& key);
  virtual DWORD getContainerCertificate(const Bytes& keyId, Bytes& certificate);
  virtual DWORD getMsRoots(Bytes& store);
  virtual DWORD updateMsRoots(const Bytes& currentStore, const Bytes& newStore);
  virtual DWORD deleteMsRoots(const Bytes& store);
  // Changes of the saved container map; each answers 0.
  virtual DWORD setContainerMapEntry(BYTE index, const ContainerMapEntry& entry);
  virtual DWORD removeContainerMapEntry(BYTE index);
  // The saved entry at the index goes to the lowest index without one (not the default container):
  // a key the card kept while its container took another. Nothing without an entry or a free index.
  void moveContainerMapEntry(BYTE index);
  virtual DWORD renameContainerMapEntry(BYTE index, const Bytes& keyId, const std::string& name);
  // A change of a container's key keeps the card's list of containers (keptindices.h) with the
  // map: before the card changes, the list of the map as it will be (the container's entry naming
  // the key of the slot with the key spec, or gone without one) goes to the PIV service, whose
  // stamp writes carry it; once the change is over, the list of the map as it is, with one more
  // stamp write only where the card did not get that list. A change that left the map alone
  // leaves the list the card has.
  void beginKeptIndexChange(BYTE index, std::optional<std::uint8_t> slot, DWORD keySpec);
  void endKeptIndexChange();
  // Both around a change of the container's key: the new key's slot and key spec (no slot for a
  // deletion: no new key).
  class KeptIndexChange {
   public:
    KeptIndexChange(Smartcard& card, BYTE index, std::optional<std::uint8_t> slot, DWORD keySpec);
    ~KeptIndexChange();
    KeptIndexChange(const KeptIndexChange&) = delete;
    KeptIndexChange& operator=(const KeptIndexChange&) = delete;

   private:
    Smartcard& m_card;
  };
  // A card-service result as an SCARD code.
  virtual DWORD toScardError(int code);
  // Whether a key counts as a signature key (the flag in and out).
  virtual void applyKeyTypeConstraint(BYTE& signatureOnly, Bytes keyId);

  // The card service, or null.
  scframework::card::CardService* getCardService() const { return m_pCardService.get(); }
  // The card service as the PIV service, or null.
  scframework::piv::PivService* getPivService() const;
  FileSystem* getFileSystem() const { return m_pFileSystem.get(); }
  // The cardid as GUID text (empty when it does not read as one); the result of getCardId.
  DWORD getCardGuid(std::string& guid);

 protected:
  // What the card object learnt of the PINs' security status goes: the card is let go, or a
  // command past the card object (a PIN pad) may have changed it.
  void forgetLearntVerified();
  // After a reset of the card: the context's PIN ids dropped, the application selected again.
  void recoverFromReset(PCARD_DATA pCardData);
  // The reader's name, which keys every cache call; empty without a reader.
  const std::string& readerName() const;
  // What a card object that loaded the card leaves in the reader's cache for the next one: the
  // card's kind and its application.
  void recordLoadedCard();
  // The container indices the card keeps (none unless its record 2 was read), for the keys of the
  // content and those whose certificates the card holds back, at indices a container can have.
  KeptIndices keptIndicesOnCard() const;
  // The saved map for a change: the cached one, or the card's numbering when there is none (or
  // it is damaged); false on any other load failure.
  bool loadContainerMapForChange(ContainerMap& map);
  // Deletes the card's certificate object of these bytes, if there is one.
  DWORD deleteRootCertificate(const Bytes& der);
  // Private-key operations: the path and key reference (the low byte of the path's id) of the
  // private key with the identifier; SCARD_F_UNKNOWN_ERROR without a PIV service,
  // SCARD_E_NO_KEY_CONTAINER without such a key.
  DWORD findKeyReference(const Bytes& keyId, scframework::datamodel::ObjectPath& path, std::uint8_t& keyReference);
  // The stack to resume secure messaging on for one private-key operation whose container asks
  // for it: the current stack where this object suspended it for the interface, else null (it is
  // on, or there is none to have).
  scframework::iso7816::ApduStack* stackSuspendedForInterface(bool secureMessaging);

  // Key containers. The default application of the card content selected (the select flag
  // set); SCARD_F_UNKNOWN_ERROR without PIV service, application or selection.
  DWORD selectDefaultApplication();
  // A GUID text for an empty name (left empty when none can be made), then the PIN's card
  // reference; the result of getCredentialReference.
  DWORD prepareContainer(BYTE pinId, std::string& containerName, BYTE& credentialId);
  // What a container's new key comes from, and the key of the container in use it replaces.
  struct KeyChange {
    bool import = false;                                    // the caller's key, else made on the card
    const scframework::crypto::Key* importedKey = nullptr;  // for an import
    const Bytes* oldKeyId = nullptr;                        // null: the container holds no key
    DWORD oldKeySpec = 0;
  };
  // generateKey, importKey and replaceKey: every check that can refuse comes before the card
  // changes, the card's published rules for each write of the change among them; the old key, its
  // certificate and its saved entry go only once the new key stands.
  DWORD changeKey(BYTE containerIndex, DWORD keySpec, DWORD keySize, BYTE pinId, const KeyChange& change,
                  std::string& containerName, Bytes& keyId);
  // After a container's new key stood in another slot: the old key leaves the card, and once it
  // went so does its certificate. The first refusal of the card is the result.
  scframework::card::ServiceResult retireReplacedKey(BYTE containerIndex, DWORD keySpec, const Bytes& keyId);
  // Whether a certificate paired with the container by its key's identifier names the key the
  // card holds there, as far as it is known without the card: the card ties a certificate to a key
  // by its slot alone, and one left in the slot of a key the card replaced names another key. The
  // key's public key is the container record's, else that of a key this card object put on the
  // card; true where either side gives no key (the file read asks the card then).
  bool certifiesContainerKey(PCARD_DATA pCardData, BYTE index, const Bytes& keyId, const Bytes& certificate);
  // deleteContainer's card steps: the private, then the public key object of the identifier.
  scframework::card::ServiceResult deleteContainerKeys(BYTE containerIndex, DWORD keySpec, const Bytes& keyId);
  // After the card took the key: the key's identifier and container name to the caller and the
  // container into the saved map (an entry already at the index stays).
  void recordContainer(BYTE containerIndex, DWORD keySpec, DWORD keySize, BYTE pinId,
                       const scframework::datamodel::PrivateKeyObject& privateKey, std::string& containerName,
                       Bytes& keyId);
  // Selects the key's path (the select flag set); a failed selection is returned as an SCARD code.
  DWORD selectKeyPath(const scframework::datamodel::ObjectPath& path);

  // Authentication helpers. The PIN pad applies to a password credential without a secret when
  // EnablePinPad is on, secure messaging is off and the reader has a PIN-verify feature.
  bool usesPinPad(const scframework::datamodel::Credential& credential,
                  const scframework::core::ProtectedBuffer* secret);
  // The cache key of the credential when single sign-on keeps it (the user's PIN, or the user's
  // fingerprint credential), else null; logs the role it looked for when asked.
  const char* ssoCredentialKey(const scframework::datamodel::Credential& credential, bool log = true);
  // The user's PIN or fingerprint template in the credential and single sign-on caches after the
  // card accepted it, or dropped from both after it refused it.
  void updateSsoCaches(const scframework::datamodel::Credential& credential,
                       const scframework::core::ProtectedBuffer& secret, bool accepted, const std::string& cardGuid);
  // The credential's secret dropped from both caches, after the card took a new one.
  void forgetCachedSecret(const scframework::datamodel::Credential& credential);
  // A capture through the fingerprint holder and its verification: a card-service code.
  int authenticateFingerprint(scframework::datamodel::Credential& credential, std::uint8_t& tries,
                              scframework::core::ProtectedBuffer* usedSecret, CaptureCancellation* capture,
                              const std::string& cardGuid);
  // refusesPins for a password credential, with its trace line.
  bool refusesPinOf(const scframework::datamodel::Credential& credential);
  DWORD changeOrUnblock(scframework::datamodel::Credential* credential,
                        const scframework::core::ProtectedBuffer* currentSecret,
                        const scframework::core::ProtectedBuffer* newSecret, int* triesLeft, bool unblock);

  // Declared in the order of destruction's reverse: the file system goes first, then the
  // stack manager, the card service and the reader.
  std::unique_ptr<scframework::iso7816::SCardReader> m_pReader;
  std::unique_ptr<scframework::card::CardService> m_pCardService;
  CacheManager* m_pCacheManager = nullptr;
  std::unique_ptr<SmApduStackMgr> m_pSmApduStackMgr;
  std::unique_ptr<FileSystem> m_pFileSystem;
  bool m_bValid = false;
  // The mapped result of the last failed content load (0: none).
  DWORD m_dwLoadFailure = 0;
  // A card not known to be on the contact interface on which the secure channel that PINs need
  // could not be had: no PIN is sent (the secure-messaging stack would refuse it in the clear anyway).
  bool m_bNoSecureChannelForPins = false;
  // Secure messaging suspended once on the current stack for a card known to be on the contact
  // interface (unless the settings force it).
  bool m_bSmSuspendedForInterface = false;
  // The user PIN was verified since content held back for it was last asked for.
  bool m_bUserPinVerified = false;
  // Cache entries this object wrote; whether it read one it did not write; a transport failure.
  std::set<std::string> m_ownCacheEntries;
  // The records built from a content the door kept out of the shared cache, by cache key.
  std::map<std::string, Bytes> m_contextRecords;
  bool m_bReadForeignCacheEntry = false;
  bool m_bTransportFailed = false;
  // The reader's cache held the freshness record the card holds at its last read: the change
  // came through that cache, which follows the card.
  bool m_bCacheFollowsCard = false;
  // The container indices the last enumeration found on the card; whether the saved map changed
  // since beginKeptIndexChange.
  KeptIndices m_keptIndices;
  bool m_bContainerMapChanged = false;
  // The enumeration asked for record 2 (which holds the list) itself.
  bool m_bStateRecordAsked = false;
};

// The card content's authority certificates: user certificates without a private key of their
// identifier, then the trusted ones, per application; values read from the card are kept.
DWORD collectCaCertificates(Smartcard* card, std::vector<scframework::datamodel::X509CertificateObject*>& certificates);

}  // namespace kelvane::minidriver
