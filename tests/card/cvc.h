// Card-verifiable certificates of a card's secure-messaging key (7F21 { 5F29, 42, 5F20, 7F49,
// 5F4C, 5F37 }), made and signed with OpenSSL from fixture keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/card/bytes.h"

namespace vcard {

struct CvcSpec {
    Bytes subjectKey;              // PKCS #8 EC key: its curve and public point make 7F49
    Bytes signerKey;               // PKCS #8: EC signs with ECDSA, RSA with PKCS #1 v1.5
    std::string digest = "SHA256"; // hash of the signature
    std::uint8_t profile = 0x80;   // 5F29
    Bytes issuer = Bytes(8, 0x11); // 42
    Bytes subject = Bytes(16, 0x22); // 5F20
    std::uint8_t role = 0x00;      // 5F4C
    // The tags in the order their elements stand; empty: 5F29 42 5F20 7F49 5F4C 5F37.
    std::vector<std::uint32_t> order;
    bool outerHeader = true;       // wrapped in 7F21 (an intermediate CVC of 5FC122 is not)
    std::string algorithm;         // dotted identifier named in 5F37; empty: the signer key's and digest's
};

// The certificate; the signature covers every other element, in the certificate's order.
// Throws std::invalid_argument when a key does not load or cannot sign.
Bytes makeCvc(const CvcSpec& spec);
// The elements that the signature of a certificate made from spec covers, as they stand.
Bytes cvcSignedData(const CvcSpec& spec);

// The content octets of the named curve's object identifier of an EC key, and its uncompressed
// public point.
Bytes curveOidContent(const Bytes& pkcs8);
Bytes uncompressedPoint(const Bytes& pkcs8);
// DER DigitalSignature: SEQUENCE { AlgorithmIdentifier { oid }, BIT STRING signature }.
Bytes digitalSignature(const std::string& algorithmOid, const Bytes& signature);
// The signature of data by a PKCS #8 key with the digest (DER ECDSA-Sig-Value, or PKCS #1 v1.5).
Bytes signWith(const Bytes& pkcs8, const std::string& digest, const Bytes& data);
// The tag bytes of a tag number (0x5F37 → 5F 37).
Bytes tagBytes(std::uint32_t tag);

}  // namespace vcard
