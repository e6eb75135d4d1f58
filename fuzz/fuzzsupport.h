// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

// A broken invariant is a finding: report it and abort, so that libFuzzer keeps the input.
inline void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

inline std::vector<std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) {
  return std::vector<std::uint8_t>(data, data + size);
}

inline std::string text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Reads the input front to back; reads past the end give zeros and empty pieces.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  bool empty() const { return m_pos >= m_size; }
  std::uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
  std::uint16_t word() { return static_cast<std::uint16_t>((byte() << 8) | byte()); }
  std::vector<std::uint8_t> take(std::size_t n) {
    const std::size_t k = n < m_size - m_pos ? n : m_size - m_pos;
    std::vector<std::uint8_t> out(m_data + m_pos, m_data + m_pos + k);
    m_pos += k;
    return out;
  }
  std::vector<std::uint8_t> rest() { return take(m_size - m_pos); }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_pos = 0;
};

}  // namespace fuzz
