// Session PINs: the enciphered token CardAuthenticateEx hands out after a PIN-pad or fingerprint
// authentication and accepts again in place of a PIN, for a short time, on the same card.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/wintypes.h"
#include "scframework/core/protectedbuffer.h"

namespace kelvane::minidriver {

// The file that holds the session-PIN key (32 bytes) and IV (16 bytes), named by the policy value
// "SessionPinKeyFile"; it must be a regular file that only its owner can read.
inline constexpr const char* kDefaultSessionPinKeyFile = "/etc/kelvane/session-pin.key";
std::string sessionPinKeyFile();
bool sessionPinKeyProvisioned();

// Seconds since 1970-01-01 UTC; tests replace it, an empty function restores the system clock.
void setSessionPinClock(std::function<int64_t()> clock);

// The token, or an empty vector when the key is not provisioned. Empties the template buffer.
std::vector<uint8_t> makeSessionPin(uint8_t credentialId, const std::vector<uint8_t>& cardId,
                                    scframework::core::ProtectedBuffer& fingerprintTemplate);
// SCARD_S_SUCCESS, SCARD_W_WRONG_CHV for a refused token (template emptied), or
// SCARD_E_UNSUPPORTED_FEATURE when the key is not provisioned.
DWORD verifySessionPin(uint8_t credentialId, const std::vector<uint8_t>& cardId, const std::vector<uint8_t>& token,
                       scframework::core::ProtectedBuffer& fingerprintTemplate);

}  // namespace kelvane::minidriver
