// Paddings: PKCS #1 RSA blocks (RSAPadding) and ISO/IEC 9797-1 padding method 2 (ISO9797Padding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "scframework/core/intbuffer.h"

namespace scframework::crypto {

class Padder {
 public:
  virtual ~Padder() = default;
  virtual std::vector<uint8_t> pad(const std::vector<uint8_t>& data) = 0;
  virtual std::vector<uint8_t> unpad(const std::vector<uint8_t>& data) = 0;
};

// RSA padding kinds.
enum RsaPaddingKind : int32_t {
  RSA_PADDING_PKCS1_TYPE1 = 0,
  RSA_PADDING_PKCS1_TYPE2 = 1,
  RSA_PADDING_OAEP = 2,
  RSA_PADDING_PSS = 3,          // salt as long as the digest
  RSA_PADDING_PSS_MAX_SALT = 4, // longest salt
  RSA_PADDING_NONE = 5,
};

// Every padded block has exactly blockLength (the modulus length in bytes) bytes. Failures give
// an empty vector; nothing throws.
class RSAPadding : public Padder {
 public:
  RSAPadding(int32_t kind, std::size_t blockLength, int32_t hashId)
      : m_kind(kind), m_hashId(hashId), m_blockLength(blockLength) {}
  std::vector<uint8_t> pad(const std::vector<uint8_t>& data) override;
  std::vector<uint8_t> unpad(const std::vector<uint8_t>& data) override;
  // The message of a block, an empty one included; false, with message left as it was, when the
  // block carries no valid padding of the kind.
  bool unpadMessage(const std::vector<uint8_t>& data, std::vector<uint8_t>& message);

 private:
  int32_t m_kind;
  int32_t m_hashId;
  uint64_t m_blockLength;
};

// Padding method 2: the data, 0x80, then zero bytes up to the next block boundary (1 to B
// bytes are always added). unpad finds the 0x80 marker after the trailing zeros; data without
// one (all-zero or empty input, or another last non-zero byte) gives an empty vector.
class ISO9797Padding : public Padder {
 public:
  ISO9797Padding(int32_t method, std::size_t blockLength) : m_method(method), m_blockLength(blockLength) {}
  std::vector<uint8_t> pad(const std::vector<uint8_t>& data) override;
  std::vector<uint8_t> unpad(const std::vector<uint8_t>& data) override;
  // The same padding in a wiping buffer, for secrets; empty when there is no block length.
  core::IntBuffer<unsigned char> pad(const uint8_t* data, std::size_t length) const;
  core::IntBuffer<unsigned char> pad(const core::IntBuffer<unsigned char>& data) const {
    return pad(data.data(), data.size());
  }

 private:
  int32_t m_method;  // stored, not read
  uint64_t m_blockLength;
};

std::unique_ptr<RSAPadding> createRsaPadding(int32_t kind, std::size_t blockLength, int32_t hashId);
std::unique_ptr<ISO9797Padding> createIso9797Padding(int32_t method, std::size_t blockLength);

}  // namespace scframework::crypto
