// The standardized domain parameters of PACE (BSI TR-03110 part 3) and OS2I of BSI TR-03111.
#pragma once

#include <cstdint>
#include <memory>

#include "scframework/core/intbuffer.h"
#include "scframework/framework-crypto/domainparameter.h"

namespace scframework::pace {

// A new copy of the group or curve of a standardized id: 0 to 2 the RFC 5114 groups, 8 to 18 the
// NIST and brainpool curves; null for every other id.
std::unique_ptr<crypto::DomainParameter> createStandardDomainParameter(int32_t id);

std::unique_ptr<crypto::DomainParameter> cloneDhParameter(const crypto::DHParameter& parameter);

// The octets as an unsigned big-endian integer (empty gives 0).
crypto::BigInteger octetsToBigInteger(core::IntBuffer<unsigned char> octets);

}  // namespace scframework::pace
