/*
 * Composes the commands that select a key and algorithm on the card and those that sign, decipher,
 * encipher or authenticate with them. MSE SET encodes its data field here from two tagged objects,
 * while the other commands take over prepared bytes by move and pass Ne through limitNe. The
 * builders for INTERNAL AUTHENTICATE and the signature check fits() first and return null when it
 * refuses.
 */
#include "scframework/iso7816/securityoperations.h"

namespace scframework::iso7816 {

namespace {

constexpr std::uint8_t kTagAlgorithmReference = 0x80;
constexpr std::uint8_t kTagKeyReference = 0x84;

}  // namespace

MseSetCApdu::MseSetCApdu(std::uint8_t p1, std::uint8_t p2, const AlgorithmReference& algorithm,
                         const AlgorithmLongReference& longAlgorithm, bool useLongReference,
                         const ReferenceDataQualifier& key)
    : BytesDataCApdu(0x00, 0x22), m_p1(p1), m_p2(p2) {
  const std::uint32_t value = longAlgorithm.getValue();
  // A long reference below 0xFF is shortened to one byte, while 0xFF itself already takes the
  // four-byte form. So 0x54 gives 80 01 54 84 01 and the key, 6 bytes; 0x1234 gives 80 04, four
  // bytes, 84 01 and the key, 9 bytes.
  const bool fourBytes = useLongReference && value >= 0xFF;
  m_data.resize(fourBytes ? 9 : 6, false);
  std::size_t at = 0;
  m_data[at++] = kTagAlgorithmReference;
  if (fourBytes) {
    m_data[at++] = 4;
    // The buffer has room for exactly four bytes here, so write must return 4 for the key object
    // to land at its place.
    at += longAlgorithm.write(m_data.data() + at);
  } else {
    m_data[at++] = 1;
    // The cast loses nothing, since a long reference reaching this branch is below 0xFF.
    m_data[at++] = useLongReference ? static_cast<std::uint8_t>(value) : algorithm.getValue();
  }
  m_data[at++] = kTagKeyReference;
  m_data[at++] = 1;
  m_data[at] = key.getValue();
}

MseSetCApduBuilder::~MseSetCApduBuilder() = default;

MseSetCApduBuilder& MseSetCApduBuilder::setKeyReference(const ReferenceDataQualifier& key) {
  m_key = key;
  return *this;
}

MseSetCApduBuilder& MseSetCApduBuilder::setAlgorithmReference(const AlgorithmReference& algorithm) {
  m_algorithm = algorithm;
  // Each of the two algorithm setters zeroes the other's value, so the last call decides which
  // form build() uses.
  m_longAlgorithm = AlgorithmLongReference(0);
  return *this;
}

MseSetCApduBuilder& MseSetCApduBuilder::setAlgorithmLongReference(const AlgorithmLongReference& algorithm) {
  m_longAlgorithm = algorithm;
  m_algorithm = AlgorithmReference(0);
  return *this;
}

MseSetCApduBuilder& MseSetCApduBuilder::setP1(std::uint8_t p1) {
  m_p1 = p1;
  return *this;
}

MseSetCApduBuilder& MseSetCApduBuilder::setP2(std::uint8_t p2) {
  m_p2 = p2;
  return *this;
}

std::unique_ptr<MseSetCApdu> MseSetCApduBuilder::build() {
  // Zero means not set. If both references are zero, the short form is used and the algorithm
  // object is sent as 80 01 00.
  const bool useLong = m_algorithm.getValue() == 0 && m_longAlgorithm.getValue() != 0;
  return std::make_unique<MseSetCApdu>(m_p1, m_p2, m_algorithm, m_longAlgorithm, useLong, m_key);
}

PerformSecurityOperationCApdu::PerformSecurityOperationCApdu(std::uint8_t cla, std::uint8_t p1, std::uint8_t p2,
                                                             core::ByteBuffer&& data, std::uint64_t ne)
    : BytesDataCApdu(cla, kInsPerformSecurityOperation), m_p1(p1), m_p2(p2), m_ne(limitNe(ne)) {
  m_data.moveAssign(std::move(data));
}

PsoCdsCApdu::PsoCdsCApdu(core::ByteBuffer&& data, std::uint64_t ne)
    : PerformSecurityOperationCApdu(0x00, 0x9E, 0x9A, std::move(data), ne) {}

// P1 names what the card returns and P2 what it is given: 80 is a plain value, 86 a cryptogram.
// Enciphering swaps the two.
PsoDecCApdu::PsoDecCApdu(std::uint8_t cla, core::ByteBuffer&& data, std::uint64_t ne)
    : PerformSecurityOperationCApdu(cla, 0x80, 0x86, std::move(data), ne) {}

PsoEncCApdu::PsoEncCApdu(std::uint8_t cla, core::ByteBuffer&& data, std::uint64_t ne)
    : PerformSecurityOperationCApdu(cla, 0x86, 0x80, std::move(data), ne) {
  // The data here is the plaintext; of the three PSO commands only this one sets the flag in its
  // constructor.
  m_hideData = 1;
}

InternalAuthenticateCApdu::InternalAuthenticateCApdu(const AlgorithmReference& algorithm,
                                                     const ReferenceDataQualifier& key, core::ByteBuffer&& data,
                                                     std::uint64_t ne)
    : BasicSecurityHandlingCApdu(0x00, 0x88, algorithm, key), m_ne(limitNe(ne)) {
  m_data.moveAssign(std::move(data));
}

InternalAuthenticateCApduBuilder& InternalAuthenticateCApduBuilder::setAlgorithmReference(
    const AlgorithmReference& algorithm) {
  m_algorithm = algorithm;
  return *this;
}

InternalAuthenticateCApduBuilder& InternalAuthenticateCApduBuilder::setKeyReference(const ReferenceDataQualifier& key) {
  m_key = key;
  return *this;
}

std::unique_ptr<InternalAuthenticateCApdu> InternalAuthenticateCApduBuilder::build() {
  // Tested before the move, so after a refusal the data is still in the builder.
  if (!fits()) return nullptr;
  return std::make_unique<InternalAuthenticateCApdu>(m_algorithm, m_key, std::move(m_data), m_ne);
}

std::unique_ptr<PsoCdsCApdu> PsoCdsCApduBuilder::build() {
  if (!fits()) return nullptr;
  // The command carries no key or algorithm reference, so these must already be selected on the
  // card, for instance with MseSetCApdu.
  return std::make_unique<PsoCdsCApdu>(std::move(m_data), m_ne);
}

}  // namespace scframework::iso7816
