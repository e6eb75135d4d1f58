// The file control information a PIV application answers to SELECT: its application property
// template (61), of which the identifier, the label and the cryptographic algorithms are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "scframework/iso7816/dataelement.h"

namespace scframework::iso7816 {

// Its own byte string is empty; the kept values are owned fields.
class Fci : public OctetString {
 public:
  Fci(std::unique_ptr<OctetString> applicationIdentifier, std::unique_ptr<OctetString> applicationLabel,
      std::unique_ptr<OctetString> cryptographicAlgorithms);
  ~Fci() override;

  // The value of 4F.
  const OctetString& getApplicationIdentifier() const { return *m_applicationIdentifier; }
  // The value of 50, or null.
  const OctetString* getApplicationLabel() const { return m_applicationLabel.get(); }
  // The content of AC (from the template or from a nested 61), or null.
  const OctetString* getCryptographicAlgorithms() const { return m_cryptographicAlgorithms.get(); }

  // The first byte of the first 80 element in the algorithms' content; 0 when there is none, when
  // that 80 is empty or when the content does not parse.
  std::uint8_t getFirstCryptoAlgorithm() const;
  // The first byte of every 80 element in the algorithms' content, in their order (empty 80s
  // left out); none when the content does not parse.
  std::vector<std::uint8_t> getCryptoAlgorithms() const;

 private:
  std::unique_ptr<OctetString> m_applicationIdentifier;
  std::unique_ptr<OctetString> m_applicationLabel;
  std::unique_ptr<OctetString> m_cryptographicAlgorithms;
};

// 61 { 4F, [79], [50], [5F50], [61], [AC], [7F66] }, each at most once; null for another outer
// tag, another element, an element twice, a malformed header or length, or no 4F. Without an AC
// of its own, a nested 61 { 79, AC } gives the algorithms.
std::unique_ptr<Fci> parseFci(const std::uint8_t* data, std::size_t length);
std::unique_ptr<Fci> parseFci(const core::IntBuffer<unsigned char>& data);

}  // namespace scframework::iso7816
