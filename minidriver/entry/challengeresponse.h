// The administrator's challenge-response: what the PIN change entry points share with
// CardGetChallenge and CardAuthenticateChallenge.
#pragma once

#include "minidriver/card/smartcardinterface.h"
#include "platform/wintypes.h"
#include "scframework/core/protectedbuffer.h"

namespace kelvane::minidriver {

// Authenticates the credential with a fresh challenge of the card, answered under the key
// (getChallengeLength bytes, getChallenge, authenticateChallenge, authenticate). The first
// failure is the result; the challenge and the response are wiped.
DWORD authenticateWithFreshChallenge(SmartcardInterface& card, scframework::datamodel::Credential* credential,
                                     const scframework::core::ProtectedBuffer& key, int* attempts);

}  // namespace kelvane::minidriver
