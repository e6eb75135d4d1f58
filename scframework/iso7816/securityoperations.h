// MANAGE SECURITY ENVIRONMENT SET and the computations that follow it: PERFORM SECURITY
// OPERATION (compute digital signature, decipher, encipher) and INTERNAL AUTHENTICATE, with
// their builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "scframework/core/intbuffer.h"
#include "scframework/iso7816/commands.h"
#include "scframework/iso7816/smallelements.h"

namespace scframework::iso7816 {

// MSE SET: 00 22 P1 P2, data 80 (algorithm reference) 84 01 (key reference), no Le. The
// one-byte reference goes as 80 01 xx; a long reference of 1 to 254 as 80 01 (its low byte),
// one of 255 or more as 80 04 (four bytes, most significant first).
class MseSetCApdu : public BytesDataCApdu {
 public:
  MseSetCApdu(std::uint8_t p1, std::uint8_t p2, const AlgorithmReference& algorithm,
              const AlgorithmLongReference& longAlgorithm, bool useLongReference, const ReferenceDataQualifier& key);
  std::uint8_t getP1() const override { return m_p1; }
  std::uint8_t getP2() const override { return m_p2; }

 private:
  std::uint8_t m_p1;
  std::uint8_t m_p2;
};

// P1 41 computation / decipherment / internal authentication / key agreement, 81 encipherment;
// P2 A4 authentication, B6 digital signature, B8 confidentiality.
class MseSetCApduBuilder {
 public:
  MseSetCApduBuilder() = default;
  MseSetCApduBuilder(const MseSetCApduBuilder&) = delete;
  MseSetCApduBuilder& operator=(const MseSetCApduBuilder&) = delete;
  virtual ~MseSetCApduBuilder();

  virtual MseSetCApduBuilder& setKeyReference(const ReferenceDataQualifier& key);
  // The one-byte reference unless it is 0 and the long one is set.
  virtual std::unique_ptr<MseSetCApdu> build();

  // Each clears the other reference: at most one is in use.
  MseSetCApduBuilder& setAlgorithmReference(const AlgorithmReference& algorithm);
  MseSetCApduBuilder& setAlgorithmLongReference(const AlgorithmLongReference& algorithm);
  MseSetCApduBuilder& setP1(std::uint8_t p1);
  MseSetCApduBuilder& setP2(std::uint8_t p2);

 private:
  AlgorithmReference m_algorithm;
  AlgorithmLongReference m_longAlgorithm;
  ReferenceDataQualifier m_key;
  std::uint8_t m_p1 = 0x41;
  std::uint8_t m_p2 = 0xB6;
};

// CLA 2A P1 P2 with an owned data buffer (wiped when released) and Ne.
class PerformSecurityOperationCApdu : public BytesDataCApdu {
 public:
  std::uint8_t getP1() const override { return m_p1; }
  std::uint8_t getP2() const override { return m_p2; }
  std::uint64_t getNe() const override { return m_ne; }

 protected:
  PerformSecurityOperationCApdu(std::uint8_t cla, std::uint8_t p1, std::uint8_t p2, core::ByteBuffer&& data,
                                std::uint64_t ne);

 private:
  std::uint8_t m_p1;
  std::uint8_t m_p2;
  std::uint64_t m_ne;
};

// PSO COMPUTE DIGITAL SIGNATURE: 00 2A 9E 9A.
class PsoCdsCApdu : public PerformSecurityOperationCApdu {
 public:
  PsoCdsCApdu(core::ByteBuffer&& data, std::uint64_t ne);
};

// PSO DECIPHER: CLA 2A 80 86.
class PsoDecCApdu : public PerformSecurityOperationCApdu {
 public:
  PsoDecCApdu(std::uint8_t cla, core::ByteBuffer&& data, std::uint64_t ne);
};

// PSO ENCIPHER: CLA 2A 86 80; its data (the plain text) stay out of traces.
class PsoEncCApdu : public PerformSecurityOperationCApdu {
 public:
  PsoEncCApdu(std::uint8_t cla, core::ByteBuffer&& data, std::uint64_t ne);
};

// INTERNAL AUTHENTICATE: 00 88, P1 the algorithm reference, P2 the key reference.
class InternalAuthenticateCApdu : public BasicSecurityHandlingCApdu {
 public:
  InternalAuthenticateCApdu(const AlgorithmReference& algorithm, const ReferenceDataQualifier& key,
                            core::ByteBuffer&& data, std::uint64_t ne);
  std::uint64_t getNe() const override { return m_ne; }

 private:
  std::uint64_t m_ne;
};

// Data and Ne of the computation builders; build hands the data over and gives nothing when
// they are longer than one command can carry.
template <typename Builder>
class SecurityOperationCApduBuilder {
 public:
  // A copy.
  Builder& setData(const std::uint8_t* data, std::size_t length) {
    m_data.assign(data, length);
    return static_cast<Builder&>(*this);
  }
  Builder& setData(core::ByteBuffer&& data) {
    m_data.moveAssign(std::move(data));
    return static_cast<Builder&>(*this);
  }
  // Above 65,536 becomes 0.
  Builder& setNe(std::uint64_t ne) {
    m_ne = limitNe(ne);
    return static_cast<Builder&>(*this);
  }

 protected:
  bool fits() const { return m_data.size() <= kMaxNc; }

  core::ByteBuffer m_data;
  std::uint64_t m_ne = 256;
};

class InternalAuthenticateCApduBuilder : public SecurityOperationCApduBuilder<InternalAuthenticateCApduBuilder> {
 public:
  InternalAuthenticateCApduBuilder& setAlgorithmReference(const AlgorithmReference& algorithm);
  InternalAuthenticateCApduBuilder& setKeyReference(const ReferenceDataQualifier& key);
  std::unique_ptr<InternalAuthenticateCApdu> build();

 private:
  AlgorithmReference m_algorithm;
  ReferenceDataQualifier m_key;
};

class PsoCdsCApduBuilder : public SecurityOperationCApduBuilder<PsoCdsCApduBuilder> {
 public:
  std::unique_ptr<PsoCdsCApdu> build();
};

// The decipher and encipher builders also choose the CLA (00 by default).
template <typename Command>
class PsoCipherCApduBuilder : public SecurityOperationCApduBuilder<PsoCipherCApduBuilder<Command>> {
 public:
  PsoCipherCApduBuilder& setCla(std::uint8_t cla) {
    m_cla = cla;
    return *this;
  }
  std::unique_ptr<Command> build() {
    if (!this->fits()) return nullptr;
    return std::make_unique<Command>(m_cla, std::move(this->m_data), this->m_ne);
  }

 private:
  std::uint8_t m_cla = 0x00;
};

using PsoDecCApduBuilder = PsoCipherCApduBuilder<PsoDecCApdu>;
using PsoEncCApduBuilder = PsoCipherCApduBuilder<PsoEncCApdu>;

}  // namespace scframework::iso7816
