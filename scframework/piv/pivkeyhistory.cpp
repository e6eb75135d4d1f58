// The Key History Object (5FC10C): read into the service's summary, rewritten after changes of
// keys and certificates from the retired key-management slots 82 to 95 where the card lists
// them (3FF7, 3FF6).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/core/textutils.h"
#include "scframework/iso7816/smallelements.h"
#include "scframework/piv/pivhelpers.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/pivtables.h"

namespace scframework::piv {

namespace {

constexpr std::uint8_t kFirstRetiredKey = 0x82;
constexpr std::uint8_t kLastRetiredKey = 0x95;

struct RetiredKeyCounts {
  int withKey = 0;   // slots 82..95 holding a key
  int withCert = 0;  // of those, the ones whose certificate container holds something
  int unlisted = 0;  // slots 82..95 without a key-container record
};

RetiredKeyCounts countRetiredKeys(const std::vector<KeyContainerRecord>& keys,
                                  const std::vector<ContainerInfoRecord>& containers) {
  RetiredKeyCounts counts;
  for (unsigned reference = kFirstRetiredKey; reference <= kLastRetiredKey; ++reference) {
    bool listed = false;
    bool present = false;
    for (const KeyContainerRecord& record : keys) {
      if (record.keyReference != reference) continue;
      listed = true;
      present = present || record.present;
    }
    if (!listed) ++counts.unlisted;
    if (!present) continue;
    ++counts.withKey;
    const std::uint32_t tag = PivService::keyReferenceToTag(static_cast<std::uint8_t>(reference));
    for (const ContainerInfoRecord& record : containers) {
      if (record.tag == tag && record.size > 0) {
        ++counts.withCert;
        break;
      }
    }
  }
  return counts;
}

}  // namespace

ServiceResult PivService::readKeyHistory() {
  Bytes object;
  const ServiceResult result = readDataObject(kKeyHistoryTag, object, false, false);
  if (result != ServiceResult::Success) return result;
  const auto element = parseKeyHistory(object.data(), object.size());
  m_pKeyHistorySummary = element ? element->makeSummary() : nullptr;
  return ServiceResult::Success;
}

ServiceResult PivService::updateKeyHistory(ServiceResult* refusedChange) {
  if (refusedChange != nullptr) *refusedChange = ServiceResult::Success;
  if (m_settings.disableKeyHistoryUpdate) return ServiceResult::Success;
  const ServiceResult read = readKeyHistory();
  if (m_settings.disableKeyHistoryCreation && !m_pKeyHistorySummary) return ServiceResult::Success;
  if (read != ServiceResult::Success) return read;
  const KeyHistorySummary* history = m_pKeyHistorySummary.get();

  if (m_dataCacheCallbacks.removeData) {
    for (std::uint32_t tag : {kKeyContainerInfoTag, kContainerInfoTag, kKeyHistoryTag})
      m_dataCacheCallbacks.removeData(dataObjectCacheKey(tag));
  }
  // Counted only from both lists as the card gives them now; a card that keeps neither (a plain
  // PIV card) or whose lists cannot be read keeps its key history as it is.
  ServiceResult records = readKeyContainerInfo();
  if (records == ServiceResult::Success) records = readContainerInfo();
  if (records == ServiceResult::NotFound || records == ServiceResult::NotImplemented) return ServiceResult::Success;
  if (records != ServiceResult::Success) return records;
  if (!m_pKeyContainerInfo || !m_pContainerInfo) return ServiceResult::Success;

  const RetiredKeyCounts counts = countRetiredKeys(*m_pKeyContainerInfo, *m_pContainerInfo);
  const int offCard = history ? counts.withKey - counts.withCert : 0;
  // Slots the list does not name may hold keys the card counts: no count lower than the card's then.
  if (history && counts.unlisted > 0 &&
      (counts.withCert < history->keysWithOnCardCerts || offCard < history->keysWithOffCardCerts))
    return ServiceResult::Success;

  const KeyHistoryElement element(static_cast<std::uint8_t>(counts.withCert), static_cast<std::uint8_t>(offCard),
                                  history ? history->offCardCertURL : std::string());
  const core::ByteBuffer content = iso7816::dataElementToBytes(element);
  const ServiceResult written = checkCardResult(pivCard() ? pivCard()->putData(kKeyHistoryTag, content, false, false)
                                                          : card::CardResult::GeneralError);
  // Where the object says so already, the card's refusal (a card may let only the administrator
  // write it) leaves it as true as the write would.
  const bool unchanged =
      history && history->keysWithOnCardCerts == counts.withCert && history->keysWithOffCardCerts == offCard;
  if (refusedChange != nullptr && !unchanged) *refusedChange = written;
  return written;
}

}  // namespace scframework::piv
