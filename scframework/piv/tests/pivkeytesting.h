// What the private-key tests share: a hand-built card content of PIV keys (private or
// public-only key objects of one application, each with the key reference as its identifier and
// a path whose id ends in it) and the OpenSSL side that checks the card's results.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/datamodel/cardcontent.h"
#include "scframework/datamodel/credential.h"
#include "scframework/datamodel/keyobject.h"
#include "scframework/piv/pivservice.h"

namespace scframework::piv::testing {

struct KeyEntry {
  std::uint8_t reference;
  std::int32_t keyType;  // 1 RSA, 2 EC
  std::uint32_t bits;
  std::vector<std::vector<std::uint8_t>> adfList;  // the key's path: these DFs, then 01 <reference>
  bool publicOnly = false;
};

// Credential 1 of the content: the PIV PIN (key reference 80), 4 to 8 digits padded with FF.
inline constexpr std::uint8_t kPinCredential = 1;

inline std::unique_ptr<datamodel::CardContent> keyContent(const std::vector<KeyEntry>& keys) {
  auto application = std::make_unique<datamodel::Application>("PIV");
  datamodel::PinAttribute pin;
  pin.minSize = 4;
  pin.maxSize = 8;
  pin.reservedSize = 8;
  application->addLocalCredential(
      std::make_unique<datamodel::PasswordCredential>(datamodel::kPurposeUser, kPinCredential, 0x80, "PIN", false, pin));
  for (const KeyEntry& entry : keys) {
    datamodel::ObjectPath path;
    path.adfList = entry.adfList;
    path.id = static_cast<std::uint16_t>(0x0100 | entry.reference);
    auto configure = [&](datamodel::KeyObject& key) {
      key.setId({entry.reference});
      key.setKeyType(entry.keyType);
      key.setKeySize(entry.bits);
      key.setPath(path);
    };
    if (entry.publicOnly) {
      std::unique_ptr<datamodel::PublicKeyObject> key;
      if (entry.keyType == 1) key = std::make_unique<datamodel::RsaPublicKeyObject>("public");
      else key = std::make_unique<datamodel::EcPublicKeyObject>("public");
      configure(*key);
      application->addPublicKey(std::move(key));
      continue;
    }
    std::unique_ptr<datamodel::PrivateKeyObject> key;
    if (entry.keyType == 1) key = std::make_unique<datamodel::RsaPrivateKeyObject>("private");
    else key = std::make_unique<datamodel::EcPrivateKeyObject>("private");
    configure(*key);
    application->addPrivateKey(std::move(key));
  }
  auto content = std::make_unique<datamodel::CardContent>("Tavrin SmartCard");
  content->addApplication(std::move(application), false);
  return content;
}

// The keys of the tavrin-0242 card: 9A P-256, 9C RSA-2048, 9D P-256, 9E P-384.
inline std::vector<KeyEntry> tavrinKeys(const std::vector<std::vector<std::uint8_t>>& adfList = {}) {
  return {{0x9A, 2, 256, adfList}, {0x9C, 1, 2048, adfList}, {0x9D, 2, 256, adfList}, {0x9E, 2, 384, adfList}};
}

struct OsslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, OsslFree>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, OsslFree>;

inline std::vector<std::uint8_t> randomBytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

inline std::vector<std::uint8_t> sha256(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> digest(32);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// DigestInfo of SHA-256 (PKCS #1 v2.2, RFC 8017 section 9.2, note 1).
inline std::vector<std::uint8_t> digestInfoSha256(const std::vector<std::uint8_t>& hash) {
  std::vector<std::uint8_t> info = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  info.insert(info.end(), hash.begin(), hash.end());
  return info;
}

// The public key of the certificate of a key slot, read through the service (null when absent).
inline Pkey certificateKey(PivService& service, std::uint8_t reference) {
  datamodel::ObjectPath path;
  path.id = PivService::keyReferenceToContainerId(reference);
  std::vector<std::uint8_t> der;
  if (service.readFile(path, der, true, true) != card::ServiceResult::Success) return nullptr;
  const unsigned char* p = der.data();
  std::unique_ptr<X509, OsslFree> certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!certificate) return nullptr;
  return Pkey(X509_get_pubkey(certificate.get()));
}

// What `openssl pkeyutl -verify` checks: padding 0 for ECDSA, else an RSA padding over SHA-256
// (PSS with the given salt length).
inline bool verifySignature(EVP_PKEY* key, const std::vector<std::uint8_t>& hash,
                            const std::vector<std::uint8_t>& signature, int padding, int saltLength = 32) {
  PkeyContext context(EVP_PKEY_CTX_new(key, nullptr));
  if (!context || EVP_PKEY_verify_init(context.get()) != 1) return false;
  if (padding != 0) {
    EVP_PKEY_CTX_set_rsa_padding(context.get(), padding);
    EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256());
    if (padding == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(context.get(), saltLength);
  }
  return EVP_PKEY_verify(context.get(), signature.data(), signature.size(), hash.data(), hash.size()) == 1;
}

// RSA encryption with the padding (OAEP with the digest for both hashes); empty on failure.
inline std::vector<std::uint8_t> encrypt(EVP_PKEY* key, const std::vector<std::uint8_t>& message, int padding,
                                         const EVP_MD* oaepMd) {
  PkeyContext context(EVP_PKEY_CTX_new(key, nullptr));
  if (!context || EVP_PKEY_encrypt_init(context.get()) != 1) return {};
  EVP_PKEY_CTX_set_rsa_padding(context.get(), padding);
  if (oaepMd != nullptr) {
    EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), oaepMd);
    EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), oaepMd);
  }
  std::size_t length = 0;
  if (EVP_PKEY_encrypt(context.get(), nullptr, &length, message.data(), message.size()) != 1) return {};
  std::vector<std::uint8_t> out(length);
  if (EVP_PKEY_encrypt(context.get(), out.data(), &length, message.data(), message.size()) != 1) return {};
  out.resize(length);
  return out;
}

// A new P-256 key pair with its uncompressed public point.
struct EcdhPeer {
  Pkey key;
  std::vector<std::uint8_t> point;
};
inline EcdhPeer p256Peer() {
  EcdhPeer peer{Pkey(EVP_EC_gen("P-256")), std::vector<std::uint8_t>(65)};
  std::size_t length = 0;
  if (!peer.key || EVP_PKEY_get_octet_string_param(peer.key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                                   peer.point.data(), peer.point.size(), &length) != 1)
    length = 0;
  peer.point.resize(length);
  return peer;
}

// EVP_PKEY_derive of the peer's private key with the other side's public key; empty on failure.
inline std::vector<std::uint8_t> deriveShared(EVP_PKEY* peer, EVP_PKEY* publicKey) {
  PkeyContext context(EVP_PKEY_CTX_new(peer, nullptr));
  std::size_t length = 0;
  if (!context || publicKey == nullptr || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), publicKey) != 1 || EVP_PKEY_derive(context.get(), nullptr, &length) != 1)
    return {};
  std::vector<std::uint8_t> secret(length);
  if (EVP_PKEY_derive(context.get(), secret.data(), &length) != 1) return {};
  secret.resize(length);
  return secret;
}

}  // namespace scframework::piv::testing
