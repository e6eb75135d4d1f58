// The OPACITY check of the card's certificate C_ICC against the secure-messaging certificate
// signer published on the card (5FC122): directly with the key of the signer's X.509
// certificate, or through an intermediate CVC signed with that certificate's RSA key.
//
// Without trusted roots the signer certificate is taken from the card as it is: the check then
// proves that C_ICC and the signer object agree, not who issued either, so the card is not
// authenticated. With a PEM file of trusted roots the signer certificate must chain to one of
// them (validity period included).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scframework/opacity/ciphersuite.h"

namespace scframework::iso7816 {
class ApduStack;
}  // namespace scframework::iso7816

namespace scframework::opacity {

// Fills the data of the GET DATA 5FC122 answer; false on a send error or a status other than 9000.
using SignerObjectReader = std::function<bool(std::vector<std::uint8_t>& data)>;

// GET DATA 00 CB 3F FF 5C 03 5F C1 22 with the given Ne through the stack.
bool readCertificateSigner(iso7816::ApduStack& stack, std::uint64_t ne, bool inTransaction,
                           std::vector<std::uint8_t>& data);

// True when C_ICC's key is on the suite's curve, C_ICC's issuer identification number names the
// key that checks it (the leftmost 8 bytes of the signer certificate's subject key identifier,
// or an intermediate CVC's subject identifier), that key is on the suite's curve and C_ICC names
// the suite's signature algorithm (SP 800-73-4 Part 2 Tables 14 and 15: P-256 and
// ecdsa-with-SHA256 for 27, P-384 and ecdsa-with-SHA384 for 2E; for 2D P-521 and SHA-512, or a
// P-384 signer with SHA-384), an intermediate CVC is RSA with SHA-256 by the signer certificate's
// key, the signer certificate chains to trustedRootsFile when that names a file, and C_ICC's
// signature verifies. cardPublicKey receives C_ICC's 86 point as soon as C_ICC parses, whatever
// follows. Keys that cannot be built raise the crypto layer's error.
bool verifyCardCertificate(const OpacityCipherSuite& suite, const std::vector<std::uint8_t>& cardCertificate,
                           const SignerObjectReader& readSigner, std::vector<std::uint8_t>& cardPublicKey,
                           const std::string& trustedRootsFile = {});

// Whether the DER certificate chains to a root of the PEM file (X509_verify_cert, validity
// period included); false when the file cannot be read or holds no root.
bool chainsToTrustedRoot(const std::vector<std::uint8_t>& certificate, const std::string& trustedRootsFile);

}  // namespace scframework::opacity
