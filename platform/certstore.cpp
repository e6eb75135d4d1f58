/*
 * Provides a memory-only part of the Windows certificate store functions on top of OpenSSL. DER
 * certificates live in reference-counted entries, which callers see as CERT_CONTEXT pointers, and
 * a store is an ordered list of such entries. Handles are looked up in global sets under one lock
 * before they are followed. A store is saved as a PKCS#7 message that carries certificates only,
 * and CryptQueryObject turns such a message back into a new store through the same public
 * functions a caller would use. A context obtained from a store keeps its own reference and so
 * outlives the closing of that store.
 */
#include "platform/certstore.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/winerror.h"

namespace {

struct Store;

// A certificate context with what it owns; handed out as its CERT_CONTEXT base.
struct Entry : CERT_CONTEXT {
  // pbCertEncoded of the base points into this buffer, so it must not be resized or reassigned
  // once newEntry has set the pointer.
  std::vector<BYTE> der;
  // SHA-256 of `der`; two entries count as the same certificate when these are equal.
  std::array<BYTE, 32> digest{};
  // The first reference belongs to whoever called newEntry: the caller of the API or the store.
  int refs = 1;
};

struct Store {
  // Kept from CertOpenStore; the encoding of an entry comes from its source context, not from
  // here.
  DWORD encoding = 0;
  // The order is that of enumeration.
  std::vector<Entry*> certificates;  // each holds one reference
};

// Every call takes this lock; the sets let a stale or foreign handle be refused, not followed.
std::mutex g_lock;
// A member here is owned by the handle given to the caller until CertCloseStore deletes it.
std::set<Store*> g_stores;
// Filled by newEntry alone, which is why entryOf may cast a pointer found here down to Entry.
std::set<const CERT_CONTEXT*> g_contexts;

// Sets the error and yields FALSE in one return statement. LONG takes both the plain Win32 codes
// and the negative HRESULT-style ones; functions that return a pointer set the error themselves.
BOOL fail(LONG error) {
  SetLastError(static_cast<DWORD>(error));
  return FALSE;
}

// `out` must have room for 32 bytes.
bool sha256(const BYTE* data, std::size_t length, BYTE* out) {
  unsigned int size = 0;
  return EVP_Digest(data, length, out, &size, EVP_sha256(), nullptr) == 1 && size == 32;
}

// One whole DER certificate, or nothing.
bool isCertificate(const BYTE* der, std::size_t length) {
  // The upper limit keeps the cast to long from turning negative where long has 32 bits.
  if (der == nullptr || length == 0 || length > 0x7FFFFFFF) return false;
  const unsigned char* p = der;
  X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(length));
  if (certificate == nullptr) return false;
  X509_free(certificate);
  // d2i_X509 moves p past what it parsed, so trailing bytes are refused: an 800-byte certificate
  // in an 803-byte buffer leaves p three bytes short of the end.
  return p == der + length;
}

// Copies the bytes, so the caller's buffer may go away afterwards. Needs g_lock held, as it
// registers the entry; when hashing fails nothing has been registered and the result is null.
Entry* newEntry(const BYTE* der, std::size_t length, DWORD encoding) {
  auto entry = std::make_unique<Entry>();
  entry->der.assign(der, der + length);
  if (!sha256(entry->der.data(), entry->der.size(), entry->digest.data())) return nullptr;
  entry->dwCertEncodingType = encoding;
  entry->pbCertEncoded = entry->der.data();
  entry->cbCertEncoded = static_cast<DWORD>(entry->der.size());
  // The certificate is not decoded into a CERT_INFO; whoever needs its fields must parse
  // pbCertEncoded.
  entry->pCertInfo = nullptr;
  entry->hCertStore = nullptr;
  g_contexts.insert(entry.get());
  return entry.release();
}

// Needs g_lock held. The pointer leaves g_contexts before the memory is freed, and the caller must
// not touch the entry afterwards unless it holds another reference.
void release(Entry* entry) {
  if (--entry->refs > 0) return;
  g_contexts.erase(entry);
  delete entry;
}

// Null for a pointer that is not registered. The lookup compares addresses only, so an unknown
// pointer is never read.
Entry* entryOf(PCCERT_CONTEXT context) {
  if (context == nullptr || g_contexts.count(context) == 0) return nullptr;
  return static_cast<Entry*>(const_cast<CERT_CONTEXT*>(context));
}

Store* storeOf(HCERTSTORE handle) {
  auto* store = static_cast<Store*>(handle);
  return g_stores.count(store) != 0 ? store : nullptr;
}

// Gives up the store's reference. The link is cleared first because a caller may still hold the
// entry, and it must not point to a store that is gone.
void detach(Entry* entry) {
  entry->hCertStore = nullptr;
  release(entry);
}

// The store's certificates as a certs-only SignedData: version 1, no digest algorithms, data
// content without a value, no signers.
bool encodePkcs7(const Store& store, std::vector<BYTE>& out) {
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(PKCS7_new(), &PKCS7_free);
  if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1) return false;
  // PKCS7_set_type has allocated the SignedData with an inner content whose type is still
  // undefined; the lines below make it plain data with no value.
  PKCS7* contents = p7->d.sign->contents;
  if (contents == nullptr) return false;
  ASN1_OBJECT_free(contents->type);
  contents->type = OBJ_nid2obj(NID_pkcs7_data);
  contents->d.data = nullptr;
  for (const Entry* entry : store.certificates) {
    const unsigned char* p = entry->der.data();
    // PKCS7_add_certificate takes a reference of its own, so this one is dropped at the end of
    // each round.
    std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &p, static_cast<long>(entry->der.size())),
                                                            &X509_free);
    if (!certificate || PKCS7_add_certificate(p7.get(), certificate.get()) != 1) return false;
  }
  // The first call only measures; the second writes and moves q, which is why out.data() is not
  // passed directly.
  const int length = i2d_PKCS7(p7.get(), nullptr);
  if (length <= 0) return false;
  out.resize(static_cast<std::size_t>(length));
  unsigned char* q = out.data();
  return i2d_PKCS7(p7.get(), &q) == length;
}

// The certificates of one whole DER SignedData, or false.
bool decodePkcs7(const BYTE* data, DWORD length, std::vector<std::vector<BYTE>>& certificates) {
  if (data == nullptr || length == 0 || length > 0x7FFFFFFF) return false;
  const unsigned char* p = data;
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(length)), &PKCS7_free);
  if (!p7 || p != data + length || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) return false;
  // Null when the message carries no certificates; the result is then true with an empty list.
  STACK_OF(X509)* stack = p7->d.sign->cert;
  for (int i = 0; stack != nullptr && i < sk_X509_num(stack); ++i) {
    const int size = i2d_X509(sk_X509_value(stack, i), nullptr);
    if (size <= 0) return false;
    std::vector<BYTE> der(static_cast<std::size_t>(size));
    unsigned char* q = der.data();
    // On failure `certificates` may already hold earlier ones, so the caller must ignore the list
    // when the result is false.
    if (i2d_X509(sk_X509_value(stack, i), &q) != size) return false;
    certificates.push_back(std::move(der));
  }
  return true;
}

}  // namespace

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY, DWORD, const void*) {
  // Compared as a pointer value, not as text: the predefined providers are small integers cast to
  // LPCSTR.
  if (lpszStoreProvider != CERT_STORE_PROV_MEMORY) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_lock);
  auto store = std::make_unique<Store>();
  store->encoding = dwEncodingType;
  // Registered while unique_ptr still owns the store, so an exception from the insertion does not
  // leak it.
  g_stores.insert(store.get());
  return store.release();
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
  if (hCertStore == nullptr) return TRUE;
  std::lock_guard<std::mutex> lock(g_lock);
  Store* store = storeOf(hCertStore);
  if (store == nullptr) return fail(E_INVALIDARG);
  bool held = false;
  for (Entry* entry : store->certificates) {
    // Must be read before detach, which may delete the entry. More than one reference means a
    // caller still holds this context.
    held = held || entry->refs > 1;
    detach(entry);
  }
  g_stores.erase(store);
  delete store;
  // Only a report: the store is already closed, and the contexts still held stay valid until they
  // are freed.
  if (held && (dwFlags & CERT_CLOSE_STORE_CHECK_FLAG) != 0) return fail(CRYPT_E_PENDING_CLOSE);
  return TRUE;
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded, DWORD cbCertEncoded) {
  if ((dwCertEncodingType & X509_ASN_ENCODING) == 0) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  if (!isCertificate(pbCertEncoded, cbCertEncoded)) {
    SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_lock);
  Entry* entry = newEntry(pbCertEncoded, cbCertEncoded, dwCertEncodingType);
  if (entry == nullptr) SetLastError(static_cast<DWORD>(NTE_FAIL));
  return entry;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  std::lock_guard<std::mutex> lock(g_lock);
  Entry* entry = entryOf(pCertContext);
  if (entry == nullptr) return nullptr;
  // The same pointer is returned, so each duplicate needs its own CertFreeCertificateContext.
  ++entry->refs;
  return entry;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (pCertContext == nullptr) return TRUE;
  std::lock_guard<std::mutex> lock(g_lock);
  Entry* entry = entryOf(pCertContext);
  if (entry == nullptr) return fail(E_INVALIDARG);
  release(entry);
  return TRUE;
}

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext) {
  if (ppStoreContext != nullptr) *ppStoreContext = nullptr;
  std::lock_guard<std::mutex> lock(g_lock);
  Store* store = storeOf(hCertStore);
  Entry* source = entryOf(pCertContext);
  if (store == nullptr || source == nullptr || dwAddDisposition < CERT_STORE_ADD_NEW ||
      dwAddDisposition > CERT_STORE_ADD_ALWAYS)
    return fail(E_INVALIDARG);
  auto same = std::find_if(store->certificates.begin(), store->certificates.end(),
                           [source](const Entry* held) { return held->digest == source->digest; });
  // Pretends that no match was found, so a duplicate is appended.
  if (dwAddDisposition == CERT_STORE_ADD_ALWAYS) same = store->certificates.end();
  Entry* result = nullptr;
  if (same != store->certificates.end() && dwAddDisposition == CERT_STORE_ADD_NEW) return fail(CRYPT_E_EXISTS);
  if (same != store->certificates.end() && dwAddDisposition == CERT_STORE_ADD_USE_EXISTING) {
    result = *same;
  } else {
    // The store gets its own copy and the source context stays as it was, with its reference still
    // the caller's.
    result = newEntry(source->der.data(), source->der.size(), source->dwCertEncodingType);
    if (result == nullptr) return fail(NTE_FAIL);
    result->hCertStore = store;
    if (same != store->certificates.end()) {
      // Replacing: the old entry is released only after the source was copied, since both may be
      // the same entry. The new one takes its slot, which keeps the order.
      detach(*same);
      *same = result;
    } else {
      store->certificates.push_back(result);
    }
  }
  if (ppStoreContext != nullptr) {
    // The caller's reference, beside the store's: a newly added entry now stands at 2.
    ++result->refs;
    *ppStoreContext = result;
  }
  return TRUE;
}

// Passing null starts the walk; each later call consumes the reference on the previous context and
// returns the next with a new one. A previous context that is not in this store ends the walk.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
  std::lock_guard<std::mutex> lock(g_lock);
  Store* store = storeOf(hCertStore);
  if (store == nullptr) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  std::size_t next = 0;
  if (pPrevCertContext != nullptr) {
    Entry* previous = entryOf(pPrevCertContext);
    const auto at = std::find(store->certificates.begin(), store->certificates.end(), previous);
    next = at == store->certificates.end() ? store->certificates.size()
                                           : static_cast<std::size_t>(at - store->certificates.begin()) + 1;
    // Only after the position was found, as this may delete the entry.
    if (previous != nullptr) release(previous);
  }
  if (next >= store->certificates.size()) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return nullptr;
  }
  Entry* entry = store->certificates[next];
  ++entry->refs;
  return entry;
}

BOOL CertSaveStore(HCERTSTORE hCertStore, DWORD dwEncodingType, DWORD dwSaveAs, DWORD dwSaveTo, void* pvSaveToPara,
                   DWORD) {
  if (dwSaveAs != CERT_STORE_SAVE_AS_PKCS7 || dwSaveTo != CERT_STORE_SAVE_TO_MEMORY) return fail(ERROR_NOT_SUPPORTED);
  if ((dwEncodingType & PKCS_7_ASN_ENCODING) == 0 || pvSaveToPara == nullptr) return fail(E_INVALIDARG);
  std::vector<BYTE> encoded;
  {
    // The lock covers the encoding alone; the result is a private copy, so the caller's blob is
    // filled without it.
    std::lock_guard<std::mutex> lock(g_lock);
    Store* store = storeOf(hCertStore);
    if (store == nullptr) return fail(E_INVALIDARG);
    if (!encodePkcs7(*store, encoded)) return fail(NTE_FAIL);
  }
  auto* blob = static_cast<CRYPT_DATA_BLOB*>(pvSaveToPara);
  // Read before cbData is overwritten with the needed size. With 1200 bytes encoded and room for
  // 1000, cbData becomes 1200 and the call fails with ERROR_MORE_DATA; a null pbData just asks for
  // the size.
  const DWORD available = blob->cbData;
  blob->cbData = static_cast<DWORD>(encoded.size());
  if (blob->pbData == nullptr) return TRUE;
  if (available < encoded.size()) return fail(ERROR_MORE_DATA);
  std::memcpy(blob->pbData, encoded.data(), encoded.size());
  return TRUE;
}

// Takes no lock itself: the functions it calls lock g_lock, which is not recursive, so holding it
// here would deadlock.
BOOL CryptQueryObject(DWORD dwObjectType, const void* pvObject, DWORD dwExpectedContentTypeFlags,
                      DWORD dwExpectedFormatTypeFlags, DWORD, DWORD* pdwMsgAndCertEncodingType, DWORD* pdwContentType,
                      DWORD* pdwFormatType, HCERTSTORE* phCertStore, HCRYPTMSG* phMsg, const void** ppvContext) {
  if (phCertStore != nullptr) *phCertStore = nullptr;
  if (phMsg != nullptr || ppvContext != nullptr) return fail(ERROR_NOT_SUPPORTED);
  if (dwObjectType != CERT_QUERY_OBJECT_BLOB || pvObject == nullptr) return fail(E_INVALIDARG);
  if ((dwExpectedContentTypeFlags & CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED) == 0 ||
      (dwExpectedFormatTypeFlags & CERT_QUERY_FORMAT_FLAG_BINARY) == 0)
    return fail(CRYPT_E_NO_MATCH);
  const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvObject);
  std::vector<std::vector<BYTE>> certificates;
  if (!decodePkcs7(blob->pbData, blob->cbData, certificates)) return fail(CRYPT_E_NO_MATCH);
  if (pdwMsgAndCertEncodingType != nullptr) *pdwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  if (pdwContentType != nullptr) *pdwContentType = CERT_QUERY_CONTENT_PKCS7_SIGNED;
  if (pdwFormatType != nullptr) *pdwFormatType = CERT_QUERY_FORMAT_BINARY;
  if (phCertStore == nullptr) return TRUE;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, nullptr);
  if (store == nullptr) return FALSE;
  for (const std::vector<BYTE>& der : certificates) {
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    // ADD_ALWAYS keeps certificates that occur twice in the message.
    const BOOL added = context != nullptr && CertAddCertificateContextToStore(store, context, CERT_STORE_ADD_ALWAYS, nullptr);
    // The store holds its own copy by now; null is accepted here, so a failed creation needs no
    // case of its own.
    CertFreeCertificateContext(context);
    if (!added) {
      // phCertStore is still null at this point, so the half-filled store never reaches the
      // caller.
      CertCloseStore(store, 0);
      return fail(CRYPT_E_NO_MATCH);
    }
  }
  *phCertStore = store;
  return TRUE;
}

BOOL CryptHashCertificate(HCRYPTPROV_LEGACY, ALG_ID Algid, DWORD, const BYTE* pbEncoded, DWORD cbEncoded,
                          BYTE* pbComputedHash, DWORD* pcbComputedHash) {
  if (pcbComputedHash == nullptr || (pbEncoded == nullptr && cbEncoded != 0)) return fail(E_INVALIDARG);
  const EVP_MD* digest = nullptr;
  if (Algid == CALG_SHA_256) digest = EVP_sha256();
  // An algorithm of 0 selects SHA-1.
  if (Algid == CALG_SHA1 || Algid == 0) digest = EVP_sha1();
  if (digest == nullptr) return fail(NTE_BAD_ALGID);
  const DWORD size = static_cast<DWORD>(EVP_MD_get_size(digest));
  // Same size protocol as CertSaveStore: SHA-1 needs 20 bytes and SHA-256 needs 32, and the needed
  // size is reported even when the buffer is too small.
  const DWORD available = *pcbComputedHash;
  *pcbComputedHash = size;
  if (pbComputedHash == nullptr) return TRUE;
  if (available < size) return fail(ERROR_MORE_DATA);
  unsigned int written = 0;
  // Gives EVP_Digest a valid address when the input is null with length 0, which is hashed as
  // empty data.
  static const BYTE kNothing = 0;
  if (EVP_Digest(pbEncoded ? pbEncoded : &kNothing, cbEncoded, pbComputedHash, &written, digest, nullptr) != 1)
    return fail(NTE_FAIL);
  return TRUE;
}
