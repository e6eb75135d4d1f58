// An input stream over a caller's memory, read in place: the range must outlive the stream.
#pragma once

#include <cstdint>
#include <istream>
#include <streambuf>

namespace scframework::core {

// A get area that is exactly [begin, end); nothing is copied or owned.
class membuf : public std::streambuf {
 public:
  membuf(const char* begin, const char* end) {
    char* first = const_cast<char*>(begin);
    setg(first, first, const_cast<char*>(end));
  }
};

// A read past the end delivers fewer bytes than asked and sets end-of-file.
class imemstream : private membuf, public std::istream {
 public:
  imemstream(const char* begin, const char* end)
      : membuf(begin, end), std::istream(static_cast<std::streambuf*>(this)) {}
  imemstream(const uint8_t* begin, const uint8_t* end)
      : imemstream(reinterpret_cast<const char*>(begin), reinterpret_cast<const char*>(end)) {}
};

}  // namespace scframework::core
