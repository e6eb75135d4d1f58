// PIV data objects, the maker's record files and the public keys of key references, through
// the data cache.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/iso7816/dataelement.h"
#include "scframework/iso7816/smallelements.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/pivtables.h"

namespace scframework::piv {

namespace {

using card::CardResult;

constexpr std::uint64_t kNoLength = std::numeric_limits<std::uint64_t>::max();
constexpr ServiceResult kDataTooLong = card::serviceResultFromCode(0xA0020014);
constexpr std::uint8_t kStateRecord = 2;
constexpr std::uint8_t kCardIdRecord = 3;
constexpr std::uint32_t kDiscoveryTag = 0x7E;
constexpr std::uint32_t kTemplateTag = 0x53;
constexpr std::uint32_t kCertificateTag = 0x70;
constexpr std::uint32_t kCertInfoTag = 0x71;
constexpr std::uint8_t kCompressed = 0x01;
constexpr std::size_t kStateRecordSize = 6;
constexpr std::size_t kScrambleSize = 8;
// 70 82 LL LL, the certificate and 71 01 00 72 00 FE 00 within a 53 value of FFFF bytes.
constexpr std::size_t kMaxCertificateSize = 0xFFFF - 4 - 7;


// Exactly one whole TLV, else none.
std::unique_ptr<iso7816::ImplicitOctetString> oneTlv(const Bytes& bytes) {
  return iso7816::parseImplicitOctetString(bytes.data(), bytes.size());
}

Bytes valueOf(const iso7816::ImplicitOctetString& tlv) {
  const core::IntBuffer<unsigned char> value = tlv.getValueBytes();
  return Bytes(value.begin(), value.end());
}

struct TlvSpan {
  std::uint32_t tag = 0;
  const std::uint8_t* value = nullptr;
  std::size_t length = 0;
};

// The TLV at [p, p + n): false when its tag or length is malformed or its value runs past n.
bool nextTlv(const std::uint8_t* p, std::size_t n, TlvSpan& tlv, std::size_t& consumed) {
  const std::size_t tagSize = iso7816::tagSizeAt(p, n);
  const auto tag = iso7816::parseBerTag(p, tagSize);
  if (!tag) return false;
  const std::size_t lengthSize = iso7816::lengthFieldSizeAt(p + tagSize, n - tagSize);
  const auto length = iso7816::parseBerLength(p + tagSize, lengthSize);
  if (!length) return false;
  const std::size_t header = tagSize + lengthSize;
  if (length->getValue() > n - header) return false;
  tlv.tag = tag->getValue();
  tlv.value = p + header;
  tlv.length = static_cast<std::size_t>(length->getValue());
  consumed = header + tlv.length;
  return true;
}

void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t get16(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace

ServiceResult PivService::readRecord(std::uint8_t number, Bytes& record, bool bypassCache) {
  return readRecord(number, record, bypassCache, false);
}

ServiceResult PivService::readRecord(std::uint8_t number, Bytes& record, bool bypassCache, bool doNotStore) {
  const std::string key = recordCacheKey(number);
  if (!bypassCache && m_dataCacheCallbacks.getData) {
    Bytes cached;
    if (m_dataCacheCallbacks.getData(key, cached) && !cached.empty()) {
      record = std::move(cached);
      if (number == kStateRecord) noteStateRecord(record);
      return ServiceResult::Success;
    }
  }
  if (!pivCard()) return ServiceResult::GeneralError;
  core::ByteBuffer read;
  CardResult result = pivCard()->readRecord(number, read);
  // Another application may hold the card: asked once more in the PIV application.
  if (result == CardResult::GeneralError || result == CardResult::NotFound) {
    selectApplication(false);
    read = core::ByteBuffer();
    result = pivCard()->readRecord(number, read);
  }
  const ServiceResult mapped = checkCardResult(result);
  if (mapped != ServiceResult::Success) return mapped;
  record.assign(read.begin(), read.end());
  if (number == kStateRecord) noteStateRecord(record);
  // An empty record is stored too: it is what the card holds.
  if (!doNotStore) storeShared({card::CacheSource::CardDescription}, key, record);
  return ServiceResult::Success;
}

ServiceResult PivService::writeRecord(std::uint8_t number, const Bytes& record) {
  return writeRecord(number, record, kNoLength, false);
}

ServiceResult PivService::writeRecord(std::uint8_t number, const Bytes& record, std::uint64_t maxLength,
                                      bool doNotStore) {
  if (!pivCard()) return ServiceResult::GeneralError;
  if (maxLength != 0 && maxLength != kNoLength && maxLength < record.size()) return kDataTooLong;
  const ServiceResult result = checkCardResult(pivCard()->writeRecord(number, core::ByteBuffer(record)));
  if (result != ServiceResult::Success) return result;
  if (number == kStateRecord) noteStateRecord(record);
  if (!doNotStore) storeShared({card::CacheSource::CardDescription}, recordCacheKey(number), record);
  return ServiceResult::Success;
}

std::string PivService::recordCacheKey(std::uint8_t number) { return core::formatString("!EF!%02X", number); }

void PivService::noteStateRecord(const Bytes& record) {
  m_stateRecordSeen = record;
  m_stateRecordTail.assign(record.begin() + static_cast<std::ptrdiff_t>(std::min(record.size(), kScrambleSize)),
                           record.end());
  m_bStateRecordTailSet = false;
}

void PivService::setStateRecordTail(Bytes tail) {
  m_stateRecordTail = std::move(tail);
  m_bStateRecordTailSet = true;
}

ServiceResult PivService::writeStateRecord(const Bytes& record) { return writeRecord(kCardIdRecord, record); }

ServiceResult PivService::readStateRecord(Bytes& record, bool) {
  Bytes read;
  const ServiceResult result = readRecord(kStateRecord, read, true);
  if (result == ServiceResult::Success) record = std::move(read);
  return result;
}

ServiceResult PivService::refreshStateRecord(Bytes) { return moveStateRecord(nullptr); }

ServiceResult PivService::writeHostStateRecord(const Bytes& hostBytes) {
  if (hostBytes.empty()) return ServiceResult::Success;
  return moveStateRecord(&hostBytes);
}

ServiceResult PivService::moveStateRecord(const Bytes* hostBytes) {
  if (!pivCard()) return ServiceResult::GeneralError;
  m_bStampRefused = true;
  const std::optional<Bytes> seen = m_stateRecordSeen;
  const bool tailSet = m_bStateRecordTailSet;
  const Bytes ownTail = m_stateRecordTail;
  // The card's record now, past the cache and left out of it: the write below replaces it.
  Bytes current;
  const ServiceResult read = readRecord(kStateRecord, current, true, true);
  // A card without the record (or with an empty one, or without the record commands) keeps no
  // freshness: nothing to move.
  if (read == ServiceResult::NotFound || read == ServiceResult::NotSupported) {
    m_bStampRefused = false;
    return ServiceResult::Success;
  }
  if (read != ServiceResult::Success) {
    m_bChangedElsewhere = true;
    return read;
  }
  if (!seen || *seen != current) m_bChangedElsewhere = true;
  // A tail the card object gave since the last read or write is its newer word; otherwise the
  // card's own goes on.
  const Bytes tail = tailSet ? ownTail : m_stateRecordTail;

  Bytes record;
  if (hostBytes != nullptr) {
    record = *hostBytes;
    if (!tail.empty()) {
      // The host's bytes over the stamp, the rest of the old stamp, then the tail.
      record.resize(kScrambleSize, 0x00);
      for (std::size_t i = hostBytes->size(); i < kScrambleSize && i < current.size(); ++i) record[i] = current[i];
    }
  } else {
    const core::IntBuffer<unsigned char> random =
        crypto::generateRandomBytes(static_cast<std::int32_t>(kScrambleSize));
    record.assign(random.begin(), random.end());
    // Byte 0 is the cardcf version, which readers of the record expect to be 1.
    record[0] = 0x01;
  }
  record.insert(record.end(), tail.begin(), tail.end());
  // After another process's change the shared cache may hold the card as it was before it: it is
  // not stamped with the new record, so that no context takes it for the card's.
  const ServiceResult written = writeRecord(kStateRecord, record, kNoLength, m_bChangedElsewhere);
  if (written == ServiceResult::Success) {
    m_bStampRefused = false;
    return ServiceResult::Success;
  }
  if (tailSet) setStateRecordTail(ownTail);
  // The change stands on the card unannounced: this context loads the card again at its next check.
  m_bChangedElsewhere = true;
  return written;
}

ServiceResult PivService::updateChangeCounters() {
  Bytes record;
  const ServiceResult read = readRecord(kStateRecord, record, true);
  if (read != ServiceResult::Success) return read;
  if (record.size() < kStateRecordSize) record.resize(kStateRecordSize, 0x00);
  record[0] = 0x01;
  put16(record, 2, static_cast<std::uint16_t>(get16(record, 2) + 1));
  put16(record, 4, static_cast<std::uint16_t>(get16(record, 4) + 1));
  return writeRecord(kStateRecord, record);
}

Bytes PivService::certificateContainer(const Bytes& certificate) {
  // 70 certificate, 71 01 00 (not compressed), 72 00 (no MSCUID), FE 00.
  Bytes object = iso7816::dataElementToBytes(iso7816::ImplicitOctetString(iso7816::BerTag(kCertificateTag),
                                                                          certificate.data(), certificate.size()))
                     .toVector();
  object.insert(object.end(), {0x71, 0x01, 0x00, 0x72, 0x00, 0xFE, 0x00});
  return object;
}

void PivService::removeCachedDataObject(std::uint32_t tag) {
  if (m_dataCacheCallbacks.removeData) m_dataCacheCallbacks.removeData(dataObjectCacheKey(tag));
}

void PivService::removeCachedPublicKey(std::uint8_t keyReference) {
  if (m_dataCacheCallbacks.removeData)
    m_dataCacheCallbacks.removeData(core::formatString("!PUBLIC_KEY!%02X", keyReference));
}

Bytes PivService::extractCertificate(const Bytes& object) {
  const TlvSpan* certificate = nullptr;
  const TlvSpan* certInfo = nullptr;
  TlvSpan found[2];
  for (std::size_t at = 0; at < object.size();) {
    TlvSpan tlv;
    std::size_t consumed = 0;
    if (!nextTlv(object.data() + at, object.size() - at, tlv, consumed)) return {};
    if (tlv.tag == kCertificateTag && !certificate) certificate = &(found[0] = tlv);
    if (tlv.tag == kCertInfoTag && !certInfo) certInfo = &(found[1] = tlv);
    at += consumed;
  }
  if (!certificate) return {};
  Bytes value(certificate->value, certificate->value + certificate->length);
  if (certInfo && certInfo->length > 0 && certInfo->value[0] == kCompressed) return inflateCertificate(value);
  return value;
}

ServiceResult PivService::readFile(const datamodel::ObjectPath& path, Bytes& content, bool bypassCache,
                                   bool noCacheWrite) {
  const std::uint32_t tag = containerIdToTag(path.id);
  if (!path.adfList.empty() || tag == 0) return CardService::readFile(path, content, bypassCache, noCacheWrite);
  Bytes response;
  const ServiceResult read = readDataObject(tag, response, false, bypassCache);
  if (read != ServiceResult::Success) return read;

  const auto tlv = oneTlv(response);
  if (tag == kDiscoveryTag) {
    content = tlv ? valueOf(*tlv) : Bytes();
    return ServiceResult::Success;
  }
  if (tlv && tlv->getTag().getValue() == kTemplateTag) {
    Bytes value = valueOf(*tlv);
    content = !value.empty() && isCertificateContainer(path.id) ? extractCertificate(value) : std::move(value);
    return ServiceResult::Success;
  }
  if (tlv && tlv->valueSize() != 0) {
    Bytes value = valueOf(*tlv);
    content = isCertificateContainer(path.id) ? inflateCertificate(value) : std::move(value);
    return ServiceResult::Success;
  }
  // Not an object (a cut answer, say): it must not be answered from the cache next time.
  removeCachedDataObject(tag);
  return ServiceResult::GeneralError;
}

ServiceResult PivService::readKspDataFile(const datamodel::ObjectPath& path, Bytes& content, bool bypassCache) {
  return readFile(path, content, bypassCache, false);
}

ServiceResult PivService::readPublicKey(const datamodel::ObjectPath& keyPath, bool isEc, Bytes& publicKey) {
  if (!pivCard()) return ServiceResult::GeneralError;
  const ServiceResult selected = selectPath(keyPath, true);
  if (selected != ServiceResult::Success) return selected;
  const auto keyReference = static_cast<std::uint8_t>(keyPath.id & 0xFF);
  const std::string key = core::formatString("!PUBLIC_KEY!%02X", keyReference);
  if (m_dataCacheCallbacks.getData) {
    Bytes cached;
    if (m_dataCacheCallbacks.getData(key, cached) && !cached.empty()) {
      publicKey = std::move(cached);
      return ServiceResult::Success;
    }
  }
  core::ByteBuffer read;
  const CardResult result =
      isEc ? pivCard()->readEcPublicPoint(keyReference, read) : pivCard()->readRsaModulus(keyReference, read);
  if (result == CardResult::Success) {
    publicKey.assign(read.begin(), read.end());
    if (!publicKey.empty()) storeShared({card::CacheSource::PublicKey}, key, publicKey);
  }
  return checkCardResult(result);
}

// The generation's read-back of a key reference's public key: the RSA modulus or the EC point.
ServiceResult PivService::readRsaPublicKey(std::uint8_t keyReference, std::uint32_t, core::ByteBuffer& output) {
  return readKeyReferencePublicKey(keyReference, false, output);
}

ServiceResult PivService::readEcPublicKey(std::uint8_t keyReference, std::uint32_t, core::ByteBuffer& output) {
  return readKeyReferencePublicKey(keyReference, true, output);
}

ServiceResult PivService::readKeyReferencePublicKey(std::uint8_t keyReference, bool isEc, core::ByteBuffer& output) {
  datamodel::ObjectPath path;
  path.id = keyReference;
  Bytes publicKey;
  const ServiceResult result = readPublicKey(path, isEc, publicKey);
  if (result == ServiceResult::Success) output.assign(std::move(publicKey));
  return result;
}

ServiceResult PivService::writeFile(const datamodel::ObjectPath& path, const Bytes& data, std::uint64_t maxSize, bool,
                                    bool) {
  if (!pivCard()) return ServiceResult::GeneralError;
  if (maxSize != 0 && maxSize != kNoLength && maxSize < data.size()) return kDataTooLong;
  // The object and its 53 template take BER lengths of at most FFFF.
  if (data.size() > kMaxCertificateSize) return kDataTooLong;
  // Under the card object's choice of secure messaging: a write switches nothing on.
  const Bytes object = certificateContainer(data);
  const std::uint32_t tag = containerIdToTag(path.id);
  const ServiceResult result = checkCardResult(pivCard()->putData(tag, core::ByteBuffer(object), false, false));
  if (result != ServiceResult::Success) return result;
  // Written, not given: the value enters only where the card gives it without a credential.
  if (isCredentialProtectedTag(tag) ||
      !storeShared({card::CacheSource::CardWrite, tag}, dataObjectCacheKey(tag),
                   iso7816::dataElementToBytes(iso7816::DiscretionaryDo(object.data(), object.size())).toVector()))
    removeCachedDataObject(tag);
  updateKeyHistory();
  return refreshStateRecord(Bytes());
}

ServiceResult PivService::writeCertificate(datamodel::X509CertificateObject* certificate, const Bytes& der) {
  if (certificate == nullptr) return ServiceResult::GeneralError;
  if (der.empty()) return ServiceResult::Success;
  if (!pivCard()) return ServiceResult::GeneralError;
  if (der.size() > kMaxCertificateSize) return kDataTooLong;
  const std::uint32_t tag = containerIdToTag(certificate->getPath().id);
  // No certificate container: nothing is written in place of another object.
  if (tag == 0) return ServiceResult::InvalidParameter;
  const ServiceResult result =
      checkCardResult(pivCard()->putData(tag, core::ByteBuffer(certificateContainer(der)), false, false));
  if (result != ServiceResult::Success) return result;
  removeCachedDataObject(kContainerInfoTag);
  // The old certificate must not be read back from the cache.
  removeCachedDataObject(tag);
  return ServiceResult::Success;
}

ServiceResult PivService::writeKspDataFile(const datamodel::ObjectPath& path, const Bytes& value) {
  return writeFile(path, value, kNoLength, false, false);
}

}  // namespace scframework::piv
