// Constant tables of the PIV card application: data objects and their tags, key references,
// containers, container labels, card profiles and application identifiers. Read-only, so any
// thread reads them without a lock; every look-up of an absent key gives the caller's default.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <unordered_map>

namespace scframework::piv {

enum class ContainerKind { DataObject, Certificate };

struct PivDataObject {
  std::uint16_t containerId;
  const char* name;
  // Big-endian tag bytes without leading zeros: 0x5FC107 is 5F C1 07, 0x7E is 7E.
  std::uint32_t tag;
  ContainerKind kind;
  const char* oid;
  bool pinProtected;  // reading needs the card holder's PIN
};

struct KeyReferenceName {
  std::uint8_t keyReference;
  const char* name;
};

struct KeyReferenceContainer {
  std::uint8_t keyReference;
  std::uint16_t containerId;
};

// The data objects in their defined order (52 entries).
std::span<const PivDataObject> pivDataObjects();
// Null when absent.
const PivDataObject* findDataObject(std::uint16_t containerId);
const PivDataObject* findDataObjectByTag(std::uint32_t tag);

// 0 when absent.
std::uint32_t containerIdToTag(std::uint16_t containerId);
bool isCertificateContainer(std::uint16_t containerId);
// "Unknown Container" when absent.
std::string dataObjectName(std::uint16_t containerId);
// Empty when absent.
std::string dataObjectOid(std::uint16_t containerId);

// 40 named key references.
std::span<const KeyReferenceName> keyReferenceNames();
// "Unknown Key" when absent.
std::string keyName(std::uint8_t keyReference);

// 38 keys with the container of their certificate.
std::span<const KeyReferenceContainer> keyReferenceContainers();
// 0 when absent or when the key has no container.
std::uint16_t keyReferenceToContainerId(std::uint8_t keyReference);
std::uint32_t keyReferenceToTag(std::uint8_t keyReference);
// 0 when no key names the container.
std::uint8_t keyReferenceForContainer(std::uint16_t containerId);

// The order in which free key slots are searched and keys are erased (38 entries).
std::span<const std::uint8_t> keyReferenceList();
// 24 certificate containers and 12 data-object containers of NIST SP 800-73-4.
std::span<const std::uint16_t> nistCertificateContainers();
std::span<const std::uint16_t> nistDataObjectContainers();

// Key label → short container label (39 entries); labels match exactly.
const std::map<std::string, std::string>& containerLabelNames();

// 11 card profile GUIDs (upper case, no braces) → profile number: the card service's table.
const std::unordered_map<std::string, std::int32_t>& cardProfiles();
// The GUID is upper-cased first; 0 when absent.
int cardProfileNumber(const std::string& guid);

// Tags of the container-information objects and the key history, and the reference of the
// administration key.
inline constexpr std::uint32_t kContainerInfoTag = 0x3FF6;
inline constexpr std::uint32_t kKeyContainerInfoTag = 0x3FF7;
inline constexpr std::uint32_t kKeyHistoryTag = 0x5FC10C;
inline constexpr std::uint8_t kAdministrationKey = 0x9B;

inline constexpr std::array<std::uint8_t, 11> kPivAid = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00,
                                                         0x00, 0x10, 0x00, 0x01, 0x00};
inline constexpr std::array<std::uint8_t, 11> kStorageAppletAid = {0xA0, 0x00, 0x00, 0x00, 0x5C, 0x53,
                                                                   0x54, 0x4F, 0x52, 0x01, 0x01};

}  // namespace scframework::piv
