/*
 * Tests the certificate store calls by their visible results: what a store holds, what it saves as
 * PKCS#7, what is read back, and which error a refused call leaves. The helpers form a chain:
 * certificate() makes DER bytes, storeOf() fills a memory store, save() turns it into a message,
 * query() opens that as a new store, and contents() lists it. Stores returned by these helpers
 * belong to the test, which must close them. Certificate digests are compared with published
 * vectors.
 */
#include "platform/certstore.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <set>
#include <string>
#include <vector>

#include "platform/tests/certstorehelpers.h"
#include "platform/winerror.h"
#include "tests/card/pivobjects.h"

namespace {

using Bytes = std::vector<BYTE>;

// The key is the same fixture key for each certificate, so two of them differ only by name, CA
// flag and serial.
Bytes certificate(const std::string& name, bool ca, long serial = 1) {
  return vcard::makeCertificate({name, vcard::fixtureKey("p256-a"), "", {}, serial, "", ca, 0});
}

// A store with the certificates added with one disposition; the caller closes it.
HCERTSTORE storeOf(const std::vector<Bytes>& certificates, DWORD disposition = CERT_STORE_ADD_REPLACE_EXISTING) {
  // The contexts are freed right after being added: the store keeps its own copy, so a later
  // checked close finds nothing left open by this helper.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING, 0, 0, nullptr);
  EXPECT_NE(store, nullptr);
  for (const Bytes& der : certificates) {
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    EXPECT_NE(context, nullptr);
    EXPECT_TRUE(CertAddCertificateContextToStore(store, context, disposition, nullptr));
    EXPECT_TRUE(CertFreeCertificateContext(context));
  }
  return store;
}

std::vector<Bytes> contents(HCERTSTORE store) {
  std::vector<Bytes> out;
  PCCERT_CONTEXT context = nullptr;
  // Each call frees the context passed in, so the loop leaves none to release when it runs to the
  // end. Leaving it early would leak one and make a checked close fail.
  while ((context = CertEnumCertificatesInStore(store, context)) != nullptr)
    out.emplace_back(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
  // A null result alone could also mean a failure; this code says that the end was reached.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  return out;
}

Bytes save(HCERTSTORE store) {
  const Bytes out = platform::testing::savePkcs7(store);
  EXPECT_FALSE(out.empty());
  return out;
}

// Accepts signed PKCS#7 in binary form only, so other content is refused even when it is valid in
// itself. The const_cast is needed because the blob type has no const pointer.
BOOL query(const Bytes& bytes, HCERTSTORE* store) {
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
  return CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, store, nullptr, nullptr);
}

TEST(CertStore, DispositionsDecideWhatAnIdenticalCertificateDoes) {
  const Bytes a = certificate("A", true);
  const Bytes b = certificate("B", false);
  const struct {
    const char* name;
    DWORD disposition;
    std::size_t count;
  } rows[] = {
      {"replace existing collapses", CERT_STORE_ADD_REPLACE_EXISTING, 2},
      {"use existing collapses", CERT_STORE_ADD_USE_EXISTING, 2},
      {"always keeps both", CERT_STORE_ADD_ALWAYS, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The second a is the case under test: replace and use-existing leave a and b (2), always
    // gives a, b, a (3).
    HCERTSTORE store = storeOf({a, b, a}, row.disposition);
    const std::vector<Bytes> held = contents(store);
    EXPECT_EQ(held.size(), row.count);
    // Also holds for replacement: the certificate put in for the old one must stay ahead of b.
    EXPECT_EQ(held.front(), a);
    // With the check flag the close succeeds only if no context is still held, so this also tests
    // the helpers' cleanup.
    EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
  }
  HCERTSTORE store = storeOf({a});
  PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, a.data(), static_cast<DWORD>(a.size()));
  // ADD_NEW is the disposition that reports a duplicate as an error. The failed add does not take
  // the context, which is still freed below.
  EXPECT_FALSE(CertAddCertificateContextToStore(store, context, CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_EXISTS));
  CertFreeCertificateContext(context);
  CertCloseStore(store, 0);
}

TEST(CertStore, SavedAsCertsOnlyPkcs7AndReadBack) {
  const Bytes a = certificate("Root A", true);
  const Bytes b = certificate("Root B", true, 2);
  HCERTSTORE store = storeOf({a, b});
  const Bytes saved = save(store);
  CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);

  // OpenSSL reads it as a SignedData without signers that carries exactly the two certificates.
  const unsigned char* p = saved.data();
  // d2i_PKCS7 advances the pointer it is given, hence the separate p.
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(saved.size()));
  ASSERT_NE(p7, nullptr);
  ASSERT_TRUE(PKCS7_type_is_signed(p7));
  EXPECT_EQ(sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info), 0);
  EXPECT_EQ(sk_X509_num(p7->d.sign->cert), 2);
  PKCS7_free(p7);

  HCERTSTORE read = nullptr;
  ASSERT_TRUE(query(saved, &read));
  const std::vector<Bytes> held = contents(read);
  // Compared as sets because the certificates of a SignedData are a SET OF, whose DER encoding
  // sorts them; the order of adding need not survive.
  EXPECT_EQ(std::set<Bytes>(held.begin(), held.end()), (std::set<Bytes>{a, b}));
  CertCloseStore(read, CERT_CLOSE_STORE_CHECK_FLAG);

  // An empty store saves and reads back empty.
  HCERTSTORE empty = storeOf({});
  HCERTSTORE emptyRead = nullptr;
  ASSERT_TRUE(query(save(empty), &emptyRead));
  EXPECT_TRUE(contents(emptyRead).empty());
  CertCloseStore(empty, 0);
  CertCloseStore(emptyRead, 0);
}

TEST(CertStore, QueryRefusesWhatIsNotOneSignedData) {
  const Bytes a = certificate("A", true);
  HCERTSTORE store = storeOf({a});
  // A valid message plus one byte: it is refused only if the parser insists on using up the whole
  // blob.
  Bytes trailing = save(store);
  trailing.push_back(0);
  CertCloseStore(store, 0);
  const struct {
    const char* name;
    Bytes bytes;
  } rows[] = {
      {"empty", {}},
      {"a certificate", a},
      {"garbage", {0x30, 0x03, 0x02, 0x01, 0x01}},
      {"trailing byte", trailing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts as a non-null dummy, so the null check below proves that the failing call clears the
    // output.
    HCERTSTORE read = reinterpret_cast<HCERTSTORE>(1);
    EXPECT_FALSE(query(row.bytes, &read));
    EXPECT_EQ(read, nullptr);
  }
}

TEST(CertStore, SizesAndBadArguments) {
  const Bytes a = certificate("A", true);
  // One byte short, so the outer DER length runs past the end of the data.
  EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, a.data(), static_cast<DWORD>(a.size() - 1)), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
  EXPECT_EQ(CertOpenStore(reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(9)), 0, 0, 0, nullptr), nullptr);

  HCERTSTORE store = storeOf({a});
  CRYPT_DATA_BLOB blob{0, nullptr};
  // With a null buffer the call only reports the size needed.
  ASSERT_TRUE(CertSaveStore(store, PKCS_7_ASN_ENCODING, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
  const DWORD size = blob.cbData;
  Bytes small(size - 1);
  blob = {size - 1, small.data()};
  EXPECT_FALSE(CertSaveStore(store, PKCS_7_ASN_ENCODING, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  // The failed call puts the full size back in place of size - 1, so a caller can allocate and
  // retry.
  EXPECT_EQ(blob.cbData, size);
  EXPECT_FALSE(CertSaveStore(store, PKCS_7_ASN_ENCODING, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));

  // A context still held makes a checked close report it; the context stays usable.
  PCCERT_CONTEXT held = CertEnumCertificatesInStore(store, nullptr);
  ASSERT_NE(held, nullptr);
  // FALSE here is a report, not a refusal: the store is closed all the same, as the last check of
  // this test shows.
  EXPECT_FALSE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_PENDING_CLOSE));
  EXPECT_EQ(Bytes(held->pbCertEncoded, held->pbCertEncoded + held->cbCertEncoded), a);
  // The surviving context is detached, so it does not point to the closed store.
  EXPECT_EQ(held->hCertStore, nullptr);
  EXPECT_TRUE(CertFreeCertificateContext(held));
  EXPECT_FALSE(CertCloseStore(store, 0));  // already closed: refused, not followed
}

// FIPS 180-2 appendix B.1 ("abc") and the SHA-1 one of FIPS 180-1 appendix A.
TEST(CertStore, HashCertificateDigests) {
  const Bytes abc = {'a', 'b', 'c'};
  const struct {
    const char* name;
    ALG_ID algorithm;
    const char* digest;
  } rows[] = {
      {"SHA-256", CALG_SHA_256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"SHA-1", CALG_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DWORD size = 0;
    // The first call gets the digest length, 32 bytes for SHA-256 and 20 for SHA-1; the second
    // fills a buffer of that size.
    ASSERT_TRUE(CryptHashCertificate(0, row.algorithm, 0, abc.data(), 3, nullptr, &size));
    Bytes digest(size);
    ASSERT_TRUE(CryptHashCertificate(0, row.algorithm, 0, abc.data(), 3, digest.data(), &size));
    std::string text;
    // High half first: 0xba gives index 11, 'b', then index 10, 'a'.
    for (BYTE b : digest) text += "0123456789abcdef"[b >> 4], text += "0123456789abcdef"[b & 15];
    EXPECT_EQ(text, row.digest);
  }
  // The buffer is large enough for either digest above, so the refusal concerns the algorithm and
  // not the size.
  DWORD size = 32;
  BYTE out[32];
  EXPECT_FALSE(CryptHashCertificate(0, 0x8003, 0, abc.data(), 3, out, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
}

}  // namespace
