// The secure-messaging certificate signer object of a PIV card (53 { 70, 71, [7F21] }): the
// signer's X.509 certificate, possibly compressed, and an optional intermediate card-verifiable
// certificate. Parse-only: it is never encoded back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "scframework/core/intbuffer.h"
#include "scframework/iso7816/dataelement.h"

namespace scframework::iso7816 {

class CertificateSignerElement : public DataElement {
 public:
  CertificateSignerElement(std::unique_ptr<core::IntBuffer<unsigned char>> certificate,
                           std::unique_ptr<core::IntBuffer<unsigned char>> intermediateCvc);
  ~CertificateSignerElement() override;

  std::size_t size() const override { return 0; }
  std::size_t write(std::uint8_t*) const override { return 0; }

  // A new copy of the value of 70 as the card holds it (compressed or not), or null.
  std::unique_ptr<core::IntBuffer<unsigned char>> getCertificate() const;
  // A new copy of the content of 7F21, or null when there is none.
  std::unique_ptr<core::IntBuffer<unsigned char>> getIntermediateCvc() const;

 private:
  std::unique_ptr<core::IntBuffer<unsigned char>> m_certificate;
  std::unique_ptr<core::IntBuffer<unsigned char>> m_intermediateCvc;
};

// The whole 53 element of the GET DATA answer. The walk stops at the first element that breaks
// the template (another tag, a 71 of more than one byte, a malformed header) and keeps what it
// read before; null when no 70 was read or the outer tag is not 53. The information byte (71) is
// not kept: compression is told from the certificate's own bytes.
std::unique_ptr<CertificateSignerElement> parseCertificateSignerElement(const std::uint8_t* data,
                                                                        std::size_t length);
std::unique_ptr<CertificateSignerElement> parseCertificateSignerElement(const core::IntBuffer<unsigned char>& data);

}  // namespace scframework::iso7816
