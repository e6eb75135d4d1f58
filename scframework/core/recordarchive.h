// The bounded reader of binary records that other processes can write (cache records, the
// file-system record): cereal's binary encoding, read from an imemstream; and their writer.
#pragma once

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "scframework/core/memstream.h"

namespace scframework::core {

// cereal's binary input that refuses a length or count larger than the bytes left, before
// anything is allocated for it, and a short read; both throw cereal::Exception.
class RecordInputArchive : public cereal::InputArchive<RecordInputArchive, cereal::AllowEmptyClassElision> {
 public:
  static constexpr int kMaxNesting = 64;

  explicit RecordInputArchive(imemstream& stream)
      : cereal::InputArchive<RecordInputArchive, cereal::AllowEmptyClassElision>(this), m_stream(stream) {}

  void loadBinary(void* data, std::size_t size) {
    const auto got = static_cast<std::size_t>(m_stream.rdbuf()->sgetn(static_cast<char*>(data), size));
    if (got != size)
      throw cereal::Exception("Failed to read " + std::to_string(size) + " bytes from input stream! Read " +
                              std::to_string(got));
  }

  std::size_t remaining() const { return static_cast<std::size_t>(m_stream.rdbuf()->in_avail()); }

  // For records that nest themselves (a directory holds directories): reading recurses, so a
  // record nested deeper than kMaxNesting is refused before it can overflow the stack.
  void enterNested() {
    if (++m_depth > kMaxNesting) throw cereal::Exception("Records nested deeper than " + std::to_string(kMaxNesting));
  }
  void leaveNested() { --m_depth; }

 private:
  imemstream& m_stream;
  int m_depth = 0;
};

template <class T>
std::enable_if_t<std::is_arithmetic_v<T>> CEREAL_LOAD_FUNCTION_NAME(RecordInputArchive& ar, T& value) {
  ar.loadBinary(std::addressof(value), sizeof(value));
}

template <class T>
void CEREAL_SERIALIZE_FUNCTION_NAME(RecordInputArchive& ar, cereal::NameValuePair<T>& pair) {
  ar(pair.value);
}

template <class T>
void CEREAL_SERIALIZE_FUNCTION_NAME(RecordInputArchive& ar, cereal::SizeTag<T>& tag) {
  ar(tag.size);
  if (static_cast<uint64_t>(tag.size) > ar.remaining())
    throw cereal::Exception("Length " + std::to_string(tag.size) + " exceeds the " + std::to_string(ar.remaining()) +
                            " bytes left");
}

template <class T>
void CEREAL_LOAD_FUNCTION_NAME(RecordInputArchive& ar, cereal::BinaryData<T>& data) {
  ar.loadBinary(data.data, static_cast<std::size_t>(data.size));
}

// cereal's binary archives write numbers as the machine holds them; the records are little-endian.
static_assert(std::endian::native == std::endian::little);

// cereal's binary output (the bytes of cereal::BinaryOutputArchive) appended to a byte vector
// rather than written through a stream; without a vector it only counts the bytes.
class RecordOutputArchive : public cereal::OutputArchive<RecordOutputArchive, cereal::AllowEmptyClassElision> {
 public:
  explicit RecordOutputArchive(std::vector<uint8_t>* out)
      : cereal::OutputArchive<RecordOutputArchive, cereal::AllowEmptyClassElision>(this), m_out(out) {}

  void saveBinary(const void* data, std::size_t size) {
    m_size += size;
    if (m_out == nullptr) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    m_out->insert(m_out->end(), bytes, bytes + size);
  }
  std::size_t size() const { return m_size; }

 private:
  std::vector<uint8_t>* m_out;
  std::size_t m_size = 0;
};

template <class T>
std::enable_if_t<std::is_arithmetic_v<T>> CEREAL_SAVE_FUNCTION_NAME(RecordOutputArchive& ar, const T& value) {
  ar.saveBinary(std::addressof(value), sizeof(value));
}

template <class T>
void CEREAL_SERIALIZE_FUNCTION_NAME(RecordOutputArchive& ar, cereal::NameValuePair<T>& pair) {
  ar(pair.value);
}

template <class T>
void CEREAL_SERIALIZE_FUNCTION_NAME(RecordOutputArchive& ar, cereal::SizeTag<T>& tag) {
  ar(tag.size);
}

template <class T>
void CEREAL_SAVE_FUNCTION_NAME(RecordOutputArchive& ar, const cereal::BinaryData<T>& data) {
  ar.saveBinary(data.data, static_cast<std::size_t>(data.size));
}

// The value in cereal's binary encoding: fixed-width numbers, 64-bit lengths and counts. Counted
// first, then written into a vector of that size.
template <class Value>
std::vector<uint8_t> saveRecord(const Value& value) {
  RecordOutputArchive counter(nullptr);
  counter(value);
  std::vector<uint8_t> bytes;
  bytes.reserve(counter.size());
  RecordOutputArchive archive(&bytes);
  archive(value);
  return bytes;
}

// Reads a value from the start of the bytes through the bounded reader; the rest is ignored.
// Gives the number of bytes the value took.
template <class Value>
std::size_t loadRecord(const uint8_t* data, std::size_t size, Value& value) {
  imemstream stream(data, data + size);
  RecordInputArchive archive(stream);
  archive(value);
  return size - archive.remaining();
}

}  // namespace scframework::core
