/*
 * Answers questions about an X.509 certificate in two ways. One hands the whole DER to OpenSSL and
 * asks the resulting X509 object; the other walks the outer DER elements by hand, then has OpenSSL
 * decode just the extension list or returns the public key block undecoded. Both ways share the
 * two functions that read key usage and extended key usage from a list of extensions, where a null
 * list counts as no extensions. Failures come back as empty values, false or -1.
 */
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

#include "scframework/framework-crypto/derlength.h"

namespace scframework::crypto {

namespace {

// The caller owns the result and frees it with X509_free. Null comes back only when X509_new
// itself fails, so undecodable bytes still give an object to query.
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
  // With the last two arguments null, X509V3_get_d2i returns null for an absent, an undecodable
  // and a repeated extension alike, so all three count as having no purposes.
  auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509V3_get_d2i(extensions, NID_ext_key_usage, nullptr, nullptr));
  if (usages == nullptr) return false;
  std::array<char, 1024> text{};
  bool found = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages) && !found; ++i) {
    const ASN1_OBJECT* purpose = sk_ASN1_OBJECT_value(usages, i);
    // The first call writes the name, such as "TLS Web Server Authentication", the second the
    // dotted form, such as "1.3.6.1.5.5.7.3.1"; a match with either is enough.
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
    // Byte A0 gives 160 (digitalSignature and keyEncipherment); bytes 00 80 give 256 * 128 = 32768
    // (decipherOnly). An empty bit string leaves -1, while a single zero byte gives 0.
    value = data[0];
    if (length >= 2) value += 256 * data[1];
  }
  ASN1_BIT_STRING_free(usage);
  return value;
}

// Certificate: SEQUENCE { tbsCertificate, signatureAlgorithm, signature }; tbsCertificate:
// SEQUENCE { [0] version OPTIONAL, serialNumber, signature, issuer, validity, subject,
// subjectPublicKeyInfo, [1] OPTIONAL, [2] OPTIONAL, [3] extensions OPTIONAL }. The frame up to
// the subjectPublicKeyInfo; p is left after it, in the tbsCertificate that ends at tbsEnd.
bool readFrameToPublicKeyInfo(const uint8_t* der, std::size_t size, DerElement& publicKeyInfo, const uint8_t*& p,
                              const uint8_t*& tbsEnd) {
  p = der;
  const uint8_t* end = der + size;
  DerElement certificate, tbs, field;
  if (!nextDerElement(p, end, 0x30, certificate)) return false;
  p = certificate.value;
  if (!nextDerElement(p, certificate.end, 0x30, tbs)) return false;
  // A second cursor checks that the signature algorithm and the signature follow the
  // tbsCertificate; their contents are not read.
  const uint8_t* rest = p;
  if (!nextDerElement(rest, certificate.end, 0x30, field) || !nextDerElement(rest, certificate.end, 0x03, field))
    return false;
  p = tbs.value;
  tbsEnd = tbs.end;
  if (!nextDerElement(p, tbs.end, field)) return false;
  // A version 1 certificate omits the version, so the first field may already be the serial
  // number.
  if (field.tag == 0xA0 && !nextDerElement(p, tbs.end, field)) return false;
  if (field.tag != 0x02) return false;
  // Signature algorithm, issuer, validity and subject are passed over by their tag alone.
  for (int i = 0; i < 4; ++i)
    if (!nextDerElement(p, tbs.end, 0x30, field)) return false;
  return nextDerElement(p, tbs.end, 0x30, publicKeyInfo);
}

STACK_OF(X509_EXTENSION) * findExtensions(const std::vector<uint8_t>& der) {
  DerElement field;
  const uint8_t* p = nullptr;
  const uint8_t* tbsEnd = nullptr;
  if (!readFrameToPublicKeyInfo(der.data(), der.size(), field, p, tbsEnd)) return nullptr;
  while (p < tbsEnd) {
    if (!nextDerElement(p, tbsEnd, field)) return nullptr;
    // Skips the optional unique identifiers [1] and [2], which may stand before the extensions.
    if (field.tag != 0xA3) continue;
    const uint8_t* inner = field.value;
    DerElement sequence;
    if (!nextDerElement(inner, field.end, 0x30, sequence)) return nullptr;
    // Decoding starts at the tag of the inner SEQUENCE, not at its value, because d2i expects the
    // header. It also advances the pointer it is given, hence the separate q.
    const unsigned char* q = sequence.start;
    return d2i_X509_EXTENSIONS(nullptr, &q, sequence.end - sequence.start);
  }
  return nullptr;
}

}  // namespace

// The span points into the caller's bytes, tag and length included, so it is valid only as long as
// they are.
std::span<const uint8_t> framedPublicKeyInfo(std::span<const uint8_t> der) {
  DerElement publicKeyInfo;
  const uint8_t* p = nullptr;
  const uint8_t* tbsEnd = nullptr;
  if (!readFrameToPublicKeyInfo(der.data(), der.size(), publicKeyInfo, p, tbsEnd)) return {};
  return {publicKeyInfo.start, publicKeyInfo.end};
}

// Owns the decoded list, which does not refer back to der; der may go away after construction.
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

// Leaves the source null so that one X509 is not freed by two destructors; the methods here test
// for that null.
CertificateHandle::CertificateHandle(CertificateHandle&& other) noexcept
    : m_release(other.m_release), m_certificate(std::exchange(other.m_certificate, nullptr)) {}

CertificateHandle& CertificateHandle::operator=(CertificateHandle&& other) noexcept {
  // Without this test a self-move would free the certificate and then store the freed pointer
  // again.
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
  // Each search resumes after the previous hit. With common names at entries 1 and 3, next runs 1,
  // 3, -1 and index ends at 3.
  int index = -1;
  for (int next = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); next >= 0;
       next = X509_NAME_get_index_by_NID(subject, NID_commonName, next))
    index = next;
  if (index < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  if (value == nullptr) return {};
  // UTF-8 values are copied as they stand, by length, so an embedded zero byte does not cut the
  // name short.
  if (ASN1_STRING_type(value) == V_ASN1_UTF8STRING)
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
  // Other string types are converted into a buffer that OpenSSL allocates. On failure the length
  // is negative and utf8 stays null, which OPENSSL_free accepts.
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
  // i2d_X509 moves the pointer past what it writes, so it gets a copy and der keeps its start.
  unsigned char* p = der.data();
  if (i2d_X509(m_certificate, &p) != length) return {};
  return der;
}

// X509_check_ca returns different positive codes, 1 for basicConstraints with CA true and higher
// ones for older forms such as a self-signed version 1 certificate; all of them count as a CA
// here.
bool CertificateHandle::isCa() const { return m_certificate != nullptr && X509_check_ca(m_certificate) > 0; }

std::string CertificateHandle::getPublicKeyType() const {
  if (m_certificate == nullptr) return {};
  // X509_get_pubkey hands out a reference of its own, released once the type is read. A key it
  // cannot decode gives the empty string, like a type outside the list below.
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
  // Because block starts null, i2d allocates the buffer and leaves block at its start, unlike the
  // two-pass call in toDer.
  unsigned char* block = nullptr;
  const int length = i2d_X509_PUBKEY(info, &block);
  std::vector<uint8_t> out;
  if (length >= 1 && block != nullptr) out.assign(block, block + length);
  OPENSSL_free(block);
  return out;
}

}  // namespace scframework::crypto
