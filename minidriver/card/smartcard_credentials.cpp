// The minidriver's PIN ids over the card service's credentials.
#include "minidriver/card/smartcard.h"
#include "platform/winerror.h"

namespace kelvane::minidriver {

namespace {

using scframework::datamodel::Credential;
using scframework::datamodel::CredentialMap;

// With ids 1 and 2 kept for fixed roles, ids 3 to 8 leave room for six further credentials.
constexpr std::uint8_t kLastPinId = 8;

// Null entries are passed over, and the first match in the map's order wins. The returned pointer
// is not owned by the caller.
Credential* first(const CredentialMap& credentials, std::int32_t secretType, std::int32_t purpose) {
  for (const auto& [id, credential] : credentials)
    if (credential && credential->getSecretType() == secretType && credential->getSecretPurpose() == purpose)
      return credential.get();
  return nullptr;
}

}  // namespace

PinIdMap Smartcard::getCredentials(bool includeBiometric) {
  PinIdMap map;
  if (!m_pCardService) return map;
  using namespace scframework::datamodel;
  const CredentialMap& credentials = m_pCardService->getCredentials();
  Credential* user = first(credentials, kSecretPassword, kPurposeUser);
  Credential* challengeResponse = first(credentials, kSecretChallengeResponse, kPurposeAdministration);
  Credential* adminPassword = nullptr;
  // A password takes the administration role only when there is no challenge-response credential.
  // If there is one, adminPassword stays null and an administration password is numbered from 3 on
  // like any other.
  if (!challengeResponse) {
    adminPassword = first(credentials, kSecretPassword, kPurposeAdministration);
    if (!adminPassword) adminPassword = first(credentials, kSecretPassword, kPurposeUnblock);
  }
  if (user) map[1] = user;
  if (challengeResponse || adminPassword) map[2] = challengeResponse ? challengeResponse : adminPassword;

  // Numbering starts at 3 even when id 1 or 2 is unfilled, so a missing role does not shift the
  // others.
  std::uint8_t next = 3;
  for (const auto& [id, credential] : credentials) {
    if (next > kLastPinId) break;
    Credential* c = credential.get();
    if (c && c->getSecretType() == kSecretPassword && c != user && c != challengeResponse && c != adminPassword)
      map[next++] = c;
  }
  if (includeBiometric) {
    // Biometric credentials come after all passwords, so asking for them leaves the password ids
    // unchanged.
    for (const auto& [id, credential] : credentials) {
      if (next > kLastPinId) break;
      Credential* c = credential.get();
      if (c && c->getSecretType() == kSecretBiometric && c != user && c != challengeResponse) map[next++] = c;
    }
  }
  return map;
}

// An unknown pinId is no error: it returns 0 with credentialId 0. Only an empty map, as without a
// card service, fails.
DWORD Smartcard::getCredentialReference(BYTE pinId, BYTE& credentialId, BYTE& secondCredentialId) {
  credentialId = 0;
  secondCredentialId = 0;
  const PinIdMap map = getCredentials(true);
  if (map.empty()) return SCARD_E_UNEXPECTED;
  const auto it = map.find(pinId);
  if (it != map.end() && it->second) credentialId = it->second->getCredentialId();
  return 0;
}

}  // namespace kelvane::minidriver
