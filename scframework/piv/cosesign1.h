// COSE_Sign1 (RFC 9052) with ES384 over a P-384 key: the envelope of the signed PIN history.
// Wire form: tag 18, [protected h'A1013822', {4: kid}, payload, r || s (96 bytes)].
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scframework/framework-crypto/eckey.h"

namespace scframework::piv {

inline constexpr std::size_t kCoseSign1MaxSize = 2048;

// The signed message; empty when the key is no P-384 private key, signing fails or the message
// would exceed kCoseSign1MaxSize. kid and payload are taken up to their first zero byte.
std::vector<std::uint8_t> coseSign1Sign(const std::string& kid, const crypto::ECKey& key, const std::string& payload);

// True when the message is a well-formed COSE_Sign1 (tag 18 or none) whose protected header
// names ES384 without crit, whose signature verifies with the key and whose payload is not
// empty; payload then holds it. Messages over kCoseSign1MaxSize are refused. The key identifier
// is not checked. Never throws.
bool coseSign1Verify(const crypto::ECKey& key, const std::vector<std::uint8_t>& message,
                     std::vector<std::uint8_t>& payload);

}  // namespace scframework::piv
