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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
