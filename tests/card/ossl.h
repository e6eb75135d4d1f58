// OpenSSL objects owned by unique_ptr, for the virtual card's key and certificate code.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "tests/card/bytes.h"

namespace vcard::ossl {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// A key pair from PKCS #8 DER (null when the bytes do not decode). The card uses the same few
// keys for every operation: decoded keys are kept (at most 64, then all are let go), and each
// caller gets its own reference.
inline Owned<EVP_PKEY> loadKey(const Bytes& pkcs8) {
    static std::mutex mutex;
    static auto* const decoded = new std::map<Bytes, EVP_PKEY*>();
    std::lock_guard<std::mutex> lock(mutex);
    auto found = decoded->find(pkcs8);
    if (found != decoded->end()) {
        EVP_PKEY_up_ref(found->second);
        return Owned<EVP_PKEY>(found->second);
    }
    const unsigned char* p = pkcs8.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8.size()));
    if (key == nullptr) return nullptr;
    if (decoded->size() >= 64) {
        for (auto& entry : *decoded) EVP_PKEY_free(entry.second);
        decoded->clear();
    }
    EVP_PKEY_up_ref(key);
    decoded->emplace(pkcs8, key);
    return Owned<EVP_PKEY>(key);
}

}  // namespace vcard::ossl
