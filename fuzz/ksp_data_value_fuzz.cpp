// The key-storage value around the files of the card's minidriver application.
#include "scframework/framework-asn1/framework-asn1-iso7816-15/src/kspdatavalue.h"

#include "cryptographicinformationframework.h"
#include "fuzz/asn1roundtrip.h"

namespace ksp = scframework::iso7816_15;

// Checks that decoding undoes encoding, first for the content decoded from the input, then for the
// input itself taken as content, and ends with the ASN.1 round trip of the value's type.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input = fuzz::bytes(data, size);
  const std::vector<uint8_t> content = ksp::decodeKspDataValue(input);
  fuzz::check(ksp::decodeKspDataValue(ksp::encodeKspDataValue(content)) == content,
              "a wrapped content does not unwrap to itself");
  // Here arbitrary bytes reach the encoder, not just what the decoder yields.
  fuzz::check(ksp::decodeKspDataValue(ksp::encodeKspDataValue(input)) == input,
              "a wrapped input does not unwrap to itself");
  fuzz::asn1RoundTrip<ksp::KSPDataValue>(data, size);
  return 0;
}
