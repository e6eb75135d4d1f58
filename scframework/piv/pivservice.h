// The card service of PIV cards: the generic card service specialised for the PIV application
// and the maker's applet extensions (applet version, key-container and container information,
// PIN status objects, record files). Its command object is always a PivCard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scframework/card/cardservice.h"
#include "scframework/core/protectedbuffer.h"
#include "scframework/card/cardcapabilities.h"
#include "scframework/piv/offcardcertificates.h"
#include "scframework/piv/pivcard.h"
#include "scframework/piv/pivdataelements.h"

namespace scframework::piv {

using card::Bytes;
using card::ServiceResult;

// The Discovery Object's application identifier and PIN usage policy (first byte high).
struct DiscoverySummary {
  Bytes aid;
  std::uint16_t pinUsagePolicy = 0;
};

// One biometric information template of 7F61.
struct BiometricInfoTemplate {
  std::uint32_t referenceDataQualifier = 0;
  std::uint32_t biometricType = 0;
  std::uint32_t biometricSubtype = 0;
};

// "Tavrin SmartCard", ... for kinds 0 to 4; "Unknown SmartCard" for any other.
std::string cardKindLabel(std::int32_t cardKind);

// The card identifier of a CHUID value: a non-zero 16-byte GUID (34), else the FASC-N (30):
// all 25 bytes of a D4 E7 39 one whose fourth byte has its high bit set, otherwise at most its
// first 16. Empty for no input, bad TLVs or neither element.
Bytes cardIdentifierFromChuid(const std::uint8_t* value, std::size_t length);

// The templates {83, 81, 82} of a 7F61 group as read; bytes that are not one give none.
std::vector<BiometricInfoTemplate> biometricInfoTemplatesFrom(const std::uint8_t* bytes, std::size_t length);

// The PIV algorithm identifier of a key type (1 RSA, 2 EC) and size in bits; FF for others.
std::uint8_t pivAlgorithmId(std::int32_t keyType, std::uint32_t bits);

// GENERAL AUTHENTICATE algorithm and block length of an administration key: 3DES (03, 8) unless
// the key type is 3 (AES), where the size picks 08, 0A or 0C with 16-byte blocks.
struct ChallengeAlgorithm {
  std::uint8_t algorithm;
  std::size_t blockLength;
};
ChallengeAlgorithm challengeAlgorithmFor(std::int32_t keyType, std::uint32_t keySize);
// The card's administration key (9B) in the content, or NULL.
const datamodel::SecretKeyObject* findAdministrationKey(datamodel::CardContent* content);
// The algorithm of the administration key as the card knows it: from the 9B key, else from the
// credential (03 and 8-byte blocks when neither says AES).
ChallengeAlgorithm administrationKeyAlgorithm(datamodel::CardContent* content,
                                              const datamodel::ChallengeResponseCredential* credential);

class PivService : public card::CardService {
 public:
  PivService(iso7816::ApduStack* connection, const iso7816::Aid& aid, const iso7816::Aid& secondAid,
             std::int32_t cardType);
  ~PivService() override;

  // Replaced operations, in the order of the virtual operations.
  std::int32_t getPlatform() override;
  ServiceResult getCardCapabilities(card::CardCapabilities& capabilities) override;
  ServiceResult getFormattedSerialNumber(Bytes& serialNumber, std::int32_t& format, std::int32_t origin) override;
  ServiceResult getSerialNumber(Bytes& serialNumber) override;
  ServiceResult writeStateRecord(const Bytes& record) override;
  ServiceResult readStateRecord(Bytes& record, bool flag) override;
  ServiceResult refreshStateRecord(Bytes application) override;
  ServiceResult getAppletVersion(std::uint32_t& version) override;
  ServiceResult getLabel(std::string& label) override;
  // The 7F61 group as read; getBiometricInfoTemplates gives its templates.
  ServiceResult readBiometricInfo(Bytes& info) override;
  ServiceResult readPinHistory(Bytes& history) override;
  ServiceResult isPinChangeRequired(bool& required) override;
  ServiceResult getRandom(std::uint8_t* buffer, std::size_t bufferSize, std::size_t count) override;
  ServiceResult getChallenge(std::uint8_t credentialId, Bytes& challenge) override;
  ServiceResult agreeKey(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& publicPoint,
                         core::ByteBuffer& sharedSecret) override;
  ServiceResult readFile(const datamodel::ObjectPath& path, Bytes& content, bool bypassCache,
                         bool noCacheWrite) override;
  ServiceResult readKspDataFile(const datamodel::ObjectPath& path, Bytes& content, bool bypassCache) override;
  ServiceResult readPublicKey(const datamodel::ObjectPath& keyPath, bool isEc, Bytes& publicKey) override;
  ServiceResult importKey(datamodel::DataObject* object, std::uint8_t option, std::uint32_t keyMaterial) override;
  ServiceResult deleteObject(std::int32_t objectType, const datamodel::ObjectPath& path) override;
  ServiceResult writeFile(const datamodel::ObjectPath& path, const Bytes& data, std::uint64_t maxSize,
                          bool noCacheWrite, bool selectByIdOnly) override;
  ServiceResult writeKspDataFile(const datamodel::ObjectPath& path, const Bytes& value) override;
  ServiceResult generateKeyPair(datamodel::PrivateKeyObject* privateKey, datamodel::PublicKeyObject* publicKey) override;
  ServiceResult getKeyPairMap(card::KeyPairMap& keyPairs) override;
  ServiceResult eraseCardContent(std::uint32_t a, std::uint32_t b, std::uint32_t c) override;
  ServiceResult loadCardContent() override;
  ServiceResult updateChangeCounters() override;
  ServiceResult getCredentialInfo(std::uint8_t credentialId, card::CredentialStatus& status) override;
  ServiceResult verifyPin(datamodel::PasswordCredential* credential, card::OwnedSecret pin,
                          std::uint8_t& triesRemaining) override;
  ServiceResult verifyBiometric(datamodel::BiometricCredential* credential, card::OwnedSecret sample,
                                std::uint8_t& triesRemaining) override;
  ServiceResult externalAuthenticate(datamodel::ChallengeResponseCredential* credential, card::OwnedSecret cryptogram,
                                     std::uint8_t& triesRemaining) override;
  ServiceResult resetPinStatus(datamodel::PasswordCredential* credential) override;
  ServiceResult resetBiometricStatus(datamodel::BiometricCredential* credential) override;
  ServiceResult changePin(datamodel::PasswordCredential* credential, card::OwnedSecret currentPin,
                          card::OwnedSecret newPin) override;
  ServiceResult changeChallengeResponseKey(datamodel::ChallengeResponseCredential* credential,
                                           card::OwnedSecret newKey) override;
  ServiceResult unblockPin(datamodel::PasswordCredential* credential, card::OwnedSecret newPin) override;
  ServiceResult signRsa(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                        core::ByteBuffer& output) override;
  ServiceResult signRsaWithFlag(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                const core::ByteBuffer& input, core::ByteBuffer& output) override;
  ServiceResult signEc(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                       core::ByteBuffer& output) override;
  ServiceResult signEcWithFlag(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                               const core::ByteBuffer& input, core::ByteBuffer& output) override;
  ServiceResult decryptRsa(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                           core::ByteBuffer& output) override;
  // RSA decryption with no padding removed: the card's block as the card gives it, whatever it holds.
  ServiceResult decryptRsaRaw(std::uint32_t keyReference, const core::ByteBuffer& input, core::ByteBuffer& output);
  ServiceResult importRsaPrivateKey(datamodel::PrivateKeyObject* privateKey, std::uint8_t option,
                                    std::uint32_t keyMaterial) override;
  ServiceResult importEcPrivateKey(datamodel::PrivateKeyObject* privateKey, std::uint8_t option,
                                   std::uint32_t keyMaterial) override;
  ServiceResult prepareRsaKeyGeneration(datamodel::PrivateKeyObject* privateKey,
                                        datamodel::PublicKeyObject* publicKey) override;
  ServiceResult prepareEcKeyGeneration(datamodel::PrivateKeyObject* privateKey,
                                       datamodel::PublicKeyObject* publicKey) override;
  // The public key of the key reference through readPublicKey (the key type is not used).
  ServiceResult readRsaPublicKey(std::uint8_t keyReference, std::uint32_t keyType, core::ByteBuffer& output) override;
  ServiceResult readEcPublicKey(std::uint8_t keyReference, std::uint32_t keyType, core::ByteBuffer& output) override;
  ServiceResult deleteKeyFromCard(std::int32_t objectType, std::int32_t keyType,
                                  const datamodel::ObjectPath& path) override;
  ServiceResult readCredentialCounter(std::uint8_t credentialId, std::uint8_t& triesRemaining) override;

  // -1 until detected, else 0 to 4.
  std::int32_t getCardKind() const { return m_iCardKind; }
  // The raw applet version (binary-coded decimal, 0 until read).
  std::uint32_t getAppletVersionValue() const { return m_uAppletVersion; }
  // The templates of 7F61 {83, 81, 82}; a failed read is returned.
  ServiceResult getBiometricInfoTemplates(std::vector<BiometricInfoTemplate>& templates);
  // Switches secure messaging on when the connection has it off: for a credential that demands
  // it. Writes, deletions and key changes keep the card object's choice for the interface.
  void ensureSecureMessaging();
  // The record by short file identifier, from the data cache ("!EF!%02X") unless bypassed.
  ServiceResult readRecord(std::uint8_t number, Bytes& record, bool bypassCache);
  // Record 2 (the cardcf freshness record) as this service last read or wrote it, from the card
  // or the data cache; none until it did.
  const std::optional<Bytes>& stateRecordSeen() const { return m_stateRecordSeen; }
  // The bytes of record 2 after its eight-byte freshness stamp, as last read or written (empty for
  // a record of eight bytes or fewer). The stamp's writes carry them on: the card object keeps
  // data of its own there that every process must see.
  const Bytes& stateRecordTail() const { return m_stateRecordTail; }
  // A tail given here goes on with the next stamp in place of the card's.
  void setStateRecordTail(Bytes tail);
  // The host's "cardcf" bytes through the state record's step (refreshStateRecord): a record
  // with a tail gets them over its first eight bytes (the old ones fill up to eight) and keeps the
  // tail; a record without one is written exactly as given. Empty bytes write nothing.
  ServiceResult writeHostStateRecord(const Bytes& hostBytes);
  // Whether this context must load the card again: a change of its own found record 2 other than
  // it last read or wrote it (another process changed the card since), or the card took a change
  // but refused its new stamp. The next content load clears it.
  bool cardChangedElsewhere() const { return m_bChangedElsewhere; }
  // Whether the card refused the last stamp (its read or its write): the change it ended is
  // reported as unfinished, and nothing writes the record again for it.
  bool stampRefused() const { return m_bStampRefused; }

  // PIN operations. The value of the PIN history object D1 (left unchanged when the object is
  // absent, empty or not one TLV) and the "nc" flag of the card flag object D2 (untouched when the
  // object is empty; SecurityIssue when it does not decode), both read past the cache, once more
  // after selecting the PIV application when not found.
  ServiceResult readPinHistoryObject(Bytes& history);
  ServiceResult readCardFlag(bool& neverChanged);
  // SELECT of the PIV application or of the maker's storage applet with secure messaging off.
  ServiceResult selectPivApplicationWithoutSm();
  ServiceResult selectStorageApplicationWithoutSm();

  // Data objects, records, files, key history and off-card certificates.
  // UPDATE BINARY of the record; the written bytes are cached under "!EF!%02X".
  ServiceResult writeRecord(std::uint8_t number, const Bytes& record);
  // The record operations with the do-not-store flag and the write's maximum length (0 or all
  // bits set: none).
  ServiceResult readRecord(std::uint8_t number, Bytes& record, bool bypassCache, bool doNotStore);
  ServiceResult writeRecord(std::uint8_t number, const Bytes& record, std::uint64_t maxLength, bool doNotStore);
  // The PIV certificate object of a certificate: 70 <certificate> 71 01 00 72 00 FE 00.
  static Bytes certificateContainer(const Bytes& certificate);
  // The data cache's key of a record ("!EF!%02X").
  static std::string recordCacheKey(std::uint8_t number);
  // The certificate of a PIV certificate object (70, then 71 CertInfo: 01 compressed); empty
  // when the bytes are no TLV sequence with 70, or a compressed one does not inflate.
  static Bytes extractCertificate(const Bytes& object);
  // 5FC10C into the key-history summary (none when it does not decode); a failed read is
  // returned and leaves the summary as it was.
  ServiceResult readKeyHistory();
  // Rewrites 5FC10C from the retired key slots 82..95 and their certificates as 3FF7 and 3FF6
  // list them now, keeping the card's URL; left as the card has it when the card keeps no such
  // lists, they cannot be read, or a count would drop while a slot is not listed. The result is
  // the read's or the write's; refusedChange, when given, receives the card's refusal of a write
  // that would have changed the object (else Success), which key generation and import report.
  // The other changes ignore the result.
  ServiceResult updateKeyHistory(ServiceResult* refusedChange = nullptr);
  // One GET of the URL (2 s time-out, proxy from "http_proxy"); a 200 body of at most 1 MiB
  // becomes the target's content. The target must stay untouched until the download is waited for.
  static CertificateDownload startCertificateDownload(const std::string& url, Bytes& target);

  // Card content loading and what the card-model builders read. Each loader reads through the
  // data cache and replaces its member; a failed read returns its code and changes nothing.
  // While a load runs, a data object the card answered "not found" or "not supported" to is
  // not asked again: the answer is repeated.
  ServiceResult readDataObject(std::uint32_t tag, Bytes& data, bool tagInP1P2, bool bypassCache) override;
  // The summary of the last key-history read; null when none was read or it did not decode.
  const KeyHistorySummary* getKeyHistorySummary() const { return m_pKeyHistorySummary.get(); }
  // The form of SELECT by AID this card session uses; null without a command object.
  ApplicationSelection* applicationSelection();
  ServiceResult readDiscoveryObject();
  // Short APDUs when the reader's data cache says this card session learnt them; the choice is
  // written there once the card refuses the extended form.
  void followShortApdusOfCardSession();
  ServiceResult readKeyContainerInfo();
  ServiceResult readContainerInfo();
  // 3FF3 afresh: the record, or none when it does not decode.
  ServiceResult readChvManagementInfo(std::unique_ptr<ChvManagementInfo>& record);
  // The member, loaded first when missing; null when it cannot be had.
  const DiscoverySummary* getDiscoverySummary();
  const std::vector<KeyContainerRecord>* getKeyContainerInfo();
  const std::vector<ContainerInfoRecord>* getContainerInfo();
  // The first free key slot in key-reference-list order whose container the card lists.
  bool findFreeKeyContainer(std::uint16_t& containerId);

  // Key import, generation and deletion.
  // Stores pivAlgorithmId of the key in pendingAlgorithmId for the next generation; always
  // Success. The second key is not used.
  ServiceResult prepareKeyAlgorithm(const datamodel::KeyObject* key, const datamodel::KeyObject* unused);
  // The certificate container 70 <der> 71 01 00 72 00 FE 00 to the data object of the
  // certificate's path id; empty bytes write nothing.
  ServiceResult writeCertificate(datamodel::X509CertificateObject* certificate, const Bytes& der);
  // The first key reference in key-reference-list order that the settings allow, that holds no
  // private key of the card content and whose 3FF7 record suits the key; false when none.
  bool findFreeKeyReference(const datamodel::PrivateKeyObject* key, bool forGeneration, bool canDerive,
                            std::uint8_t& keyReference);
  // The slot a key made on the card (forGeneration) or imported takes, as findFreeKeyReference
  // with the key's can-derive flag, with the slot of the key it replaces (0: none) counted free:
  // the card replaces that key in full once it took the new one. Both searches take the first
  // slot whose whole change the card's rules let through (checkKeyChange), else the first that
  // suits the key.
  bool findReplacementSlot(const datamodel::PrivateKeyObject* key, bool forGeneration, std::uint8_t replacedReference,
                           std::uint8_t& keyReference);
  // Whether a key change can finish once the card took its first write, by the rules the card
  // publishes for the interface it is on (3FF7's administration rule of a key slot, 3FF6's update
  // rule of a data object) and the credentials the card holds: the new key into the slot (with the
  // key there replaced and its certificate emptied), the deletion of the key it replaces in another
  // slot (0: none) and of that key's certificate, and the key history when a retired slot is among
  // them. AccessDenied when the rules let the new key in but refuse a later write; nothing that
  // changes the card is sent. A first write the rules refuse is left to the card: its refusal
  // changes nothing, and a card that takes it holds the administration key, which opens every
  // rule. So are a card that publishes no rules, a slot or object it lists no rule for and a rule
  // of a form not known here.
  ServiceResult checkKeyChange(std::uint8_t slot, std::uint8_t replaced);
  // GENERATE ASYMMETRIC KEY PAIR with pendingAlgorithmId, which is reset to 255 afterwards;
  // the new public key is cached under "!PUBLIC_KEY!%02X".
  ServiceResult generateRsaKeyPairOnCard(std::uint8_t keyReference);
  ServiceResult generateEcKeyPairOnCard(std::uint8_t keyReference);
  // Deletes the key of the path id from the card (kinds 6 and 7; 5 sends nothing).
  ServiceResult removeKey(std::int32_t objectType, std::int32_t keyType, const datamodel::ObjectPath& path);
  // Empties the first application and erases every key slot and its certificate object.
  ServiceResult eraseContent();
  // 255 when nothing is prepared.
  std::int32_t getPendingAlgorithmId() const { return m_iPendingAlgorithmId; }

  // Look-ups over the PIV tables; 0 when absent.
  static std::uint16_t keyReferenceToContainerId(std::uint8_t keyReference);
  static std::uint32_t containerIdToTag(std::uint16_t containerId);
  static std::uint32_t keyReferenceToTag(std::uint8_t keyReference);
  static bool isCertificateContainer(std::uint16_t containerId);
  // Key size of the first private key whose identifier begins with the key reference; 0 if none.
  std::uint32_t getPrivateKeySize(std::uint8_t keyReference);

  // Private-key operations: the card's operation for a key of the card content with its size in
  // bits, once more after selecting the PIV application when the card answers NotFound; the
  // output changes only on success. No command object or no such key: GeneralError, no command.
  using PrivateKeyOperation = std::function<CardResult(PivCard& card, std::uint8_t keyReference,
                                                       std::uint32_t keyBits, core::ByteBuffer& output)>;
  ServiceResult runPrivateKeyOperation(std::uint32_t keyReference, const PrivateKeyOperation& operation,
                                       core::ByteBuffer& output);

  // Content loading: a read the card content is built from failed. Only answers that mean the
  // object is absent (not found, not supported, no value) or unreadable without a PIN (access
  // denied, no current file) let the build go on without it; any other failure fails the load
  // with that result.
  static bool meansAbsentOrUnreadable(ServiceResult result);
  void noteContentReadFailure(ServiceResult result);
  // Certificates the card refused until the PIN is verified (6982): left out of the content and
  // never stored in the shared data cache; read once the PIN is verified.
  void notePendingCertificate(std::uint16_t containerId);
  bool hasPendingCertificates() const { return !m_pendingCertificates.empty(); }
  const std::vector<std::uint16_t>& pendingCertificates() const { return m_pendingCertificates; }
  // Reads them (past the cache) into the first application; true when one was added. A container
  // still refused stays pending, any other failure drops it. Each key takes the place among the
  // private keys that it has when the card gives its certificate at once, and a certificate of
  // its slot from the off-card file gives way to it.
  bool readPendingCertificates();
  // For each pending certificate whose slot has no private key yet, the place among the first
  // application's private keys before which its key will stand: the container numbering keeps
  // an index there, so that every key has the same container before and after the PIN.
  std::vector<std::size_t> pendingKeyPositions();

 protected:
  PivCard* pivCard() const { return static_cast<PivCard*>(card()); }
  // The card's RSA operation on a cipher block, with the mechanism's algorithm reference.
  ServiceResult decryptRsaBlock(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                                core::ByteBuffer& block);
  // PIN operations: D1 and D2 read past the cache and written in the simple PUT DATA form (the
  // result ignored); the first change of the global PIN (old PIN as typed, then a VERIFY).
  ServiceResult readHistoryDataObject(std::uint32_t tag, Bytes& content);
  void writeHistoryDataObject(std::uint32_t tag, const Bytes& value);
  ServiceResult changePinFirstTime(datamodel::PasswordCredential* credential, card::OwnedSecret currentPin,
                                   card::OwnedSecret newPin);
  // Key import and generation: cache entries of a data object and of a key's public key
  // dropped (when the remove callback is installed); one key-component PUT DATA.
  void removeCachedDataObject(std::uint32_t tag);
  void removeCachedPublicKey(std::uint8_t keyReference);
  // readPublicKey of the key reference alone (no application path): its cache entry first.
  ServiceResult readKeyReferencePublicKey(std::uint8_t keyReference, bool isEc, core::ByteBuffer& output);
  ServiceResult putKeyComponent(std::uint8_t keyReference, std::uint8_t algorithm, std::uint8_t tag,
                                const Bytes& value);
  // GENERATE with pendingAlgorithmId (then reset); the generation gives the public part (RSA
  // modulus, EC point) that is cached under "!PUBLIC_KEY!%02X" when not empty.
  using PairGeneration = std::function<CardResult(PivCard& card, std::uint8_t algorithm, Bytes& publicPart)>;
  ServiceResult generateOnCard(std::uint8_t keyReference, const PairGeneration& generate);
  // What the card's rules say of a key change (checkKeyChange): it can finish, its first write is
  // the card's to refuse, or it would stop half way.
  enum class KeyChangeVerdict { Permitted, CardDecides, Refused };
  KeyChangeVerdict judgeKeyChange(std::uint8_t slot, std::uint8_t replaced);
  // findFreeKeyReference with the slot freed (0: none) taken like an empty one.
  bool findKeySlot(const datamodel::PrivateKeyObject* key, bool forGeneration, bool canDerive, std::uint8_t freed,
                   std::uint8_t& keyReference);
  // After the card replaced the key of the slot: its key objects leave the first application, and
  // the certificate that names it leaves the card, then the application. The card's refusal of
  // that deletion is the result; the certificate then stays where the card keeps it.
  ServiceResult forgetReplacedKey(datamodel::Application& application, std::uint8_t keyReference);

  std::uint32_t m_uAppletVersion = 0;
  std::int32_t m_iCardKind = -1;
  std::unique_ptr<DiscoverySummary> m_pDiscoverySummary;
  // Container ids of the certificates held back until the PIN (notePendingCertificate).
  std::vector<std::uint16_t> m_pendingCertificates;
  // The card answered 6A82 to GET DATA 7E in this load: it has no discovery object.
  bool m_bDiscoveryObjectAbsent = false;
  std::unique_ptr<KeyHistorySummary> m_pKeyHistorySummary;
  // The first failed content read of the load in progress (Success: none).
  ServiceResult m_contentReadFailure = ServiceResult::Success;
  std::unique_ptr<std::vector<KeyContainerRecord>> m_pKeyContainerInfo;
  std::unique_ptr<std::vector<ContainerInfoRecord>> m_pContainerInfo;
  std::unique_ptr<core::ProtectedBuffer> m_pCachedPin;
  std::int32_t m_iPendingAlgorithmId = 255;
  std::int32_t m_iAdminAuthTriesLeft = 20;
  // During loadCardContent: the tags answered "not found" or "not supported", with that answer.
  bool m_bLoading = false;
  std::map<std::uint32_t, ServiceResult> m_absentObjects;
  std::optional<Bytes> m_stateRecordSeen;
  Bytes m_stateRecordTail;
  bool m_bStateRecordTailSet = false;
  bool m_bChangedElsewhere = false;
  bool m_bStampRefused = false;
  // Record 2 as the card holds it: what was seen and the bytes after the stamp.
  void noteStateRecord(const Bytes& record);
  // The one step every change of the card's content ends with: record 2 read past the cache,
  // compared with what this service last saw, then written with a new stamp (random, byte 0 the
  // version 1, or the host's bytes) and the tail. The card's refusal of either is the result; a
  // card without the record (not found, empty, or no record commands) has none to move: nothing
  // is written, Success.
  ServiceResult moveStateRecord(const Bytes* hostBytes);

  // For the shared data cache's door: the card's read rule of the object (3FF6, else the rules
  // every PIV card has); and no while the card may hold the application PIN, the global PIN or
  // the fingerprint on-card comparison verified where the discovery object counts them (what the
  // card object learnt in this hold of the card, else VERIFY without data).
  bool givesWithoutCredential(const card::CacheCandidate& candidate) override;
  bool saysNoCountedCredentialVerified() override;
  // Whether the card may hold the PIN reference verified; asks the card unless the card object
  // learnt it in this hold.
  bool pinMayBeVerified(std::uint8_t reference);
  // Whether the global PIN opens what the PIN opens, by the discovery object (the one being read
  // when tag is 7E); none when that is not known.
  std::optional<bool> globalPinInUse(std::uint32_t tag, const Bytes& data) const;
};

std::unique_ptr<card::CardService> createPivService(iso7816::ApduStack* connection, const iso7816::Aid& aid,
                                                    const iso7816::Aid& secondAid, std::int32_t cardType);

// Makes createPivService the factory of card::createCardService.
void registerPivService();

}  // namespace scframework::piv
