// ISO/IEC 7816-4 command classes: each fixes its instruction and answers the header, the data
// and Ne from what it was made with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scframework/core/intbuffer.h"
#include "scframework/iso7816/commandapdu.h"
#include "scframework/iso7816/dataelement.h"
#include "scframework/iso7816/smallelements.h"

namespace scframework::iso7816 {


// Ne arguments marked "limited": above 65,536 becomes 0 (no Le).
inline std::uint64_t limitNe(std::uint64_t ne) { return ne > kMaxNe ? 0 : ne; }

// A command whose data is a byte buffer it owns.
class BytesDataCApdu : public ClaInsCApdu {
 public:
  std::uint64_t getNc() const override { return m_data.size(); }
  std::uint64_t writeData(std::uint8_t* output) const override;

 protected:
  BytesDataCApdu(std::uint8_t cla, std::uint8_t ins) : ClaInsCApdu(cla, ins) {}
  core::ByteBuffer m_data;
};

// CLA INS P1 P2: P1 stored, P2 0 unless a subclass says otherwise.
class FileManagementCApdu : public BytesDataCApdu {
 public:
  std::uint8_t getP1() const override { return m_p1; }
  std::uint8_t getP2() const override { return m_p2; }

 protected:
  FileManagementCApdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2)
      : BytesDataCApdu(cla, ins), m_p1(p1), m_p2(p2) {}
  std::uint8_t m_p1;
  std::uint8_t m_p2;
};

// SELECT without data (the MF, the parent DF).
class SelectCApdu : public FileManagementCApdu {
 public:
  SelectCApdu(int method, int occurrence, int responseType);
  // 0 when the response type is 0x0C (no response data), else 256.
  std::uint64_t getNe() const override { return m_ne; }

 protected:
  std::uint64_t m_ne;
};

class SelectByFidCApdu : public SelectCApdu {
 public:
  // P1 is the method when it is 0, 1 or 2, else 00.
  SelectByFidCApdu(int method, int occurrence, int responseType, std::uint16_t fid);
};

class SelectByNameCApdu : public SelectCApdu {
 public:
  SelectByNameCApdu(int occurrence, int responseType, const Aid& aid);
};

class SelectByPathCApdu : public SelectCApdu {
 public:
  // P1 is the method when it is 08 or 09, else 08.
  SelectByPathCApdu(int method, int occurrence, int responseType, const OctetString& path);
};

// CLA INS P1P2 (16 bits).
class DataObjectHandlingCApdu : public BytesDataCApdu {
 public:
  std::uint8_t getP1() const override { return static_cast<std::uint8_t>(m_p1p2 >> 8); }
  std::uint8_t getP2() const override { return static_cast<std::uint8_t>(m_p1p2); }

 protected:
  DataObjectHandlingCApdu(std::uint8_t cla, std::uint8_t ins, std::uint16_t p1p2)
      : BytesDataCApdu(cla, ins), m_p1p2(p1p2) {}
  std::uint16_t m_p1p2;
};

class GetDataCApdu : public DataObjectHandlingCApdu {
 public:
  // Even form (INS CA), no data.
  GetDataCApdu(std::uint8_t cla, std::uint16_t p1p2, std::uint64_t ne);
  // Odd form (INS CB): the tag list TLV as data.
  GetDataCApdu(std::uint8_t cla, std::uint16_t p1p2, const TagList& tags, std::uint64_t ne);
  std::uint64_t getNe() const override { return m_ne; }

 private:
  std::uint64_t m_ne;
};

class PutDataCApdu : public DataObjectHandlingCApdu {
 public:
  PutDataCApdu(std::uint16_t p1p2, const core::ByteBuffer& data, bool odd);
};

// READ/UPDATE BINARY: with an SFI s, base = (0x80 | s) << 8, else 0. Even form: P1P2 = base | offset;
// odd form: P1P2 = base and the offset travels as 54 02 offset.
class DataUnitHandlingCApdu : public BytesDataCApdu {
 public:
  std::uint8_t getP1() const override { return static_cast<std::uint8_t>(p1p2() >> 8); }
  std::uint8_t getP2() const override { return static_cast<std::uint8_t>(p1p2()); }
  std::uint8_t getSfi() const { return m_sfi.getValue(); }
  std::uint16_t getOffset() const { return m_offset; }
  bool isOdd() const { return (m_ins & 1) != 0; }

  // Whether the even form can carry (sfi, offset) in P1 P2 without changing its meaning: with an
  // SFI the offset must fit P2; without one, bit 8 of P1 (which would announce an SFI) must be clear.
  static bool evenFormCanAddress(const Sfi& sfi, std::uint16_t offset);

 protected:
  DataUnitHandlingCApdu(std::uint8_t cla, std::uint8_t ins, const Sfi& sfi, std::uint16_t offset)
      : BytesDataCApdu(cla, ins), m_sfi(sfi), m_offset(offset) {}
  std::uint16_t p1p2() const;
  // 54 02 offset.
  void appendOffsetDo();

  Sfi m_sfi;
  std::uint16_t m_offset;
};

class ReadBinaryCApdu : public DataUnitHandlingCApdu {
 public:
  ReadBinaryCApdu(bool odd, const Sfi& sfi, std::uint16_t offset, std::uint64_t ne);
  std::uint64_t getNe() const override { return m_ne; }

 private:
  std::uint64_t m_ne;
};

class UpdateBinaryCApdu : public DataUnitHandlingCApdu {
 public:
  // Even form: the data; odd form: 54 02 offset, then 53 L data.
  UpdateBinaryCApdu(bool odd, const Sfi& sfi, std::uint16_t offset, core::ByteBuffer&& data);
};

// CLA INS P1 = algorithm reference, P2 = reference data qualifier.
class BasicSecurityHandlingCApdu : public BytesDataCApdu {
 public:
  std::uint8_t getP1() const override { return m_p1; }
  std::uint8_t getP2() const override { return m_p2; }

 protected:
  BasicSecurityHandlingCApdu(std::uint8_t cla, std::uint8_t ins, const AlgorithmReference& algorithm,
                             const ReferenceDataQualifier& qualifier)
      : BytesDataCApdu(cla, ins), m_p1(algorithm.getValue()), m_p2(qualifier.getValue()) {}
  std::uint8_t m_p1;
  std::uint8_t m_p2;
};

// VERIFY: the data element's encoding; hides its data.
class VerifyCApdu : public BasicSecurityHandlingCApdu {
 public:
  VerifyCApdu(bool odd, const AlgorithmReference& algorithm, const ReferenceDataQualifier& qualifier,
              const DataElement& data);
};

class GeneralAuthenticateCApdu : public BasicSecurityHandlingCApdu {
 public:
  // CLA 10 with chaining, else 00.
  GeneralAuthenticateCApdu(bool odd, bool chaining, const AlgorithmReference& algorithm,
                           const ReferenceDataQualifier& qualifier, core::ByteBuffer&& data, std::uint64_t ne);
  std::uint64_t getNe() const override { return m_ne; }

 private:
  std::uint64_t m_ne;
};

// EXTERNAL AUTHENTICATE, P1 00.
class ExternalAuthenticateCApdu : public BasicSecurityHandlingCApdu {
 public:
  ExternalAuthenticateCApdu(const ReferenceDataQualifier& qualifier, core::ByteBuffer&& data, std::uint64_t ne);
  std::uint64_t getNe() const override { return m_ne; }

 private:
  std::uint64_t m_ne;
};

// CHANGE REFERENCE DATA: current and new reference data; hides its data.
class ChangeReferenceDataCApdu : public BasicSecurityHandlingCApdu {
 public:
  ChangeReferenceDataCApdu(bool odd, int p1, const ReferenceDataQualifier& qualifier, core::ByteBuffer&& data);
};

// RESET RETRY COUNTER; hides its data.
class ResetRetryCounterCApdu : public BasicSecurityHandlingCApdu {
 public:
  // P1 03, no data.
  ResetRetryCounterCApdu(const ReferenceDataQualifier& qualifier, bool odd);
  ResetRetryCounterCApdu(int p1, const ReferenceDataQualifier& qualifier, core::ByteBuffer&& data, bool odd);
};

class GenerateAsymmetricKeyPairCApdu : public BytesDataCApdu {
 public:
  // CLA 80 with the flag, else 00.
  GenerateAsymmetricKeyPairCApdu(bool proprietaryCla, bool odd, int p2, int p1, core::ByteBuffer&& data, std::uint64_t ne);
  std::uint8_t getP1() const override { return m_p1; }
  std::uint8_t getP2() const override { return m_p2; }
  std::uint64_t getNe() const override { return m_ne; }

 private:
  std::uint8_t m_p1;
  std::uint8_t m_p2;
  std::uint64_t m_ne;
};

class CreateFileCApdu : public BytesDataCApdu {
 public:
  // P1 P2 00 00, the FCP bytes as data.
  explicit CreateFileCApdu(const core::ByteBuffer& fcp);
  CreateFileCApdu(int p1, int p2);
  std::uint8_t getP1() const override { return m_p1; }
  std::uint8_t getP2() const override { return m_p2; }

 private:
  std::uint8_t m_p1 = 0;
  std::uint8_t m_p2 = 0;
};

// DELETE FILE of the current file: 00 E4 00 00, no data, no Le.
class DeleteFileCApdu : public ClaInsCApdu {
 public:
  DeleteFileCApdu() : ClaInsCApdu(0x00, 0xE4) {}
  ~DeleteFileCApdu() override;
};

class GetChallengeCApdu : public ClaInsCApdu {
 public:
  explicit GetChallengeCApdu(std::uint64_t ne) : ClaInsCApdu(0x00, 0x84), m_ne(limitNe(ne)) {}
  std::uint64_t getNe() const override { return m_ne; }

 private:
  std::uint64_t m_ne;
};

}  // namespace scframework::iso7816
