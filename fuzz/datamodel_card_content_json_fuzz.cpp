// A card-content JSON document read back through the JSON input archive, re-encoded and compared;
// the export runs over whatever was read.
#include <cereal/archives/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include "scframework/datamodel/archives/cardarchives.h"
#include "scframework/datamodel/serialization.h"

using scframework::datamodel::CardContent;

namespace {

std::string write(const std::unique_ptr<CardContent>& content) {
  std::ostringstream out;
  {
    cereal::JSONOutputArchive archive(out);
    archive(cereal::make_nvp("cardContent", content));
  }
  return out.str();
}

std::unique_ptr<CardContent> read(const std::string& text) {
  std::istringstream in(text);
  cereal::JSONInputArchive archive(in);
  std::unique_ptr<CardContent> content;
  archive(cereal::make_nvp("cardContent", content));
  return content;
}

// rapidjson 1.1.0 indexes past its table of powers of ten for a number of some 340 digits or more
// ("0.000…"): a fault of the library, which the system reaches only in this harness (it writes
// card-content JSON and never reads it). Documents with such numbers are left out.
bool hasHugeNumber(const uint8_t* data, size_t size) {
  size_t run = 0;
  for (size_t i = 0; i < size; ++i) {
    run = (data[i] >= '0' && data[i] <= '9') || data[i] == '.' ? run + 1 : 0;
    if (run >= 300) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (hasHugeNumber(data, size)) return 0;
  std::unique_ptr<CardContent> content;
  try {
    content = read(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;  // the reader reports malformed documents by exceptions of several types
  }
  scframework::datamodel::exportCardContentJson(content);
  const std::string first = write(content);
  if (write(read(first)) != first) std::abort();
  return 0;
}
