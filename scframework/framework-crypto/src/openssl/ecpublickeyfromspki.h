#pragma once
// The general reading of an EC SubjectPublicKeyInfo, through OpenSSL's decoder; its result
// equals createEcPublicKeyFromSpki's for every input (the fuzz target compares the two).
#include <cstdint>
#include <memory>
#include <vector>

namespace scframework::crypto {

class ECPublicKey;

std::unique_ptr<ECPublicKey> createEcPublicKeyFromSpkiByDecoder(const std::vector<uint8_t>& der);

}  // namespace scframework::crypto
