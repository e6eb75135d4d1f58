/*
 * Turns a standardized parameter id into a group or curve that the caller owns, and octets into an
 * integer; a switch serves the three DH groups and a table indexed by id the curves.
 */
#include "scframework/pace/pacedomainparameters.h"

#include <optional>
#include <string>

namespace scframework::pace {

namespace {

// Ids 8 to 18, by OpenSSL's short names; NIST and brainpool curves interleave.
const char* const kStandardCurves[] = {"prime192v1",      "brainpoolP192r1", "secp224r1",       "brainpoolP224r1",
                                       "prime256v1",      "brainpoolP256r1", "brainpoolP320r1", "secp384r1",
                                       "brainpoolP384r1", "brainpoolP512r1", "secp521r1"};
constexpr int32_t kFirstCurveId = 8;

}  // namespace

std::unique_ptr<crypto::DomainParameter> cloneDhParameter(const crypto::DHParameter& parameter) {
  return std::make_unique<crypto::DHParameter>(parameter);
}

std::unique_ptr<crypto::DomainParameter> createStandardDomainParameter(int32_t id) {
  switch (id) {
    case 0: return cloneDhParameter(crypto::dhGroup1024_160());
    case 1: return cloneDhParameter(crypto::dhGroup2048_224());
    case 2: return cloneDhParameter(crypto::dhGroup2048_256());
    default: break;
  }
  // Id 13 gives index 5, brainpoolP256r1. Ids 3 to 7 give a negative index and are refused, as are
  // ids from 19 on.
  const int32_t index = id - kFirstCurveId;
  if (index < 0 || index >= static_cast<int32_t>(std::size(kStandardCurves))) return nullptr;
  const std::optional<crypto::NamedCurve> curve = crypto::namedCurveFromName(kStandardCurves[index]);
  if (!curve) return nullptr;
  // Copies the curve's ECParameter part into a new object, since curve itself ends with this call.
  return std::make_unique<crypto::ECParameter>(static_cast<const crypto::ECParameter&>(*curve));
}

crypto::BigInteger octetsToBigInteger(core::IntBuffer<unsigned char> octets) {
  if (octets.empty()) return crypto::BigInteger(0);
  return crypto::BigInteger(octets, false);
}

}  // namespace scframework::pace
