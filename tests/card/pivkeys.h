// The key arithmetic of the virtual PIV card (OpenSSL): raw RSA, ECDSA, ECDH, key generation,
// keys from imported components, public-key templates and the administration key's block cipher.
#pragma once

#include <optional>

#include "tests/card/bytes.h"

namespace vcard {

// The curve or modulus size that a PIV algorithm identifier names; 0 when it is none of
// RSA 1024/2048/3072 and EC P-224/P-256/P-384/P-521.
bool isRsaAlgorithm(std::uint8_t algorithm);
bool isEcAlgorithm(std::uint8_t algorithm);
// Block size of the administration key's cipher (3DES 8, AES 16); 0 for another algorithm.
std::size_t adminBlockSize(std::uint8_t algorithm);

// The private RSA operation without padding over a block as long as the modulus.
std::optional<Bytes> rsaRaw(const Bytes& pkcs8, const Bytes& block);
// ECDSA over the given hash: DER SEQUENCE { r, s }, or r || s of the field size.
std::optional<Bytes> ecdsaSign(const Bytes& pkcs8, const Bytes& hash, bool der);
// ECDH with an uncompressed peer point: the X coordinate of the shared point.
std::optional<Bytes> ecdhX(const Bytes& pkcs8, const Bytes& peerPoint);
// 7F49 { 81 modulus, 82 exponent } or 7F49 { 86 uncompressed point }.
Bytes publicKeyTemplate(const Bytes& pkcs8);
// True when the key pair is of the algorithm's kind and size.
bool keyMatchesAlgorithm(const Bytes& pkcs8, std::uint8_t algorithm);
// A new key pair of the algorithm (PKCS #8), nullopt for another algorithm.
std::optional<Bytes> generateKeyPair(std::uint8_t algorithm);

// Keys from the components of an import, checked: n = p * q, e * dp = 1 mod p - 1,
// e * dq = 1 mod q - 1, qinv * q = 1 mod p; for EC the scalar on the algorithm's curve and, when
// given, point = scalar * G. nullopt when a check fails.
struct RsaComponents {
    Bytes e, n, p, q, dp, dq, qinv;
};
std::optional<Bytes> rsaKeyFromComponents(std::uint8_t algorithm, const RsaComponents& c);
std::optional<Bytes> ecKeyFromComponents(std::uint8_t algorithm, const Bytes& scalar, const Bytes& point);

// ECB encryption of one block with the administration key (3DES for 03, AES for 08/0A/0C).
std::optional<Bytes> adminEncrypt(std::uint8_t algorithm, const Bytes& key, const Bytes& block);
Bytes randomBytes(std::size_t n);

}  // namespace vcard
