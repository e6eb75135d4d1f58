// A short secret (PIN) held enciphered with the process's in-memory protection; the clear bytes
// are given out only into a caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/wintypes.h"
#include "scframework/core/intbuffer.h"

namespace scframework::core {

// The secret zero-padded to a multiple of 16 and enciphered with CryptProtectMemory and those
// flags; empty for an empty secret. Throws when the protection fails: nothing is kept in clear.
std::vector<uint8_t> protectMemory(const uint8_t* secret, std::size_t length, DWORD flags);
// A deciphered copy of enciphered bytes, in a buffer that wipes itself; throws on failure.
IntBuffer<unsigned char> unprotectMemory(const std::vector<uint8_t>& enciphered, DWORD flags);

class ProtectedBuffer {
 public:
  ProtectedBuffer() = default;
  explicit ProtectedBuffer(const IntBuffer<unsigned char>& secret);
  explicit ProtectedBuffer(IntBuffer<unsigned char>&& secret);
  explicit ProtectedBuffer(const std::vector<uint8_t>& secret);
  ProtectedBuffer(const uint8_t* secret, std::size_t length);
  ProtectedBuffer(const ProtectedBuffer&) = default;
  ProtectedBuffer(ProtectedBuffer&& other) noexcept;
  ProtectedBuffer& operator=(const ProtectedBuffer& other);
  ProtectedBuffer& operator=(ProtectedBuffer&& other) noexcept;
  ~ProtectedBuffer();

  void clear() noexcept;
  bool empty() const noexcept { return m_clearLength == 0; }
  std::size_t clearLength() const noexcept { return m_clearLength; }
  // The enciphered, padded bytes.
  std::vector<uint8_t> protectedBytes() const { return m_protected; }

  // The clear secret; the target is wiped and emptied first. The stored bytes stay enciphered
  // throughout: they are deciphered in a wiping copy.
  void getValue(IntBuffer<unsigned char>& target) const;
  void getValue(std::vector<uint8_t>& target) const;

 private:
  void protect(const uint8_t* secret, std::size_t length);

  std::vector<uint8_t> m_protected;
  std::size_t m_clearLength = 0;
};

}  // namespace scframework::core
