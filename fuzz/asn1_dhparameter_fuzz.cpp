// Diffie-Hellman domain parameters (PKCS #3), and the conversion to the parameters of our keys.
#include "authenticationframework.h"

#include "fuzz/asn1roundtrip.h"
#include "scframework/framework-crypto/domainparameter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::asn1RoundTrip<scframework::asn1::DHParameter>(data, size);
  scframework::asn1::DHParameter decoded;
  try {
    fuzz::asn1Decode(decoded, fuzz::text(data, size));
    const scframework::crypto::DHParameter parameter(decoded);
    fuzz::check(!parameter.getP().isNegative() && !parameter.getG().isNegative(), "a negative p or g");
  } catch (const SNACC::SnaccException&) {
  }
  return 0;
}
