// Data group 2: one whole 75 TLV around a biometric information template group, or nothing.
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzzsupport.h"
#include "scframework/pace/dg2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dg2 = scframework::icao::parseDG2(scframework::core::IntBuffer<unsigned char>(data, size));
  if (!dg2) return 0;
  fuzz::check(size >= 2 && data[0] == 0x75, "a DG2 starts with tag 75");
  fuzz::check(dg2->size() == 0, "a DG2 encodes to nothing");
  if (const auto* group = dg2->getGroup()) fuzz::check(group->getTemplates().size() <= 13, "at most 13 templates");
  return 0;
}
