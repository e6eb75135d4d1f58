// The card-level service over one card connection: it owns the command object, the loaded card
// content with the credential and mechanism maps, the card settings and the data-cache
// callbacks. Operations reach one another through the virtual interface, so a card-specific
// service that replaces one also changes the generic operations built on it. It writes no log
// lines and never begins or ends a card transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "scframework/card/cardresult.h"
#include "scframework/card/cardserviceinterface.h"
#include "scframework/card/credentialstatus.h"
#include "scframework/card/iso7816card.h"
#include "scframework/iso7816/apdustack.h"

namespace scframework::card {

class CardService : public CardServiceInterface, public CardCredentialView {
 public:
  // The connection is borrowed and must outlive the service; the AIDs are copied.
  CardService(iso7816::ApduStack* connection, const iso7816::Aid& aid, const iso7816::Aid& secondAid,
              std::int32_t cardType);
  CardService(const CardService&) = delete;
  CardService& operator=(const CardService&) = delete;
  ~CardService() override;

  void setSettings(Settings settings) override;
  Settings getSettings() const override;
  std::int32_t getPlatform() override;
  std::int32_t getCardType() const override;
  iso7816::Aid getAid() const override;
  iso7816::Aid getSecondAid() const override;
  datamodel::CardContent* getCardContent() override;
  datamodel::CredentialMap& getCredentials() override;
  void exportJson(int kind, std::string& out) override;
  MechanismMap& getCryptoMechanisms() override;
  ServiceResult getCardCapabilities(CardCapabilities& capabilities) override;
  ServiceResult getFormattedSerialNumber(Bytes& serialNumber, std::int32_t& format, std::int32_t origin) override;
  ServiceResult getSerialNumber(Bytes& serialNumber) override;
  ServiceResult writeStateRecord(const Bytes& record) override;
  ServiceResult getPlatformName(std::string& name) override;
  ServiceResult getManufacturer(std::string& manufacturer) override;
  ServiceResult readStateRecord(Bytes& record, bool flag) override;
  ServiceResult refreshStateRecord(Bytes application) override;
  ServiceResult setLabel(std::string label) override;
  ServiceResult getAppletVersion(std::uint32_t& version) override;
  ServiceResult getCommercialVersion(Bytes& version) override;
  ServiceResult getInternalVersion(Bytes& version) override;
  ServiceResult getLabel(std::string& label) override;
  ServiceResult getPlatformVersion(std::int32_t& version) override;
  ServiceResult getCardIdentification(Bytes& cplc, Bytes& identification, Bytes& platformCommercialVersion) override;
  ServiceResult getPinInfo(std::uint8_t credentialId, CredentialStatus& status, bool pinPad) override;
  ServiceResult readBiometricInfo(Bytes& info) override;
  ServiceResult readPinHistory(Bytes& history) override;
  ServiceResult isPinChangeRequired(bool& required) override;
  ServiceResult readIcaoData(IcaoData& data) override;
  ServiceResult selectApplication(bool force) override;
  // The card object forgets what it learnt of the PINs' security status: the card is let go, or
  // a status may have changed past it (a PIN pad).
  void forgetLearntVerified() {
    if (m_card) m_card->forgetLearntVerified();
  }
  ServiceResult selectAid(Bytes aid, bool force) override;
  ServiceResult selectSecondApplication(bool force) override;
  ServiceResult selectMasterFile() override;
  ServiceResult verifyCredential(std::uint8_t credentialId, OwnedSecret data, std::uint8_t& triesRemaining) override;
  ServiceResult resetCredentialSecurityStatus(std::uint8_t credentialId) override;
  ServiceResult changeCredential(std::uint8_t credentialId, OwnedSecret currentData, OwnedSecret newData) override;
  ServiceResult reservedCredentialOperationA(std::uint8_t credentialId, std::uint32_t value,
                                             OwnedSecret data) override;
  ServiceResult reservedCredentialOperationB(std::uint8_t credentialId, std::uint32_t value) override;
  ServiceResult resetCredentialRetryCounter(std::uint8_t credentialId) override;
  ServiceResult unblockCredential(std::uint8_t credentialId, OwnedSecret newData) override;
  ServiceResult selectFile(const datamodel::ObjectPath& path, std::uint64_t& fileSize) override;
  ServiceResult selectPath(const datamodel::ObjectPath& path, bool directoryOnly) override;
  ServiceResult setCardData(const Bytes& data) override;
  ServiceResult getRandom(std::uint8_t* buffer, std::size_t bufferSize, std::size_t count) override;
  ServiceResult getChallenge(std::uint8_t credentialId, Bytes& challenge) override;
  ServiceResult readDataObject(std::uint32_t tag, Bytes& data, bool tagInP1P2, bool bypassCache) override;
  ServiceResult writeDataObject(std::uint32_t tag, const Bytes& data, bool tagInP1P2, bool wholeTlv) override;
  ServiceResult sign(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                     core::ByteBuffer& output) override;
  ServiceResult signWithFlag(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                             const core::ByteBuffer& input, core::ByteBuffer& output) override;
  ServiceResult decrypt(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                        core::ByteBuffer& output, std::uint8_t option) override;
  ServiceResult encipherData(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                             core::ByteBuffer& output, std::uint8_t option) override;
  ServiceResult agreeKey(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& publicPoint,
                         core::ByteBuffer& sharedSecret) override;
  ServiceResult readFile(const datamodel::ObjectPath& path, Bytes& content, bool bypassCache,
                         bool noCacheWrite) override;
  ServiceResult readKspDataFile(const datamodel::ObjectPath& path, Bytes& content, bool bypassCache) override;
  ServiceResult readPublicKey(const datamodel::ObjectPath& keyPath, bool isEc, Bytes& publicKey) override;
  ServiceResult importKey(datamodel::DataObject* object, std::uint8_t option, std::uint32_t keyMaterial) override;
  ServiceResult createDirectory(datamodel::Directory* directory) override;
  ServiceResult createFileInDirectory(const datamodel::ObjectPath& directoryPath, datamodel::File* file) override;
  ServiceResult writeObject(datamodel::DataObject* object, bool writeContent) override;
  ServiceResult createFile(const datamodel::ObjectPath& path, std::uint16_t size,
                           const datamodel::FileAccessCondition& conditions) override;
  ServiceResult deleteFile(const datamodel::ObjectPath& path) override;
  ServiceResult deleteFileWithEntry(const datamodel::ObjectPath& path) override;
  ServiceResult deleteDirectory(const datamodel::ObjectPath& path) override;
  ServiceResult deleteObject(std::int32_t objectType, const datamodel::ObjectPath& path) override;
  ServiceResult deleteKeyObject(std::int32_t objectType, std::int32_t keyType,
                                const datamodel::ObjectPath& path) override;
  ServiceResult writeFile(const datamodel::ObjectPath& path, const Bytes& data, std::uint64_t maxSize,
                          bool noCacheWrite, bool selectByIdOnly) override;
  ServiceResult writeKspDataFile(const datamodel::ObjectPath& path, const Bytes& value) override;
  ServiceResult resizeFile(std::uint16_t fileId, std::uint32_t newSize) override;
  ServiceResult generateKeyPair(datamodel::PrivateKeyObject* privateKey, datamodel::PublicKeyObject* publicKey) override;
  ServiceResult generateSecretKey(datamodel::SecretKeyObject* secretKey) override;
  ServiceResult getKeyPairMap(KeyPairMap& keyPairs) override;
  ServiceResult eraseCardContent(std::uint32_t a, std::uint32_t b, std::uint32_t c) override;
  ServiceResult loadCardContent() override;
  ServiceResult updateChangeCounters() override;
  datamodel::Application* getDefaultApplication() override;
  bool getDefaultApplicationAid(Bytes& aid) override;
  bool getDefaultApplicationPath(datamodel::ObjectPath& path) override;
  void setDataCacheCallbacks(DataCacheCallbacks callbacks) override;

  // Data objects whose reading needs a credential: their reads and writes bypass the shared
  // data cache, which other processes read without the PIN. Set by the card-application service.
  void setCredentialProtectedTags(std::set<std::uint32_t> tags) { m_credentialProtectedTags = std::move(tags); }
  // A data object the card refused to give until a credential is verified: marked here and in the
  // data cache ("!<cache prefix>!PIN!<tag>"), where every later service of the card finds the mark
  // with the card's cache entry; a value cached for the tag goes.
  void markCredentialProtectedTag(std::uint32_t tag);
  // Set, or marked in the data cache by any service of the same card.
  bool isCredentialProtectedTag(std::uint32_t tag);

  // What the shared data cache's door asks (cachedoor.h). This service knows no credential of
  // the card: only tags marked as protected are kept out.
  bool givesWithoutCredential(const CacheCandidate& candidate) override;
  bool saysNoCountedCredentialVerified() override { return true; }
  bool contentHoldsWithheldValue() const override { return m_contentHoldsWithheldValue; }
  void noteWithheldValue() override { m_contentHoldsWithheldValue = true; }

  // Installs the content (the previous one goes after it is in place) and rebuilds the
  // credential and mechanism maps from it; the first occurrence of an identifier wins.
  void setCardContent(std::unique_ptr<datamodel::CardContent> content);
  // The content built into the system for a card type; none for a card read from the card.
  static std::unique_ptr<datamodel::CardContent> builtInProfileForCardType(std::int32_t cardType);

  // The private-key operations under the names of the card command families they run: each is
  // the operation it forwards to, so a card-application service replaces one implementation.
  ServiceResult internalAuthenticate(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                                     core::ByteBuffer& output) {
    return sign(keyReference, mechanism, input, output);
  }
  ServiceResult computeSignature(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                 const core::ByteBuffer& input, core::ByteBuffer& output) {
    return signWithFlag(keyReference, mechanism, option, input, output);
  }
  ServiceResult decipherData(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                             core::ByteBuffer& output, std::uint8_t option) {
    return decrypt(keyReference, mechanism, input, output, option);
  }
  ServiceResult ecKeyAgreement(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& publicPoint,
                               core::ByteBuffer& sharedSecret) {
    return agreeKey(keyReference, mechanism, publicPoint, sharedSecret);
  }
  ServiceResult rsaInternalAuthenticate(std::uint32_t keyReference, std::uint32_t mechanism,
                                        const core::ByteBuffer& input, core::ByteBuffer& output) {
    return signRsa(keyReference, mechanism, input, output);
  }
  ServiceResult rsaComputeSignature(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                    const core::ByteBuffer& input, core::ByteBuffer& output) {
    return signRsaWithFlag(keyReference, mechanism, option, input, output);
  }
  ServiceResult ecInternalAuthenticate(std::uint32_t keyReference, std::uint32_t mechanism,
                                       const core::ByteBuffer& input, core::ByteBuffer& output) {
    return signEc(keyReference, mechanism, input, output);
  }
  ServiceResult ecComputeSignature(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                   const core::ByteBuffer& input, core::ByteBuffer& output) {
    return signEcWithFlag(keyReference, mechanism, option, input, output);
  }
  ServiceResult rsaDecipher(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                            core::ByteBuffer& output) {
    return decryptRsa(keyReference, mechanism, input, output);
  }
  ServiceResult decipher(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                         const core::ByteBuffer& input, core::ByteBuffer& output) {
    return decryptWithPso(keyReference, mechanism, option, input, output);
  }

  // Operations of the card service beyond the card object's interface.
  virtual ServiceResult createObjectFile(datamodel::DataObject* object, const Bytes& content);
  // FCP hooks of file and directory creation; false leaves the bytes empty.
  virtual bool reservedQueryA(const datamodel::FileAccessCondition& conditions, const datamodel::ObjectPath& path,
                              std::uint32_t size, Bytes& fcp);
  virtual bool reservedQueryB(const datamodel::DirectoryAccessCondition& conditions,
                              const datamodel::ObjectPath& path, Bytes& fcp);
  virtual datamodel::Application* findApplicationByAid(const Bytes& aid, bool& isFirst);
  virtual ServiceResult getCredentialInfo(std::uint8_t credentialId, CredentialStatus& status);
  virtual ServiceResult verifyPin(datamodel::PasswordCredential* credential, OwnedSecret pin,
                                  std::uint8_t& triesRemaining);
  virtual ServiceResult verifyBiometric(datamodel::BiometricCredential* credential, OwnedSecret sample,
                                        std::uint8_t& triesRemaining);
  virtual ServiceResult externalAuthenticate(datamodel::ChallengeResponseCredential* credential,
                                             OwnedSecret cryptogram, std::uint8_t& triesRemaining);
  virtual ServiceResult resetPinStatus(datamodel::PasswordCredential* credential);
  virtual ServiceResult resetBiometricStatus(datamodel::BiometricCredential* credential);
  virtual ServiceResult resetChallengeResponseStatus(datamodel::ChallengeResponseCredential* credential);
  virtual ServiceResult changePin(datamodel::PasswordCredential* credential, OwnedSecret currentPin,
                                  OwnedSecret newPin);
  virtual ServiceResult reservedBiometricOperationA(datamodel::BiometricCredential* credential, std::uint32_t value,
                                                    OwnedSecret data);
  virtual ServiceResult reservedBiometricOperationB(datamodel::BiometricCredential* credential, std::uint32_t value);
  virtual ServiceResult changeChallengeResponseKey(datamodel::ChallengeResponseCredential* credential,
                                                   OwnedSecret newKey);
  virtual ServiceResult resetPinRetryCounter(datamodel::PasswordCredential* credential);
  virtual ServiceResult resetBiometricRetryCounter(datamodel::BiometricCredential* credential);
  virtual ServiceResult unblockPin(datamodel::PasswordCredential* credential, OwnedSecret newPin);
  virtual ServiceResult unblockBiometric(datamodel::BiometricCredential* credential, OwnedSecret newData);
  virtual ServiceResult signRsa(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                                core::ByteBuffer& output);
  virtual ServiceResult signRsaWithFlag(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                        const core::ByteBuffer& input, core::ByteBuffer& output);
  virtual ServiceResult signEc(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                               core::ByteBuffer& output);
  virtual ServiceResult signEcWithFlag(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                       const core::ByteBuffer& input, core::ByteBuffer& output);
  virtual ServiceResult decryptRsa(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                                   core::ByteBuffer& output);
  virtual ServiceResult encipher(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                 const core::ByteBuffer& input, core::ByteBuffer& output);
  virtual ServiceResult decryptWithPso(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                       const core::ByteBuffer& input, core::ByteBuffer& output);
  virtual ServiceResult readEcPublicPoint(std::uint8_t keyReference, Bytes& point);
  virtual ServiceResult readRsaModulus(std::uint8_t keyReference, Bytes& modulus);
  virtual ServiceResult prepareRsaKeyImport(datamodel::RsaPublicKeyObject* publicKey);
  virtual ServiceResult importRsaPrivateKey(datamodel::PrivateKeyObject* privateKey, std::uint8_t option,
                                            std::uint32_t keyMaterial);
  virtual ServiceResult prepareEcKeyImport(datamodel::EcPublicKeyObject* publicKey);
  virtual ServiceResult importEcPrivateKey(datamodel::PrivateKeyObject* privateKey, std::uint8_t option,
                                           std::uint32_t keyMaterial);
  virtual ServiceResult prepareRsaKeyGeneration(datamodel::PrivateKeyObject* privateKey,
                                                datamodel::PublicKeyObject* publicKey);
  virtual ServiceResult prepareEcKeyGeneration(datamodel::PrivateKeyObject* privateKey,
                                               datamodel::PublicKeyObject* publicKey);
  // Passed to the command object's public-key reads unchanged.
  virtual ServiceResult readRsaPublicKey(std::uint8_t keyReference, std::uint32_t keyType, core::ByteBuffer& output);
  virtual ServiceResult readEcPublicKey(std::uint8_t keyReference, std::uint32_t keyType, core::ByteBuffer& output);
  virtual ServiceResult importSecretKey(datamodel::SecretKeyObject* secretKey);
  virtual ServiceResult prepareKeyRegeneration(datamodel::SecretKeyObject* secretKey);
  virtual ServiceResult deleteKeyFromCard(std::int32_t objectType, std::int32_t keyType,
                                          const datamodel::ObjectPath& path);
  virtual bool addObjectToCardContent(const datamodel::DataObject* object);
  virtual datamodel::Application* getFirstApplication();
  virtual ServiceResult getDefaultAccessConditions(const datamodel::DataObject* object,
                                                   datamodel::FileAccessCondition& conditions);
  virtual IdRange getOpaqueDataIdRange();
  virtual IdRange getCertificateIdRange();
  virtual IdRange getDirectoryIdRange();
  virtual IdRange getFileIdRange();
  virtual IdRange reservedRangeA();
  virtual IdRange reservedRangeB();
  virtual bool allocateOpaqueDataId(std::uint16_t& id);
  virtual bool allocateCertificateId(const datamodel::ObjectPath& path, std::uint16_t& id);
  virtual bool allocateDirectoryId(std::uint16_t& id);
  virtual bool allocateFileId(std::uint16_t directoryId, std::uint16_t& id);
  // Key-identifier allocation hook; true when it supplied one.
  virtual bool reservedQueryC(const datamodel::KeyObject* key, std::uint16_t& id);
  virtual void reservedNotification(datamodel::DataObject* object);
  virtual ServiceResult checkCardResult(CardResult result) const;
  virtual ServiceResult eraseCardObjects(std::uint32_t a, std::uint32_t b, std::uint32_t c);
  virtual ServiceResult finishCardErase();
  virtual ServiceResult readCredentialCounter(std::uint8_t credentialId, std::uint8_t& triesRemaining);
  virtual ServiceResult getPinChangeState(std::uint8_t credentialId, bool& changeLocked, bool& initialized);
  virtual ServiceResult onCredentialChanged(datamodel::Credential* credential, std::int32_t reason);
  // The application AID in upper-case hexadecimal; empty for an empty AID.
  virtual std::string getCachePrefix() const;
  // The data cache's key of a data object: "!<cache prefix>!DO!<tag as eight hexadecimal digits>".
  std::string dataObjectCacheKey(std::uint32_t tag) const;
  // The data cache's mark of a tag that the card protects: "!<cache prefix>!PIN!<tag>".
  std::string protectedTagCacheKey(std::uint32_t tag) const;

 protected:
  // refreshStateRecord as the end of a change: its result is the change's, but for a service that
  // keeps no state record (NotImplemented), which has nothing to move.
  ServiceResult announceChange(Bytes application);
  // The command object, or null.
  Iso7816Card* card() const { return m_card.get(); }
  // Replaces the command object the constructor made (the previous one is destroyed); the new
  // one is owned by the service from now on.
  void installCard(std::unique_ptr<Iso7816Card> card);

  std::int32_t m_cardType;
  iso7816::Aid m_aid;
  iso7816::Aid m_secondAid;
  datamodel::CredentialMap m_credentials;
  MechanismMap m_cryptoMechanisms;
  std::unique_ptr<datamodel::CardContent> m_cardContent;
  std::unique_ptr<Iso7816Card> m_card;
  Settings m_settings;
  Bytes m_cardData;
  Bytes m_formattedSerialNumber;
  std::int32_t m_serialNumberFormat = 0;
  Bytes m_serialNumber;
  std::uint32_t m_appletVersion = 0;
  DataCacheCallbacks m_dataCacheCallbacks;
  std::set<std::uint32_t> m_credentialProtectedTags;

  // Set by a value the door kept out of the shared cache; a new content load starts clear.
  bool m_contentHoldsWithheldValue = false;

  // Stores the value in the data cache when the door admits it (cachedoor.h); false when it
  // stays with this service, or there is no cache.
  bool storeShared(const CacheCandidate& candidate, const std::string& key, const Bytes& data, bool update = false);

 private:
  // Stores a value read from the card in the data cache unless the tag is marked, or the door
  // keeps it out.
  void cacheReadValue(std::uint32_t tag, const std::string& key, const Bytes& data);
};

// Makes the card-application service the card object uses. The factory is registered by the
// card application; with none registered the holder is left as it is.
using CardServiceFactory = std::function<std::unique_ptr<CardService>(
    iso7816::ApduStack* connection, const iso7816::Aid& aid, const iso7816::Aid& secondAid, std::int32_t cardType)>;
void setPivServiceFactory(CardServiceFactory factory);
void createCardService(std::unique_ptr<CardService>& holder, iso7816::ApduStack* connection,
                       const iso7816::Aid& aid, const iso7816::Aid& secondAid, std::int32_t cardType);

}  // namespace scframework::card
