// A buffer whose elements are zeroed whenever its storage is released, cut off or handed over.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace scframework::core {

// Storage of wiping buffers. Tests may install a hook that sees every block as it is released,
// to check that it was zeroed first.
using ReleaseHook = void (*)(const void* storage, std::size_t bytes);
void setReleaseHook(ReleaseHook hook);
ReleaseHook releaseHook();

template <typename T>
struct ObservedAllocator {
  using value_type = T;
  ObservedAllocator() noexcept = default;
  template <typename U>
  ObservedAllocator(const ObservedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    if (ReleaseHook hook = releaseHook()) hook(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const ObservedAllocator<U>&) const noexcept { return true; }
};

inline void secureZero(void* p, std::size_t n) {
  if (p != nullptr && n != 0) {
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
  }
}

// Zeroes a byte vector's contents, then empties it.
inline void secureClear(std::vector<unsigned char>& bytes) {
  secureZero(bytes.data(), bytes.size());
  bytes.clear();
}

// Storage of standard containers that hold secrets: every block is zeroed before it is released
// (also the old block of a reallocation).
template <typename T>
struct WipingAllocator : ObservedAllocator<T> {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  void deallocate(T* p, std::size_t n) noexcept {
    secureZero(p, n * sizeof(T));
    ObservedAllocator<T>::deallocate(p, n);
  }
  template <typename U>
  struct rebind {
    using other = WipingAllocator<U>;
  };
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// The elements of a buffer, as a vector over ObservedAllocator holds them (the same blocks, sizes
// and capacities, each block released through the allocator), but filled and copied as whole
// blocks rather than element by element.
template <typename T>
class ObservedStorage {
  static_assert(std::is_trivially_copyable_v<T>, "whole-block copies");

 public:
  ObservedStorage() noexcept = default;
  ObservedStorage(std::size_t count, T value) {
    reserve(count);
    std::fill_n(m_data, count, value);
    m_size = count;
  }
  ObservedStorage(const T* data, std::size_t count) {
    if (data == nullptr || count == 0) return;
    reserve(count);
    std::memcpy(m_data, data, count * sizeof(T));
    m_size = count;
  }
  ObservedStorage(ObservedStorage&& other) noexcept { swap(other); }
  ObservedStorage(const ObservedStorage&) = delete;
  ObservedStorage& operator=(const ObservedStorage&) = delete;
  ObservedStorage& operator=(ObservedStorage&&) = delete;
  ~ObservedStorage() { release(); }

  std::size_t size() const noexcept { return m_size; }
  std::size_t capacity() const noexcept { return m_capacity; }
  bool empty() const noexcept { return m_size == 0; }
  T* data() noexcept { return m_data; }
  const T* data() const noexcept { return m_data; }
  T& operator[](std::size_t i) noexcept { return m_data[i]; }
  const T& operator[](std::size_t i) const noexcept { return m_data[i]; }
  const T* begin() const noexcept { return m_data; }
  const T* end() const noexcept { return m_data + m_size; }

  void clear() noexcept { m_size = 0; }
  void swap(ObservedStorage& other) noexcept {
    std::swap(m_data, other.m_data);
    std::swap(m_size, other.m_size);
    std::swap(m_capacity, other.m_capacity);
  }
  // A new block of exactly `count` elements when the current one is smaller.
  void reserve(std::size_t count) {
    if (count <= m_capacity) return;
    T* grown = ObservedAllocator<T>().allocate(count);
    const std::size_t size = m_size;
    if (size != 0) std::memcpy(grown, m_data, size * sizeof(T));
    release();
    m_data = grown;
    m_size = size;
    m_capacity = count;
  }
  // Growing beyond the capacity takes twice the length or the new length, whichever is more.
  void resize(std::size_t count, T value = T()) {
    if (count > m_capacity) reserve(std::max(count, 2 * m_size));
    if (count > m_size) std::fill_n(m_data + m_size, count - m_size, value);
    m_size = count;
  }

 private:
  void release() noexcept {
    if (m_data != nullptr) ObservedAllocator<T>().deallocate(m_data, m_capacity);
    m_data = nullptr;
    m_size = m_capacity = 0;
  }

  T* m_data = nullptr;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
};

template <typename T>
class IntBuffer {
 public:
  using Storage = ObservedStorage<T>;

  IntBuffer() = default;
  explicit IntBuffer(std::size_t count) : m_storage(count, T(0)) {}
  IntBuffer(const T* data, std::size_t length) : m_storage(data, length) {}
  // Byte buffers: from hexadecimal text (hexToBytes) and from a vector.
  explicit IntBuffer(const std::string& hex)
    requires std::is_same_v<T, unsigned char>;
  explicit IntBuffer(const std::vector<uint8_t>& bytes)
    requires std::is_same_v<T, unsigned char>
      : m_storage(reinterpret_cast<const T*>(bytes.data()), bytes.size()) {}

  IntBuffer(const IntBuffer& other) : m_storage(other.m_storage.size(), T(0)) {
    if (!other.m_storage.empty()) std::memcpy(m_storage.data(), other.m_storage.data(), other.bytes());
  }
  IntBuffer(IntBuffer&& other) noexcept : m_storage(std::move(other.m_storage)) { other.m_storage.clear(); }
  virtual ~IntBuffer() { wipe(); }

  IntBuffer& operator=(const IntBuffer& other) { return copyAssign(other); }
  IntBuffer& operator=(IntBuffer&& other) noexcept { return moveAssign(std::move(other)); }

  IntBuffer& copyAssign(const IntBuffer& other) {
    if (this == &other) return *this;
    resize(other.size(), false);
    if (!other.m_storage.empty()) std::memcpy(m_storage.data(), other.m_storage.data(), other.bytes());
    return *this;
  }

  IntBuffer& moveAssign(IntBuffer&& other) noexcept {
    if (this == &other) return *this;
    wipe();
    Storage().swap(m_storage);
    m_storage.swap(other.m_storage);
    return *this;
  }

  void resize(std::size_t count, bool keep) {
    const std::size_t length = m_storage.size();
    if (count == length) return;
    if (count == 0) {
      wipe();
      m_storage.clear();
      return;
    }
    if (length != 0 && count > m_storage.capacity()) {
      Storage grown;
      grown.reserve(count);
      grown.resize(count, T(0));
      if (keep) std::memcpy(grown.data(), m_storage.data(), bytes());
      wipe();
      m_storage.swap(grown);
      return;  // the old storage, zeroed, is released with grown
    }
    if (count < length) {
      secureZero(m_storage.data() + count, (length - count) * sizeof(T));
      m_storage.resize(count);
    } else {
      m_storage.resize(count, T(0));
    }
  }

  // A non-zero length: resize keeping, then copy; length 0: wipe and empty.
  void assign(const T* data, std::size_t length) {
    if (length == 0 || data == nullptr) {
      resize(0, false);
      return;
    }
    resize(length, true);
    std::memmove(m_storage.data(), data, length * sizeof(T));
  }

  // Takes over the vector's storage.
  void assign(std::vector<uint8_t>&& bytes)
    requires std::is_same_v<T, unsigned char>
  {
    wipe();
    Storage taken(reinterpret_cast<const T*>(bytes.data()), bytes.size());
    secureZero(bytes.data(), bytes.size());
    bytes.clear();
    Storage().swap(m_storage);
    m_storage.swap(taken);
  }

  std::vector<uint8_t> toVector() const
    requires std::is_same_v<T, unsigned char>
  {
    return std::vector<uint8_t>(m_storage.begin(), m_storage.end());
  }

  void wipe() noexcept { secureZero(m_storage.data(), bytes()); }

  std::size_t size() const noexcept { return m_storage.size(); }
  std::size_t capacity() const noexcept { return m_storage.capacity(); }
  bool empty() const noexcept { return m_storage.empty(); }
  T* data() noexcept { return m_storage.data(); }
  const T* data() const noexcept { return m_storage.data(); }
  T& operator[](std::size_t i) noexcept { return m_storage[i]; }
  const T& operator[](std::size_t i) const noexcept { return m_storage[i]; }
  T* begin() noexcept { return m_storage.data(); }
  T* end() noexcept { return m_storage.data() + m_storage.size(); }
  const T* begin() const noexcept { return m_storage.data(); }
  const T* end() const noexcept { return m_storage.data() + m_storage.size(); }

 protected:
  std::size_t bytes() const noexcept { return m_storage.size() * sizeof(T); }
  Storage m_storage;
};

using ByteBuffer = IntBuffer<unsigned char>;

// A copy of the bytes.
std::vector<uint8_t> toByteVector(const IntBuffer<unsigned char>& buffer);

}  // namespace scframework::core

#include "scframework/core/textutils.h"

template <typename T>
scframework::core::IntBuffer<T>::IntBuffer(const std::string& hex)
  requires std::is_same_v<T, unsigned char>
{
  std::vector<uint8_t> bytes = hexToBytes(hex);
  Storage(reinterpret_cast<const T*>(bytes.data()), bytes.size()).swap(m_storage);
  secureZero(bytes.data(), bytes.size());
}
