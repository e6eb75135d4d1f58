// The key-pair generation template (0xAC) and the file control parameters (0x62).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "scframework/core/intbuffer.h"
#include "scframework/iso7816/dataelement.h"

namespace scframework::iso7816 {

// AC 03 80 01 <algorithm>.
class AsymmetricGenerationParameterElement : public DataObject {
 public:
  explicit AsymmetricGenerationParameterElement(int algorithm);
  std::size_t valueSize() const override { return m_algorithm.size(); }
  std::size_t writeValue(std::uint8_t* output) const override { return m_algorithm.write(output); }

 private:
  ImplicitByteElement m_algorithm;
};

// What is kept of an FCP template; each field is 0 when its object is absent.
class Fcp : public OctetString {
 public:
  Fcp(std::uint16_t fileSize, std::uint16_t totalSize, std::uint8_t fileDescriptor, std::uint16_t fileIdentifier)
      : m_fileSize(fileSize), m_totalSize(totalSize), m_fileDescriptor(fileDescriptor), m_fileIdentifier(fileIdentifier) {}
  std::uint16_t getFileSize() const { return m_fileSize; }
  std::uint16_t getTotalSize() const { return m_totalSize; }
  std::uint8_t getFileDescriptor() const { return m_fileDescriptor; }
  std::uint16_t getFileIdentifier() const { return m_fileIdentifier; }

 private:
  std::uint16_t m_fileSize;
  std::uint16_t m_totalSize;
  std::uint8_t m_fileDescriptor;
  std::uint16_t m_fileIdentifier;
};

// Empty for anything but a well-formed 0x62 template of the known objects, each at most once.
std::unique_ptr<Fcp> parseFcp(const core::IntBuffer<unsigned char>& bytes);

}  // namespace scframework::iso7816
