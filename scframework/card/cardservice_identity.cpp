// Card identity: versions with their cache entries, the card manager's platform version and
// identification data, platform name, manufacturer, label, serial numbers and capabilities.
#include <utility>

#include "scframework/card/cardcapabilities.h"
#include "scframework/card/cardservice.h"
#include "scframework/core/textutils.h"

namespace scframework::card {

namespace {

// The card managers of the two card platforms, tried in this order.
const Bytes kGpCardManagerAid = {0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00};
const Bytes kOpCardManagerAid = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};

// These tags go to getData on the card object: the platform version in getPlatformVersion, the
// other two through the parts table in getCardIdentification.
constexpr std::uint32_t kTagPlatformVersion = 0xDF64;
constexpr std::uint32_t kTagCommercialVersion = 0xDF66;
constexpr std::uint32_t kTagIdentificationData = 0xDF52;

const char kCplcKey[] = "CPLC";
const char kIdentificationKey[] = "CardIdentificationData";
const char kPlatformCommercialVersionKey[] = "PlatformCommercialVersion";

// Commands pass the secure channel unprotected while one is alive; resumed on every path.
class SuspendedSecureMessaging {
 public:
  // A null connection is a legal argument: getCardIdentification passes one when there is no card,
  // and both the constructor and the destructor then do nothing.
  explicit SuspendedSecureMessaging(iso7816::ApduStack* connection) : m_connection(connection) {
    if (m_connection != nullptr) m_connection->disableSecureMessaging();
  }
  ~SuspendedSecureMessaging() {
    if (m_connection != nullptr) m_connection->enableSecureMessaging();
  }
  // A copy would bring a second destructor, which could switch messaging back on while the first
  // guard's scope still needs it off.
  SuspendedSecureMessaging(const SuspendedSecureMessaging&) = delete;
  SuspendedSecureMessaging& operator=(const SuspendedSecureMessaging&) = delete;

 private:
  iso7816::ApduStack* m_connection;
};

// The cached bytes of the key; false when there is no cache, no entry or an empty one.
bool lookUp(const DataCacheCallbacks& cache, const std::string& key, Bytes& value) {
  if (!cache.getData) return false;
  // The callback fills a local buffer, so a miss leaves the caller's value as it was, and callers
  // can go on to the card with their output unchanged.
  Bytes found;
  if (!cache.getData(key, found) || found.empty()) return false;
  value = std::move(found);
  return true;
}

// What the card tells of itself, through the door.
void store(CardCredentialView& card, const DataCacheCallbacks& cache, const std::string& key, const Bytes& value) {
  if (!cache.addData) return;
  // The entry is written only with an admission from the door. A refusal is silent: the callers
  // have already read the value and report success, and the next call asks the card again.
  if (const std::optional<CacheAdmission> admission = CacheDoor::admit({CacheSource::CardDescription}, &card))
    cache.addData(*admission, key, value);
}

// Lowest byte first: 0x00010203 becomes 03 02 01 00. getAppletVersion puts the bytes together in
// the same order, so a change here must be made there too, and entries already cached would then
// be misread.
Bytes littleEndian(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// A version byte string through the cache, read from the card when missing, with one forced
// reselection of the application.
ServiceResult readVersionBytes(CardService& service, const DataCacheCallbacks& cache, Iso7816Card* card,
                               const std::string& key, CardResult (Iso7816Card::*read)(core::ByteBuffer&),
                               Bytes& version) {
  // The cache comes before the test for a card, so a version seen earlier can still be given
  // without one.
  if (lookUp(cache, key, version)) return ServiceResult::Success;
  if (card == nullptr) return ServiceResult::NotImplemented;

  core::ByteBuffer data;
  CardResult result = (card->*read)(data);
  // Only these two results earn a second attempt. Any other failure, NotFound among them, goes
  // straight to the check below.
  if (result == CardResult::GeneralError || result == CardResult::InvalidParameter) {
    // The outcome of the selection is not looked at; the second read decides.
    service.selectApplication(true);
    result = (card->*read)(data);
  }
  // Card failures are reported as NotImplemented, so callers can't tell a card without this
  // version from one that failed to answer.
  if (result != CardResult::Success) return ServiceResult::NotImplemented;
  version = data.toVector();
  // An empty answer counts as success and is offered to the cache, but lookUp treats an empty
  // entry as a miss, so such a card is read each time.
  store(service, cache, key, version);
  return ServiceResult::Success;
}

}  // namespace

std::int32_t CardService::getPlatform() { return 0; }

ServiceResult CardService::getPlatformName(std::string& name) {
  name = platformDisplayName(getPlatform());
  // Card type 3 keeps the platform's display name and gets the suffix behind it.
  if (m_cardType == 3) name += " (SSCD)";
  return ServiceResult::Success;
}

ServiceResult CardService::getManufacturer(std::string& manufacturer) {
  manufacturer = "Corvath";
  return ServiceResult::Success;
}

ServiceResult CardService::getLabel(std::string& label) {
  label = "Generic 7816 Card";
  return ServiceResult::Success;
}

ServiceResult CardService::setLabel(std::string label) {
  // The label arrives by value. Swapping it with an empty temporary hands its contents to the
  // temporary, which releases them at the end of the statement.
  std::string().swap(label);
  return ServiceResult::NotImplemented;
}

ServiceResult CardService::getFormattedSerialNumber(Bytes& serialNumber, std::int32_t& format, std::int32_t) {
  // An empty member means that no serial number is held. Both outputs then keep what the caller
  // passed; the same rule holds in getSerialNumber.
  if (m_formattedSerialNumber.empty()) return ServiceResult::NotImplemented;
  serialNumber = m_formattedSerialNumber;
  format = m_serialNumberFormat;
  return ServiceResult::Success;
}

ServiceResult CardService::getSerialNumber(Bytes& serialNumber) {
  if (m_serialNumber.empty()) return ServiceResult::NotImplemented;
  serialNumber = m_serialNumber;
  return ServiceResult::Success;
}

ServiceResult CardService::refreshStateRecord(Bytes) { return ServiceResult::NotImplemented; }

ServiceResult CardService::announceChange(Bytes application) {
  const ServiceResult refreshed = refreshStateRecord(std::move(application));
  // NotImplemented from the refresh means that there is no state record to keep up, which is no
  // failure for the caller. Without this mapping, importKey and the two generate methods would end
  // with NotImplemented after their work was done. Other failures pass through unchanged.
  return refreshed == ServiceResult::NotImplemented ? ServiceResult::Success : refreshed;
}

ServiceResult CardService::getCardCapabilities(CardCapabilities& capabilities) {
  capabilities.option1 = 0;
  capabilities.option2 = 1;
  capabilities.options3 = {0x01, 0x00, 0x01, 0x01};
  capabilities.options4 = 1;
  capabilities.option5 = 0;
  // From here on, a value that the card object can answer for gets a default first and is then
  // overwritten when there is a card. The remaining values are fixed, so the call succeeds without
  // a card too.
  capabilities.extendedLength = 1;
  if (m_card) capabilities.extendedLength = m_card->extendedLengthSupported() ? 1 : 0;
  capabilities.pathSelection = 0;
  if (m_card) capabilities.pathSelection = m_card->pathSelectionSupported() ? 1 : 0;
  capabilities.mode = 3;
  capabilities.maxShortResponseLength = 256;
  if (m_card) capabilities.maxShortResponseLength = m_card->maxShortResponseLength();
  capabilities.maxExtendedResponseLength = 65536;
  if (m_card) capabilities.maxExtendedResponseLength = m_card->maxExtendedResponseLength();
  capabilities.maxChallengeLength = 16;
  if (m_card) capabilities.maxChallengeLength = m_card->maxChallengeLength();
  return ServiceResult::Success;
}

ServiceResult CardService::getAppletVersion(std::uint32_t& version) {
  // The prefix stands between exclamation marks: a prefix "X" gives "!X!AppletVersion". Changing
  // the form orphans the entries already cached.
  const std::string key = core::formatString("!%s!AppletVersion", getCachePrefix().c_str());
  Bytes cached;
  // Only a whole 4-byte value counts; a shorter entry is read from the card again.
  if (lookUp(m_dataCacheCallbacks, key, cached) && cached.size() >= 4) {
    // The bytes 03 02 01 00 give 0x00010203; bytes after the fourth are ignored. Each byte is
    // widened to 32 unsigned bits before its shift, since a promoted byte of 0x80 or more shifted
    // by 24 would run into the sign bit of an int.
    version = static_cast<std::uint32_t>(cached[0]) | (static_cast<std::uint32_t>(cached[1]) << 8) |
              (static_cast<std::uint32_t>(cached[2]) << 16) | (static_cast<std::uint32_t>(cached[3]) << 24);
    return ServiceResult::Success;
  }
  // Zero stands for not read yet, so a card that really reports version 0 is asked on each call
  // that finds no cache entry.
  if (m_appletVersion != 0) {
    version = m_appletVersion;
    return ServiceResult::Success;
  }
  if (!m_card) return ServiceResult::NotImplemented;

  CardResult result = m_card->getAppletVersion(m_appletVersion);
  // The kind of failure picks the selection: a general error or a missing object leads to
  // selectApplication(false), an invalid parameter to the forced one. Either way there is one
  // retry, and its result is final.
  if (result == CardResult::GeneralError || result == CardResult::NotFound) {
    selectApplication(false);
    result = m_card->getAppletVersion(m_appletVersion);
  } else if (result == CardResult::InvalidParameter) {
    selectApplication(true);
    result = m_card->getAppletVersion(m_appletVersion);
  }
  if (result != CardResult::Success) return ServiceResult::NotImplemented;

  version = m_appletVersion;
  store(*this, m_dataCacheCallbacks, key, littleEndian(m_appletVersion));
  return ServiceResult::Success;
}

ServiceResult CardService::getCommercialVersion(Bytes& version) {
  const std::string key = core::formatString("!%s!CommencialVersion", getCachePrefix().c_str());
  // The member pointer is the only thing, apart from the key, that sets this method apart from
  // getInternalVersion; lookup, retry and storing are shared in readVersionBytes. The raw card
  // pointer is null when no card is held, which still allows a cache hit.
  return readVersionBytes(*this, m_dataCacheCallbacks, m_card.get(), key, &Iso7816Card::getCommercialVersion, version);
}

ServiceResult CardService::getInternalVersion(Bytes& version) {
  const std::string key = core::formatString("!%s!InternalVersion", getCachePrefix().c_str());
  return readVersionBytes(*this, m_dataCacheCallbacks, m_card.get(), key, &Iso7816Card::getInternalVersion, version);
}

ServiceResult CardService::getPlatformVersion(std::int32_t& version) {
  if (!m_card) return ServiceResult::GeneralError;
  // Holds the result of selecting a card manager. It is what the method returns, so the
  // reselection of the application at the end can't change the outcome.
  ServiceResult selection;
  {
    // The card manager cannot be selected inside the secure channel.
    SuspendedSecureMessaging suspended(m_card->getConnection());
    selection = selectAid(kGpCardManagerAid, true);
    // The second card manager is tried only when the first doesn't exist on the card; any other
    // failure stops the search.
    if (selection == ServiceResult::NotFound) selection = selectAid(kOpCardManagerAid, true);
    if (selection == ServiceResult::Success) {
      core::ByteBuffer data;
      if (m_card->getData(kTagPlatformVersion, data, true) == CardResult::Success) {
        // The most significant byte comes first: 02 03 01 gives 2 * 65536 + 3 * 256 + 1 = 131841,
        // and 02 03 gives 515. With any other length the caller's value stays as it was.
        if (data.size() == 3)
          version = static_cast<std::int32_t>(data[0]) * 65536 + data[1] * 256 + data[2];
        else if (data.size() == 2)
          version = data[0] * 256 + data[1];
      }
    }
    // Must run while messaging is still suspended, and also after a failed selection. Otherwise a
    // card manager could stay current, and the commands that follow would reach it instead of the
    // application.
    selectApplication(false);
  }
  return selection;
}

ServiceResult CardService::getCardIdentification(Bytes& cplc, Bytes& identification,
                                                 Bytes& platformCommercialVersion) {
  // The table binds the caller's three outputs by reference, so the loop below writes straight
  // into them. A further part needs one more row.
  const struct {
    const char* key;
    std::uint32_t tag;  // 0: the card production life-cycle data
    Bytes& output;
  } parts[] = {{kCplcKey, 0, cplc},
               {kIdentificationKey, kTagIdentificationData, identification},
               {kPlatformCommercialVersionKey, kTagCommercialVersion, platformCommercialVersion}};

  // One guard spans the whole loop, as any of the parts may need the card. It ends when the method
  // returns.
  SuspendedSecureMessaging suspended(m_card ? m_card->getConnection() : nullptr);
  for (const auto& part : parts) {
    // A part that can be neither looked up nor read stays empty, whatever the caller passed.
    part.output.clear();
    // Without a card the loop still runs, so parts known to the cache are delivered.
    if (lookUp(m_dataCacheCallbacks, part.key, part.output) || !m_card) continue;
    core::ByteBuffer data;
    const CardResult result =
        part.tag == 0 ? m_card->getCardIdentificationData(data) : m_card->getData(part.tag, data, true);
    // A part that the card refuses doesn't stop the others. The method reports success regardless,
    // so a caller recognises a missing part by its empty output.
    if (result != CardResult::Success) continue;
    part.output = data.toVector();
    store(*this, m_dataCacheCallbacks, part.key, part.output);
  }
  return ServiceResult::Success;
}

}  // namespace scframework::card
