// Operations still to come: each answers NotImplemented (or nothing, false, none) and touches
// nothing. They move out of here, group by group, into files of their own.
#include "scframework/card/cardservice.h"

namespace scframework::card {

namespace {
constexpr ServiceResult pending() { return ServiceResult::NotImplemented; }
}  // namespace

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

// Key generation and import.
ServiceResult CardService::generateKeyPair(datamodel::PrivateKeyObject*, datamodel::PublicKeyObject*) {
  return pending();
}
ServiceResult CardService::generateSecretKey(datamodel::SecretKeyObject*) { return pending(); }
ServiceResult CardService::importKey(datamodel::DataObject*, std::uint8_t, std::uint32_t) { return pending(); }

// Private-key operations by mechanism.
ServiceResult CardService::internalAuthenticate(std::uint32_t, std::uint32_t, const core::ByteBuffer&,
                                                core::ByteBuffer&) {
  return pending();
}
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
