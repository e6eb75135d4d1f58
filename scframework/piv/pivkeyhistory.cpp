// The Key History Object (5FC10C): read into the service's summary, rewritten after changes of
// keys and certificates from the retired key-management slots 82 to 95.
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

constexpr std::uint32_t kKeyHistoryTag = 0x5FC10C;
constexpr std::uint8_t kFirstRetiredKey = 0x82;
constexpr std::uint8_t kLastRetiredKey = 0x95;

}  // namespace

ServiceResult PivService::readKeyHistory() {
  Bytes object;
  const ServiceResult result = readDataObject(kKeyHistoryTag, object, false, false);
  if (result != ServiceResult::Success) return result;
  const auto element = parseKeyHistory(object.data(), object.size());
  m_pKeyHistorySummary = element ? element->makeSummary() : nullptr;
  return ServiceResult::Success;
}

ServiceResult PivService::updateKeyHistory() {
  if (m_settings.disableKeyHistoryUpdate) return ServiceResult::Success;
  const ServiceResult read = readKeyHistory();
  if (m_settings.disableKeyHistoryCreation && !m_pKeyHistorySummary) return ServiceResult::Success;
  if (read != ServiceResult::Success) return read;
  const bool hadHistory = m_pKeyHistorySummary != nullptr;
  const std::string url = hadHistory ? m_pKeyHistorySummary->offCardCertURL : std::string();

  if (m_dataCacheCallbacks.removeData) {
    for (std::uint32_t tag : {kKeyContainerInfoTag, kContainerInfoTag, kKeyHistoryTag})
      m_dataCacheCallbacks.removeData(dataObjectCacheKey(tag));
  }
  // Both lists come from the card again; a list that cannot be read stays as it was.
  Bytes bytes;
  if (readDataObject(kKeyContainerInfoTag, bytes, false, false) == ServiceResult::Success) {
    const Bytes value = discretionaryValue(bytes);
    if (!value.empty()) {
      const auto element = parseKeyContainerInfo(value.data(), value.size());
      m_pKeyContainerInfo = element ? element->copyRecords() : nullptr;
    }
  }
  bytes.clear();
  if (readDataObject(kContainerInfoTag, bytes, false, false) == ServiceResult::Success) {
    const Bytes value = discretionaryValue(bytes);
    if (!value.empty()) {
      const auto element = parseContainerInfo(value.data(), value.size());
      m_pContainerInfo =
          element ? std::make_unique<std::vector<ContainerInfoRecord>>(element->getRecords()) : nullptr;
    }
  }

  int withKey = 0;
  int withCert = 0;
  if (m_pKeyContainerInfo) {
    for (unsigned reference = kFirstRetiredKey; reference <= kLastRetiredKey; ++reference) {
      bool present = false;
      for (const KeyContainerRecord& record : *m_pKeyContainerInfo)
        if (record.keyReference == reference && record.present) present = true;
      if (!present) continue;
      ++withKey;
      if (!m_pContainerInfo) continue;
      const std::uint32_t tag = keyReferenceToTag(static_cast<std::uint8_t>(reference));
      for (const ContainerInfoRecord& record : *m_pContainerInfo) {
        if (record.tag == tag && record.size > 0) {
          ++withCert;
          break;
        }
      }
    }
  }

  const KeyHistoryElement history(static_cast<std::uint8_t>(withCert),
                                  static_cast<std::uint8_t>(hadHistory ? withKey - withCert : 0), url);
  const core::ByteBuffer content = iso7816::dataElementToBytes(history);
  return checkCardResult(pivCard() ? pivCard()->putData(kKeyHistoryTag, content, false, false)
                                   : card::CardResult::GeneralError);
}

}  // namespace scframework::piv
