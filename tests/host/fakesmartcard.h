// A card object for the entry-point tests: every operation of the card-object interface is
// recorded by name and answers from a script (0 unless scripted), or throws when told to.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "minidriver/card/smartcardinterface.h"
#include "scframework/card/credentialstatus.h"

namespace kelvane::testing {

using minidriver::Bytes;
using minidriver::ContainerMapEntry;

// What signData and decryptData were handed.
struct KeyOperationRequest {
  Bytes keyId;
  DWORD mechanism = 0;  // signData; the padding id for decryptData
  DWORD oaepHashId = 0;
  bool userConsent = false;
  bool secureMessaging = false;
  bool mechanismFixed = false;
  bool virtualPin = false;
  Bytes input;
};

// Shared by the test and every card object made from it; outlives the card objects.
struct FakeSmartcardScript {
  bool valid = true;
  bool workedFromCache = false;               // workedFromCache's answer
  std::vector<ContainerMapEntry> containers;  // enumerateContainers
  Bytes cardId;                               // getCardId
  std::map<std::string, Bytes> files;         // readFile by "directory/file" (empty otherwise)
  std::map<std::string, DWORD> results;       // by operation name; 0 otherwise
  std::set<std::string> throwing;             // these throw std::runtime_error
  std::set<std::string> outOfMemory;          // these throw std::bad_alloc
  Bytes containerInfo;                        // getContainerInfo's public key
  Bytes associatedEcdhKeyId;                  // getAssociatedEcdhKey's answer
  Bytes cmapFile;                             // getCMapFile's content
  std::map<std::string, Bytes> writtenFiles;  // writeFile by "directory/file", the last content
  // generateKey and importKey: what they were handed, and the name and key id they give back
  // (the ones handed in when these are empty).
  struct KeyCreation {
    std::string operation;
    BYTE index = 0;
    DWORD keySpec = 0;
    DWORD keySize = 0;
    BYTE pinId = 0;
    std::string name;
    Bytes keyId;
    Bytes publicKey;  // importKey, replaceKey with a key: the SubjectPublicKeyInfo of the key it was handed
  };
  std::vector<KeyCreation> keyCreations;
  std::string createdName;
  Bytes createdKeyId;
  // A failure after the card took the new key: the name and key id are set as on success.
  bool keyTakenOnFailure = false;
  // deleteContainer: index and key id, in order.
  std::vector<std::pair<BYTE, Bytes>> deletedContainers;
  // replaceKey: index and the old key's id, in order.
  std::vector<std::pair<BYTE, Bytes>> replacedContainers;
  // The key operations' answers: the output bytes and the result (scripted result when unset).
  std::function<DWORD(const KeyOperationRequest&, Bytes&)> onSignData;
  std::function<DWORD(const KeyOperationRequest&, Bytes&)> onDecryptData;
  std::vector<KeyOperationRequest> keyOperations;  // signData and decryptData, in order
  Bytes agreedSecret;                          // agreeKey's shared secret
  std::vector<Bytes> agreedPoints;             // agreeKey's peer points, in order
  CARD_KEY_SIZES keySizes{};                   // getKeySizes (the version is kept)
  minidriver::PinIdMap credentials;           // getCredentials (the test owns them)
  int tries = 0;                              // written by authenticate
  std::function<void()> duringAuthenticate;   // runs inside authenticate
  std::function<void()> duringChangePin;      // runs inside changePin
  std::function<void()> duringUnblockPin;     // runs inside unblockPin
  std::function<void()> beforeCapture;        // runs inside authenticate before storedHolder is attached
  // authenticate attaches it to the capture link it is handed (as the fingerprint path does) before
  // duringAuthenticate runs.
  minidriver::AuthenticatorServiceHolder storedHolder;
  Bytes capturedTemplate;  // authenticate writes it into the fingerprint output it is handed
  // readCardFreshness: the card's record (none: the card does not tell) and whether it changed,
  // which holds for one call; reloadCardContent: the user-PIN flags it was handed, in order.
  std::optional<Bytes> freshnessRecord;
  bool freshnessChanged = false;
  std::vector<bool> reloads;
  // Runs inside initializeFileSystem (after its scripted answer), to fill the file table.
  std::function<void(PCARD_DATA)> duringInitializeFileSystem;
  bool packedPinAccepted = false;             // the construction flag for packed PINs
  int packedPinId = -1;                       // extractKelvanePackedPin
  int packedSecondPinId = -1;
  Bytes packedSecret;
  // The property answers: the first construction flag, getSerialNumber, getPinInfoExtended's
  // record and getAuthenticatedStateSso's answer (given when its result is 0).
  bool ssoAllowed = false;
  Bytes serialNumber;
  scframework::card::CredentialStatus pinStatus;
  bool ssoAuthenticated = false;

  // What happened.
  std::vector<std::string> calls;  // operation names, in order, of every card object
  // authenticate: the credential, clear secret and template flag of the last call.
  scframework::datamodel::Credential* authenticatedCredential = nullptr;
  Bytes authenticatedSecret;
  bool authenticatedTemplate = false;
  bool authenticatedWithOutput = false;  // a fingerprint output was handed
  bool authenticatedWithHolder = false;  // a capture link was handed
  std::vector<scframework::datamodel::Credential*> deauthenticated;  // in order
  // getAuthenticatedStateSso: the credential and whether it might authenticate silently, in order.
  std::vector<std::pair<scframework::datamodel::Credential*, bool>> ssoQueries;
  // changePin and unblockPin, in order: the credential and the clear secrets (current empty for
  // none, and for unblockPin).
  struct SecretChange {
    std::string operation;
    scframework::datamodel::Credential* credential = nullptr;
    Bytes current;
    Bytes next;
    bool withCurrent = false;
  };
  std::vector<SecretChange> secretChanges;
  // Every authenticate, in order: the credential and the clear secret it was given.
  std::vector<std::pair<scframework::datamodel::Credential*, Bytes>> authentications;
  // getChallenge fills the vector from this list, one entry per call (the last one again when it
  // runs out); getChallengeLength answers challengeLength.
  std::vector<Bytes> challenges;
  BYTE challengeLength = 8;
  std::vector<Bytes> challengesAsked;  // the size each getChallenge call was handed (as zero bytes)
  // authenticateChallenge: the keys and challenges it was given; its response is the challenge
  // with every byte xored with the key's first byte.
  std::vector<std::pair<Bytes, Bytes>> challengeResponses;
  std::size_t constructed = 0;
  std::size_t destroyed = 0;
  std::vector<std::pair<SCARDCONTEXT, SCARDHANDLE>> handles;  // of each construction

  std::size_t count(const std::string& operation) const;
};

// One container description as the card object gives it.
ContainerMapEntry makeContainer(BYTE index, const std::string& name, Bytes keyId, DWORD keySpec = AT_KEYEXCHANGE,
                                DWORD keySize = 2048);

class FakeSmartcard : public minidriver::SmartcardInterface {
 public:
  FakeSmartcard(FakeSmartcardScript& script, SCARDCONTEXT hSCardCtx, SCARDHANDLE hScard);
  ~FakeSmartcard() override;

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
                     minidriver::CaptureCancellation* capture) override;
  DWORD deauthenticate(scframework::datamodel::Credential* credential) override;
  DWORD resetCard(PCARD_DATA pCardData) override;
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
  minidriver::PinIdMap getCredentials(bool includeBiometric) override;
  BYTE getChallengeLength() override;
  DWORD initializeFileSystem(PCARD_DATA pCardData) override;
  void setCardHandles(SCARDCONTEXT hSCardCtx, SCARDHANDLE hScard) override;
  scframework::iso7816::ApduStack* getApduStack() override;
  bool hasRootCertificates() override;
  bool isSecureMessagingActive() override;
  bool isValid() override;
  bool workedFromCache() override;
  void forgetCachedCard() override;
  DWORD readCardFreshness(Bytes& record, bool& changed) override;
  DWORD reloadCardContent(bool userPinVerified) override;
  bool isBiometricEnabled() override;
  bool isPinSubstitutedWithBio() override;
  bool isSsoEnabled() override;
  DWORD getCredentialReference(BYTE pinId, BYTE& credentialId, BYTE& secondCredentialId) override;
  DWORD getCardCapabilities(scframework::card::CardCapabilities& capabilities) override;
  void getContainerName(std::string& name, const std::string& label, const Bytes& keyId) override;
  void mapContainerGuid(Bytes& keyId, const std::string& guid, const Bytes& currentKeyId) override;
  bool findStoredContainer(const Bytes& keyId, ContainerMapEntry& record, DWORD keySpec, DWORD flags) override;
  minidriver::AuthenticatorServiceHolder createAuthenticatorServiceContainer(const std::string& deviceInstanceId,
                                                                             const std::string& serialNumber,
                                                                             bool fallbackToAnyReader,
                                                                             FileLogger* logger) override;
  bool isKelvanePackedPin(const BYTE* bytes, DWORD length) override;
  bool extractKelvanePackedPin(const BYTE* bytes, DWORD length, int& pinId, int& secondPinId,
                               scframework::core::ProtectedBuffer& secret, BYTE& biometricMode) override;

 private:
  // Records the call, throws when scripted to, and gives the scripted result.
  DWORD answer(const char* operation);
  DWORD createKey(const char* operation, BYTE containerIndex, DWORD keySpec, DWORD keySize, BYTE pinId,
                  const scframework::crypto::Key* privateKey, std::string& containerName, Bytes& keyId);

  FakeSmartcardScript& m_script;
};

}  // namespace kelvane::testing
