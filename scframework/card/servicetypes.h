// Types shared by the card services and their callers: service result codes, card settings,
// the data-cache callbacks and the card-kind and card-platform vocabularies.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "scframework/card/cachedoor.h"

namespace scframework::card {

// 0, or 0xA0020000 plus a reason. The numbers differ from CardResult's of the same name.
enum class ServiceResult : std::uint32_t {
  Success = 0x00000000,
  GeneralError = 0xA0020000,
  NotFound = 0xA0020001,
  AlreadyExists = 0xA0020002,
  ConditionsNotSatisfied = 0xA0020003,
  SelectionFailed = 0xA0020004,
  SecurityIssue = 0xA0020006,
  SecureMessagingError = 0xA0020007,
  AccessDenied = 0xA0020009,
  InvalidParameter = 0xA002000A,
  WrongPin = 0xA002000B,
  WrongPinLength = 0xA002000C,
  PinNotNumeric = 0xA002000D,
  Blocked = 0xA002000F,
  NoMemory = 0xA0020010,
  NotSupported = 0xA0020011,
  NotImplemented = 0xA0020012,
  CardReset = 0xA0020015,
};

inline constexpr std::uint32_t toCode(ServiceResult result) { return static_cast<std::uint32_t>(result); }
inline constexpr ServiceResult serviceResultFromCode(std::uint32_t code) { return static_cast<ServiceResult>(code); }

// Card settings handed over by the card object; the service only stores them.
class Settings {
 public:
  Settings() = default;
  Settings(const Settings&) = default;
  Settings& operator=(const Settings&) = default;
  virtual ~Settings() = default;

  bool certificationMode = false;
  bool ignoreFullSignatureKey = false;
  bool ignoreCardAuthenticationKey = false;
  bool ignoreKeySpareContainer = false;
  bool ignoreAttestationKey = false;
  bool disableOffCardCertificate = false;
  bool disableKeyHistoryCreation = false;
  bool disableKeyHistoryUpdate = false;
  bool exposeDataObjects = false;
  bool loadOtherKeys = false;
  bool reservedFlag = false;
  std::int32_t pinHistorySize = 3;
};

// The card object's data cache. Each callback may be empty and answers true on success. A store
// takes the admission of the cache's door (cachedoor.h).
struct DataCacheCallbacks {
  std::function<bool(const std::string& key)> removeData;
  std::function<bool(const CacheAdmission&, const std::string& key, const std::vector<std::uint8_t>& data)>
      updateData;
  std::function<bool(const CacheAdmission&, const std::string& key, const std::vector<std::uint8_t>& data)> addData;
  std::function<bool(const std::string& key, std::vector<std::uint8_t>& data)> getData;
  // Stores data under key unless markKey holds a value, both looked at in one hold of the cache;
  // marked tells that the mark was there (nothing is stored then).
  std::function<bool(const CacheAdmission&, const std::string& key, const std::string& markKey,
                     const std::vector<std::uint8_t>& data, bool& marked)>
      addDataUnlessMarked;
};

// A range of identifiers: first value and the limit below which candidates are taken.
using IdRange = std::pair<std::uint16_t, std::uint16_t>;

// Card kinds: the card type number given to a service.
struct CardKindName {
  const char* name;
  std::int32_t value;
};
extern const std::array<CardKindName, 13> kCardKinds;

// Card platforms: the number getPlatform answers, its key and its display name.
struct CardPlatformName {
  std::int32_t value;
  const char* key;  // null for the unknown platform
  const char* displayName;
};
extern const std::array<CardPlatformName, 9> kCardPlatforms;

// "Unknown" for 0 and for any value outside the table.
const char* platformDisplayName(std::int32_t platform);

}  // namespace scframework::card
