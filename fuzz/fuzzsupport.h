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

// Flags for targets whose every execution touches thousands of features (the entry points, the
// caches), added unless the command line gives them (LLVMFuzzerInitialize may add flags before
// libFuzzer reads them). libFuzzer's entropic schedule keeps counts per feature: it took a third
// to half of each execution. Its length control grows the inputs' length limit with the number of
// executions: at these targets' speed it stayed near 13-266 bytes, too short for the long answers
// and records the inputs describe; without it inputs may be as long as -max_len at once.
inline void preferFlags(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char entropic[] = "-entropic=0";
  static char lengthControl[] = "-len_control=0";
  if (argc == nullptr || argv == nullptr || *argc < 1) return;
  args.assign(*argv, *argv + *argc);
  for (char* flag : {entropic, lengthControl}) {
    const std::string name(flag, std::string(flag).find('=') + 1);
    bool given = false;
    for (char* arg : args) given = given || std::string(arg).rfind(name, 0) == 0;
    if (!given) args.insert(args.begin() + 1, flag);
  }
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
}

// Damages the bytes as the input says: replaced, cut, changed in place, lengthened, or a 64-bit
// field overwritten.
inline void damage(Reader& input, std::vector<std::uint8_t>& value) {
  switch (input.byte() % 5) {
    case 0:  // replaced
      value = input.take(input.word() % 2048);
      break;
    case 1:  // cut
      if (!value.empty()) value.resize(input.word() % value.size());
      break;
    case 2:  // bytes changed in place
      for (int n = 1 + input.byte() % 4; n > 0 && !value.empty(); --n) value[input.word() % value.size()] ^= input.byte() | 1;
      break;
    case 3: {  // bytes put in
      const std::vector<std::uint8_t> extra = input.take(input.byte() % 64);
      const std::size_t at = value.empty() ? 0 : input.word() % (value.size() + 1);
      value.insert(value.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
      break;
    }
    case 4:  // a length field: a 64-bit count or length little-endian at a position
      if (value.size() >= 8) {
        const std::size_t at = input.word() % (value.size() - 7);
        for (std::size_t i = 0; i < 8; ++i) value[at + i] = input.byte();
      }
      break;
  }
}

}  // namespace fuzz
