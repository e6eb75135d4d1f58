/*
 * Fills in the concrete commands. The constructors do the work: they fix CLA and INS, store or
 * derive the parameters and encode the data field into the command's own buffer, and the getters
 * then answer from that state. The binary commands are the exception, working out P1 P2 on request
 * from SFI, offset and the parity of INS. Size limits on data are not checked here, so callers
 * that skip the builders must keep to them.
 */
#include "scframework/iso7816/commands.h"

#include <cstring>

#include "scframework/iso7816/constanttags.h"

namespace scframework::iso7816 {

namespace {

// Expects the even instruction code, so adding one sets just the lowest bit: B0 becomes B1.
// DataUnitHandlingCApdu::isOdd reads the form back from that bit.
std::uint8_t oddIns(std::uint8_t ins, bool odd) { return static_cast<std::uint8_t>(odd ? ins + 1 : ins); }

// The two values use separate bits: response type 0x0C with occurrence 0x02 gives 0x0E.
std::uint8_t selectP2(int occurrence, int responseType) {
  return static_cast<std::uint8_t>(responseType | occurrence);
}

}  // namespace

// The caller must provide at least getNc() bytes. The empty check matters because memcpy must not
// be given a null pointer, even for zero bytes.
std::uint64_t BytesDataCApdu::writeData(std::uint8_t* output) const {
  if (!m_data.empty()) std::memcpy(output, m_data.data(), m_data.size());
  return m_data.size();
}

SelectCApdu::SelectCApdu(int method, int occurrence, int responseType)
    : FileManagementCApdu(0x00, 0xA4, static_cast<std::uint8_t>(method), selectP2(occurrence, responseType)),
      m_ne(static_cast<std::uint8_t>(responseType) == 0x0C ? 0 : 256) {}

SelectByFidCApdu::SelectByFidCApdu(int method, int occurrence, int responseType, std::uint16_t fid)
    : SelectCApdu(method >= 0 && method <= 2 ? method : 0, occurrence, responseType) {
  // High byte first, as the card expects: 0x3F00 is sent as 3F 00.
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)};
  m_data.assign(bytes, 2);
}

SelectByNameCApdu::SelectByNameCApdu(int occurrence, int responseType, const Aid& aid)
    : SelectCApdu(0x04, occurrence, responseType) {
  m_data.copyAssign(aid);
}

SelectByPathCApdu::SelectByPathCApdu(int method, int occurrence, int responseType, const OctetString& path)
    : SelectCApdu(method == 0x08 || method == 0x09 ? method : 0x08, occurrence, responseType) {
  m_data.copyAssign(Path(path));
}

GetDataCApdu::GetDataCApdu(std::uint8_t cla, std::uint16_t p1p2, std::uint64_t ne)
    : DataObjectHandlingCApdu(cla, 0xCA, p1p2), m_ne(limitNe(ne)) {}

GetDataCApdu::GetDataCApdu(std::uint8_t cla, std::uint16_t p1p2, const TagList& tags, std::uint64_t ne)
    : DataObjectHandlingCApdu(cla, 0xCB, p1p2), m_ne(limitNe(ne)) {
  m_data = dataElementToBytes(tags);
}

PutDataCApdu::PutDataCApdu(std::uint16_t p1p2, const core::ByteBuffer& data, bool odd)
    : DataObjectHandlingCApdu(0x00, oddIns(0xDA, odd), p1p2) {
  m_data.copyAssign(data);
}

// Beyond these bounds the offset would spill into the SFI bits: SFI 4 with offset 0x100 would give
// 0x8400 | 0x0100 = 0x8500, which addresses SFI 5 at offset 0.
bool DataUnitHandlingCApdu::evenFormCanAddress(const Sfi& sfi, std::uint16_t offset) {
  return sfi.getValue() != 0 ? offset <= 0xFF : offset < 0x8000;
}

// SFI 5 with offset 0x10 gives 0x8510 in the even form and 0x8500 in the odd form, where the
// offset is in the data field. Without an SFI the odd form gives 0000.
std::uint16_t DataUnitHandlingCApdu::p1p2() const {
  const std::uint16_t base = m_sfi.getValue() != 0 ? static_cast<std::uint16_t>((0x80 | m_sfi.getValue()) << 8) : 0;
  return isOdd() ? base : static_cast<std::uint16_t>(base | m_offset);
}

// Appends at the current end of m_data and relies on resize keeping what is already there. Offset
// 0x0123 adds 54 02 01 23.
void DataUnitHandlingCApdu::appendOffsetDo() {
  const core::ByteBuffer offset = dataElementToBytes(ImplicitShortElement(kTag54, m_offset));
  const std::size_t at = m_data.size();
  m_data.resize(at + offset.size(), true);
  std::memcpy(m_data.data() + at, offset.data(), offset.size());
}

ReadBinaryCApdu::ReadBinaryCApdu(bool odd, const Sfi& sfi, std::uint16_t offset, std::uint64_t ne)
    : DataUnitHandlingCApdu(0x00, oddIns(0xB0, odd), sfi, offset), m_ne(limitNe(ne)) {
  // The even form has no data field at all, as its offset is already in P1 P2.
  if (odd) appendOffsetDo();
}

UpdateBinaryCApdu::UpdateBinaryCApdu(bool odd, const Sfi& sfi, std::uint16_t offset, core::ByteBuffer&& data)
    : DataUnitHandlingCApdu(0x00, oddIns(0xD6, odd), sfi, offset) {
  if (!odd) {
    m_data.moveAssign(std::move(data));
    return;
  }
  // The offset object must come first, since the data object is written from the end it leaves.
  // Offset 0x0100 with data AA BB gives 54 02 01 00 53 02 AA BB.
  appendOffsetDo();
  const BerLength length(data.size());
  const std::size_t at = m_data.size();
  m_data.resize(at + kTag53.size() + length.size() + data.size(), true);
  std::size_t pos = at + kTag53.write(m_data.data() + at);
  pos += length.write(m_data.data() + pos);
  if (!data.empty()) std::memcpy(m_data.data() + pos, data.data(), data.size());
  // The odd form copied the bytes instead of taking the buffer over, so the source is emptied here
  // to leave it consumed.
  data.resize(0, false);
}

VerifyCApdu::VerifyCApdu(bool odd, const AlgorithmReference& algorithm, const ReferenceDataQualifier& qualifier,
                         const DataElement& data)
    : BasicSecurityHandlingCApdu(0x00, oddIns(0x20, odd), algorithm, qualifier) {
  m_data = dataElementToBytes(data);
  m_hideData = 1;
}

GeneralAuthenticateCApdu::GeneralAuthenticateCApdu(bool odd, bool chaining, const AlgorithmReference& algorithm,
                                                   const ReferenceDataQualifier& qualifier, core::ByteBuffer&& data,
                                                   std::uint64_t ne)
    : BasicSecurityHandlingCApdu(chaining ? 0x10 : 0x00, oddIns(0x86, odd), algorithm, qualifier), m_ne(ne) {
  m_data.moveAssign(std::move(data));
}

ExternalAuthenticateCApdu::ExternalAuthenticateCApdu(const ReferenceDataQualifier& qualifier, core::ByteBuffer&& data,
                                                     std::uint64_t ne)
    : BasicSecurityHandlingCApdu(0x00, 0x82, AlgorithmReference(0), qualifier), m_ne(limitNe(ne)) {
  m_data.moveAssign(std::move(data));
}

ChangeReferenceDataCApdu::ChangeReferenceDataCApdu(bool odd, int p1, const ReferenceDataQualifier& qualifier,
                                                   core::ByteBuffer&& data)
    : BasicSecurityHandlingCApdu(0x00, oddIns(0x24, odd), AlgorithmReference(p1), qualifier) {
  m_data.moveAssign(std::move(data));
  m_hideData = 1;
}

ResetRetryCounterCApdu::ResetRetryCounterCApdu(const ReferenceDataQualifier& qualifier, bool odd)
    : BasicSecurityHandlingCApdu(0x00, oddIns(0x2C, odd), AlgorithmReference(0x03), qualifier) {
  // Set although there is no data, so both constructors give the command the same marking.
  m_hideData = 1;
}

ResetRetryCounterCApdu::ResetRetryCounterCApdu(int p1, const ReferenceDataQualifier& qualifier,
                                               core::ByteBuffer&& data, bool odd)
    : BasicSecurityHandlingCApdu(0x00, oddIns(0x2C, odd), AlgorithmReference(p1), qualifier) {
  m_data.moveAssign(std::move(data));
  m_hideData = 1;
}

// Note the parameter order: p2 comes before p1. Both are int, so swapped arguments compile without
// complaint. Each is cut to its low byte, and Ne is not limited.
GenerateAsymmetricKeyPairCApdu::GenerateAsymmetricKeyPairCApdu(bool proprietaryCla, bool odd, int p2, int p1,
                                                               core::ByteBuffer&& data, std::uint64_t ne)
    : BytesDataCApdu(proprietaryCla ? 0x80 : 0x00, oddIns(0x46, odd)),
      m_p1(static_cast<std::uint8_t>(p1)),
      m_p2(static_cast<std::uint8_t>(p2)),
      m_ne(ne) {
  m_data.moveAssign(std::move(data));
}

DeleteFileCApdu::~DeleteFileCApdu() = default;

CreateFileCApdu::CreateFileCApdu(const core::ByteBuffer& fcp) : BytesDataCApdu(0x00, 0xE0) { m_data.copyAssign(fcp); }

// Leaves the data field empty; the other constructor instead keeps P1 P2 at their zero defaults.
CreateFileCApdu::CreateFileCApdu(int p1, int p2)
    : BytesDataCApdu(0x00, 0xE0), m_p1(static_cast<std::uint8_t>(p1)), m_p2(static_cast<std::uint8_t>(p2)) {}

}  // namespace scframework::iso7816
