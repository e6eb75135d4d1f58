// One X.509 certificate parsed by OpenSSL and the few questions asked of it.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct stack_st_X509_EXTENSION;

namespace scframework::crypto {

class CertificateHandle {
 public:
  // Undecodable input gives a handle on an empty certificate.
  explicit CertificateHandle(const std::vector<uint8_t>& der);
  CertificateHandle(const uint8_t* der, int32_t length);
  ~CertificateHandle();
  CertificateHandle(CertificateHandle&& other) noexcept;
  CertificateHandle& operator=(CertificateHandle&& other) noexcept;
  CertificateHandle(const CertificateHandle&) = delete;
  CertificateHandle& operator=(const CertificateHandle&) = delete;

  // The purpose as OpenSSL's long name (short name when it has none) or as a dotted OID.
  bool hasExtendedKeyUsage(std::string oid) const;
  // The subject's last commonName in UTF-8; empty when there is none.
  std::string getCommonName() const;
  std::vector<uint8_t> toDer() const;
  bool isCa() const;
  // "rsa", "dsa", "dh", "ecc" or empty.
  std::string getPublicKeyType() const;
  // First key-usage byte plus 256 times the second (digitalSignature 0x80, decipherOnly
  // 0x8000); -1 without the extension.
  int32_t getKeyUsage() const;
  // DER SubjectPublicKeyInfo.
  std::vector<uint8_t> getPublicKeyInfo() const;

  X509* get() const { return m_certificate; }

 private:
  void (*m_release)(X509*);
  X509* m_certificate = nullptr;
};

// The SubjectPublicKeyInfo of a DER certificate as the certificate encodes it, found through the
// certificate's frame alone (nothing decoded; the frame of CertificateExtensions); empty when the
// frame does not hold.
std::span<const uint8_t> framedPublicKeyInfo(std::span<const uint8_t> der);

// The extensions of one DER certificate, found through the certificate's frame alone: the rest
// of it, the public key above all (which OpenSSL decodes with every whole certificate), is not
// decoded. The answers are those of CertificateHandle; a certificate whose frame does not hold
// has no extensions.
class CertificateExtensions {
 public:
  explicit CertificateExtensions(const std::vector<uint8_t>& der);
  ~CertificateExtensions();
  CertificateExtensions(const CertificateExtensions&) = delete;
  CertificateExtensions& operator=(const CertificateExtensions&) = delete;

  bool found() const { return m_extensions != nullptr; }
  bool hasExtendedKeyUsage(std::string oid) const;
  int32_t getKeyUsage() const;

 private:
  ::stack_st_X509_EXTENSION* m_extensions = nullptr;
};

}  // namespace scframework::crypto
