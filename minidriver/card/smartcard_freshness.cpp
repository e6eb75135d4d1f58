// Whether another process changed the card since this card object loaded it, and the load of
// the card's content again over the same connection.
#include <optional>

#include "minidriver/cache/cachemanager.h"
#include "minidriver/card/smartcard.h"
#include "minidriver/settings/filelogger.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "platform/winerror.h"
#include "scframework/card/cachedoor.h"
#include "scframework/piv/pivservice.h"

namespace kelvane::minidriver {

namespace {

using scframework::card::ServiceResult;

constexpr std::uint8_t kFreshnessRecord = 2;

}  // namespace

DWORD Smartcard::readCardFreshness(Bytes& record, bool& changed) {
  changed = false;
  scframework::piv::PivService* piv = getPivService();
  if (piv == nullptr) return SCARD_E_UNSUPPORTED_FEATURE;
  const std::optional<Bytes> seen = piv->stateRecordSeen();
  // What the reader's cache holds, asked before the read below stores the card's record there.
  Bytes cached;
  const bool cachedRecord =
      m_pCacheManager != nullptr &&
      m_pCacheManager->getData(readerName(), scframework::piv::PivService::recordCacheKey(kFreshnessRecord), cached);
  Bytes current;
  if (piv->readRecord(kFreshnessRecord, current, true) != ServiceResult::Success || current.empty())
    return SCARD_E_UNSUPPORTED_FEATURE;
  // A change of this context's own found another one before it, or the card refused its stamp:
  // the record cannot tell, and the shared cache was not stamped for the card as it is.
  const bool elsewhere = piv->cardChangedElsewhere();
  changed = !seen || *seen != current || elsewhere;
  m_bCacheFollowsCard = cachedRecord && cached == current && !elsewhere;
  if (changed)
    logInfoRaw(g_logger, u"\tThe card changed since it was loaded (the cache %hs)",
               m_bCacheFollowsCard ? "follows it" : "holds the card as it was");
  record = std::move(current);
  return 0;
}

DWORD Smartcard::reloadCardContent(bool userPinVerified) {
  if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
  const std::string& reader = readerName();
  if (m_pCacheManager != nullptr && !m_bCacheFollowsCard) {
    // Written before the change by processes that did not make it (another account's cache is
    // not this one): nothing of it holds.
    scframework::cache::SmSessionValues before;
    const bool stored = m_pCacheManager->getSMSession(reader, before);
    m_pCacheManager->removeReader(reader);
    // The secure-messaging session is no card content: it stays open for the processes that go on
    // in it, unless another one took its place meanwhile.
    scframework::cache::SmSessionValues after;
    if (stored && before.active != 0 && m_pCacheManager->getSMSession(reader, after) && after.active == 0) {
      scframework::cache::SmSessionValues reopened = after;
      reopened.active = before.active;
      before.active = 0;
      if (before == after) m_pCacheManager->replaceSMSession(reader, &after, reopened);
      reopened.wipe();
    }
    before.wipe();
    after.wipe();
    // The record just read is the card's: the load below need not read it once more.
    const scframework::piv::PivService* piv = getPivService();
    const std::optional<scframework::card::CacheAdmission> admission = scframework::card::CacheDoor::admit(
        {scframework::card::CacheSource::CardDescription}, m_pCardService.get());
    if (piv != nullptr && piv->stateRecordSeen() && admission)
      writeCacheEntry(*admission, scframework::piv::PivService::recordCacheKey(kFreshnessRecord),
                      *piv->stateRecordSeen());
  }
  m_ownCacheEntries.clear();
  m_contextRecords.clear();
  m_bReadForeignCacheEntry = false;
  ServiceResult rc = m_pCardService->loadCardContent();
  if (rc != ServiceResult::Success && m_pCardService->selectApplication(true) == ServiceResult::Success)
    rc = m_pCardService->loadCardContent();
  if (rc != ServiceResult::Success) {
    forgetCachedCard();
    return toScardError(static_cast<int>(scframework::card::toCode(rc)));
  }
  m_bUserPinVerified = userPinVerified;
  recordLoadedCard();
  if (m_pCacheManager != nullptr) {
    // The next card object's modification check compares the card's record with this stamp.
    const scframework::piv::PivService* piv = getPivService();
    MinidriverSettings* settings = g_settings.get();
    if (piv != nullptr && piv->stateRecordSeen() && settings != nullptr && settings->getCheckCardModification())
      m_pCacheManager->updateLastUpdate(reader, *piv->stateRecordSeen());
  }
  return 0;
}

}  // namespace kelvane::minidriver
