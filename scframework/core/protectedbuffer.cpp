/*
 * Keeps a short secret enciphered in memory and deciphers it into a temporary wiping copy when a
 * caller asks for it. Constructors from clear bytes go through protect() to protectMemory(); both
 * getValue() overloads go through unprotectMemory(). m_protected holds the padded ciphertext and
 * m_clearLength the true length, and the two change together: length 0 means no secret. Both
 * directions must use the same protection flags.
 */
#include "scframework/core/protectedbuffer.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/memprotect.h"

namespace scframework::core {

std::vector<uint8_t> protectMemory(const uint8_t* secret, std::size_t length, DWORD flags) {
  if (secret == nullptr || length == 0) return {};
  // Rounds up to the 16-byte blocks that CryptProtectMemory requires: 4 bytes give 19 / 16 * 16 =
  // 16, and 17 bytes give 32.
  const std::size_t padded = (length + 15) / 16 * 16;
  // 0xFFFFFFF0 is the largest multiple of 16 that fits a DWORD, so the cast below keeps the whole
  // size.
  if (padded > 0xFFFFFFF0u) throw std::length_error("secret too long to protect");
  std::vector<uint8_t> storage(padded, 0);
  std::memcpy(storage.data(), secret, length);
  if (!CryptProtectMemory(storage.data(), static_cast<DWORD>(padded), flags)) {
    // Never keep a secret in clear: drop it and say so.
    secureZero(storage.data(), storage.size());
    throw std::runtime_error("memory protection failed");
  }
  return storage;
}

IntBuffer<unsigned char> unprotectMemory(const std::vector<uint8_t>& enciphered, DWORD flags) {
  IntBuffer<unsigned char> clearBytes(enciphered.data(), enciphered.size());
  if (!CryptUnprotectMemory(clearBytes.data(), static_cast<DWORD>(clearBytes.size()), flags))
    throw std::runtime_error("memory protection failed");  // clearBytes wipes itself
  return clearBytes;
}

ProtectedBuffer::ProtectedBuffer(const IntBuffer<unsigned char>& secret) {
  protect(secret.data(), secret.size());
}

ProtectedBuffer::ProtectedBuffer(IntBuffer<unsigned char>&& secret) {
  protect(secret.data(), secret.size());
}

ProtectedBuffer::ProtectedBuffer(const std::vector<uint8_t>& secret) {
  protect(secret.data(), secret.size());
}

ProtectedBuffer::ProtectedBuffer(const uint8_t* secret, std::size_t length) { protect(secret, length); }

ProtectedBuffer::ProtectedBuffer(ProtectedBuffer&& other) noexcept
    : m_protected(std::move(other.m_protected)), m_clearLength(other.m_clearLength) {
  other.m_protected.clear();
  other.m_clearLength = 0;
}

ProtectedBuffer& ProtectedBuffer::operator=(const ProtectedBuffer& other) {
  if (this == &other) return *this;
  // Copied before clear(), so a failed allocation leaves this object's secret in place.
  std::vector<uint8_t> copy = other.m_protected;
  clear();
  m_protected.swap(copy);
  m_clearLength = other.m_clearLength;
  return *this;
}

ProtectedBuffer& ProtectedBuffer::operator=(ProtectedBuffer&& other) noexcept {
  if (this == &other) return *this;
  clear();
  m_protected.swap(other.m_protected);
  m_clearLength = other.m_clearLength;
  other.m_clearLength = 0;
  return *this;
}

ProtectedBuffer::~ProtectedBuffer() { clear(); }

void ProtectedBuffer::clear() noexcept {
  secureZero(m_protected.data(), m_protected.size());
  m_clearLength = 0;
  // Swapping with a temporary frees the storage, which clear() on the vector would keep.
  std::vector<uint8_t>().swap(m_protected);
}

void ProtectedBuffer::protect(const uint8_t* secret, std::size_t length) {
  // Enciphers first: if this throws, the earlier secret is still held.
  std::vector<uint8_t> storage = protectMemory(secret, length, CRYPTPROTECTMEMORY_SAME_PROCESS);
  clear();
  m_protected.swap(storage);
  // A null pointer with a non-zero length yields empty storage, and so length 0.
  m_clearLength = m_protected.empty() ? 0 : length;
}

void ProtectedBuffer::getValue(IntBuffer<unsigned char>& target) const {
  target.resize(0, false);
  if (m_clearLength == 0) return;
  // Allocate before deciphering so that nothing can fail while clear bytes exist.
  target.resize(m_clearLength, false);
  try {
    const IntBuffer<unsigned char> clearBytes = unprotectMemory(m_protected, CRYPTPROTECTMEMORY_SAME_PROCESS);
    // Leaves out the padding: a 4-byte secret takes 4 of the 16 deciphered bytes.
    std::memcpy(target.data(), clearBytes.data(), m_clearLength);
  } catch (...) {
    target.resize(0, false);
    throw;
  }
}

void ProtectedBuffer::getValue(std::vector<uint8_t>& target) const {
  secureZero(target.data(), target.size());
  target.clear();
  if (m_clearLength == 0) return;
  target.reserve(m_clearLength);  // no reallocation once clear bytes are in it
  const IntBuffer<unsigned char> clearBytes = unprotectMemory(m_protected, CRYPTPROTECTMEMORY_SAME_PROCESS);
  // The target's size is still 0 until here, so a throw while deciphering leaves it empty without
  // a handler.
  target.assign(clearBytes.data(), clearBytes.data() + m_clearLength);
}

}  // namespace scframework::core
