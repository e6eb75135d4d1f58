/*
 * Turns the container map into a flat byte record and back, and converts between the map and a
 * plain list of entries. RecordWriter appends the fields to a buffer and RecordReader takes them
 * off in the same order. The record carries no field tags or version, so saveContainerMapEntry and
 * loadContainerMapEntry have to change together. A record that is too short for its contents ends
 * the load with an exception.
 */
#include "minidriver/card/containermap.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kelvane::minidriver {

namespace {

class RecordWriter {
 public:
  template <typename T>
  void number(T value) {
    // Shifting puts the low byte first whatever the byte order of the host: a 32-bit 0x0102 is
    // written as 02 01 00 00.
    for (std::size_t i = 0; i < sizeof(T); ++i) m_bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void bytes(const std::uint8_t* data, std::size_t length) { m_bytes.insert(m_bytes.end(), data, data + length); }
  void vector(const std::vector<std::uint8_t>& value) {
    // The length takes 8 bytes whatever the width of size_t, so 32-bit and 64-bit processes write
    // the same record.
    number<std::uint64_t>(value.size());
    bytes(value.data(), value.size());
  }
  std::vector<std::uint8_t>& result() { return m_bytes; }

 private:
  std::vector<std::uint8_t> m_bytes;
};

// Every read is checked against what is left, before anything is allocated for it.
class RecordReader {
 public:
  explicit RecordReader(const std::vector<std::uint8_t>& bytes) : m_bytes(bytes) {}

  template <typename T>
  T number() {
    need(sizeof(T));
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(m_bytes[m_offset + i]) << (8 * i));
    m_offset += sizeof(T);
    return value;
  }
  void bytes(std::uint8_t* out, std::size_t length) {
    need(length);
    std::memcpy(out, m_bytes.data() + m_offset, length);
    m_offset += length;
  }
  std::vector<std::uint8_t> vector() {
    const std::uint64_t length = number<std::uint64_t>();
    need(length);
    std::vector<std::uint8_t> value(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_offset),
                                    m_bytes.begin() + static_cast<std::ptrdiff_t>(m_offset + length));
    m_offset += static_cast<std::size_t>(length);
    return value;
  }
  std::size_t remaining() const { return m_bytes.size() - m_offset; }

 private:
  // The length is compared with what is left instead of being added to m_offset, because a huge
  // length read from the record could wrap the sum and pass.
  void need(std::uint64_t length) const {
    if (length > remaining())
      throw std::runtime_error("Container map record: " + std::to_string(length) + " bytes asked, " +
                               std::to_string(remaining()) + " left");
  }

  // Held by reference, so the record must outlive the reader.
  const std::vector<std::uint8_t>& m_bytes;
  std::size_t m_offset = 0;
};

// The fixed part of an entry: index, name, flags, key spec, size and the two PIN ids, the two
// lengths, user consent, condition flag and mechanism.
constexpr std::uint64_t kSmallestEntry = 1 + 1 + 40 + 1 + 4 + 4 + 1 + 1 + 8 + 8 + 1 + 1 + 4;

// number() takes its width from the type of the field here, while loadContainerMapEntry names the
// type itself. Changing a field's type therefore changes the written record, and the load and
// kSmallestEntry must follow.
void saveContainerMapEntry(RecordWriter& out, const ContainerMapEntry& entry) {
  out.number(entry.index);
  out.bytes(reinterpret_cast<const std::uint8_t*>(entry.name), sizeof(entry.name));
  out.number(entry.flags);
  out.number(entry.keySpec);
  out.number(entry.keySize);
  out.number(entry.pinId);
  out.number(entry.altPinId);
  out.vector(entry.keyId);
  out.vector(entry.auxiliaryId);
  out.number(entry.userConsent);
  out.number(entry.conditionFlag);
  out.number(entry.mechanism);
}

ContainerMapEntry loadContainerMapEntry(RecordReader& in) {
  ContainerMapEntry entry;
  entry.index = in.number<std::uint8_t>();
  in.bytes(reinterpret_cast<std::uint8_t*>(entry.name), sizeof(entry.name));
  entry.name[sizeof(entry.name) - 1] = 0;  // the record comes from a shared cache: keep the name a C string
  entry.flags = in.number<std::uint8_t>();
  entry.keySpec = in.number<std::uint32_t>();
  entry.keySize = in.number<std::uint32_t>();
  entry.pinId = in.number<std::uint8_t>();
  entry.altPinId = in.number<std::uint8_t>();
  entry.keyId = in.vector();
  entry.auxiliaryId = in.vector();
  entry.userConsent = in.number<std::uint8_t>();
  entry.conditionFlag = in.number<std::uint8_t>();
  entry.mechanism = in.number<std::uint32_t>();
  return entry;
}

}  // namespace

std::vector<std::uint8_t> saveContainerMapToBytes(const ContainerMap& map) {
  RecordWriter out;
  out.number<std::uint64_t>(map.size());
  for (const auto& [key, entry] : map) {
    out.number(key);
    saveContainerMapEntry(out, entry);
  }
  // result() returns a reference, so without the move the whole buffer would be copied.
  return std::move(out.result());
}

void loadContainerMapFromBytes(const std::vector<std::uint8_t>& record, ContainerMap& map) {
  RecordReader in(record);
  const std::uint64_t count = in.number<std::uint64_t>();
  // kSmallestEntry is 75 bytes: the key byte and an entry whose two vectors are empty. Dividing
  // avoids the overflow that count * 75 could have. With 160 bytes left, at most 2 entries pass.
  if (count > in.remaining() / kSmallestEntry)
    throw std::runtime_error("Container map record: " + std::to_string(count) + " entries do not fit");
  ContainerMap loaded;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t key = in.number<std::uint8_t>();
    // The entry is read even when its key is already present, which keeps the offset right for the
    // next one; emplace then drops the later entry.
    loaded.emplace(key, loadContainerMapEntry(in));
  }
  map = std::move(loaded);
}

ContainerMap containerMapFromRecords(const std::vector<ContainerMapEntry>& records) {
  ContainerMap map;
  for (const ContainerMapEntry& record : records) map.emplace(record.index, record);
  return map;
}

std::vector<ContainerMapEntry> recordsFromContainerMap(const ContainerMap& map) {
  std::vector<ContainerMapEntry> records;
  records.reserve(map.size());
  // The key is not kept apart: containerMapFromRecords takes it from entry.index again.
  for (const auto& [key, entry] : map) records.push_back(entry);
  return records;
}

void setContainerEntryName(ContainerMapEntry& entry, const std::string& name) {
  // Clearing the whole field first removes the tail of a longer earlier name. At most 39 bytes are
  // copied after that, so the last byte stays zero.
  std::memset(entry.name, 0, sizeof(entry.name));
  std::memcpy(entry.name, name.data(), std::min(name.size(), sizeof(entry.name) - 1));
}

}  // namespace kelvane::minidriver
