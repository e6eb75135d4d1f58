// A certificate revocation list.
#include "authenticationframework.h"

#include "fuzz/asn1roundtrip.h"

// Runs asn1RoundTrip over the whole input, taken as one CertificateList.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::asn1RoundTrip<scframework::asn1::CertificateList>(data, size);
  return 0;
}
