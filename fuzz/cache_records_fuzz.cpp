// The cache records from shared memory (global, reader and single sign-on entries), which any
// process of the session can write: each is decoded from the raw bytes; what decodes is encoded
// again and must decode to the same record. A reader's record also as its section holds it, with
// its seal.
#include <cereal/details/helpers.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/fuzzsupport.h"
#include "scframework/cache/cacherecords.h"

namespace {

template <class Record>
void roundTrip(const uint8_t* data, size_t size) {
  using scframework::cache::decodeRecord;
  using scframework::cache::encodeRecord;
  Record record;
  try {
    record = decodeRecord<Record>(data, size);
  } catch (const cereal::Exception&) {
    return;  // malformed records are refused; anything else escapes and is reported
  }
  const scframework::cache::Bytes encoded = encodeRecord(record);
  fuzz::check(encoded.size() <= size, "the record grew when encoded again");
  const Record again = decodeRecord<Record>(encoded);
  // Maps may come out in another order: compare the records, and the sizes of their bytes.
  fuzz::check(again == record, "the encoded record decodes to another");
  fuzz::check(encodeRecord(again).size() == encoded.size(), "a second encoding has another size");
}

// A reader's record as its section holds it, sealed. The raw bytes read so only with the seal of
// the record they start with. A record that reads sealed again reads back as itself; and a copy of
// it over another session's sealed record (or of that one over it) that stopped where the bytes
// after the record say, forwards or backwards, reads only where it left one of the two whole.
void sealedReader(const uint8_t* data, size_t size) {
  using namespace scframework::cache;
  try {
    std::size_t used = 0;
    const ReaderEntry read = decodeSealedRecord(data, size, &used);
    fuzz::check(used <= size && used >= kRecordSealBytes, "the seal lies within the bytes");
    fuzz::check(read == decodeRecord<ReaderEntry>(data, size), "a sealed record is the record it starts with");
  } catch (const cereal::Exception&) {
  }
  std::size_t used = 0;
  ReaderEntry record;
  try {
    record = decodeRecord<ReaderEntry>(data, size, &used);
  } catch (const cereal::Exception&) {
    return;
  }
  ReaderEntry other = record;
  other.sm.encKeyKind ^= 1;
  other.sm.sendSequenceCounter.bytes.push_back(0x5A);
  other.sm.macChainingValue.length ^= 1;
  const Bytes mine = sealedRecord(record);
  const Bytes theirs = sealedRecord(other);
  fuzz::check(decodeSealedRecord(mine.data(), mine.size()) == record, "a sealed record reads back as itself");
  fuzz::Reader cuts(data + used, size - used);
  for (int i = 0; i < 8 && !cuts.empty(); ++i) {
    const uint8_t how = cuts.byte();
    const bool overMine = (how & 2) != 0;
    const Bytes& written = overMine ? theirs : mine;
    const Bytes& before = overMine ? mine : theirs;
    const std::size_t at = cuts.word() % (written.size() + 1);
    Bytes section = before;
    section.resize(std::max(before.size(), written.size()) + 16, 0);
    const auto cut = written.begin() + static_cast<std::ptrdiff_t>(at);
    if (how & 1)
      std::copy(cut, written.end(), section.begin() + static_cast<std::ptrdiff_t>(at));
    else
      std::copy(written.begin(), cut, section.begin());
    std::optional<ReaderEntry> read;
    try {
      read = decodeSealedRecord(section.data(), section.size());
    } catch (const cereal::Exception&) {
    }
    const auto startsWith = [&section](const Bytes& bytes) { return std::equal(bytes.begin(), bytes.end(), section.begin()); };
    const bool whole = startsWith(mine) ? read == record : startsWith(theirs) ? read == other : !read.has_value();
    fuzz::check(whole, "a torn record reads only as one of the records whole");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  roundTrip<scframework::cache::GlobalEntry>(data, size);
  roundTrip<scframework::cache::ReaderEntry>(data, size);
  roundTrip<scframework::cache::SsoEntry>(data, size);
  sealedReader(data, size);
  return 0;
}
