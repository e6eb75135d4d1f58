// Builders of the variant-rich ISO/IEC 7816-4 commands (SELECT, GET DATA, PUT DATA, READ BINARY,
// UPDATE BINARY): setters that chain, and build, which gives the command or nothing when the
// choices do not make one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "scframework/core/intbuffer.h"
#include "scframework/iso7816/commandapdu.h"
#include "scframework/iso7816/commands.h"
#include "scframework/iso7816/smallelements.h"

namespace scframework::iso7816 {

class FileManagementCApduBuilder {
 public:
  FileManagementCApduBuilder() = default;
  FileManagementCApduBuilder(const FileManagementCApduBuilder&) = delete;
  FileManagementCApduBuilder& operator=(const FileManagementCApduBuilder&) = delete;
  virtual ~FileManagementCApduBuilder();

  // P1: 00 by FID, 01 child DF, 02 EF under the current DF, 03 parent DF, 04 by DF name,
  // 08 path from the MF, 09 path from the current DF.
  virtual FileManagementCApduBuilder& setSelectionMethod(int method);
  // A method above 02 becomes 00.
  virtual FileManagementCApduBuilder& selectByFid(std::uint16_t fid);
  // Method 04; the AID is copied.
  virtual FileManagementCApduBuilder& selectByName(const OctetString& aid);
  // A method other than 08 or 09 becomes 08; the path is copied.
  virtual FileManagementCApduBuilder& selectByPath(const OctetString& path);
  // ORed into P2: 00 first, 01 last, 02 next, 03 previous.
  virtual FileManagementCApduBuilder& setOccurrence(int occurrence);
  virtual std::unique_ptr<CommandApdu> build() = 0;

 protected:
  int m_method = 0;
  int m_occurrence = 0;
  bool m_targetChosen = false;
  std::uint16_t m_fid = 0;
  std::unique_ptr<Aid> m_aid;
  std::unique_ptr<Path> m_path;
};

class SelectCApduBuilder : public FileManagementCApduBuilder {
 public:
  SelectCApduBuilder() = default;
  // P2 response bits: 0x00 FCI, 0x04 FCP, 0x08 FMD, 0x0C no response data (the default).
  virtual SelectCApduBuilder& setResponseType(int responseType);
  std::unique_ptr<CommandApdu> build() override;

 private:
  int m_responseType = 0x0C;
};

class DataObjectHandlingCApduBuilder {
 public:
  DataObjectHandlingCApduBuilder() = default;
  DataObjectHandlingCApduBuilder(const DataObjectHandlingCApduBuilder&) = delete;
  DataObjectHandlingCApduBuilder& operator=(const DataObjectHandlingCApduBuilder&) = delete;
  virtual ~DataObjectHandlingCApduBuilder();

  // P1P2 0x0200 | x, even form.
  virtual DataObjectHandlingCApduBuilder& setSimpleTlvTag(std::uint8_t tag);
  // P1P2 0x0100 | x, even form.
  virtual DataObjectHandlingCApduBuilder& setProprietaryId(std::uint8_t id);
  // P1P2 the tag of one or two bytes (a three-byte tag gives 0), even form.
  virtual DataObjectHandlingCApduBuilder& setBerTag(const BerTag& tag);
  // P1P2 the file identifier, odd form.
  virtual DataObjectHandlingCApduBuilder& setFileIdentifier(std::uint16_t fid);
  virtual std::unique_ptr<CommandApdu> build() = 0;

 protected:
  std::uint16_t m_p1p2 = 0;
  bool m_odd = false;
};

class GetDataCApduBuilder : public DataObjectHandlingCApduBuilder {
 public:
  GetDataCApduBuilder() = default;
  // A copy; chooses the odd form.
  virtual GetDataCApduBuilder& setTagList(const TagList& tags);
  // Above 65,536 becomes 0.
  virtual GetDataCApduBuilder& setNe(std::uint64_t ne);
  virtual GetDataCApduBuilder& setCla(std::uint8_t cla);
  // Odd form without a tag list: an empty one (5C 00).
  std::unique_ptr<CommandApdu> build() override;

 private:
  std::unique_ptr<TagList> m_tags;
  std::uint64_t m_ne = 256;
  std::uint8_t m_cla = 0x00;
};

class PutDataCApduBuilder : public DataObjectHandlingCApduBuilder {
 public:
  PutDataCApduBuilder() = default;
  virtual PutDataCApduBuilder& setData(core::ByteBuffer&& data);
  virtual PutDataCApduBuilder& setDataBytes(const std::uint8_t* data, std::size_t length);
  // A copy of the data; nothing when it is longer than one command can carry.
  std::unique_ptr<CommandApdu> build() override;

 private:
  core::ByteBuffer m_data;
};

class DataUnitHandlingCApduBuilder {
 public:
  DataUnitHandlingCApduBuilder() = default;
  DataUnitHandlingCApduBuilder(const DataUnitHandlingCApduBuilder&) = delete;
  DataUnitHandlingCApduBuilder& operator=(const DataUnitHandlingCApduBuilder&) = delete;
  virtual ~DataUnitHandlingCApduBuilder();

  virtual DataUnitHandlingCApduBuilder& setOddIns(bool odd);
  // With an SFI and an offset of 256 or more, the odd form is chosen.
  virtual DataUnitHandlingCApduBuilder& setSfi(const Sfi& sfi);
  // 16 bits; with an SFI and an offset of 256 or more, the odd form is chosen.
  virtual DataUnitHandlingCApduBuilder& setOffset(int offset);
  // Nothing when the even form is chosen but P1 P2 cannot carry the SFI and offset: an offset
  // of 0x8000 or more without an SFI would be read by the card as an SFI.
  virtual std::unique_ptr<CommandApdu> build() = 0;

 protected:
  void chooseOddWhenNeeded();
  bool canBuild() const { return m_odd || DataUnitHandlingCApdu::evenFormCanAddress(m_sfi, m_offset); }

  bool m_odd = false;
  Sfi m_sfi;
  std::uint16_t m_offset = 0;
};

class ReadBinaryCApduBuilder : public DataUnitHandlingCApduBuilder {
 public:
  ReadBinaryCApduBuilder() = default;
  // Above 65,536 becomes 0.
  virtual ReadBinaryCApduBuilder& setNe(std::uint64_t ne);
  std::unique_ptr<CommandApdu> build() override;

 private:
  std::uint64_t m_ne = 256;
};

class UpdateBinaryCApduBuilder : public DataUnitHandlingCApduBuilder {
 public:
  UpdateBinaryCApduBuilder() = default;
  // A copy.
  virtual UpdateBinaryCApduBuilder& setData(const std::uint8_t* data, std::size_t length);
  // Hands the data over to the command; nothing when it is longer than one command can carry.
  std::unique_ptr<CommandApdu> build() override;

 private:
  core::ByteBuffer m_data;
};

}  // namespace scframework::iso7816
