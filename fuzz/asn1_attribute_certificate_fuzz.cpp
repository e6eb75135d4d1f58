// An attribute certificate.
#include "authenticationframework.h"

#include "fuzz/asn1roundtrip.h"

// Hands the whole input to asn1RoundTrip, with AttributeCertificate as the type to decode.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::asn1RoundTrip<scframework::asn1::AttributeCertificate>(data, size);
  return 0;
}
