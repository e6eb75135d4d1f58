// Test helpers over the certificate stores: a store saved as PKCS #7, and the PKCS #7 of a list of
// certificates.
#pragma once

#include <vector>

#include "platform/certstore.h"

namespace platform::testing {

inline std::vector<BYTE> savePkcs7(HCERTSTORE store) {
  CRYPT_DATA_BLOB blob{0, nullptr};
  if (!CertSaveStore(store, PKCS_7_ASN_ENCODING | X509_ASN_ENCODING, CERT_STORE_SAVE_AS_PKCS7,
                     CERT_STORE_SAVE_TO_MEMORY, &blob, 0))
    return {};
  std::vector<BYTE> out(blob.cbData);
  blob.pbData = out.data();
  if (!CertSaveStore(store, PKCS_7_ASN_ENCODING | X509_ASN_ENCODING, CERT_STORE_SAVE_AS_PKCS7,
                     CERT_STORE_SAVE_TO_MEMORY, &blob, 0))
    return {};
  out.resize(blob.cbData);
  return out;
}

// Every certificate added as it is (CERT_STORE_ADD_ALWAYS).
inline std::vector<BYTE> pkcs7Of(const std::vector<std::vector<BYTE>>& certificates) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING, 0, 0, nullptr);
  for (const std::vector<BYTE>& der : certificates) {
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    CertAddCertificateContextToStore(store, context, CERT_STORE_ADD_ALWAYS, nullptr);
    CertFreeCertificateContext(context);
  }
  std::vector<BYTE> out = savePkcs7(store);
  CertCloseStore(store, 0);
  return out;
}

}  // namespace platform::testing
