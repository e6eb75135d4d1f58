// The dynamic authentication template (0x7C) of a GENERAL AUTHENTICATE answer.
#include "scframework/iso7816/dynamicauthenticationtemplate.h"

#include <algorithm>

#include "fuzz/fuzzsupport.h"

namespace iso = scframework::iso7816;

// Input that parses is written, parsed and written again, and the two written forms must match;
// the input itself is not compared, so its encoding may differ from them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parsed = iso::makeDynamicAuthenticationTemplate(scframework::core::ByteBuffer(data, size));
  if (!parsed) return 0;
  // Results are dropped: these calls only exercise the accessors on whatever was parsed.
  parsed->getObject80();
  parsed->getBytes82();
  parsed->has82();
  const auto written = iso::dataElementToBytes(*parsed);
  const auto again = iso::makeDynamicAuthenticationTemplate(written);
  fuzz::check(again != nullptr, "a written template does not parse");
  const auto rewritten = iso::dataElementToBytes(*again);
  // With both ends given, a difference in length fails too.
  fuzz::check(std::equal(written.begin(), written.end(), rewritten.begin(), rewritten.end()),
              "a written template reads back differently");
  return 0;
}
