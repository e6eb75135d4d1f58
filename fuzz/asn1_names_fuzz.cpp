// Names as certificates and revocation lists carry them: X.500 names and general names.
#include "certificateextensionsdef.h"
#include "informationframework.h"

#include "fuzz/asn1roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::asn1RoundTrip<scframework::asn1::Name>(data, size);
  fuzz::asn1RoundTrip<scframework::asn1::GeneralNames>(data, size);
  fuzz::asn1RoundTrip<scframework::asn1::GeneralName>(data, size);
  return 0;
}
