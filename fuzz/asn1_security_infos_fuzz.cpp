// The security infos of a card's EF.CardAccess.
#include "tr03111.h"

#include "fuzz/asn1roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::asn1RoundTrip<scframework::tr031xx::SecurityInfos>(data, size);
  return 0;
}
