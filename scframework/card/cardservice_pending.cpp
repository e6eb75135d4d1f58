// Operations still to come: each answers NotImplemented (or nothing, false, none) and touches
// nothing. They move out of here, group by group, into files of their own.
#include "scframework/card/cardservice.h"

namespace scframework::card {

namespace {
constexpr ServiceResult pending() { return ServiceResult::NotImplemented; }
}  // namespace

// Card identity.
std::int32_t CardService::getPlatform() { return 0; }
ServiceResult CardService::getCardCapabilities(CardCapabilities&) { return pending(); }
ServiceResult CardService::getFormattedSerialNumber(Bytes&, std::int32_t&, std::int32_t) { return pending(); }
ServiceResult CardService::getSerialNumber(Bytes&) { return pending(); }
ServiceResult CardService::getPlatformName(std::string&) { return pending(); }
ServiceResult CardService::getManufacturer(std::string&) { return pending(); }
ServiceResult CardService::refreshStateRecord(Bytes) { return pending(); }
ServiceResult CardService::setLabel(std::string) { return pending(); }
ServiceResult CardService::getAppletVersion(std::uint32_t&) { return pending(); }
ServiceResult CardService::getCommercialVersion(Bytes&) { return pending(); }
ServiceResult CardService::getInternalVersion(Bytes&) { return pending(); }
ServiceResult CardService::getLabel(std::string&) { return pending(); }
ServiceResult CardService::getPlatformVersion(std::int32_t&) { return pending(); }
ServiceResult CardService::getCardIdentification(Bytes&, Bytes&, Bytes&) { return pending(); }

// Applications, selection and random bytes.
ServiceResult CardService::selectApplication(bool) { return pending(); }
ServiceResult CardService::selectAid(Bytes, bool) { return pending(); }
ServiceResult CardService::selectSecondApplication(bool) { return pending(); }
ServiceResult CardService::selectMasterFile() { return pending(); }
ServiceResult CardService::selectFile(const datamodel::ObjectPath&, std::uint64_t&) { return pending(); }
ServiceResult CardService::selectPath(const datamodel::ObjectPath&, bool) { return pending(); }
ServiceResult CardService::setCardData(const Bytes&) { return pending(); }
ServiceResult CardService::getRandom(std::uint8_t*, std::size_t) { return pending(); }
ServiceResult CardService::getChallenge(std::uint8_t, Bytes&) { return pending(); }

// Data objects by tag.
ServiceResult CardService::readDataObject(std::uint32_t, Bytes&, bool, bool) { return pending(); }
ServiceResult CardService::writeDataObject(std::uint32_t, const Bytes&, bool, bool) { return pending(); }

// Credentials: information, verification and status.
ServiceResult CardService::getPinInfo(std::uint8_t, CredentialStatus&, bool) { return pending(); }
ServiceResult CardService::isPinChangeRequired(bool&) { return pending(); }
ServiceResult CardService::getCredentialInfo(std::uint8_t, CredentialStatus&) { return pending(); }
ServiceResult CardService::verifyPin(datamodel::PasswordCredential*, OwnedSecret, std::uint8_t&) { return pending(); }
ServiceResult CardService::verifyBiometric(datamodel::BiometricCredential*, OwnedSecret, std::uint8_t&) {
  return pending();
}
ServiceResult CardService::externalAuthenticate(datamodel::ChallengeResponseCredential*, OwnedSecret,
                                                std::uint8_t&) {
  return pending();
}
ServiceResult CardService::resetPinStatus(datamodel::PasswordCredential*) { return pending(); }
ServiceResult CardService::resetBiometricStatus(datamodel::BiometricCredential*) { return pending(); }
ServiceResult CardService::readCredentialCounter(std::uint8_t, std::uint8_t&) { return pending(); }
ServiceResult CardService::getPinChangeState(std::uint8_t, bool&, bool&) { return pending(); }

// ICAO data groups.
ServiceResult CardService::readIcaoData(IcaoData&) { return pending(); }

// Card content: loading, look-ups, identifiers and export.
void CardService::exportJson(int, std::string&) {}
ServiceResult CardService::eraseCardContent(std::uint32_t, std::uint32_t, std::uint32_t) { return pending(); }
ServiceResult CardService::loadCardContent() { return pending(); }
ServiceResult CardService::updateChangeCounters() { return pending(); }
datamodel::Application* CardService::getDefaultApplication() { return nullptr; }
bool CardService::getDefaultApplicationAid(Bytes&) { return false; }
bool CardService::getDefaultApplicationPath(datamodel::ObjectPath&) { return false; }
ServiceResult CardService::createObjectFile(datamodel::DataObject*, const Bytes&) { return pending(); }
datamodel::Application* CardService::findApplicationByAid(const Bytes&, bool&) { return nullptr; }
ServiceResult CardService::deleteKeyFromCard(std::int32_t, std::int32_t, const datamodel::ObjectPath&) {
  return pending();
}
datamodel::Application* CardService::getFirstApplication() { return nullptr; }
ServiceResult CardService::getDefaultAccessConditions(const datamodel::DataObject*, datamodel::FileAccessCondition&) {
  return pending();
}
IdRange CardService::getOpaqueDataIdRange() { return {0, 0}; }
IdRange CardService::getCertificateIdRange() { return {0, 0}; }
IdRange CardService::getDirectoryIdRange() { return {0, 0}; }
IdRange CardService::getFileIdRange() { return {0, 0}; }
bool CardService::allocateOpaqueDataId(std::uint16_t&) { return false; }
bool CardService::allocateCertificateId(const datamodel::ObjectPath&, std::uint16_t&) { return false; }
bool CardService::allocateDirectoryId(std::uint16_t&) { return false; }
bool CardService::allocateFileId(std::uint16_t, std::uint16_t&) { return false; }
ServiceResult CardService::eraseCardObjects(std::uint32_t, std::uint32_t, std::uint32_t) { return pending(); }
ServiceResult CardService::finishCardErase() { return pending(); }

// Adding an object to the card content.
bool CardService::addObjectToCardContent(const datamodel::DataObject*) { return false; }

// Card files and objects.
ServiceResult CardService::readFile(const datamodel::ObjectPath&, Bytes&, bool, bool) { return pending(); }
ServiceResult CardService::readKspDataFile(const datamodel::ObjectPath&, Bytes&, bool) { return pending(); }
ServiceResult CardService::readPublicKey(const datamodel::ObjectPath&, bool, Bytes&) { return pending(); }
ServiceResult CardService::createDirectory(datamodel::Directory*) { return pending(); }
ServiceResult CardService::createFileInDirectory(const datamodel::ObjectPath&, datamodel::File*) { return pending(); }
ServiceResult CardService::writeObject(datamodel::DataObject*, bool) { return pending(); }
ServiceResult CardService::createFile(const datamodel::ObjectPath&, std::uint16_t,
                                      const datamodel::FileAccessCondition&) {
  return pending();
}
ServiceResult CardService::deleteFile(const datamodel::ObjectPath&) { return pending(); }
ServiceResult CardService::deleteFileWithEntry(const datamodel::ObjectPath&) { return pending(); }
ServiceResult CardService::deleteDirectory(const datamodel::ObjectPath&) { return pending(); }
ServiceResult CardService::deleteObject(std::int32_t, const datamodel::ObjectPath&) { return pending(); }
ServiceResult CardService::deleteKeyObject(std::int32_t, std::int32_t, const datamodel::ObjectPath&) {
  return pending();
}
ServiceResult CardService::writeFile(const datamodel::ObjectPath&, const Bytes&, std::uint64_t, bool, bool) {
  return pending();
}
ServiceResult CardService::writeKspDataFile(const datamodel::ObjectPath&, const Bytes&) { return pending(); }
ServiceResult CardService::resizeFile(std::uint16_t, std::uint32_t) { return pending(); }
ServiceResult CardService::readEcPublicPoint(std::uint8_t, Bytes&) { return pending(); }
ServiceResult CardService::readRsaModulus(std::uint8_t, Bytes&) { return pending(); }

// Key generation and import.
ServiceResult CardService::generateKeyPair(datamodel::PrivateKeyObject*, datamodel::PublicKeyObject*) {
  return pending();
}
ServiceResult CardService::generateSecretKey(datamodel::SecretKeyObject*) { return pending(); }
ServiceResult CardService::importKey(datamodel::DataObject*, std::uint8_t, std::uint32_t) { return pending(); }

}  // namespace scframework::card
