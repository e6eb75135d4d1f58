// Look-ups over the loaded card content and over the card object's PIN id map, and the
// descriptions of a credential that the PIN-information properties give. None of them changes
// what it is given, takes a lock or reads the card; returned pointers point into the content or
// the map.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/wintypes.h"
#include "scframework/datamodel/cardcontent.h"
#include "scframework/datamodel/credential.h"
#include "scframework/datamodel/dataobject.h"
#include "scframework/datamodel/keyobject.h"

namespace scframework::card {
class CardServiceInterface;
}

namespace kelvane::minidriver {

// PIN id (1 user, 2 administrator, 3 to 8 further) to a credential the card service owns.
using PinIdMap = std::map<std::uint8_t, scframework::datamodel::Credential*>;

// Searches run over the applications in list order and stop at the first match; a null content
// gives none (or false).
scframework::datamodel::X509CertificateObject* findCertificateById(scframework::datamodel::CardContent* content,
                                                                   const std::vector<std::uint8_t>& id);
scframework::datamodel::X509CertificateObject* findCertificateByLabel(scframework::datamodel::CardContent* content,
                                                                      const std::string& label);
// By the certificate bytes: every application's "certificates" first, then the "trustedCertificates".
scframework::datamodel::X509CertificateObject* findCertificateObject(scframework::datamodel::CardContent* content,
                                                                     const std::vector<std::uint8_t>& der);
scframework::datamodel::PrivateKeyObject* findPrivateKeyById(scframework::datamodel::CardContent* content,
                                                             const std::vector<std::uint8_t>& id);
scframework::datamodel::PublicKeyObject* findPublicKeyById(scframework::datamodel::CardContent* content,
                                                           const std::vector<std::uint8_t>& id);
// A non-empty "trustedCertificates" list, or a user certificate whose identifier matches no private key.
bool hasTrustedCertificates(scframework::datamodel::CardContent* content);

// The AIDs to select before the credential of that identifier is used: none for a global
// credential (or without content), else the non-empty AID of the first application whose local
// credentials hold it.
std::vector<std::vector<std::uint8_t>> credentialApplicationAids(scframework::card::CardServiceInterface& service,
                                                                 std::uint8_t credentialId);
// The condition stored for the key operation, else the empty condition {0, 0, 0}.
scframework::datamodel::AccessCondition keyOperationAccessCondition(scframework::datamodel::KeyOperationAccess operations,
                                                                    std::int32_t operation);

// Role look-ups on a PIN id map; "first" is the smallest PIN id.
// The credential under the PIN id, or NULL.
scframework::datamodel::Credential* credentialOfPinId(const PinIdMap& credentials, DWORD pinId);
// PIN id 1 and PIN id 2.
scframework::datamodel::Credential* findRoleUserCredential(const PinIdMap& credentials);
scframework::datamodel::Credential* findAdminCredential(const PinIdMap& credentials);
// The user's fingerprint: the first credential of secret type 1 and purpose 0; its PIN id, else 0.
scframework::datamodel::Credential* findUserCredential(const PinIdMap& credentials);
std::uint8_t findUserFingerprintPinId(const PinIdMap& credentials);
// The first password credential of purpose 3, else the first of purpose 4.
scframework::datamodel::Credential* findUnblockCredential(const PinIdMap& credentials);
// ROLE_USER for "user", ROLE_ADMIN for "admin" (compared whole, case-sensitively), 0 otherwise.
DWORD pinIdOfUserName(const char16_t* userName) noexcept;

// The PIN id of the first credential with the identifier: 0 for identifier 0, 0xFF for none.
std::uint8_t pinIdOfCredentialId(const PinIdMap& credentials, std::uint8_t credentialId);
// Bit (PIN id mod 32) of that credential; 0 for identifier 0 and for none.
DWORD pinSetOfCredentialId(const PinIdMap& credentials, std::uint8_t credentialId);
// The PIN set of the credentials with these identifiers: 0 for an empty list or one holding 0;
// bit 2 when PIN id 2's credential is among them.
DWORD pinSetOfCredentialIds(const PinIdMap& credentials, const std::vector<std::uint8_t>& credentialIds);

// What the extended PIN information tells of a credential; 0xFFFFFFFF for "not given".
// The credential-type number from its purpose and secret type.
DWORD credentialTypeCode(const scframework::datamodel::Credential* credential);
// Secret type 1 → 1, 4 → 5, 3 → 6.
DWORD biometricTypeCode(const scframework::datamodel::Credential* credential);
// The biometric sub-types of its BioInfo list as bits, with bit 31 when any; 0xFFFFFFFF for a
// credential that is not biometric.
DWORD biometricSubTypeMask(const scframework::datamodel::Credential* credential);

}  // namespace kelvane::minidriver
