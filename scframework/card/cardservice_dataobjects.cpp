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

namespace {

// "!<prefix>!<kind>!<tag as eight hexadecimal digits>", built by hand: it is asked for on every
// data-object read and cache update.
std::string tagKey(const std::string& prefix, const char* kind, std::uint32_t tag) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string key;
  key.reserve(prefix.size() + 16);
  key += '!';
  key += prefix;
  key += '!';
  key += kind;
  key += '!';
  for (int shift = 28; shift >= 0; shift -= 4) key += kHexDigits[(tag >> shift) & 0xFu];
  return key;
}

}  // namespace

std::string CardService::dataObjectCacheKey(std::uint32_t tag) const { return tagKey(getCachePrefix(), "DO", tag); }

std::string CardService::protectedTagCacheKey(std::uint32_t tag) const {
  return tagKey(getCachePrefix(), "PIN", tag);
}

void CardService::markCredentialProtectedTag(std::uint32_t tag) {
  m_credentialProtectedTags.insert(tag);
  // The mark first, then the value: a service that stores the value meanwhile finds the mark when
  // it looks again after storing, and takes the value back.
  if (m_dataCacheCallbacks.addData)
    if (const auto admission = CacheDoor::admit({CacheSource::OwnBookkeeping}, this))
      m_dataCacheCallbacks.addData(*admission, protectedTagCacheKey(tag), Bytes{0x01});
  if (m_dataCacheCallbacks.removeData) m_dataCacheCallbacks.removeData(dataObjectCacheKey(tag));
}

bool CardService::givesWithoutCredential(const CacheCandidate& candidate) {
  // The mark in the cache is looked at where the value is stored.
  return candidate.tag == 0 || m_credentialProtectedTags.count(candidate.tag) == 0;
}

bool CardService::storeShared(const CacheCandidate& candidate, const std::string& key, const Bytes& data,
                              bool update) {
  const auto& store = update ? m_dataCacheCallbacks.updateData : m_dataCacheCallbacks.addData;
  if (!store) return false;
  const std::optional<CacheAdmission> admission = CacheDoor::admit(candidate, this);
  return admission && store(*admission, key, data);
}

bool CardService::isCredentialProtectedTag(std::uint32_t tag) {
  if (m_credentialProtectedTags.count(tag) != 0) return true;
  Bytes mark;
  if (!m_dataCacheCallbacks.getData || !m_dataCacheCallbacks.getData(protectedTagCacheKey(tag), mark) || mark.empty())
    return false;
  m_credentialProtectedTags.insert(tag);
  return true;
}

ServiceResult CardService::readDataObject(std::uint32_t tag, Bytes& data, bool tagInP1P2, bool bypassCache) {
  const std::string key = dataObjectCacheKey(tag);
  // A tag marked in the data cache has no value there (the mark took it away, and none is stored
  // beside it): the cache is asked without looking for the mark.
  if (m_credentialProtectedTags.count(tag) == 0 && !bypassCache && m_dataCacheCallbacks.getData) {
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
  // An empty 53 00 answer is returned but never cached; nor is a value the card protects, even
  // when this service got it with the credential verified.
  if (data.size() > 2) cacheReadValue(tag, key, data);
  return ServiceResult::Success;
}

void CardService::cacheReadValue(std::uint32_t tag, const std::string& key, const Bytes& data) {
  if (m_credentialProtectedTags.count(tag) != 0) return;
  if (!m_dataCacheCallbacks.addDataUnlessMarked && !m_dataCacheCallbacks.addData) return;
  // Kept out by the door (read with a credential verified that may have released it): the value
  // stays with this service (its card content).
  const CacheCandidate candidate{CacheSource::CardRead, tag};
  if (m_dataCacheCallbacks.addDataUnlessMarked) {
    const std::optional<CacheAdmission> admission = CacheDoor::admit(candidate, this);
    if (!admission) return;
    // The mark and the value in one look: a mark set before is seen here, one set after takes the
    // value away itself.
    bool marked = false;
    if (m_dataCacheCallbacks.addDataUnlessMarked(*admission, key, protectedTagCacheKey(tag), data, marked) && marked)
      m_credentialProtectedTags.insert(tag);
    return;
  }
  if (isCredentialProtectedTag(tag)) return;
  if (!storeShared(candidate, key, data)) return;
  // Marked by another service of the card meanwhile: the value goes again.
  if (isCredentialProtectedTag(tag) && m_dataCacheCallbacks.removeData) m_dataCacheCallbacks.removeData(key);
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
  // A value the door keeps out must not leave the old one in the cache either.
  if (data.empty() || isCredentialProtectedTag(tag) ||
      !storeShared({CacheSource::CardWrite, tag}, key, cachedForm(tag, data, tagInP1P2, wholeTlv))) {
    if (m_dataCacheCallbacks.removeData) m_dataCacheCallbacks.removeData(key);
  }
  return ServiceResult::Success;
}

}  // namespace scframework::card
