// The card properties of CardGetProperty and CardSetProperty: how a credential is described to the
// host, and the value texts of their log lines.
#pragma once

#include <cstdint>

#include "minidriver/entry/context/cardmod.h"

namespace kelvane::minidriver {

// The card model's secret type and purpose in the host's terms.
SECRET_TYPE pinTypeOfSecretType(std::int32_t secretType);
SECRET_PURPOSE pinPurposeOfSecretPurpose(std::int32_t secretPurpose);

// Log texts of the values; "invalid value" for any other.
const char* cacheModeText(DWORD cacheMode);
const char* pinCachePolicyTypeText(DWORD policyType);
const char* pinPurposeText(DWORD purpose);
const char* pinTypeText(DWORD type);
const char* pinStrengthText(DWORD strength);

}  // namespace kelvane::minidriver
