// The card info of the security infos.
#include "tr03111.h"

#include "fuzz/asn1roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::asn1RoundTrip<scframework::tr031xx::CardInfo>(data, size);
  return 0;
}
