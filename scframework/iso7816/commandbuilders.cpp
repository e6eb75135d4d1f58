/*
 * Turns chained choices into one command object. The setters only record state, and build later
 * picks the command class from it or returns nullptr when the choices contradict each other.
 * Setters can override each other's choices, so their order matters. A setter of a base builder
 * returns the base type, so in one chain the setters of the derived builder come first; build is
 * virtual and still ends the chain.
 */
#include "scframework/iso7816/commandbuilders.h"

namespace scframework::iso7816 {

FileManagementCApduBuilder::~FileManagementCApduBuilder() = default;

// Stored unchecked; build decides whether the method fits the target. The target setters adjust it
// too, so a call made after them replaces their choice.
FileManagementCApduBuilder& FileManagementCApduBuilder::setSelectionMethod(int method) {
  m_method = method;
  return *this;
}

FileManagementCApduBuilder& FileManagementCApduBuilder::selectByFid(std::uint16_t fid) {
  m_fid = fid;
  // Methods 01 and 02 also take a file identifier and survive; 03, 04, 08 and 09 do not, so a
  // method left by an earlier call falls back to 00.
  if (m_method > 0x02) m_method = 0x00;
  m_targetChosen = true;
  return *this;
}

FileManagementCApduBuilder& FileManagementCApduBuilder::selectByName(const OctetString& aid) {
  m_method = 0x04;
  m_aid = std::make_unique<Aid>(aid);
  m_targetChosen = true;
  return *this;
}

FileManagementCApduBuilder& FileManagementCApduBuilder::selectByPath(const OctetString& path) {
  if (m_method != 0x08 && m_method != 0x09) m_method = 0x08;
  m_path = std::make_unique<Path>(path);
  m_targetChosen = true;
  return *this;
}

FileManagementCApduBuilder& FileManagementCApduBuilder::setOccurrence(int occurrence) {
  m_occurrence = occurrence;
  return *this;
}

SelectCApduBuilder& SelectCApduBuilder::setResponseType(int responseType) {
  m_responseType = responseType;
  return *this;
}

std::unique_ptr<CommandApdu> SelectCApduBuilder::build() {
  // No target and no occurrence gives a SELECT without a data field. Method 01 or 02 without a
  // target falls through to nullptr, as each needs a file identifier.
  if (!m_targetChosen && (m_method == 0x00 || m_method == 0x03) && m_occurrence == 0)
    return std::make_unique<SelectCApdu>(m_method, 0, m_responseType);
  if (m_targetChosen && m_method >= 0x00 && m_method <= 0x02)
    return std::make_unique<SelectByFidCApdu>(m_method, m_occurrence, m_responseType, m_fid);
  if (m_method == 0x04 && m_aid) return std::make_unique<SelectByNameCApdu>(m_occurrence, m_responseType, *m_aid);
  // The pointer check covers a method set by hand without selectByPath, which would otherwise
  // dereference null.
  if ((m_method == 0x08 || m_method == 0x09) && m_path)
    return std::make_unique<SelectByPathCApdu>(m_method, m_occurrence, m_responseType, *m_path);
  return nullptr;
}

DataObjectHandlingCApduBuilder::~DataObjectHandlingCApduBuilder() = default;

DataObjectHandlingCApduBuilder& DataObjectHandlingCApduBuilder::setSimpleTlvTag(std::uint8_t tag) {
  // The tag becomes P2 under a P1 of 02: tag 0x85 gives 0x0285. Clearing m_odd undoes an earlier
  // choice of the odd form.
  m_p1p2 = static_cast<std::uint16_t>(0x0200 | tag);
  m_odd = false;
  return *this;
}

DataObjectHandlingCApduBuilder& DataObjectHandlingCApduBuilder::setProprietaryId(std::uint8_t id) {
  m_p1p2 = static_cast<std::uint16_t>(0x0100 | id);
  m_odd = false;
  return *this;
}

DataObjectHandlingCApduBuilder& DataObjectHandlingCApduBuilder::setBerTag(const BerTag& tag) {
  // A tag of two bytes fills both parameters, 0x7F4C giving P1 7F and P2 4C, while 0x53 gives 00
  // 53.
  m_p1p2 = tag.getValue() <= 0xFFFF ? static_cast<std::uint16_t>(tag.getValue()) : 0;
  m_odd = false;
  return *this;
}

DataObjectHandlingCApduBuilder& DataObjectHandlingCApduBuilder::setFileIdentifier(std::uint16_t fid) {
  m_p1p2 = fid;
  m_odd = true;
  return *this;
}

GetDataCApduBuilder& GetDataCApduBuilder::setTagList(const TagList& tags) {
  // P1 P2 stay as they are, so a file identifier can be set before or after the list. A later
  // even-form setter wins, and the list is then kept but not sent.
  m_tags = std::make_unique<TagList>(tags);
  m_odd = true;
  return *this;
}

GetDataCApduBuilder& GetDataCApduBuilder::setNe(std::uint64_t ne) {
  m_ne = limitNe(ne);
  return *this;
}

GetDataCApduBuilder& GetDataCApduBuilder::setCla(std::uint8_t cla) {
  m_cla = cla;
  return *this;
}

std::unique_ptr<CommandApdu> GetDataCApduBuilder::build() {
  // The form is tested before the list, because a list may remain from before an even-form setter.
  if (!m_odd) return std::make_unique<GetDataCApdu>(m_cla, m_p1p2, m_ne);
  if (m_tags) return std::make_unique<GetDataCApdu>(m_cla, m_p1p2, *m_tags, m_ne);
  return std::make_unique<GetDataCApdu>(m_cla, m_p1p2, TagList(nullptr, 0), m_ne);
}

PutDataCApduBuilder& PutDataCApduBuilder::setData(core::ByteBuffer&& data) {
  m_data.moveAssign(std::move(data));
  return *this;
}

PutDataCApduBuilder& PutDataCApduBuilder::setDataBytes(const std::uint8_t* data, std::size_t length) {
  m_data.assign(data, length);
  return *this;
}

std::unique_ptr<CommandApdu> PutDataCApduBuilder::build() {
  if (m_data.size() > kMaxNc) return nullptr;  // no data field can carry it
  // The command copies the data, so the builder keeps it and can build again.
  return std::make_unique<PutDataCApdu>(m_p1p2, m_data, m_odd);
}

DataUnitHandlingCApduBuilder::~DataUnitHandlingCApduBuilder() = default;

DataUnitHandlingCApduBuilder& DataUnitHandlingCApduBuilder::setOddIns(bool odd) {
  m_odd = odd;
  return *this;
}

// Runs after both setters, so SFI and offset may come in either order. It only switches the odd
// form on: lowering the offset later does not bring the even form back, which takes
// setOddIns(false).
void DataUnitHandlingCApduBuilder::chooseOddWhenNeeded() {
  if (m_sfi.getValue() != 0 && m_offset >= 256) m_odd = true;
}

DataUnitHandlingCApduBuilder& DataUnitHandlingCApduBuilder::setSfi(const Sfi& sfi) {
  m_sfi = sfi;
  chooseOddWhenNeeded();
  return *this;
}

DataUnitHandlingCApduBuilder& DataUnitHandlingCApduBuilder::setOffset(int offset) {
  m_offset = static_cast<std::uint16_t>(offset);
  chooseOddWhenNeeded();
  return *this;
}

ReadBinaryCApduBuilder& ReadBinaryCApduBuilder::setNe(std::uint64_t ne) {
  m_ne = limitNe(ne);
  return *this;
}

std::unique_ptr<CommandApdu> ReadBinaryCApduBuilder::build() {
  // Reached with an unusable even form when setOddIns(false) followed the automatic choice, or
  // when an offset without an SFI is 0x8000 or more, which chooseOddWhenNeeded leaves alone.
  if (!canBuild()) return nullptr;
  return std::make_unique<ReadBinaryCApdu>(m_odd, m_sfi, m_offset, m_ne);
}

UpdateBinaryCApduBuilder& UpdateBinaryCApduBuilder::setData(const std::uint8_t* data, std::size_t length) {
  m_data.assign(data, length);
  return *this;
}

std::unique_ptr<CommandApdu> UpdateBinaryCApduBuilder::build() {
  if (!canBuild()) return nullptr;
  // The data field (with the 54 and 53 objects of the odd form) must fit one command.
  const std::size_t n = m_data.size();
  const std::size_t lengthField = berLengthFieldSize(n);
  // In the odd form, 4 counts the offset object (54 02 and two bytes) and 1 the tag 53. For 200
  // data bytes the length field takes 2, so 4 + 1 + 2 + 200 = 207 bytes are compared with the
  // limit.
  if (m_odd ? lengthField == 0 || 4 + 1 + lengthField + n > kMaxNc : n > kMaxNc) return nullptr;
  // Unlike PUT DATA, this gives the builder's buffer away, so set the data again before another
  // build.
  return std::make_unique<UpdateBinaryCApdu>(m_odd, m_sfi, m_offset, std::move(m_data));
}

}  // namespace scframework::iso7816
