/*
 * Answers questions about PIV containers, tags and key references by scanning small constant
 * arrays from front to back. The container ID joins them: a key reference leads to the container
 * of its certificate, and that container leads to a data object row with its tag, name, kind and
 * OID. The look-ups share one search helper, and their wrappers turn a missing row into a default.
 * The numeric defaults are 0, which works because no row uses 0 as a key reference, container ID
 * or tag. Label and profile maps sit beside the arrays and are searched by string.
 */
#include "scframework/piv/pivtables.h"

#include <algorithm>
#include <cctype>

namespace scframework::piv {
namespace {

// Container IDs and tags are both unique here, so a search by either finds one row at most. In the
// 2.16.840 rows the last two OID numbers are the high and low byte of the container ID: 0x6010
// ends in 96.16. The 1.3.6 rows don't follow that rule, but there the tag equals the container ID.
// Retired certificate n has container 0x1000 + n and tag 0x5FC10C + n, so number 20 is 0x1014 with
// tag 0x5FC120. A new row must keep both columns unique, or the later duplicate can't be found.
constexpr PivDataObject kDataObjects[] = {
    {0xDB00, "Card Capability Container", 0x5FC107, ContainerKind::DataObject, "2.16.840.1.101.3.7.1.219.0", false},
    {0x3000, "Card Holder Unique Identifier", 0x5FC102, ContainerKind::DataObject, "2.16.840.1.101.3.7.2.48.0", false},
    {0x0101, "X.509 Certificate for PIV Authentication", 0x5FC105, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.1.1", false},
    {0x6010, "Cardholder Fingerprints", 0x5FC103, ContainerKind::DataObject, "2.16.840.1.101.3.7.2.96.16", true},
    {0x9000, "Security Object", 0x5FC106, ContainerKind::DataObject, "2.16.840.1.101.3.7.2.144.0", false},
    {0x6030, "Cardholder Facial Image", 0x5FC108, ContainerKind::DataObject, "2.16.840.1.101.3.7.2.96.48", true},
    {0x0500, "X.509 Certificate for Card Authentication", 0x5FC101, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.5.0", false},
    {0x0100, "X.509 Certificate for Digital Signature", 0x5FC10A, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.1.0", false},
    {0x0102, "X.509 Certificate for Key Management", 0x5FC10B, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.1.2", false},
    {0x3001, "Printed Information", 0x5FC109, ContainerKind::DataObject, "2.16.840.1.101.3.7.2.48.1", true},
    {0x6050, "Discovery Object", 0x7E, ContainerKind::DataObject, "2.16.840.1.101.3.7.2.96.80", false},
    {0x6060, "Key History Object", 0x5FC10C, ContainerKind::DataObject, "2.16.840.1.101.3.7.2.96.96", false},
    {0x1001, "Retired X.509 Certificate for Key Management 1", 0x5FC10D, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.16.1", false},
    {0x1002, "Retired X.509 Certificate for Key Management 2", 0x5FC10E, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.16.2", false},
    {0x1003, "Retired X.509 Certificate for Key Management 3", 0x5FC10F, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.16.3", false},
    {0x1004, "Retired X.509 Certificate for Key Management 4", 0x5FC110, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.16.4", false},
    {0x1005, "Retired X.509 Certificate for Key Management 5", 0x5FC111, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.16.5", false},
    {0x1006, "Retired X.509 Certificate for Key Management 6", 0x5FC112, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.16.6", false},
    {0x1007, "Retired X.509 Certificate for Key Management 7", 0x5FC113, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.16.7", false},
    {0x1008, "Retired X.509 Certificate for Key Management 8", 0x5FC114, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.16.8", false},
    {0x1009, "Retired X.509 Certificate for Key Management 9", 0x5FC115, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.16.9", false},
    {0x100A, "Retired X.509 Certificate for Key Management 10", 0x5FC116, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.16.10", false},
    {0x100B, "Retired X.509 Certificate for Key Management 11", 0x5FC117, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.16.11", false},
    {0x100C, "Retired X.509 Certificate for Key Management 12", 0x5FC118, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.16.12", false},
    {0x100D, "Retired X.509 Certificate for Key Management 13", 0x5FC119, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.16.13", false},
    {0x100E, "Retired X.509 Certificate for Key Management 14", 0x5FC11A, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.16.14", false},
    {0x100F, "Retired X.509 Certificate for Key Management 15", 0x5FC11B, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.16.15", false},
    {0x1010, "Retired X.509 Certificate for Key Management 16", 0x5FC11C, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.16.16", false},
    {0x1011, "Retired X.509 Certificate for Key Management 17", 0x5FC11D, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.16.17", false},
    {0x1012, "Retired X.509 Certificate for Key Management 18", 0x5FC11E, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.16.18", false},
    {0x1013, "Retired X.509 Certificate for Key Management 19", 0x5FC11F, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.16.19", false},
    {0x1014, "Retired X.509 Certificate for Key Management 20", 0x5FC120, ContainerKind::Certificate, "2.16.840.1.101.3.7.2.16.20", false},
    {0x1015, "Cardholder Iris Images", 0x5FC121, ContainerKind::DataObject, "2.16.840.1.101.3.7.2.16.21", true},
    {0x1016, "Biometric Information Templates Group Template", 0x7F61, ContainerKind::DataObject, "2.16.840.1.101.3.7.2.16.22", false},
    {0x1017, "Secure Messaging Certificate Signer", 0x5FC122, ContainerKind::DataObject, "2.16.840.1.101.3.7.2.16.23", false},
    {0x1018, "Pairing Code Reference Data Container", 0x5FC123, ContainerKind::DataObject, "2.16.840.1.101.3.7.2.16.24", true},
    {0x5F4E, "X.509 Certificate for Attestation Key", 0x5F4E, ContainerKind::Certificate, "1.3.6.1.4.1.32473.7.2.16.1", false},
    {0x00CF, "Keys Diversification Data", 0xCF, ContainerKind::DataObject, "1.3.6.1.4.1.32473.7.2.17.1", false},
    {0x7F63, "ISO/IEC 24727 ACD", 0x7F63, ContainerKind::DataObject, "1.3.6.1.4.1.32473.7.2.17.2", false},
    {0x00CA, "X.509 Certificate for Spare PIV Authentication", 0xCA, ContainerKind::Certificate, "1.3.6.1.4.1.32473.7.2.16.2", false},
    {0x00CC, "X.509 Certificate for Spare Digital Signature", 0xCC, ContainerKind::Certificate, "1.3.6.1.4.1.32473.7.2.16.3", false},
    {0x00CD, "X.509 Certificate for Spare Key Management", 0xCD, ContainerKind::Certificate, "1.3.6.1.4.1.32473.7.2.16.4", false},
    {0x00CE, "X.509 Certificate for Spare Card Authentication", 0xCE, ContainerKind::Certificate, "1.3.6.1.4.1.32473.7.2.16.5", false},
    {0x00C1, "X.509 Certificate for Full Signature 1", 0xC1, ContainerKind::Certificate, "1.3.6.1.4.1.32473.7.2.16.6", false},
    {0x00C2, "X.509 Certificate for Full Signature 2", 0xC2, ContainerKind::Certificate, "1.3.6.1.4.1.32473.7.2.16.7", false},
    {0x00C3, "X.509 Certificate for Full Signature 3", 0xC3, ContainerKind::Certificate, "1.3.6.1.4.1.32473.7.2.16.8", false},
    {0x00C4, "X.509 Certificate for Full Signature 4", 0xC4, ContainerKind::Certificate, "1.3.6.1.4.1.32473.7.2.16.9", false},
    {0x00C5, "X.509 Certificate for Full Signature 5", 0xC5, ContainerKind::Certificate, "1.3.6.1.4.1.32473.7.2.16.10", false},
    {0x00C6, "X.509 Certificate for Full Signature 6", 0xC6, ContainerKind::Certificate, "1.3.6.1.4.1.32473.7.2.16.11", false},
    {0x00C7, "X.509 Certificate for Full Signature 7", 0xC7, ContainerKind::Certificate, "1.3.6.1.4.1.32473.7.2.16.12", false},
    {0x00C8, "X.509 Certificate for Full Signature 8", 0xC8, ContainerKind::Certificate, "1.3.6.1.4.1.32473.7.2.16.13", false},
    {0x00C9, "X.509 Certificate for Full Signature 9", 0xC9, ContainerKind::Certificate, "1.3.6.1.4.1.32473.7.2.16.14", false},
};

// These strings are also the text that containerLabelNames() is keyed by, so rewording one here
// breaks the exact match there. 0x04 and 0x9B have a name but no row in kKeyContainers, which is
// why this table is two entries longer.
constexpr KeyReferenceName kKeyNames[] = {
    {0x04, "PIV Secure Messaging Key"},
    {0x9A, "PIV Authentication Key"},
    {0x9B, "PIV Card Application Administration Key"},
    {0x9C, "Digital Signature Key"},
    {0x9D, "Key Management Key"},
    {0x9E, "Card Authentication Key"},
    {0x82, "Retired Key Management Key 1"},
    {0x83, "Retired Key Management Key 2"},
    {0x84, "Retired Key Management Key 3"},
    {0x85, "Retired Key Management Key 4"},
    {0x86, "Retired Key Management Key 5"},
    {0x87, "Retired Key Management Key 6"},
    {0x88, "Retired Key Management Key 7"},
    {0x89, "Retired Key Management Key 8"},
    {0x8A, "Retired Key Management Key 9"},
    {0x8B, "Retired Key Management Key 10"},
    {0x8C, "Retired Key Management Key 11"},
    {0x8D, "Retired Key Management Key 12"},
    {0x8E, "Retired Key Management Key 13"},
    {0x8F, "Retired Key Management Key 14"},
    {0x90, "Retired Key Management Key 15"},
    {0x91, "Retired Key Management Key 16"},
    {0x92, "Retired Key Management Key 17"},
    {0x93, "Retired Key Management Key 18"},
    {0x94, "Retired Key Management Key 19"},
    {0x95, "Retired Key Management Key 20"},
    {0x10, "Attestation Key"},
    {0x11, "Full Signature Key 1"},
    {0x12, "Full Signature Key 2"},
    {0x13, "Full Signature Key 3"},
    {0x14, "Full Signature Key 4"},
    {0x15, "Full Signature Key 5"},
    {0x16, "Full Signature Key 6"},
    {0x17, "Full Signature Key 7"},
    {0x18, "Full Signature Key 8"},
    {0x19, "Full Signature Key 9"},
    {0x1A, "Spare Key for Authentication Key"},
    {0x1C, "Spare Key for Digital Signature Key"},
    {0x1D, "Spare Key for Key Management Key"},
    {0x1E, "Spare Key for Card Authentication Key"},
};

// Each key and each container occurs once, so the table can be read in both directions without
// ambiguity. Every container named here has a row of kind Certificate in kDataObjects, and every
// Certificate row there is named here, so the two tables must grow together. The numbering is
// regular within a group: retired key n is 0x81 + n with container 0x1000 + n, so key 0x8A is
// number 9 and maps to 0x1009. Full signature key n is 0x10 + n with container 0xC0 + n.
constexpr KeyReferenceContainer kKeyContainers[] = {
    {0x9A, 0x0101},
    {0x9C, 0x0100},
    {0x9D, 0x0102},
    {0x9E, 0x0500},
    {0x82, 0x1001},
    {0x83, 0x1002},
    {0x84, 0x1003},
    {0x85, 0x1004},
    {0x86, 0x1005},
    {0x87, 0x1006},
    {0x88, 0x1007},
    {0x89, 0x1008},
    {0x8A, 0x1009},
    {0x8B, 0x100A},
    {0x8C, 0x100B},
    {0x8D, 0x100C},
    {0x8E, 0x100D},
    {0x8F, 0x100E},
    {0x90, 0x100F},
    {0x91, 0x1010},
    {0x92, 0x1011},
    {0x93, 0x1012},
    {0x94, 0x1013},
    {0x95, 0x1014},
    {0x10, 0x5F4E},
    {0x1A, 0x00CA},
    {0x1C, 0x00CC},
    {0x1D, 0x00CD},
    {0x1E, 0x00CE},
    {0x11, 0x00C1},
    {0x12, 0x00C2},
    {0x13, 0x00C3},
    {0x14, 0x00C4},
    {0x15, 0x00C5},
    {0x16, 0x00C6},
    {0x17, 0x00C7},
    {0x18, 0x00C8},
    {0x19, 0x00C9},
};

// The same keys in the same order as kKeyContainers. Here the position carries meaning: the
// authentication, signature, key management and card authentication keys come first, then the
// retired keys, 0x10, the spare keys and finally the full signature keys. Sorting the list by
// value would put 0x10 first and change which slot a search reaches first.
constexpr std::uint8_t kKeyReferenceList[] = {
    0x9A, 0x9C, 0x9D, 0x9E, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A,
    0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x10, 0x1A,
    0x1C, 0x1D, 0x1E, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
};

// These match the first 24 containers of kKeyContainers, in the same order. The certificates whose
// container ID equals their tag, such as 0x5F4E and 0x00C1, are left out.
constexpr std::uint16_t kNistCertificateContainers[] = {
    0x0101, 0x0100, 0x0102, 0x0500, 0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008,
    0x1009, 0x100A, 0x100B, 0x100C, 0x100D, 0x100E, 0x100F, 0x1010, 0x1011, 0x1012, 0x1013, 0x1014,
};

// The rows of kind DataObject in kDataObjects, in table order, except 0x00CF and 0x7F63. The two
// lists share no container, so walking one after the other visits nothing twice.
constexpr std::uint16_t kNistDataObjectContainers[] = {
    0xDB00, 0x3000, 0x6010, 0x9000, 0x6030, 0x3001, 0x6050, 0x6060, 0x1015, 0x1016, 0x1017, 0x1018,
};

// Returns the first entry that satisfies the predicate. T is deduced from a span argument, and a
// plain array would not match that parameter, so callers pass the result of an accessor such as
// pivDataObjects() instead of the array itself. The result points into the table and not into the
// span, so it stays valid after the temporary span is gone, because the tables have static
// storage.
template <typename T, typename Match>
const T* findIn(std::span<const T> table, Match match) {
  const auto it = std::find_if(table.begin(), table.end(), match);
  // The end test must come first, since the end iterator can't be dereferenced. &*it turns the
  // span's iterator into a plain pointer.
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

std::span<const PivDataObject> pivDataObjects() { return kDataObjects; }

// The other container look-ups in this file build on this one, so a row added to kDataObjects
// reaches them all without further change.
const PivDataObject* findDataObject(std::uint16_t containerId) {
  return findIn(pivDataObjects(), [containerId](const PivDataObject& e) { return e.containerId == containerId; });
}

// Compares the tag as a number, so the caller must have joined the tag bytes big-endian: 7F 61
// becomes 0x7F61 and finds container 0x1016. Don't mix this up with findDataObject(): 0x5F4E finds
// the same row through both, which can hide a swapped argument, while 0x7E is found only here and
// 0x6050 only there.
const PivDataObject* findDataObjectByTag(std::uint32_t tag) {
  return findIn(pivDataObjects(), [tag](const PivDataObject& e) { return e.tag == tag; });
}

// For example 0xDB00 gives 0x5FC107. A result of 0 has to be tested before it is used as a tag.
std::uint32_t containerIdToTag(std::uint16_t containerId) {
  const PivDataObject* entry = findDataObject(containerId);
  return entry ? entry->tag : 0;
}

// False covers two cases, a known container that holds a data object and an ID that isn't in the
// table. A caller that must tell them apart needs findDataObject().
bool isCertificateContainer(std::uint16_t containerId) {
  const PivDataObject* entry = findDataObject(containerId);
  return entry && entry->kind == ContainerKind::Certificate;
}

// The text is copied into a new string, so the caller may change it freely. The fallback is
// ordinary text, so test for absence with findDataObject() and not by comparing names.
std::string dataObjectName(std::uint16_t containerId) {
  const PivDataObject* entry = findDataObject(containerId);
  return entry ? entry->name : "Unknown Container";
}

std::string dataObjectOid(std::uint16_t containerId) {
  const PivDataObject* entry = findDataObject(containerId);
  return entry ? entry->oid : "";
}

std::span<const KeyReferenceName> keyReferenceNames() { return kKeyNames; }

// Covers 0x04 and 0x9B too, so a key can have a name here and still get 0 from
// keyReferenceToContainerId().
std::string keyName(std::uint8_t keyReference) {
  const KeyReferenceName* entry =
      findIn(keyReferenceNames(), [keyReference](const KeyReferenceName& e) { return e.keyReference == keyReference; });
  return entry ? entry->name : "Unknown Key";
}

std::span<const KeyReferenceContainer> keyReferenceContainers() { return kKeyContainers; }

// 0x9C gives 0x0100, whereas 0x9B gives 0 because the administration key has no certificate
// container in the table.
std::uint16_t keyReferenceToContainerId(std::uint8_t keyReference) {
  const KeyReferenceContainer* entry = findIn(
      keyReferenceContainers(), [keyReference](const KeyReferenceContainer& e) { return e.keyReference == keyReference; });
  return entry ? entry->containerId : 0;
}

// Takes two steps, from key to container and from container to tag: 0x9A gives 0x0101 and then
// 0x5FC105, and 0x11 gives 0x00C1 and then 0xC1.
std::uint32_t keyReferenceToTag(std::uint8_t keyReference) {
  const std::uint16_t containerId = keyReferenceToContainerId(keyReference);
  // A key without a container stops here and yields 0, so the "no container" value is never looked
  // up as if it were a real container ID.
  return containerId == 0 ? 0 : containerIdToTag(containerId);
}

// The reverse of keyReferenceToContainerId(): 0x0500 gives 0x9E. Containers of kind DataObject,
// such as 0x3000, give 0 because no key row names them.
std::uint8_t keyReferenceForContainer(std::uint16_t containerId) {
  const KeyReferenceContainer* entry = findIn(
      keyReferenceContainers(), [containerId](const KeyReferenceContainer& e) { return e.containerId == containerId; });
  return entry ? entry->keyReference : 0;
}

std::span<const std::uint8_t> keyReferenceList() { return kKeyReferenceList; }
std::span<const std::uint16_t> nistCertificateContainers() { return kNistCertificateContainers; }
std::span<const std::uint16_t> nistDataObjectContainers() { return kNistDataObjectContainers; }

// The map is built on the first call, which C++ makes safe between threads, and the returned
// reference stays valid from then on. Its keys are the strings that keyName() returns, so 0x9A
// leads to "PIV Authentication Key" and then "PIV Authentication". The names of 0x04, 0x9B and
// 0x10 have no label, so a caller must handle a miss. "Full Signature Key" without a number and
// "Spare Key for Full Signature Key" match no name in kKeyNames.
const std::map<std::string, std::string>& containerLabelNames() {
  static const std::map<std::string, std::string> labels = {
        {"PIV Authentication Key", "PIV Authentication"},
        {"Digital Signature Key", "Digital Signature"},
        {"Key Management Key", "Key Management"},
        {"Card Authentication Key", "Card Authentication"},
        {"Retired Key Management Key 1", "Retired Key Management 1"},
        {"Retired Key Management Key 2", "Retired Key Management 2"},
        {"Retired Key Management Key 3", "Retired Key Management 3"},
        {"Retired Key Management Key 4", "Retired Key Management 4"},
        {"Retired Key Management Key 5", "Retired Key Management 5"},
        {"Retired Key Management Key 6", "Retired Key Management 6"},
        {"Retired Key Management Key 7", "Retired Key Management 7"},
        {"Retired Key Management Key 8", "Retired Key Management 8"},
        {"Retired Key Management Key 9", "Retired Key Management 9"},
        {"Retired Key Management Key 10", "Retired Key Management 10"},
        {"Retired Key Management Key 11", "Retired Key Management 11"},
        {"Retired Key Management Key 12", "Retired Key Management 12"},
        {"Retired Key Management Key 13", "Retired Key Management 13"},
        {"Retired Key Management Key 14", "Retired Key Management 14"},
        {"Retired Key Management Key 15", "Retired Key Management 15"},
        {"Retired Key Management Key 16", "Retired Key Management 16"},
        {"Retired Key Management Key 17", "Retired Key Management 17"},
        {"Retired Key Management Key 18", "Retired Key Management 18"},
        {"Retired Key Management Key 19", "Retired Key Management 19"},
        {"Retired Key Management Key 20", "Retired Key Management 20"},
        {"Full Signature Key", "Full Signature"},
        {"Full Signature Key 1", "Full Signature 1"},
        {"Full Signature Key 2", "Full Signature 2"},
        {"Full Signature Key 3", "Full Signature 3"},
        {"Full Signature Key 4", "Full Signature 4"},
        {"Full Signature Key 5", "Full Signature 5"},
        {"Full Signature Key 6", "Full Signature 6"},
        {"Full Signature Key 7", "Full Signature 7"},
        {"Full Signature Key 8", "Full Signature 8"},
        {"Full Signature Key 9", "Full Signature 9"},
        {"Spare Key for Authentication Key", "Spare Authentication"},
        {"Spare Key for Digital Signature Key", "Spare Digital Signature"},
        {"Spare Key for Key Management Key", "Spare Key Management"},
        {"Spare Key for Card Authentication Key", "Spare Card Authentication"},
        {"Spare Key for Full Signature Key", "Spare Full Signature"},
  };
  return labels;
}

const std::map<std::string, int>& cardProfiles() {
  static const std::map<std::string, int> profiles = {
      {"5800F6C2-FBF1-49F9-8B5B-570F323B814E", 1}, {"17DE44AA-46F2-4C5F-AA22-1F2B2C4F93F7", 2},
      {"ADB50DA1-56D9-48C2-9B79-4D3C1CD9A288", 3}, {"9292192A-6FC2-4CA3-8C2A-1CDD90D6D937", 4},
      {"AC4E1282-C03A-49C2-96CE-36187333ED02", 5}, {"BC404AD9-42A1-44B5-A5FB-299B157F7F83", 6},
      {"7099B2DF-C581-4CE6-AA29-5BF8EB670211", 7}, {"F69BD459-DB19-4CBC-8766-02E356947B4C", 8},
      {"F5170301-F98B-4704-ADBE-27C47F5FD581", 9}, {"76C059DD-5297-487D-B6B0-47C5B2F212EA", 10},
      {"669EE171-6398-4D5D-86D5-BC273E8F8F7E", 11},
  };
  return profiles;
}

// Works on a copy, so the caller's string keeps its case. Only case is evened out: a GUID with
// braces or surrounding spaces finds nothing and gives 0, which no profile uses as its number.
int cardProfileNumber(const std::string& guid) {
  std::string upper = guid;
  // The cast to unsigned char is needed because toupper() is undefined for negative values other
  // than EOF, and a plain char above 0x7F may be negative.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto it = cardProfiles().find(upper);
  return it == cardProfiles().end() ? 0 : it->second;
}

}  // namespace scframework::piv
