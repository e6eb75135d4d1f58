// The host's side of the OPACITY key establishment written straight on OpenSSL, to check the
// virtual card (and the product's derivation) against: SP 800-56A's single-step KDF (OpenSSL's
// SSKDF) and one GENERAL AUTHENTICATE with a fresh ephemeral key.
#pragma once

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <functional>
#include <optional>
#include <string>

#include "tests/card/bytes.h"
#include "tests/card/cvc.h"
#include "tests/card/pivkeys.h"
#include "tests/card/securemessaging.h"

namespace vcard::testing {

// OpenSSL's single-step KDF (digest mode): H(counter ‖ Z ‖ info) blocks.
inline Bytes sskdf(const char* digest, const Bytes& z, const Bytes& info, std::size_t length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SSKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(z.data()), z.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
        OSSL_PARAM_construct_end()};
    Bytes out(length);
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

inline Bytes sha256(const Bytes& input) {
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

inline Bytes valueOf(const Bytes& buffer, const Tlv& t) {
    return Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(t.valueOffset),
                 buffer.begin() + static_cast<std::ptrdiff_t>(t.valueOffset + t.valueSize));
}

// The value of the first element with the tag inside the value of the element at offset.
inline std::optional<Bytes> childValue(const Bytes& buffer, const Bytes& tag, std::size_t offset = 0) {
    std::optional<Tlv> outer = readTlv(buffer, offset);
    if (!outer) return std::nullopt;
    for (std::size_t at = outer->valueOffset; at < outer->valueOffset + outer->valueSize;) {
        std::optional<Tlv> t = readTlv(buffer, at);
        if (!t) return std::nullopt;
        if (t->tag == tag) return valueOf(buffer, *t);
        at += t->totalSize;
    }
    return std::nullopt;
}

// A whole answer: GET RESPONSE after every 61xx, the data joined, the last status word kept.
inline Bytes transmitAll(const std::function<Bytes(const Bytes&)>& transmit, const Bytes& command) {
    Bytes answer = transmit(command);
    Bytes data;
    while (answer.size() >= 2 && answer[answer.size() - 2] == 0x61) {
        data.insert(data.end(), answer.begin(), answer.end() - 2);
        answer = transmit({0x00, 0xC0, 0x00, 0x00, answer.back()});
    }
    data.insert(data.end(), answer.begin(), answer.end());
    return data;
}

// One OPACITY establishment from the host: the PIV algorithm of the suite's curve (11, 14, 15).
struct OpacityHost {
    std::uint8_t suite = 0x27;
    std::uint8_t curveAlgorithm = 0x11;
    const char* digest = "SHA256";
    std::size_t keyLength = 16;
    std::size_t nonceLength = 16;
    std::uint8_t otherInfoAlgorithm = 0x09;
    Bytes hostId = {0x48, 0x4F, 0x53, 0x54, 0x2D, 0x49, 0x44, 0x31};

    // Filled by establish.
    Bytes ephemeral, hostKey, status, cardControl, nonce, cryptogram, cardCertificate;
    Bytes sessionKeys;  // SK_CFRM ‖ SK_MAC ‖ SK_ENC ‖ SK_RMAC as the host derives them

    static OpacityHost forSuite(std::uint8_t suite) {
        OpacityHost h;
        h.suite = suite;
        if (suite == 0x2E) h.curveAlgorithm = 0x14, h.digest = "SHA384", h.keyLength = 32, h.nonceLength = 24,
                           h.otherInfoAlgorithm = 0x0D;
        if (suite == 0x2D) h.curveAlgorithm = 0x15, h.digest = "SHA512", h.keyLength = 32, h.nonceLength = 32,
                           h.otherInfoAlgorithm = 0x0D;
        return h;
    }

    Bytes command(const Bytes& hostData) const {
        const Bytes data = tlv({0x7C}, concat({tlv({0x81}, hostData), {0x82, 0x00}}));
        return concat({{0x00, 0x87, suite, 0x04, static_cast<std::uint8_t>(data.size())}, data, {0x00}});
    }

    // GENERAL AUTHENTICATE 00 87 <suite> 04; true when the card answered 9000 with 7C { 82 }. The
    // answer's parts are split by the suite's lengths (cryptogramBytes of them for the cryptogram).
    bool establish(const std::function<Bytes(const Bytes&)>& transmit, std::size_t cryptogramBytes = 16) {
        ephemeral = generateKeyPair(curveAlgorithm).value();
        hostKey = uncompressedPoint(ephemeral);
        const Bytes answer = transmitAll(transmit, command(concat({{0x00}, hostId, hostKey})));
        status.assign(answer.end() - 2, answer.end());
        if (status != Bytes{0x90, 0x00}) return false;
        const std::optional<Bytes> value = childValue(Bytes(answer.begin(), answer.end() - 2), {0x82});
        if (!value || value->size() < 1 + nonceLength + cryptogramBytes) return false;
        cardControl.assign(value->begin(), value->begin() + 1);
        nonce.assign(value->begin() + 1, value->begin() + 1 + static_cast<std::ptrdiff_t>(nonceLength));
        const auto cryptogramEnd = value->begin() + 1 + static_cast<std::ptrdiff_t>(nonceLength + cryptogramBytes);
        cryptogram.assign(value->begin() + 1 + static_cast<std::ptrdiff_t>(nonceLength), cryptogramEnd);
        cardCertificate.assign(cryptogramEnd, value->end());
        return true;
    }

    // Z from the card's static point (86 of C_ICC's 7F49), the OtherInfo of SP 800-73-4 and the
    // four keys; the key confirmation the card must have sent.
    Bytes expectedCryptogram() {
        const std::optional<Bytes> publicKey = childValue(cardCertificate, {0x7F, 0x49});
        EXPECT_TRUE(publicKey.has_value());
        const std::optional<Bytes> point = childValue(tlv({0x7F, 0x49}, publicKey.value_or(Bytes())), {0x86});
        const Bytes z = ecdhX(ephemeral, point.value_or(Bytes())).value_or(Bytes());
        EXPECT_FALSE(z.empty());
        const Bytes digestOfCertificate = sha256(cardCertificate);
        const Bytes cardId(digestOfCertificate.begin(), digestOfCertificate.begin() + 8);
        const Bytes otherInfo = concat({{0x04}, Bytes(4, otherInfoAlgorithm), {0x08}, hostId, {0x01, 0x00, 0x10},
                                        Bytes(hostKey.begin() + 1, hostKey.begin() + 17), {0x08}, cardId,
                                        {static_cast<std::uint8_t>(nonce.size())}, nonce, {0x01}, cardControl});
        sessionKeys = sskdf(digest, z, otherInfo, 4 * keyLength);
        const Bytes confirmationKey(sessionKeys.begin(), sessionKeys.begin() + static_cast<std::ptrdiff_t>(keyLength));
        return aesCmac(confirmationKey, concat({{0x4B, 0x43, 0x5F, 0x31, 0x5F, 0x56}, cardId, hostId,
                                                Bytes(hostKey.begin() + 1, hostKey.end())}));
    }

    Bytes key(std::size_t slot) const {
        return Bytes(sessionKeys.begin() + static_cast<std::ptrdiff_t>(slot * keyLength),
                     sessionKeys.begin() + static_cast<std::ptrdiff_t>((slot + 1) * keyLength));
    }
};

}  // namespace vcard::testing
