// ECDH through the delivered libraries on the real PC/SC stack: the stack's card (tavrin-0242) agrees
// with its P-256 key-management key (9D, the container whose certificate allows key agreement) on
// an OpenSSL key's point, and the key CardDeriveKey derives ("HASH", "SHA256") equals SHA-256 of
// OpenSSL's own ECDH between that key and the card's public key.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/entry/context/cardderivation.h"
#include "tests/host/hostcarddata.h"
#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/containerkeys.h"

namespace {

using kelvane::testing::LibraryHost;
using kelvane::testing::connectWhenPresent;
using Bytes = std::vector<BYTE>;

constexpr char16_t kReader[] = u"Virtual PCD 00 00";
constexpr std::size_t kCoordinate = 32;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

class AgreementOnTheStack : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    m_host = connectWhenPresent(MD_SHIM_LIBRARY, kReader, std::chrono::seconds(10), error);
    ASSERT_TRUE(m_host) << error;
    ASSERT_EQ(m_host->acquireContext(), 0u);
  }
  void TearDown() override {
    if (!m_host) return;
    if (m_host->cardData().pvVendorSpecific != nullptr) {
      EXPECT_EQ(m_host->deleteContext(), 0u);
    }
    EXPECT_EQ(m_host->allocator().liveBlocks(), 0u);
    EXPECT_EQ(m_host->allocator().badFrees(), 0u);
  }

  // The certificate of container index as an exchange key ("kxcNN"), or none.
  X509* exchangeCertificate(int index) {
    CARD_DATA& d = m_host->cardData();
    char name[8];
    std::snprintf(name, sizeof(name), "kxc%02X", index);
    PBYTE data = nullptr;
    DWORD size = 0;
    const DWORD result = d.pfnCardReadFile(&d, const_cast<LPSTR>("mscp"), name, 0, &data, &size);
    if (result != 0 || data == nullptr) return nullptr;
    const unsigned char* p = data;
    X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(size));
    d.pfnCspFree(data);
    return certificate;
  }

  std::unique_ptr<LibraryHost> m_host;
};

// The key-usage extension read directly: X509_get_key_usage would fill the certificate's extension
// cache, which fetches a digest into OpenSSL's method store after the library loaded the providers.
bool allowsKeyAgreement(X509* certificate) {
  auto* usage = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(certificate, NID_key_usage, nullptr, nullptr));
  if (usage == nullptr) return false;
  const bool agreement = ASN1_BIT_STRING_get_bit(usage, 4) != 0;
  ASN1_BIT_STRING_free(usage);
  return agreement;
}

TEST_F(AgreementOnTheStack, DerivedHashIsSha256OfTheEcdhSecret) {
  int container = -1;
  Pkey cardKey;
  for (int i = 0; i < 10 && container < 0; ++i) {
    X509* certificate = exchangeCertificate(i);
    if (certificate == nullptr) continue;
    if (allowsKeyAgreement(certificate)) {
      container = i;
      cardKey.reset(X509_get_pubkey(certificate));
    }
    X509_free(certificate);
  }
  ASSERT_GE(container, 0) << "no key-agreement container";
  ASSERT_TRUE(cardKey);

  Pkey ours(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ours);
  Bytes point(65);
  std::size_t pointLength = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(ours.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                            &pointLength),
            1);
  ASSERT_EQ(pointLength, 65u);
  // BCRYPT_ECCKEY_BLOB: "ECK1", cbKey 32, then X and Y.
  Bytes blob = {'E', 'C', 'K', '1', kCoordinate, 0, 0, 0};
  blob.insert(blob.end(), point.begin() + 1, point.end());

  CARD_DATA& d = m_host->cardData();
  ASSERT_NE(d.pfnCardConstructDHAgreement, nullptr);
  std::string pin = "123456";
  DWORD attempts = 0;
  ASSERT_EQ(d.pfnCardAuthenticatePin(&d, const_cast<LPWSTR>(u"user"), reinterpret_cast<PBYTE>(pin.data()),
                                     static_cast<DWORD>(pin.size()), &attempts),
            0u);
  CARD_DH_AGREEMENT_INFO agreement{};
  agreement.dwVersion = CARD_DH_AGREEMENT_INFO_VERSION;
  agreement.bContainerIndex = static_cast<BYTE>(container);
  agreement.dwPublicKey = static_cast<DWORD>(blob.size());
  agreement.pbPublicKey = blob.data();
  ASSERT_EQ(d.pfnCardConstructDHAgreement(&d, &agreement), 0u);
  EXPECT_EQ(agreement.bSecretAgreementIndex, 1);

  Bytes derived;
  ASSERT_EQ(kelvane::testing::deriveHashKey(d, agreement.bSecretAgreementIndex, derived), 0u);
  ASSERT_FALSE(derived.empty());

  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ours.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, cardKey.get()), 1);
  std::size_t secretLength = 0;
  EVP_PKEY_derive(ctx, nullptr, &secretLength);
  Bytes secret(secretLength);
  ASSERT_EQ(EVP_PKEY_derive(ctx, secret.data(), &secretLength), 1);
  EVP_PKEY_CTX_free(ctx);
  Bytes expected(32);
  unsigned int length = 0;
  EVP_Digest(secret.data(), secretLength, expected.data(), &length, EVP_sha256(), nullptr);
  EXPECT_EQ(derived, expected);

  EXPECT_EQ(d.pfnCardDestroyDHAgreement(&d, agreement.bSecretAgreementIndex, 0), 0u);
}

}  // namespace
