// Operations still to come: each answers NotImplemented (or nothing, false, none) and touches
// nothing. They move out of here, group by group, into files of their own.
#include "scframework/card/cardservice.h"

namespace scframework::card {

namespace {
// Gives the status-returning operations below one common answer. Their parameters are unnamed and
// unread, so an output reference keeps whatever the caller put in it; only the returned status
// tells that nothing was done.
constexpr ServiceResult pending() { return ServiceResult::NotImplemented; }
}  // namespace

// Card identity.
std::int32_t CardService::getPlatform() { return 0; }
// CardCapabilities is forward declared in the interface header, and a reference to it needs no
// more than that. A body that fills its members needs the full definition in view.
ServiceResult CardService::getCardCapabilities(CardCapabilities&) { return pending(); }
// Neither the serial number nor the format is written, so a caller that ignores the status goes on
// with its own initial values.
ServiceResult CardService::getFormattedSerialNumber(Bytes&, std::int32_t&, std::int32_t) { return pending(); }
ServiceResult CardService::getSerialNumber(Bytes&) { return pending(); }
ServiceResult CardService::getPlatformName(std::string&) { return pending(); }
ServiceResult CardService::getManufacturer(std::string&) { return pending(); }
ServiceResult CardService::refreshStateRecord(Bytes) { return pending(); }
// The label is dropped, so a following getLabel cannot give it back; both answer NotImplemented.
ServiceResult CardService::setLabel(std::string) { return pending(); }
// An integer the caller left uninitialised stays uninitialised, so it may be read only after
// Success.
ServiceResult CardService::getAppletVersion(std::uint32_t&) { return pending(); }
ServiceResult CardService::getCommercialVersion(Bytes&) { return pending(); }
ServiceResult CardService::getInternalVersion(Bytes&) { return pending(); }
ServiceResult CardService::getLabel(std::string&) { return pending(); }
ServiceResult CardService::getPlatformVersion(std::int32_t&) { return pending(); }
ServiceResult CardService::getCardIdentification(Bytes&, Bytes&, Bytes&) { return pending(); }

// PIN change, unblock and credential dispatch.
ServiceResult CardService::verifyCredential(std::uint8_t, OwnedSecret, std::uint8_t&) { return pending(); }
ServiceResult CardService::resetCredentialSecurityStatus(std::uint8_t) { return pending(); }
ServiceResult CardService::changeCredential(std::uint8_t, OwnedSecret, OwnedSecret) { return pending(); }
ServiceResult CardService::reservedCredentialOperationA(std::uint8_t, std::uint32_t, OwnedSecret) {
  return pending();
}
ServiceResult CardService::reservedCredentialOperationB(std::uint8_t, std::uint32_t) { return pending(); }
ServiceResult CardService::resetCredentialRetryCounter(std::uint8_t) { return pending(); }
ServiceResult CardService::unblockCredential(std::uint8_t, OwnedSecret) { return pending(); }
ServiceResult CardService::changePin(datamodel::PasswordCredential*, OwnedSecret, OwnedSecret) { return pending(); }
ServiceResult CardService::resetPinRetryCounter(datamodel::PasswordCredential*) { return pending(); }
ServiceResult CardService::resetBiometricRetryCounter(datamodel::BiometricCredential*) { return pending(); }
ServiceResult CardService::unblockPin(datamodel::PasswordCredential*, OwnedSecret) { return pending(); }
ServiceResult CardService::unblockBiometric(datamodel::BiometricCredential*, OwnedSecret) { return pending(); }
ServiceResult CardService::onCredentialChanged(datamodel::Credential*, std::int32_t) { return pending(); }

// ICAO data groups.
ServiceResult CardService::readIcaoData(IcaoData&) { return pending(); }

// Card content: loading, look-ups, identifiers and export.
void CardService::exportJson(int, std::string&) {}
ServiceResult CardService::eraseCardContent(std::uint32_t, std::uint32_t, std::uint32_t) { return pending(); }
ServiceResult CardService::loadCardContent() { return pending(); }
ServiceResult CardService::updateChangeCounters() { return pending(); }
// Null comes without a status to tell why, so callers need a null check before any member access.
datamodel::Application* CardService::getDefaultApplication() { return nullptr; }
// False leaves the output untouched, so an AID from an earlier call may still be in it.
bool CardService::getDefaultApplicationAid(Bytes&) { return false; }
// unblockPin asks for this path before it resets the user PIN under one card profile. On false it
// skips selectPath and still goes on to the reset, which then acts in whatever the card has
// selected at that moment.
bool CardService::getDefaultApplicationPath(datamodel::ObjectPath&) { return false; }
ServiceResult CardService::createObjectFile(datamodel::DataObject*, const Bytes&) { return pending(); }
// The bool reference is not set, not even to false. A caller has to initialise it or go by the
// null pointer alone.
datamodel::Application* CardService::findApplicationByAid(const Bytes&, bool&) { return nullptr; }
ServiceResult CardService::deleteKeyFromCard(std::int32_t, std::int32_t, const datamodel::ObjectPath&) {
  return pending();
}
datamodel::Application* CardService::getFirstApplication() { return nullptr; }
ServiceResult CardService::getDefaultAccessConditions(const datamodel::DataObject*, datamodel::FileAccessCondition&) {
  return pending();
}
// Both members are zero in all four range getters, so their results cannot be told apart. The
// allocators below do not consult them and refuse outright.
IdRange CardService::getOpaqueDataIdRange() { return {0, 0}; }
IdRange CardService::getCertificateIdRange() { return {0, 0}; }
IdRange CardService::getDirectoryIdRange() { return {0, 0}; }
IdRange CardService::getFileIdRange() { return {0, 0}; }
// The identifier travels through the reference and the bool tells whether it is valid. With false
// it is left as it was, so a caller that starts from 0 still holds 0.
bool CardService::allocateOpaqueDataId(std::uint16_t&) { return false; }
bool CardService::allocateCertificateId(const datamodel::ObjectPath&, std::uint16_t&) { return false; }
bool CardService::allocateDirectoryId(std::uint16_t&) { return false; }
bool CardService::allocateFileId(std::uint16_t, std::uint16_t&) { return false; }
ServiceResult CardService::eraseCardObjects(std::uint32_t, std::uint32_t, std::uint32_t) { return pending(); }
ServiceResult CardService::finishCardErase() { return pending(); }

// Adding an object to the card content.
bool CardService::addObjectToCardContent(const datamodel::DataObject*) { return false; }

// Key generation and import.
ServiceResult CardService::generateKeyPair(datamodel::PrivateKeyObject*, datamodel::PublicKeyObject*) {
  // Both key objects stay as the caller built them; no public part is filled in here.
  return pending();
}
ServiceResult CardService::generateSecretKey(datamodel::SecretKeyObject*) { return pending(); }
ServiceResult CardService::importKey(datamodel::DataObject*, std::uint8_t, std::uint32_t) { return pending(); }

// Private-key operations by mechanism.
ServiceResult CardService::internalAuthenticate(std::uint32_t, std::uint32_t, const core::ByteBuffer&,
                                                core::ByteBuffer&) {
  return pending();
}
// The one-byte argument stands third here and in the RSA and EC variants, while decipherData and
// encipherData take it last. Integers convert silently, so check its position when forwarding.
ServiceResult CardService::computeSignature(std::uint32_t, std::uint32_t, std::uint8_t, const core::ByteBuffer&,
                                            core::ByteBuffer&) {
  return pending();
}
ServiceResult CardService::decipherData(std::uint32_t, std::uint32_t, const core::ByteBuffer&, core::ByteBuffer&,
                                        std::uint8_t) {
  return pending();
}
ServiceResult CardService::encipherData(std::uint32_t, std::uint32_t, const core::ByteBuffer&, core::ByteBuffer&,
                                        std::uint8_t) {
  return pending();
}
// The first buffer is const input, the second the output. The output is neither cleared nor
// resized, so its old length says nothing about a result.
ServiceResult CardService::ecKeyAgreement(std::uint32_t, std::uint32_t, const core::ByteBuffer&, core::ByteBuffer&) {
  return pending();
}
ServiceResult CardService::rsaInternalAuthenticate(std::uint32_t, std::uint32_t, const core::ByteBuffer&,
                                                   core::ByteBuffer&) {
  return pending();
}
ServiceResult CardService::rsaComputeSignature(std::uint32_t, std::uint32_t, std::uint8_t, const core::ByteBuffer&,
                                               core::ByteBuffer&) {
  return pending();
}
ServiceResult CardService::ecInternalAuthenticate(std::uint32_t, std::uint32_t, const core::ByteBuffer&,
                                                  core::ByteBuffer&) {
  return pending();
}
ServiceResult CardService::ecComputeSignature(std::uint32_t, std::uint32_t, std::uint8_t, const core::ByteBuffer&,
                                              core::ByteBuffer&) {
  return pending();
}
// Takes no one-byte argument, unlike decipher below, so code that routes to either has to drop or
// supply it.
ServiceResult CardService::rsaDecipher(std::uint32_t, std::uint32_t, const core::ByteBuffer&, core::ByteBuffer&) {
  return pending();
}
ServiceResult CardService::encipher(std::uint32_t, std::uint32_t, std::uint8_t, const core::ByteBuffer&,
                                    core::ByteBuffer&) {
  return pending();
}
ServiceResult CardService::decipher(std::uint32_t, std::uint32_t, std::uint8_t, const core::ByteBuffer&,
                                    core::ByteBuffer&) {
  return pending();
}

}  // namespace scframework::card
