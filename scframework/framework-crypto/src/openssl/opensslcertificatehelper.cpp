#include "scframework/framework-crypto/src/openssl/opensslcertificatehelper.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <memory>
#include <utility>

namespace scframework::crypto {

namespace {

X509* decodeCertificate(const uint8_t* der, long length) {
  X509* certificate = nullptr;
  if (der != nullptr && length > 0) {
    const unsigned char* p = der;
    certificate = d2i_X509(nullptr, &p, length);
  }
  return certificate != nullptr ? certificate : X509_new();
}

bool hasExtendedKeyUsageIn(const STACK_OF(X509_EXTENSION) * extensions, const std::string& oid) {
  if (extensions == nullptr) return false;
  auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509V3_get_d2i(extensions, NID_ext_key_usage, nullptr, nullptr));
  if (usages == nullptr) return false;
  std::array<char, 1024> text{};
  bool found = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages) && !found; ++i) {
    const ASN1_OBJECT* purpose = sk_ASN1_OBJECT_value(usages, i);
    if (OBJ_obj2txt(text.data(), static_cast<int>(text.size()), purpose, 0) != -1 && oid == text.data())
      found = true;
    else if (OBJ_obj2txt(text.data(), static_cast<int>(text.size()), purpose, 1) != -1 && oid == text.data())
      found = true;
  }
  sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
  return found;
}

int32_t keyUsageIn(const STACK_OF(X509_EXTENSION) * extensions) {
  if (extensions == nullptr) return -1;
  auto* usage = static_cast<ASN1_BIT_STRING*>(X509V3_get_d2i(extensions, NID_key_usage, nullptr, nullptr));
  if (usage == nullptr) return -1;
  int32_t value = -1;
  const int length = ASN1_STRING_length(usage);
  const unsigned char* data = ASN1_STRING_get0_data(usage);
  if (length >= 1 && data != nullptr) {
    value = data[0];
    if (length >= 2) value += 256 * data[1];
  }
  ASN1_BIT_STRING_free(usage);
  return value;
}

// One DER element with a one-byte tag: its whole encoding runs from the start to p.
struct DerElement {
  uint8_t tag = 0;
  const uint8_t* start = nullptr;
  const uint8_t* value = nullptr;
  const uint8_t* end = nullptr;
};

bool nextElement(const uint8_t*& p, const uint8_t* end, DerElement& element) {
  if (end - p < 2) return false;
  element.start = p;
  element.tag = *p++;
  if ((element.tag & 0x1F) == 0x1F) return false;
  std::size_t length = *p++;
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    if (count == 0 || count > 4 || static_cast<std::size_t>(end - p) < count) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | *p++;
  }
  if (static_cast<std::size_t>(end - p) < length) return false;
  element.value = p;
  element.end = p + length;
  p = element.end;
  return true;
}

bool nextElementTagged(const uint8_t*& p, const uint8_t* end, uint8_t tag, DerElement& element) {
  return nextElement(p, end, element) && element.tag == tag;
}

// Certificate: SEQUENCE { tbsCertificate, signatureAlgorithm, signature }; tbsCertificate:
// SEQUENCE { [0] version OPTIONAL, serialNumber, signature, issuer, validity, subject,
// subjectPublicKeyInfo, [1] OPTIONAL, [2] OPTIONAL, [3] extensions OPTIONAL }.
STACK_OF(X509_EXTENSION) * findExtensions(const std::vector<uint8_t>& der) {
  const uint8_t* p = der.data();
  const uint8_t* end = p + der.size();
  DerElement certificate, tbs, field;
  if (!nextElementTagged(p, end, 0x30, certificate)) return nullptr;
  p = certificate.value;
  if (!nextElementTagged(p, certificate.end, 0x30, tbs)) return nullptr;
  const uint8_t* rest = p;
  if (!nextElementTagged(rest, certificate.end, 0x30, field) || !nextElementTagged(rest, certificate.end, 0x03, field))
    return nullptr;
  p = tbs.value;
  if (!nextElement(p, tbs.end, field)) return nullptr;
  if (field.tag == 0xA0 && !nextElement(p, tbs.end, field)) return nullptr;
  if (field.tag != 0x02) return nullptr;
  for (int i = 0; i < 5; ++i)
    if (!nextElementTagged(p, tbs.end, 0x30, field)) return nullptr;
  while (p < tbs.end) {
    if (!nextElement(p, tbs.end, field)) return nullptr;
    if (field.tag != 0xA3) continue;
    const uint8_t* inner = field.value;
    DerElement sequence;
    if (!nextElementTagged(inner, field.end, 0x30, sequence)) return nullptr;
    const unsigned char* q = sequence.start;
    return d2i_X509_EXTENSIONS(nullptr, &q, sequence.end - sequence.start);
  }
  return nullptr;
}

}  // namespace

CertificateExtensions::CertificateExtensions(const std::vector<uint8_t>& der) : m_extensions(findExtensions(der)) {}

CertificateExtensions::~CertificateExtensions() {
  if (m_extensions != nullptr) sk_X509_EXTENSION_pop_free(m_extensions, X509_EXTENSION_free);
}

bool CertificateExtensions::hasExtendedKeyUsage(std::string oid) const {
  return hasExtendedKeyUsageIn(m_extensions, oid);
}

int32_t CertificateExtensions::getKeyUsage() const { return keyUsageIn(m_extensions); }

CertificateHandle::CertificateHandle(const std::vector<uint8_t>& der)
    : m_release(&X509_free), m_certificate(decodeCertificate(der.data(), static_cast<long>(der.size()))) {}

CertificateHandle::CertificateHandle(const uint8_t* der, int32_t length)
    : m_release(&X509_free), m_certificate(decodeCertificate(der, length)) {}

CertificateHandle::~CertificateHandle() {
  if (m_certificate != nullptr) m_release(m_certificate);
}

CertificateHandle::CertificateHandle(CertificateHandle&& other) noexcept
    : m_release(other.m_release), m_certificate(std::exchange(other.m_certificate, nullptr)) {}

CertificateHandle& CertificateHandle::operator=(CertificateHandle&& other) noexcept {
  if (this != &other) {
    if (m_certificate != nullptr) m_release(m_certificate);
    m_release = other.m_release;
    m_certificate = std::exchange(other.m_certificate, nullptr);
  }
  return *this;
}

bool CertificateHandle::hasExtendedKeyUsage(std::string oid) const {
  if (m_certificate == nullptr) return false;
  return hasExtendedKeyUsageIn(X509_get0_extensions(m_certificate), oid);
}

std::string CertificateHandle::getCommonName() const {
  if (m_certificate == nullptr) return {};
  X509_NAME* subject = X509_get_subject_name(m_certificate);
  if (subject == nullptr) return {};
  int index = -1;
  for (int next = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); next >= 0;
       next = X509_NAME_get_index_by_NID(subject, NID_commonName, next))
    index = next;
  if (index < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  if (value == nullptr) return {};
  if (ASN1_STRING_type(value) == V_ASN1_UTF8STRING)
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  std::string out;
  if (length > 0 && utf8 != nullptr) out.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return out;
}

std::vector<uint8_t> CertificateHandle::toDer() const {
  if (m_certificate == nullptr) return {};
  const int length = i2d_X509(m_certificate, nullptr);
  if (length < 1) return {};
  std::vector<uint8_t> der(static_cast<std::size_t>(length));
  unsigned char* p = der.data();
  if (i2d_X509(m_certificate, &p) != length) return {};
  return der;
}

bool CertificateHandle::isCa() const { return m_certificate != nullptr && X509_check_ca(m_certificate) > 0; }

std::string CertificateHandle::getPublicKeyType() const {
  if (m_certificate == nullptr) return {};
  EVP_PKEY* key = X509_get_pubkey(m_certificate);
  if (key == nullptr) return {};
  const int type = EVP_PKEY_get_base_id(key);
  EVP_PKEY_free(key);
  switch (type) {
    case EVP_PKEY_RSA: return "rsa";
    case EVP_PKEY_DSA: return "dsa";
    case EVP_PKEY_DH: return "dh";
    case EVP_PKEY_EC: return "ecc";
    default: return {};
  }
}

int32_t CertificateHandle::getKeyUsage() const {
  if (m_certificate == nullptr) return -1;
  return keyUsageIn(X509_get0_extensions(m_certificate));
}

std::vector<uint8_t> CertificateHandle::getPublicKeyInfo() const {
  if (m_certificate == nullptr) return {};
  X509_PUBKEY* info = X509_get_X509_PUBKEY(m_certificate);
  if (info == nullptr) return {};
  unsigned char* block = nullptr;
  const int length = i2d_X509_PUBKEY(info, &block);
  std::vector<uint8_t> out;
  if (length >= 1 && block != nullptr) out.assign(block, block + length);
  OPENSSL_free(block);
  return out;
}

}  // namespace scframework::crypto
