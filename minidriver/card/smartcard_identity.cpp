// The card identity and the root files of the card object.
#include <algorithm>

#include "minidriver/cache/cachemanager.h"
#include "minidriver/card/cardidentity.h"
#include "minidriver/card/smartcard.h"
#include "minidriver/card/smartcardshared.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/winerror.h"
#include "scframework/card/servicetypes.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/piv/pivservice.h"

namespace kelvane::minidriver {

namespace {

using scframework::card::ServiceResult;

// Byte 0 is set to 1, byte 1 stays 0 and bytes 2 to 5 carry the freshness value, so 6 - 2 = 4
// bytes are filled in.
constexpr std::size_t kCardCfLength = 6;
constexpr std::size_t kCardCfFreshnessOffset = 2;

// The name takes four of the eight bytes, and zeros fill the rest.
const Bytes kCardApps = {'m', 's', 'c', 'p', 0, 0, 0, 0};

// Bytes 2 to 5 of a cardcf from the crypto library's generator.
void randomFreshness(Bytes& cardCf) {
  // The buffer must already have its six bytes, since the copy below overwrites and does not grow
  // it.
  const scframework::core::IntBuffer<unsigned char> random =
      scframework::crypto::generateRandomBytes(static_cast<std::int32_t>(kCardCfLength - kCardCfFreshnessOffset));
  std::copy(random.begin(), random.end(), cardCf.begin() + kCardCfFreshnessOffset);
}

}  // namespace

// On failure cardId is left empty, so no earlier id survives in the caller's buffer.
DWORD Smartcard::getCardId(Bytes& cardId) {
  if (!m_pCardService) {
    cardId.clear();
    return SCARD_F_UNKNOWN_ERROR;
  }
  Bytes identifier;
  const ServiceResult result = m_pCardService->getSerialNumber(identifier);
  if (result != ServiceResult::Success) {
    cardId.clear();
    return toScardError(code(result));
  }
  cardId = cardIdFromIdentifier(identifier);
  // The id is registered for single sign-on only once it has been read, under the PIN and the
  // fingerprint credential alike. The outcome of the registration does not affect the return
  // value.
  if (isSsoEnabled() && m_pCacheManager && m_pCacheManager->isSsoValid()) {
    const std::string guid = cardGuidText(cardId);
    const std::string reader = readerName();
    m_pCacheManager->addSsoCardId(reader, guid, kSsoPinCredential);
    m_pCacheManager->addSsoCardId(reader, guid, kSsoFingerprintCredential);
  }
  return 0;
}

// Goes through getCardId, so asking for the GUID also makes the single sign-on registration.
DWORD Smartcard::getCardGuid(std::string& guid) {
  Bytes cardId;
  const DWORD result = getCardId(cardId);
  if (result != 0) {
    guid.clear();
    return result;
  }
  guid = cardGuidText(cardId);
  return 0;
}

DWORD Smartcard::getSerialNumber(Bytes& serialNumber) {
  if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
  MinidriverSettings* settings = g_settings.get();
  Bytes number;
  std::int32_t serviceFormat = kSerialFormatUnknown;
  const ServiceResult result = m_pCardService->getFormattedSerialNumber(
      number, serviceFormat, settings ? settings->getSerialNumberOrigin() : 0);
  if (result == ServiceResult::Success && !number.empty()) {
    // A configured format overrides the one the service reports; kSerialFormatUnknown, also used
    // without settings, means the service's format applies.
    const std::int32_t configured = settings ? settings->getSerialNumberFormat() : kSerialFormatUnknown;
    formatSerialNumber(number, configured != kSerialFormatUnknown ? configured : serviceFormat, serialNumber);
  }
  return toScardError(code(result));
}

// The freshness bytes come from a hash over the certificates and the state record, so unchanged
// input gives the same value again. Where there is nothing to hash they are random, which makes
// the value very likely to differ from the last one. Each path returns 0.
DWORD Smartcard::getCardCf(Bytes& cardCf) {
  cardCf.assign(kCardCfLength, 0);
  cardCf[0] = 1;
  if (!m_pCardService) {
    randomFreshness(cardCf);
    return 0;
  }
  Bytes state;
  // A failed read counts as an empty state record, and the certificates alone then decide the
  // value.
  if (m_pCardService->readStateRecord(state, true) != ServiceResult::Success) state.clear();
  scframework::datamodel::CardContent* content = m_pCardService->getCardContent();
  if (!content) {
    randomFreshness(cardCf);
    return 0;
  }
  const std::unique_ptr<scframework::crypto::Hash> sha256 = scframework::crypto::createHash(scframework::crypto::HASH_SHA256);
  bool anyCertificate = false;
  for (const auto& application : content->applications()) {
    for (const auto& entry : application->certificates()) {
      const auto* certificate = dynamic_cast<const scframework::datamodel::X509CertificateObject*>(entry.get());
      if (!certificate) continue;
      anyCertificate = true;
      Bytes value = certificate->getValue();
      // A certificate whose value is not loaded is read from the card for the hash only; the
      // object in the content is not filled.
      if (value.empty()) m_pCardService->readFile(certificate->getPath(), value, false, false);
      sha256->update(value);
    }
  }
  // Hashing nothing would give the same digest for every such card, and a change could not show.
  if (!anyCertificate && state.empty()) {
    randomFreshness(cardCf);
    return 0;
  }
  // The state record goes in after the certificates. Order counts in a hash, so the same
  // certificates in another sequence give another value.
  sha256->update(state);
  Bytes digest(static_cast<std::size_t>(sha256->getDigestLength()));
  sha256->final(digest.data());
  // Only the first 4 of the 32 digest bytes are kept.
  std::copy_n(digest.begin(), kCardCfLength - kCardCfFreshnessOffset, cardCf.begin() + kCardCfFreshnessOffset);
  return 0;
}

// The answer is a constant and needs no card access.
DWORD Smartcard::getCardApps(Bytes& cardApps) {
  cardApps = kCardApps;
  return 0;
}

}  // namespace kelvane::minidriver
