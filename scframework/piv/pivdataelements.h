// Data elements of the objects that describe a PIV card: the Discovery Object, the Key History
// Object and the maker's PIN policy (3FF3), data-object (3FF6) and key (3FF7) information and
// PIN and biometric status objects (7F70 to 7F77). Every decoder returns a complete element or
// nothing, and none throws on bad input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/core/intbuffer.h"
#include "scframework/iso7816/dataelement.h"

namespace scframework::piv {

// One byte from the card with a companion value that decoding sets to 0 and encoding ignores.
struct AccessRuleEntry {
  std::uint8_t rule = 0;
  std::uint16_t companion = 0;
  bool operator==(const AccessRuleEntry& other) const { return rule == other.rule; }
};

struct ChvManagementInfo {
  std::array<std::uint8_t, 25> policyBytes{};
  int statusNibble = 0;
  bool statusBit4 = false;  // 0x10
  bool statusBit6 = false;  // 0x40
  bool statusBit7 = false;  // 0x80
  bool operator==(const ChvManagementInfo&) const = default;
};

// 3FF3: the 25 policy bytes and the status byte. Encodes as 26 bytes (bit 0x20 of the status
// byte is not kept); empty once the record is taken.
class ChvManagementInfoElement : public iso7816::DataElement {
 public:
  explicit ChvManagementInfoElement(const ChvManagementInfo& record);
  std::size_t size() const override;
  std::size_t write(std::uint8_t* output) const override;
  // Moves the record out; null when it was taken before.
  std::unique_ptr<ChvManagementInfo> takeRecord() { return std::move(m_record); }

 private:
  std::unique_ptr<ChvManagementInfo> m_record;
};

struct ContainerInfoRecord {
  std::uint32_t tag = 0;
  std::uint64_t size = 0;
  AccessRuleEntry contactReadRule;
  AccessRuleEntry contactUpdateRule;
  AccessRuleEntry contactlessReadRule;
  AccessRuleEntry contactlessUpdateRule;
  bool operator==(const ContainerInfoRecord&) const = default;
};

// 3FF6: 9 bytes a data object, in card order.
class ContainerInfoElement : public iso7816::DataElement {
 public:
  explicit ContainerInfoElement(std::vector<ContainerInfoRecord> records) : m_records(std::move(records)) {}
  std::size_t size() const override { return 9 * m_records.size(); }
  std::size_t write(std::uint8_t* output) const override;
  const std::vector<ContainerInfoRecord>& getRecords() const { return m_records; }

 private:
  std::vector<ContainerInfoRecord> m_records;
};

// The discovery summary kept by the service and read by secure messaging.
struct IntBufferHolder {
  core::IntBuffer<unsigned char> aid;
  std::uint16_t pinUsagePolicy = 0;
};

// 7E: the application identifier (4F) and the PIN usage policy (5F2F, first byte high).
// Decoded only: its encoding is empty.
class DiscoveryObjectElement : public iso7816::DataElement {
 public:
  DiscoveryObjectElement(core::IntBuffer<unsigned char> aid, std::uint16_t pinUsagePolicy)
      : m_aid(std::move(aid)), m_pinUsagePolicy(pinUsagePolicy) {}
  std::size_t size() const override { return 0; }
  std::size_t write(std::uint8_t*) const override { return 0; }
  const core::IntBuffer<unsigned char>& getAid() const { return m_aid; }
  std::uint16_t getPinUsagePolicy() const { return m_pinUsagePolicy; }
  std::unique_ptr<IntBufferHolder> makeIntBufferHolder() const;

 private:
  core::IntBuffer<unsigned char> m_aid;
  std::uint16_t m_pinUsagePolicy;
};

struct KeyContainerRecord {
  std::uint8_t keyReference = 0;
  std::uint32_t role = 0;
  AccessRuleEntry contactUseRule;
  AccessRuleEntry contactAdminRule;
  AccessRuleEntry contactlessUseRule;
  AccessRuleEntry contactlessAdminRule;
  bool present = false;          // low nibble of byte 7 not 0
  std::uint32_t algorithm = 255;  // 255 when not present
  std::uint32_t word1 = 0;
  std::uint32_t word2 = 0;
  std::uint32_t origin = 0;  // byte 7 AND F0; F0: generated on the card
  bool operator==(const KeyContainerRecord&) const = default;
};

// 3FF7: 12 bytes a key, in card order; records of the roles 17, 33, 34 and 35 are dropped.
class KeyContainerInfoElement : public iso7816::DataElement {
 public:
  explicit KeyContainerInfoElement(std::vector<KeyContainerRecord> records) : m_records(std::move(records)) {}
  std::size_t size() const override { return 12 * m_records.size(); }
  // The decoding's inverse; a present key's byte 7 is written as origin OR 1.
  std::size_t write(std::uint8_t* output) const override;
  const std::vector<KeyContainerRecord>& getRecords() const { return m_records; }
  std::unique_ptr<std::vector<KeyContainerRecord>> copyRecords() const {
    return std::make_unique<std::vector<KeyContainerRecord>>(m_records);
  }

 private:
  std::vector<KeyContainerRecord> m_records;
};

struct KeyHistorySummary {
  int keysWithOnCardCerts = 0;
  int keysWithOffCardCerts = 0;
  std::string offCardCertURL;
};

// 5FC10C without its 53 template: C1 01 n C2 01 m F3 <BER length> URL FE 00. The URL length
// takes the long BER form from 128 bytes on; URLs over 65535 bytes are refused
// (std::length_error), as no object could hold them.
class KeyHistoryElement : public iso7816::DataElement {
 public:
  static constexpr std::size_t kMaxUrlLength = 0xFFFF;
  KeyHistoryElement(std::uint8_t keysWithOnCardCerts, std::uint8_t keysWithOffCardCerts, std::string offCardCertURL);
  std::size_t size() const override;
  std::size_t write(std::uint8_t* output) const override;
  std::uint8_t getKeysWithOnCardCerts() const { return m_keysWithOnCardCerts; }
  std::uint8_t getKeysWithOffCardCerts() const { return m_keysWithOffCardCerts; }
  const std::string& getOffCardCertURL() const { return m_offCardCertURL; }
  std::unique_ptr<KeyHistorySummary> makeSummary() const;

 private:
  std::uint8_t m_keysWithOnCardCerts;
  std::uint8_t m_keysWithOffCardCerts;
  std::string m_offCardCertURL;
};

// The fields that the PIN and biometric status objects share. The element's own content stays
// empty: the values are fields.
class CredentialStatus : public iso7816::OctetString {
 public:
  CredentialStatus(std::uint16_t statusTag, std::uint8_t value5F01, std::uint8_t tryCounter, std::uint8_t value93)
      : m_statusTag(statusTag), m_value5F01(value5F01), m_tryCounter(tryCounter), m_value93(value93) {}
  std::uint16_t getStatusTag() const { return m_statusTag; }
  std::uint8_t getValue5F01() const { return m_value5F01; }
  std::uint8_t getTryCounter() const { return m_tryCounter; }
  std::uint8_t getValue93() const { return m_value93; }

 private:
  std::uint16_t m_statusTag;
  std::uint8_t m_value5F01;
  std::uint8_t m_tryCounter;
  std::uint8_t m_value93;
};

// Status of one PIN (7F71 to 7F76).
class CredentialPinStatus : public CredentialStatus {
 public:
  CredentialPinStatus(const CredentialStatus& common, std::uint8_t value94)
      : CredentialStatus(common), m_value94(value94) {}
  std::uint8_t getValue94() const { return m_value94; }

 private:
  std::uint8_t m_value94;
};

// Status of the biometric credential (7F70 or 7F77).
class CredentialBioStatus : public CredentialStatus {
 public:
  CredentialBioStatus(const CredentialStatus& common, std::uint8_t value41)
      : CredentialStatus(common), m_value41(value41) {}
  std::uint8_t getValue41() const { return m_value41; }

 private:
  std::uint8_t m_value41;
};

// The value of 3FF3's 53 object: 26 or 21 bytes.
std::unique_ptr<ChvManagementInfoElement> parseChvManagementInfo(const std::uint8_t* bytes, std::size_t length);
// The value of 3FF6's 53 object: a multiple of 9 bytes (none included).
std::unique_ptr<ContainerInfoElement> parseContainerInfo(const std::uint8_t* bytes, std::size_t length);
// The whole object, tag 7E included.
std::unique_ptr<DiscoveryObjectElement> parseDiscoveryObject(const std::uint8_t* bytes, std::size_t length);
// The value of 3FF7's 53 object: a multiple of 12 bytes.
std::unique_ptr<KeyContainerInfoElement> parseKeyContainerInfo(const std::uint8_t* bytes, std::size_t length);
// The object as read, its 53 template included.
std::unique_ptr<KeyHistoryElement> parseKeyHistory(const std::uint8_t* bytes, std::size_t length);
// The whole status object, tag included.
std::unique_ptr<CredentialPinStatus> parseCredentialPinStatus(const std::uint8_t* bytes, std::size_t length);
std::unique_ptr<CredentialBioStatus> parseCredentialBioStatus(const std::uint8_t* bytes, std::size_t length);

}  // namespace scframework::piv
