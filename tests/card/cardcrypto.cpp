/*
 * Runs AES and AES-CMAC through OpenSSL's EVP interface and erases secret buffers. The key length
 * selects the AES variant in both. Failures are reported as an empty result and not by an
 * exception, so callers must check for one before they use the bytes.
 */
#include "tests/card/cardcrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <string>

#include "tests/card/ossl.h"

namespace vcard {

void wipe(Bytes& bytes) {
    // OPENSSL_cleanse is not optimised away as a plain fill might be. It has to run before clear,
    // which drops the size but does not erase the memory.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

// An IV selects CBC and a null pointer ECB. OpenSSL takes the IV without a length, so it must have
// at least 16 bytes.
Bytes aes(const Bytes& key, const Bytes* iv, bool encrypt, const Bytes& input) {
    const EVP_CIPHER* cipher = nullptr;
    switch (key.size()) {
    case 16: cipher = iv ? EVP_aes_128_cbc() : EVP_aes_128_ecb(); break;
    case 24: cipher = iv ? EVP_aes_192_cbc() : EVP_aes_192_ecb(); break;
    case 32: cipher = iv ? EVP_aes_256_cbc() : EVP_aes_256_ecb(); break;
    default: return {};
    }
    ossl::Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    Bytes out(input.size() + 16);
    int produced = 0, last = 0;
    // With padding off, the input must be a multiple of 16 bytes. For 20 bytes the update yields
    // one block and the final call fails on the other 4, so the partial output is wiped and the
    // result is empty.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv ? iv->data() : nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &produced, input.data(), static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + produced, &last) != 1) {
        wipe(out);
        return {};
    }
    out.resize(static_cast<std::size_t>(produced + last));
    return out;
}

Bytes aesCmac(const Bytes& key, const Bytes& input) {
    std::unique_ptr<EVP_MAC, void (*)(EVP_MAC*)> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr), EVP_MAC_free);
    if (!mac) return {};
    std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
    // A 16-byte key gives "AES-128-CBC". A length that is no AES key size names no cipher, so the
    // initialisation fails and the result is empty. The parameter below points into this string,
    // which must outlive that call.
    std::string cipher = "AES-" + std::to_string(key.size() * 8) + "-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher.data(), 0),
                           OSSL_PARAM_construct_end()};
    Bytes out(16);
    std::size_t produced = 0;
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), input.data(), input.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &produced, out.size()) != 1 || produced != 16)
        return {};
    return out;
}

}  // namespace vcard
