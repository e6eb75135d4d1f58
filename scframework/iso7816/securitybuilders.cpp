/*
 * Turns values collected through chained setters into finished security and file commands. Setters
 * fill members of the builder, and build() constructs the command on the heap from them. Several
 * build() calls move the collected bytes into the command, so a builder is spent afterwards and a
 * second build() would not give the same command. GENERAL AUTHENTICATE and CHANGE REFERENCE DATA
 * can answer null instead of a command, which the caller has to check before transmitting.
 */
#include "scframework/iso7816/securitybuilders.h"

#include <cstring>

namespace scframework::iso7816 {

namespace {

// a ‖ b, either may be absent.
core::ByteBuffer concat(const OctetString* a, const OctetString* b) {
  // An absent operand counts as length zero, and the copies below are skipped for it, so a null
  // pointer is never followed. With 6 and 8 bytes the result has 14, the second part starting at
  // offset 6; no length or separator marks the border.
  const std::size_t na = a != nullptr ? a->size() : 0, nb = b != nullptr ? b->size() : 0;
  core::ByteBuffer out(na + nb);
  if (na != 0) std::memcpy(out.data(), a->data(), na);
  if (nb != 0) std::memcpy(out.data() + na, b->data(), nb);
  return out;
}

}  // namespace

GeneralAuthenticateCApduBuilder& GeneralAuthenticateCApduBuilder::setCommandChaining(bool chaining) {
  m_chaining = chaining;
  return *this;
}

GeneralAuthenticateCApduBuilder& GeneralAuthenticateCApduBuilder::setAlgorithmReference(
    const AlgorithmReference& reference) {
  m_algorithm = reference;
  return *this;
}

GeneralAuthenticateCApduBuilder& GeneralAuthenticateCApduBuilder::setKeyReference(
    const ReferenceDataQualifier& reference) {
  m_key = reference;
  return *this;
}

GeneralAuthenticateCApduBuilder& GeneralAuthenticateCApduBuilder::setRawData(core::ByteBuffer&& data) {
  // The pointer being set, not the length, is what build() tests, so even an empty raw buffer
  // displaces the template.
  m_rawData = std::make_unique<core::ByteBuffer>(std::move(data));
  return *this;
}

GeneralAuthenticateCApduBuilder& GeneralAuthenticateCApduBuilder::setNe(std::uint64_t ne) {
  m_ne = ne;
  return *this;
}

GeneralAuthenticateCApduBuilder& GeneralAuthenticateCApduBuilder::requestChallenge() {
  // Occupies object 81, the one setChallenge also fills; since an object may be set only once, the
  // two exclude each other.
  m_template.setEmpty81();
  return *this;
}

GeneralAuthenticateCApduBuilder& GeneralAuthenticateCApduBuilder::requestResponse() {
  m_template.setEmpty82();
  return *this;
}

GeneralAuthenticateCApduBuilder& GeneralAuthenticateCApduBuilder::setChallenge(const std::uint8_t* bytes,
                                                                              std::size_t length) {
  m_template.set81(core::ByteBuffer(bytes, length));
  return *this;
}

GeneralAuthenticateCApduBuilder& GeneralAuthenticateCApduBuilder::setResponse(core::ByteBuffer&& bytes) {
  m_template.set82(std::move(bytes));
  return *this;
}

GeneralAuthenticateCApduBuilder& GeneralAuthenticateCApduBuilder::setExponentiation(const std::uint8_t* bytes,
                                                                                   std::size_t length) {
  m_template.set85(core::ByteBuffer(bytes, length));
  return *this;
}

GeneralAuthenticateCApduBuilder& GeneralAuthenticateCApduBuilder::set83(const std::uint8_t* bytes, std::size_t length) {
  m_template.set83(bytes, length);
  return *this;
}

GeneralAuthenticateCApduBuilder& GeneralAuthenticateCApduBuilder::setChallengeRequestResponse(
    const std::uint8_t* bytes, std::size_t length) {
  // Uses up both 81 and 82, so it cannot be combined with requestChallenge, setChallenge,
  // requestResponse or setResponse on the same builder.
  m_template.set81(core::ByteBuffer(bytes, length));
  m_template.setEmpty82();
  return *this;
}

GeneralAuthenticateCApduBuilder& GeneralAuthenticateCApduBuilder::setChallengeBufferRequestResponse(
    core::ByteBuffer&& challenge) {
  m_template.setEmpty82();
  m_template.set81(std::move(challenge));
  return *this;
}

std::unique_ptr<GeneralAuthenticateCApdu> GeneralAuthenticateCApduBuilder::build() {
  core::ByteBuffer data;
  if (m_rawData) {
    // Raw data wins even if template objects were set as well; those are then ignored without an
    // error.
    data.moveAssign(std::move(*m_rawData));
  } else if (m_template.hasData() || !m_template.isValid()) {
    // An invalid template comes here even when it reports no data. Its failed build then ends in
    // null, where skipping the branch would produce a command with an empty data field.
    const auto dat = m_template.build();
    if (!dat) return nullptr;
    data = dataElementToBytes(*dat);
  }
  // With neither raw data nor template objects, data is still empty here and the command is built
  // without any.
  return std::make_unique<GeneralAuthenticateCApdu>(m_odd, m_chaining, m_algorithm, m_key, std::move(data), m_ne);
}

GenerateAsymmetricKeyPairCApduBuilder& GenerateAsymmetricKeyPairCApduBuilder::setP1(int p1) {
  m_p1 = p1;
  return *this;
}

GenerateAsymmetricKeyPairCApduBuilder& GenerateAsymmetricKeyPairCApduBuilder::setP2(int p2) {
  // Only the low eight bits are kept, so 0x181 would be stored as 0x81; P1 stays an int and is
  // passed on as given.
  m_p2 = static_cast<std::uint8_t>(p2);
  return *this;
}

GenerateAsymmetricKeyPairCApduBuilder& GenerateAsymmetricKeyPairCApduBuilder::setData(const core::ByteBuffer& data) {
  // The wipe has to come before the copy: in the other order it would erase the new data.
  m_data.wipe();
  m_data.copyAssign(data);
  return *this;
}

GenerateAsymmetricKeyPairCApduBuilder& GenerateAsymmetricKeyPairCApduBuilder::setNe(std::uint64_t ne) {
  m_ne = ne;
  return *this;
}

std::unique_ptr<GenerateAsymmetricKeyPairCApdu> GenerateAsymmetricKeyPairCApduBuilder::build() {
  // P2 stands before P1 in this constructor, unlike the other commands here. Both are integers, so
  // swapping them would still compile.
  return std::make_unique<GenerateAsymmetricKeyPairCApdu>(false, m_odd, m_p2, m_p1, std::move(m_data), m_ne);
}

ExternalAuthenticateCApduBuilder& ExternalAuthenticateCApduBuilder::setData(const core::ByteBuffer& data) {
  m_data.copyAssign(data);
  return *this;
}

std::unique_ptr<ExternalAuthenticateCApdu> ExternalAuthenticateCApduBuilder::build() {
  return std::make_unique<ExternalAuthenticateCApdu>(ReferenceDataQualifier(0), std::move(m_data), m_ne);
}

ChangeReferenceDataCApduBuilder& ChangeReferenceDataCApduBuilder::setKeyReference(
    const ReferenceDataQualifier& reference) {
  m_key = reference;
  return *this;
}

ChangeReferenceDataCApduBuilder& ChangeReferenceDataCApduBuilder::setNewData(core::ByteBuffer&& data) {
  m_newData = std::make_unique<OctetString>(std::move(data));
  return *this;
}

ChangeReferenceDataCApduBuilder& ChangeReferenceDataCApduBuilder::setOldData(core::ByteBuffer&& data) {
  m_oldData = std::make_unique<OctetString>(std::move(data));
  // P1 starts at 1, for new data alone, and no setter brings it back to 1. The order in which old
  // and new data are set does not matter.
  m_p1 = 0;
  return *this;
}

std::unique_ptr<ChangeReferenceDataCApdu> ChangeReferenceDataCApduBuilder::build() {
  if (!m_newData) return nullptr;
  // The old data always goes first, whichever setter ran first. Without old data the field holds
  // the new data alone and P1 is still 1. concat only reads both members, so they stay in the
  // builder.
  return std::make_unique<ChangeReferenceDataCApdu>(false, m_p1, m_key, concat(m_oldData.get(), m_newData.get()));
}

ResetRetryCounterCApduBuilder& ResetRetryCounterCApduBuilder::setP1(int p1) {
  // P1 is not derived from the data that is set, unlike in ChangeReferenceDataCApduBuilder; the
  // caller must pick the value that matches the resetting code and new data supplied.
  m_p1 = p1;
  return *this;
}

ResetRetryCounterCApduBuilder& ResetRetryCounterCApduBuilder::setKeyReference(const ReferenceDataQualifier& reference) {
  m_key = reference;
  return *this;
}

ResetRetryCounterCApduBuilder& ResetRetryCounterCApduBuilder::setResettingCode(const std::uint8_t* bytes,
                                                                              std::size_t length) {
  m_resettingCode = std::make_unique<OctetString>(bytes, length);
  return *this;
}

ResetRetryCounterCApduBuilder& ResetRetryCounterCApduBuilder::setNewDataBytes(const std::uint8_t* bytes,
                                                                             std::size_t length) {
  m_newData = std::make_unique<OctetString>(bytes, length);
  return *this;
}

ResetRetryCounterCApduBuilder& ResetRetryCounterCApduBuilder::setData(core::ByteBuffer&& data) {
  m_data = std::make_unique<OctetString>(std::move(data));
  return *this;
}

std::unique_ptr<ResetRetryCounterCApdu> ResetRetryCounterCApduBuilder::build() {
  // Only P1 3 selects the constructor without data. Another P1 with nothing set goes on below and
  // gets an empty data field, because concat accepts two null pointers.
  if (m_p1 == 3 && !m_data && !m_resettingCode && !m_newData)
    return std::make_unique<ResetRetryCounterCApdu>(m_key, m_odd);
  // Data given whole is kept as it is. Otherwise an 8-byte resetting code and 8 bytes of new data
  // become 16 bytes, code first; either one alone makes up the whole field.
  if (!m_data) m_data = std::make_unique<OctetString>(concat(m_resettingCode.get(), m_newData.get()));
  return std::make_unique<ResetRetryCounterCApdu>(m_p1, m_key, std::move(*m_data), m_odd);
}

std::unique_ptr<CreateFileCApdu> CreateFileCApduBuilder::build() {
  // P1 and P2 are passed on only in this case; with FCP bytes the constructor receives nothing but
  // those.
  if (m_fcp.empty()) return std::make_unique<CreateFileCApdu>(m_p1, m_p2);
  return std::make_unique<CreateFileCApdu>(m_fcp);
}

std::unique_ptr<GetChallengeCApdu> makeGetChallengeCApdu(std::uint64_t length) {
  return std::make_unique<GetChallengeCApdu>(length);
}

}  // namespace scframework::iso7816
