/*
 * Converts between raw bytes of a PIV card and typed elements for its PIN policy, data-object,
 * key, discovery, key history and status objects. Three parsers read fixed layouts by offset; the
 * others register the child tags they expect with a TemplateBuilder, run it and then read the
 * values back by tag. Input whose length or structure does not fit gives null. For encoding,
 * write() takes no buffer length, so the caller must supply at least size() bytes and the two
 * methods have to agree.
 */
#include "scframework/piv/pivdataelements.h"

#include <stdexcept>

#include "scframework/iso7816/templatebuilder.h"

namespace scframework::piv {
namespace {

using iso7816::BerTag;
using iso7816::TemplateBuilder;

const BerTag kTag7E(0x7E);
const BerTag kTag4F(0x4F);
const BerTag kTag5F2F(0x5F2F);
const BerTag kTag53(0x53);
const BerTag kTagC1(0xC1);
const BerTag kTagC2(0xC2);
const BerTag kTagF3(0xF3);
const BerTag kTagFE(0xFE);
const BerTag kTag7F70(0x7F70);
const BerTag kTag7F71(0x7F71);
const BerTag kTag5F01(0x5F01);
const BerTag kTag9F17(0x9F17);
const BerTag kTag93(0x93);
const BerTag kTag94(0x94);
const BerTag kTag41(0x41);

// Most significant byte first: 01 02 03 gives 0x010203. The result holds four bytes, so a larger n
// would shift the first ones out.
std::uint32_t bigEndian(const std::uint8_t* p, std::size_t n) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value = (value << 8) | p[i];
  return value;
}

// Writes the low n bytes of value, highest first: 0x1234 with n = 2 gives 12 34. Anything above
// those n bytes is dropped silently.
void putBigEndian(std::uint8_t* out, std::uint64_t value, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (n - 1 - i)));
}

AccessRuleEntry rule(std::uint8_t byte) { return AccessRuleEntry{byte, 0}; }

// Null or empty input is turned away before the builder sees it.
bool parseWith(TemplateBuilder& builder, const std::uint8_t* bytes, std::size_t length) {
  return bytes != nullptr && length != 0 && builder.parse(bytes, length);
}

// A 7F7x status object parsed under the one template tag of its family (the second input byte
// is replaced), with the three mandatory children of every status object and the extra rules.
std::unique_ptr<CredentialStatus> parseStatusObject(TemplateBuilder& builder, const BerTag& familyTag,
                                                    const std::uint8_t* bytes, std::size_t length) {
  // The second byte is read and overwritten below, so at least two bytes must exist.
  if (bytes == nullptr || length < 2) return nullptr;
  // The caller must have added its own optional rules already, because the parse happens in here.
  // It reads their values from the same builder afterwards.
  builder.addMandatoryElement(kTag5F01, &iso7816::makeByteElement);
  builder.addMandatoryElement(kTag9F17, &iso7816::makeByteElement);
  builder.addMandatoryElement(kTag93, &iso7816::makeByteElement);
  builder.setTemplateTag(familyTag);
  // The input is const, so the tag byte is replaced in a copy. The first byte stays as the card
  // sent it and still has to match the template tag.
  core::IntBuffer<unsigned char> copy(bytes, length);
  copy[1] = static_cast<unsigned char>(familyTag.getValue() & 0xFF);
  if (!builder.parse(copy.data(), copy.size())) return nullptr;
  // The status tag comes from the original bytes, not the copy: 7F 73 is parsed as 7F71 but
  // recorded as 0x7F73, which keeps the members of a family apart.
  return std::make_unique<CredentialStatus>(static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]),
                                            builder.getByte(kTag5F01, 0), builder.getByte(kTag9F17, 0),
                                            builder.getByte(kTag93, 0));
}

}  // namespace

// Held by pointer so that takeRecord() can hand it over; a null pointer then marks the element as
// empty for size() and write().
ChvManagementInfoElement::ChvManagementInfoElement(const ChvManagementInfo& record)
    : m_record(std::make_unique<ChvManagementInfo>(record)) {}

std::size_t ChvManagementInfoElement::size() const { return m_record ? 26 : 0; }

std::size_t ChvManagementInfoElement::write(std::uint8_t* output) const {
  if (!m_record) return 0;
  std::copy(m_record->policyBytes.begin(), m_record->policyBytes.end(), output);
  // The inverse of the status decoding in parseChvManagementInfo. A status byte of F3 is kept as
  // nibble 3 and three flags and comes back as D3, without 0x20.
  output[25] = static_cast<std::uint8_t>((m_record->statusNibble & 0x0F) | (m_record->statusBit4 ? 0x10 : 0) |
                                         (m_record->statusBit6 ? 0x40 : 0) | (m_record->statusBit7 ? 0x80 : 0));
  return 26;
}

std::unique_ptr<ChvManagementInfoElement> parseChvManagementInfo(const std::uint8_t* bytes, std::size_t length) {
  // The length alone selects the layout, so no other value may pass.
  if (bytes == nullptr || (length != 26 && length != 21)) return nullptr;
  ChvManagementInfo record;
  std::array<std::uint8_t, 25>& r = record.policyBytes;
  std::uint8_t status = 0;
  if (length == 26) {
    std::copy(bytes, bytes + 25, r.begin());
    status = bytes[25];
  } else {
    // The short form lacks 6, 13 and 14; its bytes 18 and 19 serve both 15/16 and 23/24.
    std::copy(bytes, bytes + 6, r.begin());
    std::copy(bytes + 6, bytes + 12, r.begin() + 7);
    r[15] = bytes[18];
    r[16] = bytes[19];
    std::copy(bytes + 12, bytes + 18, r.begin() + 17);
    r[23] = bytes[18];
    r[24] = bytes[19];
    status = bytes[20];
  }
  record.statusNibble = status & 0x0F;
  record.statusBit4 = (status & 0x10) != 0;
  record.statusBit6 = (status & 0x40) != 0;
  record.statusBit7 = (status & 0x80) != 0;
  return std::make_unique<ChvManagementInfoElement>(record);
}

std::size_t ContainerInfoElement::write(std::uint8_t* output) const {
  std::size_t pos = 0;
  for (const ContainerInfoRecord& record : m_records) {
    // Tag and size are cut to three and two bytes. Records from parseContainerInfo fit, as they
    // were read with the same widths.
    putBigEndian(output + pos, record.tag, 3);
    putBigEndian(output + pos + 3, record.size, 2);
    output[pos + 5] = record.contactReadRule.rule;
    output[pos + 6] = record.contactUpdateRule.rule;
    output[pos + 7] = record.contactlessReadRule.rule;
    output[pos + 8] = record.contactlessUpdateRule.rule;
    pos += 9;
  }
  return pos;
}

std::unique_ptr<ContainerInfoElement> parseContainerInfo(const std::uint8_t* bytes, std::size_t length) {
  // Zero length is valid, even with a null pointer, and gives an element without records; the loop
  // then never touches the pointer.
  if (length % 9 != 0 || (bytes == nullptr && length != 0)) return nullptr;
  std::vector<ContainerInfoRecord> records;
  records.reserve(length / 9);
  for (std::size_t pos = 0; pos < length; pos += 9) {
    const std::uint8_t* p = bytes + pos;
    records.push_back(ContainerInfoRecord{bigEndian(p, 3), bigEndian(p + 3, 2), rule(p[5]), rule(p[6]), rule(p[7]),
                                          rule(p[8])});
  }
  return std::make_unique<ContainerInfoElement>(std::move(records));
}

std::unique_ptr<IntBufferHolder> DiscoveryObjectElement::makeIntBufferHolder() const {
  auto holder = std::make_unique<IntBufferHolder>();
  holder->aid = m_aid;
  holder->pinUsagePolicy = m_pinUsagePolicy;
  return holder;
}

std::unique_ptr<DiscoveryObjectElement> parseDiscoveryObject(const std::uint8_t* bytes, std::size_t length) {
  TemplateBuilder builder;
  builder.setTemplateTag(kTag7E);
  builder.addMandatoryElement(kTag4F, &iso7816::makeOctetStringElement);
  builder.addMandatoryElement(kTag5F2F, &iso7816::makeShortElement);
  if (!parseWith(builder, bytes, length)) return nullptr;
  // Both children are mandatory, so a successful parse means both were there. The values are put
  // in locals because the builder ends with this function.
  core::IntBuffer<unsigned char> aid = builder.getBytes(kTag4F);
  const std::uint16_t policy = builder.getShort(kTag5F2F, 0);
  return std::make_unique<DiscoveryObjectElement>(std::move(aid), policy);
}

std::size_t KeyContainerInfoElement::write(std::uint8_t* output) const {
  std::size_t pos = 0;
  for (const KeyContainerRecord& record : m_records) {
    std::uint8_t* p = output + pos;
    p[0] = record.keyReference;
    p[1] = static_cast<std::uint8_t>(record.algorithm);
    p[2] = static_cast<std::uint8_t>(record.role);
    putBigEndian(p + 3, record.word1, 2);
    putBigEndian(p + 5, record.word2, 2);
    // Only zero or non-zero of the low nibble survives decoding: a byte F3 is kept as origin F0
    // and present, and is written as F1.
    p[7] = static_cast<std::uint8_t>((record.origin & 0xF0) | (record.present ? 1 : 0));
    p[8] = record.contactUseRule.rule;
    p[9] = record.contactAdminRule.rule;
    p[10] = record.contactlessUseRule.rule;
    p[11] = record.contactlessAdminRule.rule;
    pos += 12;
  }
  return pos;
}

std::unique_ptr<KeyContainerInfoElement> parseKeyContainerInfo(const std::uint8_t* bytes, std::size_t length) {
  if (length % 12 != 0 || (bytes == nullptr && length != 0)) return nullptr;
  std::vector<KeyContainerRecord> records;
  // Nothing is reserved because records may be skipped. Non-empty input can therefore give an
  // empty list.
  for (std::size_t pos = 0; pos < length; pos += 12) {
    const std::uint8_t* p = bytes + pos;
    const std::uint32_t role = p[2];
    // Skipped records are lost to a later write(): 36 bytes with one such role among three come
    // back as 24.
    if (role == 17 || role == 33 || role == 34 || role == 35) continue;
    KeyContainerRecord record;
    record.keyReference = p[0];
    record.role = role;
    record.contactUseRule = rule(p[8]);
    record.contactAdminRule = rule(p[9]);
    record.contactlessUseRule = rule(p[10]);
    record.contactlessAdminRule = rule(p[11]);
    record.present = (p[7] & 0x0F) != 0;
    // For a key that is not present the card's algorithm byte is ignored, so encoding writes FF
    // there whatever was read.
    record.algorithm = record.present ? p[1] : 255;
    record.word1 = bigEndian(p + 3, 2);
    record.word2 = bigEndian(p + 5, 2);
    record.origin = p[7] & 0xF0;
    records.push_back(record);
  }
  return std::make_unique<KeyContainerInfoElement>(std::move(records));
}

KeyHistoryElement::KeyHistoryElement(std::uint8_t keysWithOnCardCerts, std::uint8_t keysWithOffCardCerts,
                                     std::string offCardCertURL)
    : m_keysWithOnCardCerts(keysWithOnCardCerts),
      m_keysWithOffCardCerts(keysWithOffCardCerts),
      m_offCardCertURL(std::move(offCardCertURL)) {
  // Checks the member, since the parameter has already been moved from.
  if (m_offCardCertURL.size() > kMaxUrlLength) throw std::length_error("URL too long");
}

std::size_t KeyHistoryElement::size() const {
  // Six bytes for C1 and C2 with their lengths and values, one for the F3 tag, its length field,
  // the URL and two for FE 00. A 20-byte URL gives 6 + 1 + 1 + 20 + 2 = 30; one of 200 bytes needs
  // a two-byte length field and gives 211. Any change to write() must be matched here.
  return 6 + 1 + iso7816::berLengthFieldSize(m_offCardCertURL.size()) + m_offCardCertURL.size() + 2;
}

// The output has no 53 template, while parseKeyHistory requires one, so it must be wrapped before
// it can be parsed again.
std::size_t KeyHistoryElement::write(std::uint8_t* output) const {
  std::size_t pos = 0;
  pos += iso7816::ImplicitByteElement(kTagC1, m_keysWithOnCardCerts).write(output + pos);
  pos += iso7816::ImplicitByteElement(kTagC2, m_keysWithOffCardCerts).write(output + pos);
  // Always written, even empty: the decoder needs F3.
  const auto* url = reinterpret_cast<const std::uint8_t*>(m_offCardCertURL.data());
  pos += iso7816::ImplicitOctetString(kTagF3, url, m_offCardCertURL.size()).write(output + pos);
  pos += iso7816::ImplicitNullElement(kTagFE).write(output + pos);
  return pos;
}

std::unique_ptr<KeyHistorySummary> KeyHistoryElement::makeSummary() const {
  return std::make_unique<KeyHistorySummary>(
      KeyHistorySummary{m_keysWithOnCardCerts, m_keysWithOffCardCerts, m_offCardCertURL});
}

namespace {

// F3 as an element also when it is empty, so that its presence shows.
std::unique_ptr<iso7816::DataElement> makeUrlElement(const std::uint8_t* value, std::size_t length) {
  return std::make_unique<iso7816::OctetString>(value, length);
}

}  // namespace

std::unique_ptr<KeyHistoryElement> parseKeyHistory(const std::uint8_t* bytes, std::size_t length) {
  TemplateBuilder builder;
  builder.setTemplateTag(kTag53);
  builder.addMandatoryElement(kTagC1, &iso7816::makeByteElement);
  // A missing C2 reads as 0 below, the same as an explicit count of 0.
  builder.addOptionalElement(kTagC2, &iso7816::makeByteElement);
  // The URL only where certificates are kept off the card: a card without any leaves F3 out.
  builder.addOptionalElement(kTagF3, &makeUrlElement);
  builder.addOptionalElement(kTagFE, &iso7816::makeOctetStringElement);
  if (!parseWith(builder, bytes, length)) return nullptr;
  const std::uint8_t onCard = builder.getByte(kTagC1, 0);
  const std::uint8_t offCard = builder.getByte(kTagC2, 0);
  std::unique_ptr<iso7816::OctetString> urlElement = builder.takeOctetString(kTagF3);
  // A null element means F3 was missing, whereas a present but empty F3 gives an element of size 0
  // and passes. With C2 at 3 and no F3 the object is refused; with C2 at 0 or missing, the URL
  // becomes an empty string.
  if (!urlElement && offCard != 0) return nullptr;
  const core::IntBuffer<unsigned char> url = urlElement ? core::IntBuffer<unsigned char>(*urlElement)
                                                        : core::IntBuffer<unsigned char>();
  return std::make_unique<KeyHistoryElement>(onCard, offCard,
                                             std::string(reinterpret_cast<const char*>(url.data()), url.size()));
}

std::unique_ptr<CredentialPinStatus> parseCredentialPinStatus(const std::uint8_t* bytes, std::size_t length) {
  TemplateBuilder builder;
  // Must come before parseStatusObject, which runs the parse. If 94 is missing, its value reads as
  // 0 and cannot be told from a real 0.
  builder.addOptionalElement(kTag94, &iso7816::makeByteElement);
  const std::unique_ptr<CredentialStatus> common = parseStatusObject(builder, kTag7F71, bytes, length);
  if (!common) return nullptr;
  return std::make_unique<CredentialPinStatus>(*common, builder.getByte(kTag94, 0));
}

std::unique_ptr<CredentialBioStatus> parseCredentialBioStatus(const std::uint8_t* bytes, std::size_t length) {
  TemplateBuilder builder;
  builder.addOptionalElement(kTag41, &iso7816::makeByteElement);
  // Registers the seven tags 42 to 48 as permitted children; their contents are not kept, and only
  // 41 reaches the result.
  for (std::uint32_t tag = 0x42; tag <= 0x48; ++tag) builder.addOptionalElement(BerTag(tag), &iso7816::makeOctetStringElement);
  const std::unique_ptr<CredentialStatus> common = parseStatusObject(builder, kTag7F70, bytes, length);
  if (!common) return nullptr;
  return std::make_unique<CredentialBioStatus>(*common, builder.getByte(kTag41, 0));
}

}  // namespace scframework::piv
