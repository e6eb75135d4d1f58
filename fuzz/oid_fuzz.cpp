// Object identifiers from their DER encoding, and back.
#include "scframework/framework-openssl-asn1/asn1tools.h"

#include "fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dotted = scframework::decodeOid(fuzz::bytes(data, size));
  if (dotted.empty()) return 0;
  const std::vector<uint8_t> encoded = scframework::encodeOid(dotted);
  fuzz::check(scframework::decodeOid(encoded) == dotted, "the re-encoded OID reads differently");
  return 0;
}
