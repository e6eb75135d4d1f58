#include "scframework/framework-crypto/derlength.h"

namespace scframework::crypto {

std::size_t derLengthFieldSize(std::size_t length) {
  std::size_t size = 1;
  if (length >= 0x80)
    for (std::size_t rest = length; rest != 0; rest >>= 8) ++size;
  return size;
}

std::size_t writeDerLength(unsigned char* out, std::size_t length) {
  const std::size_t size = derLengthFieldSize(length);
  if (size == 1) {
    out[0] = static_cast<unsigned char>(length);
    return 1;
  }
  out[0] = static_cast<unsigned char>(0x80 | (size - 1));
  for (std::size_t i = size - 1, rest = length; i > 0; --i, rest >>= 8) out[i] = static_cast<unsigned char>(rest & 0xFF);
  return size;
}

}  // namespace scframework::crypto
