// What the container tests do with OpenSSL: the key of a host public blob, an ECDSA check of the
// host's r || s signature, a certificate issued for a key.
#pragma once

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "minidriver/entry/context/cardderivation.h"
#include "minidriver/entry/context/cardmod.h"
#include "minidriver/entry/context/cardsigning.h"
#include "platform/pcsc/winscard.h"
#include "platform/wintypes.h"
#include "tests/host/hostcarddata.h"

namespace kelvane::testing {

using Bytes = std::vector<BYTE>;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The curve of a host EC public blob ("ECS1"/"ECK1" P-256, "ECS3"/"ECK3" P-384, "ECS5"/"ECK5"
// P-521) whose cbKey and length agree with it; nullptr for any other blob.
inline const char* curveOfBlob(const Bytes& blob) {
  if (blob.size() < 8 || blob[0] != 'E' || blob[1] != 'C' || (blob[2] != 'S' && blob[2] != 'K')) return nullptr;
  const std::size_t coordinate = blob[4] | blob[5] << 8;
  const char* curve = blob[3] == '1' ? "prime256v1" : blob[3] == '3' ? "secp384r1" : blob[3] == '5' ? "secp521r1" : nullptr;
  const std::size_t expected = blob[3] == '1' ? 32 : blob[3] == '3' ? 48 : 66;
  if (curve == nullptr || coordinate != expected || blob.size() != 8 + 2 * coordinate) return nullptr;
  return curve;
}

// The OpenSSL key of a host public blob: an EC public blob (X, Y) or a PUBLICKEYBLOB (modulus
// reversed).
inline Pkey keyOfBlob(const Bytes& blob) {
  EVP_PKEY_CTX* ctx = nullptr;
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  Bytes point;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (const char* curve = curveOfBlob(blob)) {
    ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    point.push_back(0x04);
    point.insert(point.end(), blob.begin() + 8, blob.end());
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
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
inline bool verifiesEcdsa(EVP_PKEY* key, const Bytes& raw, const Bytes& hash) {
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

// CardAuthenticatePin of the user with the PIN as typed.
inline DWORD authenticateUser(CARD_DATA& d, std::string pin) {
  DWORD attempts = 0;
  return d.pfnCardAuthenticatePin(&d, const_cast<LPWSTR>(u"user"), reinterpret_cast<PBYTE>(pin.data()),
                                  static_cast<DWORD>(pin.size()), &attempts);
}

// SHA-256 of the text.
inline Bytes sha256Of(const std::string& text) {
  Bytes hash(32);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), hash.data(), &length, EVP_sha256(), nullptr);
  return hash;
}

// The host's form of a signature checked with the key: RSA byte-reversed PKCS #1 v1.5 over
// SHA-256, ECDSA r || s.
inline bool verifiesHostSignature(EVP_PKEY* key, Bytes signature, const Bytes& hash) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return verifiesEcdsa(key, signature, hash);
  std::reverse(signature.begin(), signature.end());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_verify_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  const int ok = EVP_PKEY_verify(ctx, signature.data(), signature.size(), hash.data(), hash.size());
  EVP_PKEY_CTX_free(ctx);
  return ok == 1;
}

// CardDeriveKey of the agreement with the "HASH" function over SHA-256: its result, the derived
// key copied out and the host's block given back.
inline DWORD deriveSha256(CARD_DATA& d, BYTE agreementIndex, Bytes& key) {
  Bytes hashName = wideBytes(u"SHA256");
  NCryptBuffer buffer{static_cast<ULONG>(hashName.size()), KDF_HASH_ALGORITHM, hashName.data()};
  NCryptBufferDesc list{NCRYPTBUFFER_VERSION, 1, &buffer};
  std::u16string kdf = u"HASH";
  CARD_DERIVE_KEY derive{};
  derive.dwVersion = CARD_DERIVE_KEY_VERSION_TWO;
  derive.pwszKDF = kdf.data();
  derive.bSecretAgreementIndex = agreementIndex;
  derive.pParameterList = &list;
  const DWORD result = d.pfnCardDeriveKey(&d, &derive);
  key.clear();
  if (derive.pbDerivedKey != nullptr) {
    key.assign(derive.pbDerivedKey, derive.pbDerivedKey + derive.cbDerivedKey);
    d.pfnCspFree(derive.pbDerivedKey);
  }
  return result;
}

// A certificate for the public key, issued by a key of the test's own; with the key usage
// extension when one is given ("critical,digitalSignature").
inline Bytes certificateFor(EVP_PKEY* subjectKey, const char* keyUsage = nullptr) {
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
  if (keyUsage != nullptr) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, keyUsage);
    if (extension != nullptr) X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(certificate, issuer.get(), EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  X509_free(certificate);
  return out;
}

// The certificate's public key; none when the bytes are no certificate.
inline Pkey keyOfCertificate(const Bytes& certificate) {
  const unsigned char* p = certificate.data();
  X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
  if (parsed == nullptr) return nullptr;
  Pkey key(X509_get_pubkey(parsed));
  X509_free(parsed);
  return key;
}

// The name of a container's certificate file in "mscp" for the container's key spec: kxc for
// key exchange and agreement keys, else ksc, with the index in two digits.
inline std::string containerCertificateFile(BYTE index, DWORD keySpec) {
  const bool exchange = keySpec == AT_KEYEXCHANGE || keySpec >= AT_ECDHE_P256;
  char name[8];
  std::snprintf(name, sizeof name, "%s%02u", exchange ? "kxc" : "ksc", static_cast<unsigned>(index));
  return name;
}

// The certificate DER inside a card's certificate object (53 { 70 ... }), parsed and encoded again
// by OpenSSL; empty when it holds none.
inline Bytes certificateOfObject(const Bytes& content) {
  const unsigned char* p = content.data();
  X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(content.size()));
  if (parsed == nullptr) return {};
  unsigned char* der = nullptr;
  const int length = i2d_X509(parsed, &der);
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  X509_free(parsed);
  return out;
}

// CardReadFile, the host's block copied out and given back: the result and the bytes.
inline DWORD readCardFile(CARD_DATA& d, const char* directory, const char* file, Bytes& content) {
  PBYTE data = nullptr;
  DWORD size = 0;
  const DWORD result = d.pfnCardReadFile(&d, const_cast<LPSTR>(directory), const_cast<LPSTR>(file), 0, &data, &size);
  content.assign(data, data + (data != nullptr ? size : 0));
  if (data != nullptr) d.pfnCspFree(data);
  return result;
}
// The same, expected to succeed.
inline Bytes readCardFile(CARD_DATA& d, const char* directory, const char* file) {
  Bytes content;
  EXPECT_EQ(readCardFile(d, directory, file, content), 0u);
  return content;
}

// The public blob CardGetContainerInfo gives for the container (the signature pair first); empty
// when it gives none.
inline DWORD containerPublicBlob(CARD_DATA& d, BYTE index, Bytes& blob) {
  CONTAINER_INFO info{};
  info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
  const DWORD result = d.pfnCardGetContainerInfo(&d, index, 0, &info);
  blob.clear();
  if (info.pbSigPublicKey != nullptr) blob.assign(info.pbSigPublicKey, info.pbSigPublicKey + info.cbSigPublicKey);
  else if (info.pbKeyExPublicKey != nullptr)
    blob.assign(info.pbKeyExPublicKey, info.pbKeyExPublicKey + info.cbKeyExPublicKey);
  if (info.pbSigPublicKey != nullptr) d.pfnCspFree(info.pbSigPublicKey);
  if (info.pbKeyExPublicKey != nullptr) d.pfnCspFree(info.pbKeyExPublicKey);
  return result;
}

// The same, expected to succeed.
inline Bytes containerPublicBlob(CARD_DATA& d, BYTE index) {
  Bytes blob;
  EXPECT_EQ(containerPublicBlob(d, index, blob), 0u);
  return blob;
}

// CardSignData of a SHA-256 hash with the container's key; the signature as the host got it.
inline DWORD signHash(CARD_DATA& d, BYTE index, DWORD keySpec, const Bytes& hash, Bytes& signature) {
  Bytes data = hash;
  CARD_SIGNING_INFO info{};
  info.dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
  info.bContainerIndex = index;
  info.dwKeySpec = keySpec;
  info.aiHashAlg = CALG_SHA_256;
  info.pbData = data.data();
  info.cbData = static_cast<DWORD>(data.size());
  const DWORD result = d.pfnCardSignData(&d, &info);
  signature.clear();
  if (info.pbSignedData != nullptr) {
    signature.assign(info.pbSignedData, info.pbSignedData + info.cbSignedData);
    d.pfnCspFree(info.pbSignedData);
  }
  return result;
}

// What an enrolment needs of the card besides the minidriver: the slots holding keys, and the
// content of tag 70 of a slot's certificate container as a plain PIV read finds it.
struct EnrolmentCard {
  std::function<std::set<std::uint8_t>()> slotsWithKeys;
  std::function<Bytes(std::uint8_t slot)> certificateInSlot;
};

// With the user PIN presented and the card's administration key authenticated: container 1 gets a
// key made on the card (RSA-2048 exchange key, PIN id 1), its certificate (made with OpenSSL for
// the container's public key) is written to "kxc01" and read back, the cmapfile lists the
// container, and the slot that received the key holds the certificate.
inline void enrolContainerOne(CARD_DATA& d, const EnrolmentCard& card) {
  auto readFile = [&d](const char* directory, const char* file) { return readCardFile(d, directory, file); };
  const std::set<std::uint8_t> before = card.slotsWithKeys();
  ASSERT_EQ(d.pfnCardCreateContainerEx(&d, 1, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 2048, nullptr, 1), 0u);
  std::uint8_t slot = 0;
  for (std::uint8_t reference : card.slotsWithKeys())
    if (before.count(reference) == 0) slot = reference;
  ASSERT_NE(slot, 0) << "no slot received the key";

  CONTAINER_INFO info{};
  info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
  ASSERT_EQ(d.pfnCardGetContainerInfo(&d, 1, 0, &info), 0u);
  EXPECT_EQ(info.pbSigPublicKey, nullptr);
  ASSERT_NE(info.pbKeyExPublicKey, nullptr);
  Pkey key = keyOfBlob(Bytes(info.pbKeyExPublicKey, info.pbKeyExPublicKey + info.cbKeyExPublicKey));
  d.pfnCspFree(info.pbKeyExPublicKey);
  ASSERT_TRUE(key) << "no RSA key in the container's blob";
  const Bytes certificate = certificateFor(key.get());

  ASSERT_EQ(d.pfnCardCreateFile(&d, const_cast<LPSTR>("mscp"), const_cast<LPSTR>("kxc01"), 0, EveryoneReadUserWriteAc),
            0u);
  Bytes content = certificate;
  ASSERT_EQ(d.pfnCardWriteFile(&d, const_cast<LPSTR>("mscp"), const_cast<LPSTR>("kxc01"), 0, content.data(),
                               static_cast<DWORD>(content.size())),
            0u);
  EXPECT_EQ(readFile("mscp", "kxc01"), certificate);

  // Record 1: valid, named, an exchange key of 2048 bits where the card's signature key was.
  const Bytes cmapfile = readFile("mscp", "cmapfile");
  ASSERT_GE(cmapfile.size(), 2 * 86u);
  const BYTE* record = cmapfile.data() + 86;
  EXPECT_NE(record[80] & CONTAINER_MAP_VALID_CONTAINER, 0);
  EXPECT_NE(record[0], 0) << "the container has a name";
  EXPECT_EQ(record[82] | record[83] << 8, 0);
  EXPECT_EQ(record[84] | record[85] << 8, 2048);

  EXPECT_EQ(certificateOfObject(card.certificateInSlot(slot)), certificate) << "the slot's container";
}

}  // namespace kelvane::testing
