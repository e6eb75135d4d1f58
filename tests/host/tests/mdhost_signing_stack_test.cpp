// CardSignData through the delivered libraries on the real PC/SC stack: a PIV card of the test's own
// in the second vpcd slot, the user PIN presented with CardAuthenticatePin, and the signature of
// container 0 verified by OpenSSL with the public key of the certificate in "kxc00".
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/entry/context/cardsigning.h"
#include "platform/pcsc/winscard.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/card/virtualcard.h"
#include "tests/card/vpcdcard.h"
#include "tests/host/hostpadding.h"
#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/containerkeys.h"
#include "tests/host/tests/secondslotcard.h"

namespace {

using kelvane::testing::LibraryHost;
using kelvane::testing::connectWhenPresent;
using Bytes = std::vector<BYTE>;

constexpr DWORD kSecurityViolation = 0x8010006Au;

// A maker's card whose 9A key (container 0) is an exchange key, so its certificate is "kxc00".
vcard::CardState exchangeKeyCard(const char* preset, const char* keyUsage) {
  // Starts from the named preset and changes only slot 9A: its role, then a certificate issued for
  // the key already there with the given usage. updateMakerObjects runs last, so it is handed the
  // application with both changes in place.
  vcard::CardState state = vcard::preset(preset);
  vcard::Application& piv = state.applications.at(0);
  piv.keys.at(0x9A).role = 5;
  piv.objects[vcard::certificateTag(0x9A)] = vcard::certificateObject(
      vcard::issueCertificate("Virtual Card Key 9A", piv.keys.at(0x9A).key, 0x19A, keyUsage));
  vcard::updateMakerObjects(piv);
  return state;
}

// One parameter set: the test-name suffix, the card preset, and the key usage for the certificate
// put in 9A.
struct CardRow {
  const char* name;
  const char* preset;
  const char* keyUsage;
};

class SigningOnTheStack : public kelvane::testing::SecondSlotCardTest<::testing::TestWithParam<CardRow>> {
 protected:
  void SetUp() override {
    insertCard(exchangeKeyCard(GetParam().preset, GetParam().keyUsage));
    // A fatal assertion inside insertCard would return only from insertCard, so m_host may still
    // be empty here and must be checked before use.
    if (m_host) kelvane::testing::usePaddingCallbacks(m_host->cardData());
  }

  Bytes readFile(const char* directory, const char* file) {
    return kelvane::testing::readCardFile(m_host->cardData(), directory, file);
  }

  // Container 0 with AT_KEYEXCHANGE matches the exchange role that exchangeKeyCard gives the 9A
  // key.
  DWORD sign(const Bytes& hash, Bytes& signature) {
    return kelvane::testing::signHash(m_host->cardData(), 0, AT_KEYEXCHANGE, hash, signature);
  }

};

TEST_P(SigningOnTheStack, ContainerZeroSignsForTheKeyOfKxc00) {
  const Bytes kxc = readFile("mscp", "kxc00");
  ASSERT_FALSE(kxc.empty());
  // d2i_X509 advances the pointer it is given, hence a separate one.
  const unsigned char* p = kxc.data();
  X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(kxc.size()));
  ASSERT_NE(certificate, nullptr) << "kxc00 holds no certificate";
  // Borrowed from the certificate, so X509_free has to wait until the signature has been verified.
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  ASSERT_NE(key, nullptr);

  const std::string text = "demo text";
  Bytes hash(32);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), hash.data(), &length, EVP_sha256(), nullptr);

  Bytes signature;
  // Must come before the PIN is presented: the refusal here shows that the later success with the
  // same hash depends on authentication.
  EXPECT_EQ(sign(hash, signature), kSecurityViolation) << "signed before the PIN";

  CARD_DATA& d = m_host->cardData();
  // A mutable string because the call takes a non-const PBYTE; the length passed is 6, without the
  // terminating NUL.
  std::string pin = "123456";
  DWORD attempts = 0;
  ASSERT_EQ(d.pfnCardAuthenticatePin(&d, const_cast<LPWSTR>(u"user"), reinterpret_cast<PBYTE>(pin.data()),
                                     static_cast<DWORD>(pin.size()), &attempts),
            0u);
  ASSERT_EQ(sign(hash, signature), 0u);
  EXPECT_TRUE(kelvane::testing::verifiesHostSignature(key, signature, hash));
  X509_free(certificate);
}

// Both rows allow key exchange in their algorithm's own way: keyEncipherment for RSA, keyAgreement
// for P-256.
const CardRow kCards[] = {
    {"Rsa2048", "tavrin-0242-rsa9a", "critical,digitalSignature,keyEncipherment"},
    {"P256", "tavrin-0242", "critical,keyAgreement"},
};
// The row name becomes the test's suffix, as in ".../Rsa2048", so it must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Keys, SigningOnTheStack, ::testing::ValuesIn(kCards),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
