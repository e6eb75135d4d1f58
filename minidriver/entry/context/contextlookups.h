// Look-ups over the loaded card content and over the card object's PIN id map. None of them changes
// what it is given; returned pointers point into the content or the map.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "scframework/datamodel/cardcontent.h"
#include "scframework/datamodel/credential.h"
#include "scframework/datamodel/dataobject.h"
#include "scframework/datamodel/keyobject.h"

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

// PIN id 1, PIN id 2, and the first fingerprint credential (secret type 1, purpose 0) of the map.
scframework::datamodel::Credential* findRoleUserCredential(const PinIdMap& credentials);
scframework::datamodel::Credential* findAdminCredential(const PinIdMap& credentials);
scframework::datamodel::Credential* findUserCredential(const PinIdMap& credentials);

}  // namespace kelvane::minidriver
