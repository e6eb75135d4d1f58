// The container functions through the delivered libraries on the real PC/SC stack, with a PIV card
// of the test's own in the second vpcd slot: a key generated on the card signs verifiably and goes
// again with its container; an enrolment writes a certificate for a generated key that a plain PIV
// read finds in the slot's container.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "minidriver/entry/context/cardsigning.h"
#include "platform/pcsc/winscard.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/card/virtualcard.h"
#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/secondslotcard.h"

namespace {

using Bytes = std::vector<BYTE>;

constexpr DWORD kUnknownError = 0x80100014u;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The OpenSSL key of a host public blob: "ECS1" (X, Y) or a PUBLICKEYBLOB (modulus reversed).
Pkey keyOfBlob(const Bytes& blob) {
  EVP_PKEY_CTX* ctx = nullptr;
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  Bytes point;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (blob.size() == 72 && std::memcmp(blob.data(), "ECS1", 4) == 0) {
    ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    point.push_back(0x04);
    point.insert(point.end(), blob.begin() + 8, blob.end());
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  } else if (blob.size() > 20 && std::memcmp(blob.data() + 8, "RSA1", 4) == 0) {
    ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    Bytes modulus(blob.rbegin(), blob.rend() - 20);
    n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    e = BN_new();
    BN_set_word(e, blob[16] | blob[17] << 8 | blob[18] << 16);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
  }
  EVP_PKEY* key = nullptr;
  if (ctx != nullptr) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    EVP_PKEY_CTX_free(ctx);
  }
  OSSL_PARAM_BLD_free(build);
  BN_free(n);
  BN_free(e);
  return Pkey(key);
}

// r || s back to DER, checked over the hash.
bool verifiesEcdsa(EVP_PKEY* key, const Bytes& raw, const Bytes& hash) {
  const std::size_t half = raw.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), static_cast<int>(half), nullptr),
                 BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr));
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_verify_init(ctx);
  const int ok = EVP_PKEY_verify(ctx, der, static_cast<std::size_t>(length), hash.data(), hash.size());
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  return ok == 1;
}

// A certificate for the public key, issued by a key of the test's own.
Bytes certificateFor(EVP_PKEY* subjectKey) {
  Pkey issuer(EVP_EC_gen("prime256v1"));
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 0x88);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Enrolled Key"), -1, -1,
                             0);
  X509_set_issuer_name(certificate, name);
  X509_set_pubkey(certificate, subjectKey);
  X509_sign(certificate, issuer.get(), EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  X509_free(certificate);
  return out;
}

class ContainersOnTheStack : public kelvane::testing::SecondSlotCardTest<> {
 protected:
  void SetUp() override { insertCard(vcard::preset("tavrin-0242")); }

  CARD_DATA& d() { return m_host->cardData(); }

  // One APDU past the minidriver, answers of 61 XX collected: data and status word.
  Bytes transmit(Bytes command) {
    Bytes whole;
    for (;;) {
      BYTE response[4096] = {};
      DWORD length = sizeof(response);
      if (SCardTransmit(d().hScard, SCARD_PCI_T1, command.data(), static_cast<DWORD>(command.size()), nullptr,
                        response, &length) != SCARD_S_SUCCESS ||
          length < 2)
        return {};
      whole.insert(whole.end(), response, response + length - 2);
      if (response[length - 2] != 0x61) {
        whole.insert(whole.end(), response + length - 2, response + length);
        return whole;
      }
      command = {0x00, 0xC0, 0x00, 0x00, response[length - 1]};
    }
  }

  // The card takes key generation after its administration key, in the card session.
  void administrationOnTheCard() {
    ASSERT_TRUE(vcard::authenticateAdministrator([this](const Bytes& command) { return transmit(command); }));
  }
  void userPin() {
    std::string pin = "123456";
    DWORD attempts = 0;
    ASSERT_EQ(d().pfnCardAuthenticatePin(&d(), const_cast<LPWSTR>(u"user"), reinterpret_cast<PBYTE>(pin.data()),
                                         static_cast<DWORD>(pin.size()), &attempts),
              0u);
  }
  std::set<std::uint8_t> slotsWithKeys() const {
    std::set<std::uint8_t> slots;
    const vcard::CardState state = m_card->state();
    for (const auto& [reference, slot] : state.applications.at(0).keys)
      if (slot.present()) slots.insert(reference);
    return slots;
  }
  // The public blob CardGetContainerInfo gives for the container (the signature pair first).
  Bytes publicBlob(BYTE index) {
    CONTAINER_INFO info{};
    info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
    EXPECT_EQ(d().pfnCardGetContainerInfo(&d(), index, 0, &info), 0u);
    Bytes blob;
    if (info.pbSigPublicKey != nullptr) blob.assign(info.pbSigPublicKey, info.pbSigPublicKey + info.cbSigPublicKey);
    else if (info.pbKeyExPublicKey != nullptr)
      blob.assign(info.pbKeyExPublicKey, info.pbKeyExPublicKey + info.cbKeyExPublicKey);
    if (info.pbSigPublicKey != nullptr) d().pfnCspFree(info.pbSigPublicKey);
    if (info.pbKeyExPublicKey != nullptr) d().pfnCspFree(info.pbKeyExPublicKey);
    return blob;
  }
  Bytes readFile(const char* directory, const char* file) {
    PBYTE data = nullptr;
    DWORD size = 0;
    EXPECT_EQ(d().pfnCardReadFile(&d(), const_cast<LPSTR>(directory), const_cast<LPSTR>(file), 0, &data, &size), 0u);
    Bytes content(data, data + (data != nullptr ? size : 0));
    if (data != nullptr) d().pfnCspFree(data);
    return content;
  }
  DWORD sign(BYTE index, DWORD keySpec, const Bytes& hash, Bytes& signature) {
    Bytes data = hash;
    CARD_SIGNING_INFO info{};
    info.dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
    info.bContainerIndex = index;
    info.dwKeySpec = keySpec;
    info.aiHashAlg = CALG_SHA_256;
    info.pbData = data.data();
    info.cbData = static_cast<DWORD>(data.size());
    const DWORD result = d().pfnCardSignData(&d(), &info);
    if (info.pbSignedData != nullptr) {
      signature.assign(info.pbSignedData, info.pbSignedData + info.cbSignedData);
      d().pfnCspFree(info.pbSignedData);
    }
    return result;
  }
};

Bytes sha256(const std::string& text) {
  Bytes hash(32);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), hash.data(), &length, EVP_sha256(), nullptr);
  return hash;
}

TEST_F(ContainersOnTheStack, GeneratedKeySignsAndGoesWithItsContainer) {
  administrationOnTheCard();
  userPin();
  const std::set<std::uint8_t> before = slotsWithKeys();
  ASSERT_EQ(d().pfnCardCreateContainer(&d(), 1, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDSA_P256, 0, nullptr), 0u);
  // Container 1's old key (9C) went first; the new one is in a slot that had none.
  const std::set<std::uint8_t> after = slotsWithKeys();
  EXPECT_EQ(after.count(0x9C), 0u);
  std::vector<std::uint8_t> added;
  for (std::uint8_t slot : after)
    if (before.count(slot) == 0) added.push_back(slot);
  ASSERT_EQ(added.size(), 1u);

  const Bytes blob = publicBlob(1);
  Pkey key = keyOfBlob(blob);
  ASSERT_TRUE(key) << "no P-256 key in the container's blob";
  const Bytes hash = sha256("container text");
  Bytes signature;
  ASSERT_EQ(sign(1, AT_ECDSA_P256, hash, signature), 0u);
  EXPECT_EQ(signature.size(), 64u);
  EXPECT_TRUE(verifiesEcdsa(key.get(), signature, hash));

  ASSERT_EQ(d().pfnCardDeleteContainer(&d(), 1, 0), 0u);
  EXPECT_EQ(slotsWithKeys().count(added.front()), 0u) << "the slot is empty again";
  CONTAINER_INFO info{};
  EXPECT_EQ(d().pfnCardGetContainerInfo(&d(), 1, 0, &info), 0x80100030u);
}

// Key-agreement keys are not generated into a slot the card picks: its key-management slots hold
// keys brought in from outside.
TEST_F(ContainersOnTheStack, AgreementKeyWithoutANamedSlotIsNotGenerated) {
  administrationOnTheCard();
  userPin();
  const std::set<std::uint8_t> before = slotsWithKeys();
  EXPECT_EQ(d().pfnCardCreateContainer(&d(), 6, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDHE_P256, 0, nullptr),
            kUnknownError);
  EXPECT_EQ(slotsWithKeys(), before);
  CONTAINER_INFO info{};
  EXPECT_EQ(d().pfnCardGetContainerInfo(&d(), 6, 0, &info), 0x80100030u);
}

TEST_F(ContainersOnTheStack, EnrolmentWritesACertificateAPlainPivReadFinds) {
  administrationOnTheCard();
  userPin();
  const std::set<std::uint8_t> before = slotsWithKeys();
  ASSERT_EQ(d().pfnCardCreateContainerEx(&d(), 1, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 2048, nullptr, 1),
            0u);
  std::uint8_t slot = 0;
  for (std::uint8_t reference : slotsWithKeys())
    if (before.count(reference) == 0) slot = reference;
  ASSERT_NE(slot, 0);
  Pkey key = keyOfBlob(publicBlob(1));
  ASSERT_TRUE(key);
  const Bytes certificate = certificateFor(key.get());

  ASSERT_EQ(d().pfnCardCreateFile(&d(), const_cast<LPSTR>("mscp"), const_cast<LPSTR>("kxc01"), 0,
                                  EveryoneReadUserWriteAc),
            0u);
  Bytes content = certificate;
  ASSERT_EQ(d().pfnCardWriteFile(&d(), const_cast<LPSTR>("mscp"), const_cast<LPSTR>("kxc01"), 0, content.data(),
                                 static_cast<DWORD>(content.size())),
            0u);
  EXPECT_EQ(readFile("mscp", "kxc01"), certificate);

  // The cmapfile's record 1: a valid container with a name.
  const Bytes cmapfile = readFile("mscp", "cmapfile");
  ASSERT_GE(cmapfile.size(), 2 * 86u);
  const BYTE* record = cmapfile.data() + 86;
  EXPECT_NE(record[80] & CONTAINER_MAP_VALID_CONTAINER, 0);

  EXPECT_NE(record[0], 0) << "the container has a name";

  // GET DATA of the slot's certificate container, past the minidriver.
  const Bytes tag = vcard::certificateTag(slot);
  ASSERT_FALSE(tag.empty());
  Bytes command = {0x00, 0xCB, 0x3F, 0xFF, static_cast<BYTE>(2 + tag.size()), 0x5C, static_cast<BYTE>(tag.size())};
  command.insert(command.end(), tag.begin(), tag.end());
  command.push_back(0x00);
  Bytes answer = transmit(command);
  ASSERT_GE(answer.size(), 2u);
  ASSERT_EQ(answer[answer.size() - 2], 0x90);
  answer.resize(answer.size() - 2);
  const Bytes stored = vcard::certificateContent(answer);
  const unsigned char* p = stored.data();
  X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(stored.size()));
  ASSERT_NE(parsed, nullptr) << "no certificate in the slot's container";
  unsigned char* der = nullptr;
  const int length = i2d_X509(parsed, &der);
  EXPECT_EQ(Bytes(der, der + length), certificate);
  OPENSSL_free(der);
  X509_free(parsed);
}

}  // namespace
