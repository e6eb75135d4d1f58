// An X.509 certificate as a card's certificate object or a certificate file holds it.
#include "authenticationframework.h"

#include "fuzz/asn1roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::asn1RoundTrip<scframework::asn1::Certificate>(data, size);
  return 0;
}
