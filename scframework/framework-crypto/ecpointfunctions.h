// Point operations in the group of an EC key, and the split of a DER ECDSA signature.
#pragma once

#include <openssl/ec.h>
#include <openssl/types.h>

#include <cstdint>
#include <vector>

#include "scframework/core/intbuffer.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/ecpoint.h"

namespace scframework::crypto {

// s * G + H in the key's group, H given as encoded octets. Throws std::runtime_error when the key
// has no group, H is not a point of the group, or the result is the point at infinity.
ECPoint computeMappedGenerator(const ECKey& key, const std::vector<uint8_t>& s, const std::vector<uint8_t>& h);
// P read into the key's group and decoded back. Throws std::runtime_error when P is not a point
// of the group (off the curve, or the point at infinity).
ECPoint normalizeEcPoint(const ECKey& key, ECPoint point);
// The point's octets in the key's conversion form; empty on failure.
core::IntBuffer<unsigned char> ecPointOctets(const EVP_PKEY* key, const EC_POINT* point);
// r and s of a DER ECDSA-Sig-Value in minimal big-endian bytes. On a signature that does not
// decode both outputs are cleared and false is returned.
bool splitEcdsaSignature(const std::vector<uint8_t>& der, std::vector<uint8_t>& r, std::vector<uint8_t>& s);

}  // namespace scframework::crypto
