// Object identifiers from their DER encoding, and back.
#include "scframework/framework-openssl-asn1/asn1tools.h"

#include "asn-incl.h"
#include "fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dotted = scframework::decodeOid(fuzz::bytes(data, size));
  if (dotted.empty()) return 0;
  std::vector<uint8_t> encoded;
  try {
    encoded = scframework::encodeOid(dotted);
  } catch (const SNACC::SnaccException&) {
    return 0;  // an arc the run time's text parser does not take (its errors reach the caller)
  }
  fuzz::check(scframework::decodeOid(encoded) == dotted, "the re-encoded OID reads differently");
  return 0;
}
