// The container certificates and the "msroots" store of the card's authority certificates.
#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "minidriver/card/smartcard.h"
#include "minidriver/card/smartcardshared.h"
#include "minidriver/entry/context/contextlookups.h"
#include "platform/certstore.h"
#include "platform/winerror.h"
#include "scframework/datamodel/builders.h"
#include "scframework/framework-crypto/src/openssl/opensslcertificatehelper.h"

namespace kelvane::minidriver {

namespace {

using scframework::card::ServiceResult;
using scframework::datamodel::X509CertificateObject;

// The object type that deleteRootCertificate names to the card service; the object itself is
// picked by its path.
constexpr DWORD kCertificateObject = 3;
constexpr std::int32_t kAuthorityCategory = 2;
constexpr DWORD kRootObjectOperations = 11;  // bits 0, 1 and 3

using Digest = std::array<BYTE, 32>;

// A store handle closed with the flag given when it goes.
class StoreHandle {
 public:
  // Takes ownership of the store. Null is accepted, so the result of openPkcs7 can be passed in
  // directly and tested afterwards with get().
  StoreHandle(HCERTSTORE store, DWORD closeFlags) : m_store(store), m_dwCloseFlags(closeFlags) {}
  ~StoreHandle() {
    if (m_store != nullptr) CertCloseStore(m_store, m_dwCloseFlags);
  }
  // A copy would close the same store a second time in its destructor.
  StoreHandle(const StoreHandle&) = delete;
  StoreHandle& operator=(const StoreHandle&) = delete;
  HCERTSTORE get() const { return m_store; }

 private:
  HCERTSTORE m_store;
  DWORD m_dwCloseFlags;
};

// The bytes as a PKCS #7 SignedData's store, or null.
HCERTSTORE openPkcs7(const Bytes& bytes) {
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
  HCERTSTORE store = nullptr;
  // Only binary PKCS #7 signed content is accepted, and of the possible outputs only the store is
  // asked for. The caller owns that store and has to close it, which the callers here leave to
  // StoreHandle.
  if (!CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED,
                        CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, nullptr, nullptr))
    return nullptr;
  return store;
}

// An encoded certificate with its SHA-256 digest, so that certificates from two stores can be
// matched without comparing their encodings.
struct StoreCertificate {
  Bytes der;
  Digest digest{};
};

// A null store gives an empty list. updateMsRoots relies on this when the host passes no current
// store.
std::vector<StoreCertificate> certificatesOf(HCERTSTORE store) {
  std::vector<StoreCertificate> out;
  PCCERT_CONTEXT context = nullptr;
  // CertEnumCertificatesInStore frees the context it is given and returns the next one. The loop
  // therefore must not free a context itself, and leaving it early would leak the current one. The
  // encoding is copied because the context is gone after the next call.
  while (store != nullptr && (context = CertEnumCertificatesInStore(store, context)) != nullptr) {
    StoreCertificate certificate;
    certificate.der.assign(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
    DWORD size = static_cast<DWORD>(certificate.digest.size());
    // A certificate that cannot be hashed is left out of the list, since without a digest it could
    // not be compared. The continue still passes through the loop condition, which releases its
    // context.
    if (!CryptHashCertificate(0, CALG_SHA_256, 0, context->pbCertEncoded, context->cbCertEncoded,
                              certificate.digest.data(), &size))
      continue;
    out.push_back(std::move(certificate));
  }
  return out;
}

bool containsDigest(const std::vector<StoreCertificate>& certificates, const Digest& digest) {
  for (const StoreCertificate& certificate : certificates)
    if (certificate.digest == digest) return true;
  return false;
}

// What collectCaCertificates looks at: user certificates without a private key of their
// identifier, then the trusted ones, per application, each with its value (read from the card and
// kept when missing; left out when the read fails).
DWORD candidateCertificates(Smartcard* card, std::vector<X509CertificateObject*>& candidates) {
  scframework::card::CardService* service = card ? card->getCardService() : nullptr;
  if (service == nullptr) return SCARD_F_UNKNOWN_ERROR;
  scframework::datamodel::CardContent* content = service->getCardContent();
  // A card without content is no error: the list stays empty, and getMsRoots then leaves its
  // output alone.
  if (content == nullptr) return 0;
  for (const auto& application : content->applications()) {
    // The order, certificates before trusted ones within each application, also matters to
    // BuiltRootStores, which compares the values in sequence.
    for (const bool trustedList : {false, true}) {
      for (const auto& entry : trustedList ? application->trustedCertificates() : application->certificates()) {
        auto* object = dynamic_cast<X509CertificateObject*>(entry.get());
        if (object == nullptr) continue;
        // A certificate with a matching private key belongs to the user's own key container. The
        // test is not made for the trusted list.
        if (!trustedList && findPrivateKeyById(content, object->getId()) != nullptr) continue;
        if (object->getValue().empty()) {
          Bytes value;
          // One unreadable file drops only its own certificate; the others are still collected and
          // the call still succeeds.
          if (card->toScardError(code(service->readFile(object->getPath(), value, false, false))) != 0) continue;
          object->setValue(value);
        }
        candidates.push_back(object);
      }
    }
  }
  return 0;
}

// The "msroots" stores built last, by the candidate values they were built from: hosts read the
// file at every context, and a build decodes each certificate three times. A store depends on
// those values alone, so a certificate written, deleted or read otherwise (another card) finds no
// entry and the store is built again.
class BuiltRootStores {
 public:
  // The store kept for the values (an empty optional: the output is left alone).
  bool find(const std::vector<Bytes>& candidates, std::optional<Bytes>& store) {
    // The stores are shared by every card object of the process, so both the search and the
    // insertion hold the lock. The result is copied out before the lock is released.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Entry& entry : m_entries) {
      // Number, order and bytes must all agree. The same certificates in another order count as a
      // different key and lead to a new build.
      if (entry.candidates != candidates) continue;
      store = entry.store;
      return true;
    }
    return false;
  }

  void keep(std::vector<Bytes> candidates, std::optional<Bytes> store) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Room is made before inserting, so at most four entries exist: with four kept, a fifth pushes
    // out the one inserted first. A hit in find does not move its entry, so age counts from
    // insertion and not from last use.
    if (m_entries.size() >= kKept) m_entries.pop_back();
    m_entries.push_front(Entry{std::move(candidates), std::move(store)});
  }

 private:
  static constexpr std::size_t kKept = 4;
  struct Entry {
    std::vector<Bytes> candidates;
    std::optional<Bytes> store;
  };
  std::mutex m_mutex;
  std::deque<Entry> m_entries;  // the latest first
};

// The static is constructed at the first call, which C++ makes safe between threads, and it lives
// until the process or module ends.
BuiltRootStores& builtRootStores() {
  static BuiltRootStores stores;
  return stores;
}

// The PKCS #7 store of the authorities among the candidate values (an empty optional when there
// is none or the store does not save), or an error.
DWORD buildRootStore(const std::vector<Bytes>& candidates, std::optional<Bytes>& store) {
  store.reset();
  // These pointers refer into candidates, which must stay unchanged until the loop below has added
  // the certificates.
  std::vector<const Bytes*> authorities;
  for (const Bytes& value : candidates)
    if (scframework::crypto::CertificateHandle(value).isCa()) authorities.push_back(&value);
  if (authorities.empty()) return 0;
  // The store lives in memory only and is closed with the force flag, which releases its contexts
  // whatever their reference counts. By then the result has been copied into a plain byte buffer.
  StoreHandle memory(CertOpenStore(CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING, 0, 0, nullptr),
                     CERT_CLOSE_STORE_FORCE_FLAG);
  if (memory.get() == nullptr) return SCARD_E_UNEXPECTED;
  for (const Bytes* value : authorities) {
    PCCERT_CONTEXT context =
        CertCreateCertificateContext(X509_ASN_ENCODING, value->data(), static_cast<DWORD>(value->size()));
    // An authority that Windows cannot decode is skipped, and the store is built from the rest.
    if (context == nullptr) continue;
    // Replacing an existing entry keeps a certificate found in two places on the card from
    // appearing twice. The store holds its own copy, so the context is freed right away.
    CertAddCertificateContextToStore(memory.get(), context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertFreeCertificateContext(context);
  }
  constexpr DWORD kEncoding = PKCS_7_ASN_ENCODING | X509_ASN_ENCODING;
  // With a null data pointer the first CertSaveStore call only reports the size needed; the second
  // one writes into the buffer of that size.
  CRYPT_DATA_BLOB blob{0, nullptr};
  if (!CertSaveStore(memory.get(), kEncoding, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0)) return 0;
  Bytes saved;
  try {
    // The size comes from the API, and a failed allocation is turned into an error code here
    // instead of leaving as an exception.
    saved.resize(blob.cbData);
  } catch (const std::bad_alloc&) {
    return SCARD_E_NO_MEMORY;
  }
  blob.pbData = saved.data();
  if (CertSaveStore(memory.get(), kEncoding, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0)) {
    // The second call sets cbData to the bytes really written, which may be fewer than first
    // announced, so the buffer is cut to that size.
    saved.resize(blob.cbData);
    store = std::move(saved);
  }
  return 0;
}

}  // namespace

bool Smartcard::hasRootCertificates() {
  return m_pCardService != nullptr && hasTrustedCertificates(m_pCardService->getCardContent());
}

// Reads the certificate file from the card on every call, even when the object already holds a
// value, and refreshes that value afterwards.
DWORD Smartcard::getContainerCertificate(const Bytes& keyId, Bytes& certificate) {
  if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
  X509CertificateObject* object = findCertificateById(m_pCardService->getCardContent(), keyId);
  if (object == nullptr) return SCARD_E_NO_KEY_CONTAINER;
  Bytes read;
  const DWORD result = toScardError(code(m_pCardService->readFile(object->getPath(), read, false, false)));
  // An empty file read without an error returns 0 and leaves the output as it was.
  if (result != 0 || read.empty()) return result;
  const Bytes encoded = scframework::crypto::CertificateHandle(read).toDer();
  // The DER form is preferred. When the bytes give no DER encoding, they are handed out as read.
  certificate = encoded.empty() ? read : encoded;
  // With the value kept in the object, candidateCertificates does not have to read this file
  // again.
  object->setValue(certificate);
  return 0;
}

// Appends to the caller's list without clearing it. The pointers still belong to the card content
// and must not be used after it has been rebuilt.
DWORD collectCaCertificates(Smartcard* card, std::vector<X509CertificateObject*>& certificates) {
  std::vector<X509CertificateObject*> candidates;
  const DWORD collected = candidateCertificates(card, candidates);
  if (collected != 0) return collected;
  for (X509CertificateObject* object : candidates)
    if (scframework::crypto::CertificateHandle(object->getValue()).isCa()) certificates.push_back(object);
  return 0;
}

DWORD Smartcard::getMsRoots(Bytes& store) {
  std::vector<X509CertificateObject*> objects;
  const DWORD collected = candidateCertificates(this, objects);
  if (collected != 0) return collected;
  std::vector<Bytes> candidates;
  candidates.reserve(objects.size());
  for (X509CertificateObject* object : objects) candidates.push_back(object->getValue());
  std::optional<Bytes> built;
  if (!builtRootStores().find(candidates, built)) {
    const DWORD result = buildRootStore(candidates, built);
    if (result != 0) return result;
    // The result is kept even when it is an empty optional, so a card without authorities is not
    // decoded again at the next context. An error returns above and is not kept, so the next call
    // tries again. The store is copied here because it is still needed below.
    builtRootStores().keep(std::move(candidates), built);
  }
  if (built) store = std::move(*built);
  return 0;
}

DWORD Smartcard::deleteRootCertificate(const Bytes& der) {
  if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
  X509CertificateObject* object = findCertificateObject(m_pCardService->getCardContent(), der);
  // A certificate that is not on the card counts as already deleted.
  if (object == nullptr) return 0;
  scframework::datamodel::ObjectPath application;
  if (!m_pCardService->getDefaultApplicationPath(application)) return SCARD_F_UNKNOWN_ERROR;
  const DWORD selected = toScardError(code(m_pCardService->selectPath(application, true)));
  if (selected != 0) return selected;
  return toScardError(code(m_pCardService->deleteObject(kCertificateObject, object->getPath())));
}

DWORD Smartcard::updateMsRoots(const Bytes& currentStore, const Bytes& newStore) {
  // An empty current store is valid and means that nothing was there before, so each certificate
  // of the new store is written. A store that is not empty but cannot be opened is refused, before
  // anything on the card changes.
  StoreHandle current(currentStore.empty() ? nullptr : openPkcs7(currentStore), CERT_CLOSE_STORE_CHECK_FLAG);
  if (!currentStore.empty() && current.get() == nullptr) return SCARD_E_INVALID_PARAMETER;
  StoreHandle updated(openPkcs7(newStore), CERT_CLOSE_STORE_CHECK_FLAG);
  if (updated.get() == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
  // The two lists are compared by digest and only the difference reaches the card. With A and B
  // before and B and C after, A is deleted, B is left untouched and C is imported.
  const std::vector<StoreCertificate> before = certificatesOf(current.get());
  const std::vector<StoreCertificate> after = certificatesOf(updated.get());

  // The card's answers are not dropped: the first failure is what the host hears.
  DWORD result = 0;
  // Deletions come before imports. A failed deletion does not stop the loop, and a later failure
  // does not replace the first one.
  for (const StoreCertificate& certificate : before) {
    if (containsDigest(after, certificate.digest)) continue;
    const DWORD deleted = deleteRootCertificate(certificate.der);
    if (result == 0) result = deleted;
  }
  for (const StoreCertificate& certificate : after) {
    if (containsDigest(before, certificate.digest)) continue;
    BYTE credential = 0;
    BYTE secondCredential = 0;
    const DWORD reference = getCredentialReference(1, credential, secondCredential);
    if (reference != 0) return reference;
    // The new object is public, trusted and in the authority category, with an empty path and
    // identifier. Its label is the common name of the certificate.
    std::unique_ptr<X509CertificateObject> object =
        scframework::datamodel::X509CertificateObjectBuilder()
            .setLabel(scframework::crypto::CertificateHandle(certificate.der).getCommonName())
            .setPrivate(false)
            .setModifiable(true)
            .setCopyable(true)
            .setDestroyable(true)
            .setDefaultCredentialId(0)
            .setUserConsent(0)
            .setAccessConditionRules({scframework::datamodel::AccessConditionRule(
                scframework::datamodel::AccessModes(kRootObjectOperations), scframework::datamodel::AccessCondition{})})
            .setPath(scframework::datamodel::ObjectPath())
            .setValue(certificate.der)
            .setId(Bytes())
            .setTrusted(true)
            .setCategory(kAuthorityCategory)
            .build();
    scframework::datamodel::ObjectPath application;
    // Starts as an error so that a missing default application path is reported and not taken for
    // a successful import.
    DWORD created = SCARD_F_UNKNOWN_ERROR;
    if (m_pCardService->getDefaultApplicationPath(application)) {
      created = toScardError(code(m_pCardService->selectPath(application, true)));
      if (created == 0) created = toScardError(code(m_pCardService->importKey(object.get(), 0, 0)));
    }
    if (result == 0) result = created;
  }
  return result;
}

DWORD Smartcard::deleteMsRoots(const Bytes& store) {
  StoreHandle roots(openPkcs7(store), CERT_CLOSE_STORE_CHECK_FLAG);
  // A store that cannot be opened names nothing to delete and gives success, whereas updateMsRoots
  // refuses such input.
  if (roots.get() == nullptr) return 0;
  DWORD result = 0;
  for (const StoreCertificate& certificate : certificatesOf(roots.get())) {
    const DWORD deleted = deleteRootCertificate(certificate.der);
    if (result == 0) result = deleted;
  }
  return result;
}

}  // namespace kelvane::minidriver
