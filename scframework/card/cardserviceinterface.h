// The card-level operations the minidriver card object calls, in their fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "scframework/card/iso7816cardinterface.h"
#include "scframework/card/servicetypes.h"
#include "scframework/core/intbuffer.h"
#include "scframework/datamodel/cardcontent.h"
#include "scframework/datamodel/credential.h"
#include "scframework/iso7816/smallelements.h"

namespace scframework::card {

// Records filled by operations defined with them.
struct CredentialStatus;
// Forward declarations suffice for the reference parameters here; a caller that creates such a
// record needs its full definition.
struct CardCapabilities;
struct IcaoData;

using Bytes = std::vector<std::uint8_t>;
using MechanismMap = std::map<std::int32_t, datamodel::MechanismCapabilities>;
using KeyPairMap = std::map<Bytes, Bytes>;

// Callers work through these pure virtual functions without knowing the implementing class.
// Inserting, removing or reordering one can shift the virtual table slots of those after it, so
// callers and implementations must be rebuilt together. Operations that return a ServiceResult
// hand data back through reference parameters, which count only after Success.
class CardServiceInterface {
 public:
  // Lets an implementation be deleted through a pointer to this interface.
  virtual ~CardServiceInterface() = default;

  virtual void setSettings(Settings settings) = 0;
  virtual Settings getSettings() const = 0;
  virtual std::int32_t getPlatform() = 0;
  virtual std::int32_t getCardType() const = 0;
  virtual iso7816::Aid getAid() const = 0;
  virtual iso7816::Aid getSecondAid() const = 0;
  // Can be null, which unblockPin tests before it reads the profile GUID.
  virtual datamodel::CardContent* getCardContent() = 0;
  // Hands out the map itself, not a copy. The credential operations look up their reference in it,
  // so an entry added or removed here changes which references they accept.
  virtual datamodel::CredentialMap& getCredentials() = 0;
  // Has no status, so a caller can judge only by the content of the output string.
  virtual void exportJson(int kind, std::string& out) = 0;
  virtual MechanismMap& getCryptoMechanisms() = 0;
  virtual ServiceResult getCardCapabilities(CardCapabilities& capabilities) = 0;
  virtual ServiceResult getFormattedSerialNumber(Bytes& serialNumber, std::int32_t& format, std::int32_t origin) = 0;
  virtual ServiceResult getSerialNumber(Bytes& serialNumber) = 0;
  virtual ServiceResult writeStateRecord(const Bytes& record) = 0;
  virtual ServiceResult getPlatformName(std::string& name) = 0;
  virtual ServiceResult getManufacturer(std::string& manufacturer) = 0;
  virtual ServiceResult readStateRecord(Bytes& record, bool flag) = 0;
  virtual ServiceResult refreshStateRecord(Bytes application) = 0;
  virtual ServiceResult setLabel(std::string label) = 0;
  virtual ServiceResult getAppletVersion(std::uint32_t& version) = 0;
  virtual ServiceResult getCommercialVersion(Bytes& version) = 0;
  virtual ServiceResult getInternalVersion(Bytes& version) = 0;
  virtual ServiceResult getLabel(std::string& label) = 0;
  virtual ServiceResult getPlatformVersion(std::int32_t& version) = 0;
  virtual ServiceResult getCardIdentification(Bytes& cplc, Bytes& identification,
                                              Bytes& platformCommercialVersion) = 0;
  virtual ServiceResult getPinInfo(std::uint8_t credentialId, CredentialStatus& status, bool pinPad) = 0;
  virtual ServiceResult readBiometricInfo(Bytes& info) = 0;
  virtual ServiceResult readPinHistory(Bytes& history) = 0;
  virtual ServiceResult isPinChangeRequired(bool& required) = 0;
  virtual ServiceResult readIcaoData(IcaoData& data) = 0;
  // The flag matters only while secure messaging is active: the selection is then sent in clear
  // straight away instead of first through the channel.
  virtual ServiceResult selectApplication(bool force) = 0;
  // A forced selection that gives SecureMessagingError in clear is tried once more with the
  // channel on, which selectApplication does not do.
  virtual ServiceResult selectAid(Bytes aid, bool force) = 0;
  virtual ServiceResult selectSecondApplication(bool force) = 0;
  virtual ServiceResult selectMasterFile() = 0;
  // Ownership of the secret passes in with the call, on failure too: after std::move the caller's
  // pointer is empty and a second attempt needs a new secret.
  virtual ServiceResult verifyCredential(std::uint8_t credentialId, OwnedSecret data, std::uint8_t& triesRemaining) = 0;
  virtual ServiceResult resetCredentialSecurityStatus(std::uint8_t credentialId) = 0;
  // The current data counts for a password only. A challenge-response key is changed with the new
  // data alone, and a biometric credential answers NotImplemented.
  virtual ServiceResult changeCredential(std::uint8_t credentialId, OwnedSecret currentData, OwnedSecret newData) = 0;
  virtual ServiceResult reservedCredentialOperationA(std::uint8_t credentialId, std::uint32_t value,
                                                     OwnedSecret data) = 0;
  virtual ServiceResult reservedCredentialOperationB(std::uint8_t credentialId, std::uint32_t value) = 0;
  // Resets the counter without new reference data, whereas unblockCredential also hands over a new
  // secret.
  virtual ServiceResult resetCredentialRetryCounter(std::uint8_t credentialId) = 0;
  virtual ServiceResult unblockCredential(std::uint8_t credentialId, OwnedSecret newData) = 0;
  // After a successful call the size is all ones if unknown, so compare with that before
  // allocating by it.
  virtual ServiceResult selectFile(const datamodel::ObjectPath& path, std::uint64_t& fileSize) = 0;
  // With directoryOnly the path's file identifier is ignored. Without it an identifier of 0
  // selects no file, and the call succeeds only if a directory was selected.
  virtual ServiceResult selectPath(const datamodel::ObjectPath& path, bool directoryOnly) = 0;
  virtual ServiceResult setCardData(const Bytes& data) = 0;
  // count bytes at the start of a buffer of bufferSize bytes; a count above it is refused.
  virtual ServiceResult getRandom(std::uint8_t* buffer, std::size_t bufferSize, std::size_t count) = 0;
  // Fills the vector to the size it has on entry; it is not grown, so an empty one comes back
  // empty.
  virtual ServiceResult getChallenge(std::uint8_t credentialId, Bytes& challenge) = 0;
  virtual ServiceResult readDataObject(std::uint32_t tag, Bytes& data, bool tagInP1P2, bool bypassCache) = 0;
  virtual ServiceResult writeDataObject(std::uint32_t tag, const Bytes& data, bool tagInP1P2, bool wholeTlv) = 0;
  virtual ServiceResult sign(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                             core::ByteBuffer& output) = 0;
  // The option stands before the buffers here but after them in decrypt and encipherData.
  virtual ServiceResult signWithFlag(std::uint32_t keyReference, std::uint32_t mechanism, std::uint8_t option,
                                     const core::ByteBuffer& input, core::ByteBuffer& output) = 0;
  virtual ServiceResult decrypt(std::uint32_t keyReference, std::uint32_t mechanism, const core::ByteBuffer& input,
                                core::ByteBuffer& output, std::uint8_t option) = 0;
  virtual ServiceResult encipherData(std::uint32_t keyReference, std::uint32_t mechanism,
                                     const core::ByteBuffer& input, core::ByteBuffer& output,
                                     std::uint8_t option) = 0;
  virtual ServiceResult agreeKey(std::uint32_t keyReference, std::uint32_t mechanism,
                                 const core::ByteBuffer& publicPoint, core::ByteBuffer& sharedSecret) = 0;
  // The two trailing flags are both bool, so arguments in the wrong order still compile.
  virtual ServiceResult readFile(const datamodel::ObjectPath& path, Bytes& content, bool bypassCache,
                                 bool noCacheWrite) = 0;
  virtual ServiceResult readKspDataFile(const datamodel::ObjectPath& path, Bytes& content, bool bypassCache) = 0;
  virtual ServiceResult readPublicKey(const datamodel::ObjectPath& keyPath, bool isEc, Bytes& publicKey) = 0;
  virtual ServiceResult importKey(datamodel::DataObject* object, std::uint8_t option, std::uint32_t keyMaterial) = 0;
  virtual ServiceResult createDirectory(datamodel::Directory* directory) = 0;
  virtual ServiceResult createFileInDirectory(const datamodel::ObjectPath& directoryPath, datamodel::File* file) = 0;
  virtual ServiceResult writeObject(datamodel::DataObject* object, bool writeContent) = 0;
  // The size has 16 bits, so 65536 passed in would wrap to 0; check larger lengths before the
  // call.
  virtual ServiceResult createFile(const datamodel::ObjectPath& path, std::uint16_t size,
                                   const datamodel::FileAccessCondition& conditions) = 0;
  virtual ServiceResult deleteFile(const datamodel::ObjectPath& path) = 0;
  virtual ServiceResult deleteFileWithEntry(const datamodel::ObjectPath& path) = 0;
  virtual ServiceResult deleteDirectory(const datamodel::ObjectPath& path) = 0;
  virtual ServiceResult deleteObject(std::int32_t objectType, const datamodel::ObjectPath& path) = 0;
  // Two integers of the same type precede the path, object type first and key type second; the
  // compiler does not notice a swap.
  virtual ServiceResult deleteKeyObject(std::int32_t objectType, std::int32_t keyType,
                                        const datamodel::ObjectPath& path) = 0;
  // A maximum size of 0 or all ones means none.
  virtual ServiceResult writeFile(const datamodel::ObjectPath& path, const Bytes& data, std::uint64_t maxSize,
                                  bool noCacheWrite, bool selectByIdOnly) = 0;
  virtual ServiceResult writeKspDataFile(const datamodel::ObjectPath& path, const Bytes& value) = 0;
  // Takes a 32-bit size, wider than createFile accepts, so a value valid here may not fit there.
  virtual ServiceResult resizeFile(std::uint16_t fileId, std::uint32_t newSize) = 0;
  virtual ServiceResult generateKeyPair(datamodel::PrivateKeyObject* privateKey,
                                        datamodel::PublicKeyObject* publicKey) = 0;
  virtual ServiceResult generateSecretKey(datamodel::SecretKeyObject* secretKey) = 0;
  virtual ServiceResult getKeyPairMap(KeyPairMap& keyPairs) = 0;
  virtual ServiceResult eraseCardContent(std::uint32_t a, std::uint32_t b, std::uint32_t c) = 0;
  virtual ServiceResult loadCardContent() = 0;
  virtual ServiceResult updateChangeCounters() = 0;
  // Null is the only sign that there is no default application, so test the pointer before use.
  virtual datamodel::Application* getDefaultApplication() = 0;
  // The output counts only when the result is true.
  virtual bool getDefaultApplicationAid(Bytes& aid) = 0;
  virtual bool getDefaultApplicationPath(datamodel::ObjectPath& path) = 0;
  virtual void setDataCacheCallbacks(DataCacheCallbacks callbacks) = 0;
};

}  // namespace scframework::card
