// The file-system record from the reader's data cache: loads, then re-encodes and compares.
#include <cereal/details/helpers.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "scframework/datamodel/archives/cardarchives.h"

using scframework::datamodel::Bytes;
using scframework::datamodel::Directory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Directory directory;
  try {
    scframework::datamodel::loadDirectoryFromBytes(Bytes(data, data + size), directory);
  } catch (const cereal::Exception&) {
    return 0;  // malformed records are refused; anything else escapes and is reported
  }
  const Bytes first = scframework::datamodel::saveDirectoryToBytes(directory);
  Directory again;
  scframework::datamodel::loadDirectoryFromBytes(first, again);
  if (scframework::datamodel::saveDirectoryToBytes(again) != first) std::abort();
  return 0;
}
