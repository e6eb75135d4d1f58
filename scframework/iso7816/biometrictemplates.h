// Biometric information templates (ISO/IEC 7816-11): the group 0x7F61 of information templates
// 0x7F60, and the biometric data template 0x7F2E that carries verification data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "scframework/core/intbuffer.h"
#include "scframework/iso7816/dataelement.h"

namespace scframework::iso7816 {

inline constexpr int kBiometricTypeFingerprint = 8;

class BiometricDataTemplate : public DataElement {
 public:
  using Minutia = std::array<std::uint8_t, 3>;

  // Format owner 0x0101, format type 5. A fingerprint's data is cut into 3-byte minutiae (a
  // partial record at the end is not read) and then wiped.
  BiometricDataTemplate(const core::ByteBuffer& data, int subtype, int type);
  ~BiometricDataTemplate() override;

  // 7F2E L, then 81 L minutiae (fingerprint) or 5F2E L data.
  std::size_t size() const override;
  std::size_t write(std::uint8_t* output) const override;
  // 7F60 L 83 01 qualifier A1 L 81 01 type 82 01 subtype 87 02 owner 88 02 format.
  std::size_t informationTemplateSize() const;
  std::size_t writeInformationTemplate(std::uint8_t* output) const;

  const core::ByteBuffer& getData() const { return m_data; }
  const std::vector<Minutia>& getMinutiae() const { return m_minutiae; }
  int getSubtype() const { return m_subtype; }
  int getFormatOwner() const { return m_formatOwner; }
  int getFormatType() const { return m_formatType; }
  int getType() const { return m_type; }
  int getAlgorithmParameter1() const { return m_algorithmParameter1; }
  int getAlgorithmParameter2() const { return m_algorithmParameter2; }
  int getReferenceDataQualifier() const { return m_qualifier; }
  const core::ByteBuffer& getReferenceData() const { return m_referenceData; }

 private:
  friend std::unique_ptr<BiometricDataTemplate> parseBiometricInformationTemplate(const std::uint8_t*, std::size_t,
                                                                                  bool);
  std::size_t valueSize() const;

  core::ByteBuffer m_data;
  std::vector<Minutia> m_minutiae;
  int m_subtype;
  int m_formatOwner = 0x0101;
  int m_formatType = 5;
  int m_type;
  int m_algorithmParameter1 = 0;
  int m_algorithmParameter2 = 0;
  int m_qualifier = 0;
  core::ByteBuffer m_referenceData;
};

class BiometricInfoTemplateGroup : public DataElement {
 public:
  BiometricInfoTemplateGroup() = default;
  ~BiometricInfoTemplateGroup() override;
  // 7F61 L 02 01 count, then each information template.
  std::size_t size() const override;
  std::size_t write(std::uint8_t* output) const override;

  void append(std::unique_ptr<BiometricDataTemplate> entry) { m_templates.push_back(std::move(entry)); }
  const std::vector<std::unique_ptr<BiometricDataTemplate>>& getTemplates() const { return m_templates; }

 private:
  std::size_t valueSize() const;
  std::vector<std::unique_ptr<BiometricDataTemplate>> m_templates;
};

// Type 8: the bytes are minutiae (refused when not whole 3-byte records). Types 2 and 16: a
// 7F2E template is unwrapped to its 5F2E data, other bytes are kept. Other types: nothing.
std::unique_ptr<BiometricDataTemplate> makeBiometricDataTemplate(const core::ByteBuffer& bytes, int type);
// One information template, with its 7F60 header or (contentOnly) without.
std::unique_ptr<BiometricDataTemplate> parseBiometricInformationTemplate(const std::uint8_t* p, std::size_t n,
                                                                         bool contentOnly);
std::unique_ptr<BiometricDataTemplate> parseBiometricInformationTemplate(const core::ByteBuffer& bytes,
                                                                         bool contentOnly);
// A 7F61 group with at most 13 information templates; its count decides how many are read.
std::unique_ptr<BiometricInfoTemplateGroup> parseBiometricInfoTemplateGroupOctets(const OctetString& octets);

}  // namespace scframework::iso7816
