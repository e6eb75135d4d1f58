// Taking the OPACITY card-verifiable certificates apart for their signature checks: the signed
// bytes, the signature element and the public key as a DER SubjectPublicKeyInfo; and undoing the
// optional compression of the signer's X.509 certificate.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "scframework/core/intbuffer.h"

namespace scframework::opacity {

// Walks the certificate's elements (with skipOuterHeader, the content of its first element, the
// 7F21 header stepped over). Every element but 5F37 is appended to signedData as it stands in the
// input, in its order; signedData is emptied first. With a 5F37 found, its value goes to signature
// and the value of the first 7F49 (when there is one) to publicKey, and the result is true.
// Without a 5F37, or when an element does not fit in the input (or the outer element's content),
// the result is false and signature and publicKey are left as they were.
bool splitCvc(const std::vector<std::uint8_t>& cvc, std::vector<std::uint8_t>& signedData,
              std::vector<std::uint8_t>& signature, std::vector<std::uint8_t>& publicKey, bool skipOuterHeader);

// A DigitalSignature's algorithm identifier.
enum class CvcSignatureAlgorithm {
  kOther,
  kEcdsaSha256,     // ecdsa-with-SHA256 (1.2.840.10045.4.3.2)
  kEcdsaSha384,     // ecdsa-with-SHA384 (.3)
  kEcdsaSha512,     // ecdsa-with-SHA512 (.4)
  kRsaPkcs1Sha256,  // sha256WithRSAEncryption
};

// The signature bytes of a DER DigitalSignature (the value of 5F37): (bits + 7) / 8 bytes of its
// BIT STRING, primitive or constructed; algorithm, when given, receives its algorithm
// identifier. False, signature untouched, on a decoding error.
bool decodeCvcSignature(const std::vector<std::uint8_t>& content, std::vector<std::uint8_t>& signature,
                        CvcSignatureAlgorithm* algorithm = nullptr);

// The value of 7F49, 06 (curve) then 86 (point), both non-empty, as an id-ecPublicKey
// SubjectPublicKeyInfo with the named curve; what follows the two is ignored. False, spki
// untouched, when either is missing, empty, out of place or does not fit.
bool cvcPublicKeyToSpki(const std::vector<std::uint8_t>& content, std::vector<std::uint8_t>& spki);

// A zlib or gzip stream (told from its own header) inflated into a new buffer, at most 0x3FFFFF
// bytes, the input destroyed; anything else, such as a plain DER certificate, is the very buffer
// that came in. Null stays null.
std::unique_ptr<core::IntBuffer<unsigned char>> inflateIfCompressed(
    std::unique_ptr<core::IntBuffer<unsigned char>> buffer);

}  // namespace scframework::opacity
