// Raw OpenSSL big numbers for the benchmarks' OpenSSL sides: shared, cleared when freed.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace rawbn {

using Bytes = std::vector<uint8_t>;
using BnPtr = std::shared_ptr<BIGNUM>;

inline BnPtr bnFrom(const Bytes& bytes) {
  return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), BN_clear_free);
}

inline Bytes bnBytes(const BIGNUM* bn) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

}  // namespace rawbn
