// The CryptoAPI certificate-store subset the card object needs, over OpenSSL: in-memory stores,
// certificate contexts, saving a store as a certs-only PKCS #7 SignedData and reading one back,
// and certificate digests.
//
// Only memory stores exist. A context's pCertInfo is not decoded (always NULL): callers read
// pbCertEncoded. Certificates of a store count as the same when the SHA-256 digests of their
// encodings are equal. A store keeps the certificates in the order they were added; saved as
// PKCS #7, the SET OF certificates is written in DER order.
#pragma once

#include "platform/wintypes.h"

#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u

#define CERT_STORE_PROV_MEMORY (reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(2)))

#define CERT_STORE_ADD_NEW 1u
#define CERT_STORE_ADD_USE_EXISTING 2u
#define CERT_STORE_ADD_REPLACE_EXISTING 3u
#define CERT_STORE_ADD_ALWAYS 4u

#define CERT_STORE_SAVE_AS_STORE 1u
#define CERT_STORE_SAVE_AS_PKCS7 2u
#define CERT_STORE_SAVE_TO_FILE 1u
#define CERT_STORE_SAVE_TO_MEMORY 2u

#define CERT_CLOSE_STORE_FORCE_FLAG 0x00000001u
#define CERT_CLOSE_STORE_CHECK_FLAG 0x00000002u

#define CERT_QUERY_OBJECT_FILE 1u
#define CERT_QUERY_OBJECT_BLOB 2u
#define CERT_QUERY_CONTENT_PKCS7_SIGNED 8u
#define CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED (1u << CERT_QUERY_CONTENT_PKCS7_SIGNED)
#define CERT_QUERY_FORMAT_BINARY 1u
#define CERT_QUERY_FORMAT_FLAG_BINARY (1u << CERT_QUERY_FORMAT_BINARY)

using ALG_ID = UINT;
#define CALG_SHA1 0x00008004u
#define CALG_SHA_256 0x0000800Cu

using HCERTSTORE = void*;
using HCRYPTMSG = void*;
using HCRYPTPROV_LEGACY = ULONG_PTR;

struct CRYPT_DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CERT_BLOB = CRYPT_DATA_BLOB;
using PCRYPT_DATA_BLOB = CRYPT_DATA_BLOB*;

struct CERT_INFO;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  CERT_INFO* pCertInfo;  // not decoded here: NULL
  HCERTSTORE hCertStore;  // the store it belongs to; NULL once that store is closed, or for a lone context
};
using PCERT_CONTEXT = CERT_CONTEXT*;
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// CERT_STORE_PROV_MEMORY only (else ERROR_NOT_SUPPORTED); the encoding and flags are kept.
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv,
                         DWORD dwFlags, const void* pvPara);
// Drops the caller's handle. With CERT_CLOSE_STORE_CHECK_FLAG it answers FALSE with
// CRYPT_E_PENDING_CLOSE while contexts taken from the store are still held. FORCE does not free
// held contexts (they stay valid until freed); it only drops the store's own references.
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

// X509_ASN_ENCODING of exactly one DER certificate; else NULL with CRYPT_E_ASN1_BADTAG
// (E_INVALIDARG for another encoding).
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded, DWORD cbCertEncoded);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

// Adds a copy. NEW fails with CRYPT_E_EXISTS on an identical certificate, USE_EXISTING keeps
// the one held, REPLACE_EXISTING puts the new one in its place, ALWAYS adds a second one.
// ppStoreContext (optional) receives the store's context, to be freed by the caller.
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext);
// The context after pPrevCertContext (which it frees), or the first one; NULL with
// CRYPT_E_NOT_FOUND at the end.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);

// CERT_STORE_SAVE_AS_PKCS7 to CERT_STORE_SAVE_TO_MEMORY (a CRYPT_DATA_BLOB): a NULL pbData asks
// for the size; a buffer too small gives FALSE with ERROR_MORE_DATA and the size.
BOOL CertSaveStore(HCERTSTORE hCertStore, DWORD dwEncodingType, DWORD dwSaveAs, DWORD dwSaveTo, void* pvSaveToPara,
                   DWORD dwFlags);

// CERT_QUERY_OBJECT_BLOB of a DER PKCS #7 SignedData (CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED,
// CERT_QUERY_FORMAT_FLAG_BINARY): a new memory store with its certificates in *phCertStore.
// Messages are not provided: a non-NULL phMsg or ppvContext gives ERROR_NOT_SUPPORTED. Anything
// but one whole SignedData gives FALSE with CRYPT_E_NO_MATCH.
BOOL CryptQueryObject(DWORD dwObjectType, const void* pvObject, DWORD dwExpectedContentTypeFlags,
                      DWORD dwExpectedFormatTypeFlags, DWORD dwFlags, DWORD* pdwMsgAndCertEncodingType,
                      DWORD* pdwContentType, DWORD* pdwFormatType, HCERTSTORE* phCertStore, HCRYPTMSG* phMsg,
                      const void** ppvContext);

// The digest of the encoded bytes: CALG_SHA_256 or CALG_SHA1 (also for Algid 0); else
// NTE_BAD_ALGID. A NULL pbComputedHash asks for the size; too small a buffer gives ERROR_MORE_DATA.
BOOL CryptHashCertificate(HCRYPTPROV_LEGACY hCryptProv, ALG_ID Algid, DWORD dwFlags, const BYTE* pbEncoded,
                          DWORD cbEncoded, BYTE* pbComputedHash, DWORD* pcbComputedHash);
