// Signature values: ECDSA-Sig-Value, a signature with its algorithm, and the split of a DER
// ECDSA signature into r and s.
#include "digitalsignature.h"
#include "rfc3279.h"

#include "fuzz/asn1roundtrip.h"
#include "scframework/framework-crypto/ecpointfunctions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::asn1RoundTrip<scframework::rfc3279::ECDSA_Sig_Value>(data, size);
  fuzz::asn1RoundTrip<scframework::asn1::DigitalSignature>(data, size);
  std::vector<uint8_t> r, s;
  if (scframework::crypto::splitEcdsaSignature(fuzz::bytes(data, size), r, s)) {
    fuzz::check(r.empty() || r[0] != 0, "r is not minimal");
    fuzz::check(s.empty() || s[0] != 0, "s is not minimal");
  } else {
    fuzz::check(r.empty() && s.empty(), "a refused signature leaves r or s");
  }
  return 0;
}
