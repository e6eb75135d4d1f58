// The card-verifiable certificate of a PIV card's secure-messaging key (7F21), as the card sends
// it during the OPACITY key establishment. Parse-only: it is never encoded back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "scframework/core/intbuffer.h"
#include "scframework/iso7816/dataelement.h"

namespace scframework::piv {

class SMCardVerifiableCertificate : public iso7816::DataElement {
 public:
  using Bytes = core::IntBuffer<unsigned char>;

  SMCardVerifiableCertificate(std::uint8_t profileIdentifier, const Bytes& issuerIdentificationNumber,
                              const Bytes& subjectIdentifier, const Bytes& curveIdentifier, const Bytes& publicPoint,
                              std::uint8_t roleIdentifier, const Bytes& signature);
  ~SMCardVerifiableCertificate() override;

  std::size_t size() const override { return 0; }
  std::size_t write(std::uint8_t*) const override { return 0; }

  std::uint8_t m_profileIdentifier;         // 5F29
  Bytes m_issuerIdentificationNumber;       // 42
  Bytes m_subjectIdentifier;                // 5F20
  std::uint8_t m_roleIdentifier;            // 5F4C
  Bytes m_signature;                        // 5F37: a DER DigitalSignature
  Bytes m_curveIdentifier;                  // 06 in 7F49: the object identifier's content bytes
  Bytes m_publicPoint;                      // 86 in 7F49: the card's static public key
};

// The whole 7F21 element: 5F29 (one byte), 42, 5F20, 7F49 { 06, 86 }, 5F4C (one byte) and 5F37,
// each exactly once, in any order, and nothing else; null otherwise, also for an empty 7F49.
std::unique_ptr<SMCardVerifiableCertificate> parseSMCardVerifiableCertificate(const core::IntBuffer<unsigned char>& cvc);

}  // namespace scframework::piv
