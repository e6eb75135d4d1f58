// Data objects by tag, through the data cache.
#include "scframework/card/cardservice.h"
#include "scframework/core/textutils.h"
#include "scframework/iso7816/dataelement.h"
#include "scframework/iso7816/smallelements.h"

namespace scframework::card {

namespace {

// The object as a GET DATA of the same form returns it.
Bytes cachedForm(std::uint32_t tag, const Bytes& data, bool tagInP1P2, bool wholeTlv) {
  if (tagInP1P2) return data;
  if (wholeTlv)
    return iso7816::dataElementToBytes(iso7816::ImplicitOctetString(iso7816::BerTag(tag), data.data(), data.size()))
        .toVector();
  return iso7816::dataElementToBytes(iso7816::DiscretionaryDo(data.data(), data.size())).toVector();
}

}  // namespace

std::string CardService::dataObjectCacheKey(std::uint32_t tag) const {
  // Built by hand: it is asked for on every data-object read and cache update.
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  const std::string prefix = getCachePrefix();
  std::string key;
  key.reserve(prefix.size() + 14);
  key += '!';
  key += prefix;
  key += "!DO!";
  for (int shift = 28; shift >= 0; shift -= 4) key += kHexDigits[(tag >> shift) & 0xFu];
  return key;
}

ServiceResult CardService::readDataObject(std::uint32_t tag, Bytes& data, bool tagInP1P2, bool bypassCache) {
  const std::string key = dataObjectCacheKey(tag);
  const bool shared = !isCredentialProtectedTag(tag);
  if (shared && !bypassCache && m_dataCacheCallbacks.getData) {
    Bytes cached;
    if (m_dataCacheCallbacks.getData(key, cached) && !cached.empty()) {
      data = std::move(cached);
      return ServiceResult::Success;
    }
  }
  if (!m_card) return ServiceResult::GeneralError;

  core::ByteBuffer value;
  CardResult r = m_card->getData(tag, value, tagInP1P2);
  if (r == CardResult::WrongLength) {
    selectApplication(false);
    r = m_card->getData(tag, value, tagInP1P2);
  }
  data = value.toVector();
  const ServiceResult result = checkCardResult(r);
  if (result != ServiceResult::Success) return result;
  // An empty 53 00 answer is returned but never cached.
  if (shared && data.size() > 2 && m_dataCacheCallbacks.addData) m_dataCacheCallbacks.addData(key, data);
  return ServiceResult::Success;
}

ServiceResult CardService::writeDataObject(std::uint32_t tag, const Bytes& data, bool tagInP1P2, bool wholeTlv) {
  if (!m_card) return ServiceResult::GeneralError;
  const core::ByteBuffer value(data);
  CardResult r = m_card->putData(tag, value, tagInP1P2, wholeTlv);
  if (r == CardResult::WrongLength) {
    selectApplication(false);
    r = m_card->putData(tag, value, tagInP1P2, false);
  }
  const ServiceResult result = checkCardResult(r);
  if (result != ServiceResult::Success) return result;

  const std::string key = dataObjectCacheKey(tag);
  if (data.empty() || isCredentialProtectedTag(tag)) {
    if (m_dataCacheCallbacks.removeData) m_dataCacheCallbacks.removeData(key);
  } else if (m_dataCacheCallbacks.addData) {
    m_dataCacheCallbacks.addData(key, cachedForm(tag, data, tagInP1P2, wholeTlv));
  }
  return ServiceResult::Success;
}

}  // namespace scframework::card
