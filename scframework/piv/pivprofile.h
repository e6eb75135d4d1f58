// The card model of a PIV card of applet 0240 and later: one application "PIV" with its
// mechanisms, credentials (from the discovery policy and 3FF3), certificates and data objects
// (from 3FF6), off-card certificates and keys (from 3FF7). The profile reads the card only
// through the service and writes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scframework/card/servicetypes.h"
#include "scframework/datamodel/cardcontent.h"
#include "scframework/piv/pivdataelements.h"

namespace scframework::crypto {
class CertificateHandle;
}

namespace scframework::piv {

class PivService;
struct DiscoverySummary;

// Rule bytes of 3FF6 and 3FF7: 00 always, FF never, else the low nibble names the credential.
bool requiresCredential(std::uint8_t rule);
bool updateAllowed(std::uint8_t rule);
// The credentials a card holds, as far as a rule asks for them: the administration key, and the
// user PIN (application or global) and the fingerprint, each asked only when a rule names it.
struct HeldCredentials {
  bool administrator = false;
  std::function<bool()> pin;
  std::function<bool()> fingerprint;
};
// Whether an update rule (3FF6) or a key's administration rule (3FF7) lets the holder of the
// credentials write: the administration key always; 00 always, FF never; else by the low nibble:
// 1 to 5, 8, 9 the PIN, A the fingerprint, 6 the administration key alone. A combination of
// credentials (bits 20) and a nibble not named here are left to the card: true.
bool updatePermitted(std::uint8_t rule, const HeldCredentials& held);
// The model credential a rule asks for: 0 for none, FF for never or not found.
std::uint8_t defaultCredentialFor(std::uint8_t rule, const datamodel::CredentialMap& credentials);

std::unique_ptr<datamodel::PasswordCredential> createPinCredential(std::int32_t secretPurpose,
                                                                   std::uint8_t credentialId,
                                                                   std::uint8_t cardCredentialId,
                                                                   const std::string& label, bool local,
                                                                   const datamodel::PinAttribute& pinAttribute);
datamodel::PinAttribute makePinAttribute(std::uint8_t minSize, std::uint8_t maxSize, std::uint8_t reservedSize,
                                         std::int32_t format, bool padded, std::uint8_t paddingChar,
                                         bool caseSensitive, bool initialized, bool contextDependent,
                                         std::uint32_t changeDelay);
// 0x00 gives 5, 0x20 gives 0, 0x40 to 0x60 give 2, any other value 1.
std::int32_t pinFormatFromPolicy(std::uint8_t bits);
// Minimum from the low nibble, 16 (bit 80) or 8 as maximum, format from bits 70.
datamodel::PinAttribute pinAttributeFromPolicy(std::uint8_t policy);
// The attributes used without a 3FF3 record.
datamodel::PinAttribute defaultUserPinAttribute();
datamodel::PinAttribute defaultUnblockPinAttribute();

// By PIV algorithm identifier; 0, [23] and empty for unknown ones.
std::uint32_t keySizeForAlgorithm(std::uint32_t algorithm);
std::vector<std::int32_t> signatureMechanismsForAlgorithm(std::uint32_t algorithm);
// DER object identifier of the curve of an EC algorithm.
datamodel::Bytes ecParamsForAlgorithm(std::uint32_t algorithm);
// DER object identifier of a built-in curve by name; empty when the name is not one.
datamodel::Bytes ecParamsForCurveName(const std::string& curveName);

// True without a certificate or a value, when the key usage allows key or data encipherment
// or key agreement (or is absent), or when the extended key usage names smart-card logon.
bool certificateAllowsDecipherment(const crypto::CertificateHandle& certificate);
bool certificateAllowsDecipherment(const datamodel::Bytes& keyId, datamodel::Application* application);

// True when an X.509 certificate of the application has the identifier.
bool hasCertificateWithId(datamodel::Application& application, const datamodel::Bytes& id);

// Copies of the application's credentials; the first of an identifier wins.
datamodel::CredentialMap cloneCredentialMap(datamodel::Application& application);
datamodel::BiometricCredential* findUserBiometricCredential(const datamodel::CredentialMap& credentials);

// One entry of the off-card key history file: the key reference and the certificate.
struct OffCardCertificate {
  std::uint8_t keyReference = 0;
  datamodel::Bytes certificate;
};
// 30 L { 30 L { 02 01 <key reference> <certificate> } ... }: at most the first 20 entries, each
// of at least 3 bytes (shorter ones are skipped). None when the bytes are not such a file.
std::optional<std::vector<OffCardCertificate>> parseOffCardCertificates(const datamodel::Bytes& file);

class PivProfile {
 public:
  PivProfile(const card::Settings& settings, bool contactless, datamodel::Bytes offCardCertificates);
  virtual ~PivProfile();
  PivProfile(const PivProfile&) = delete;
  PivProfile& operator=(const PivProfile&) = delete;

  std::unique_ptr<datamodel::CardContent> buildCardContent(PivService& service);

  virtual void addCryptoMechanisms(PivService& service, datamodel::Application& application);
  virtual void addCredentials(PivService& service, const DiscoverySummary* discovery,
                              datamodel::Application& application);
  virtual void addKeys(PivService& service, datamodel::Application& application);
  virtual void addDataObjects(PivService& service, datamodel::Application& application);
  virtual void addOffCardCertificates(PivService& service, datamodel::Application& application);
  virtual void addRsaPrivateKey(const KeyContainerRecord& record, PivService& service,
                                datamodel::Application& application);
  virtual void addEcPrivateKey(const KeyContainerRecord& record, PivService& service,
                               datamodel::Application& application);
  virtual void addSecretKey(const KeyContainerRecord& record, PivService& service,
                            datamodel::Application& application);

 protected:
  // The rule of the interface in use.
  std::uint8_t useRule(const KeyContainerRecord& record) const;
  std::uint8_t readRule(const ContainerInfoRecord& record) const;
  // The applet version, read when not known yet.
  static std::uint32_t appletVersionOf(PivService& service);
  void addPrivateKey(const KeyContainerRecord& record, PivService& service, datamodel::Application& application,
                     bool rsa);

  datamodel::Bytes m_offCardCertificates;
  card::Settings m_settings;
  bool m_bContactless;
};

std::unique_ptr<datamodel::CardContent> buildPivCardContent(PivService& service, const card::Settings& settings,
                                                            bool contactless,
                                                            const datamodel::Bytes& offCardCertificates);

}  // namespace scframework::piv
