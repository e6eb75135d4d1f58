// Explicit elliptic-curve domain parameters (X9.62) as a card supplies them, and the conversion
// to the parameters of our keys with their validation.
#include "ansi-x9-62.h"

#include <openssl/ec.h>

#include "fuzz/asn1roundtrip.h"
#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-crypto/eckey.h"

namespace crypto = scframework::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::asn1RoundTrip<scframework::ansi_x9_62::ECParameters>(data, size);
  SNACC::AsnBuf buffer(reinterpret_cast<const char*>(data), size);
  try {
    const crypto::ECParameter parameter = crypto::parseEcParameters(buffer);
    if (crypto::validateEcParameter(parameter)) {
      EC_GROUP* group = crypto::toEcGroup(parameter);
      fuzz::check(group != nullptr, "valid parameters give no group");
      EC_GROUP_free(group);
    }
    crypto::findNamedCurve(parameter);
  } catch (const SNACC::SnaccException&) {
  }
  return 0;
}
