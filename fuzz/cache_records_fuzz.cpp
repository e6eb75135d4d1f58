// The cache records from shared memory (global, reader and single sign-on entries), which any
// process of the session can write: each is decoded from the raw bytes; what decodes is encoded
// again and must decode to the same record.
#include <cereal/details/helpers.hpp>

#include <cstddef>
#include <cstdint>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  roundTrip<scframework::cache::GlobalEntry>(data, size);
  roundTrip<scframework::cache::ReaderEntry>(data, size);
  roundTrip<scframework::cache::SsoEntry>(data, size);
  return 0;
}
