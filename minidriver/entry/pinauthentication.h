// What the PIN entry points share: user names, credential look-up, the "PinPolicy" checks and the
// keep-alive of the card while a call runs.
#pragma once

#include "minidriver/card/smartcardinterface.h"
#include "minidriver/entry/context/cardmod.h"
#include "platform/wintypes.h"
#include "scframework/core/protectedbuffer.h"
#include "scframework/iso7816/cardkeepalive.h"

namespace scframework::datamodel {
class Credential;
}

namespace kelvane::minidriver {

// ROLE_USER for "user", ROLE_ADMIN for "admin" (compared whole, case-sensitively), 0 otherwise.
DWORD pinIdOfUserName(const char16_t* userName) noexcept;

// The credential under the PIN id, or NULL.
scframework::datamodel::Credential* credentialOfPinId(const PinIdMap& credentials, DWORD pinId);

// The "PinPolicy" checks: bit 0x2 digits only, then bit 0x1 the length within a password
// credential's minSize and maxSize, both compared as they stand. 0, or SCARD_W_WRONG_CHV with its
// debug line.
DWORD checkPinPolicy(const scframework::datamodel::Credential* credential, const BYTE* pin, DWORD length);
DWORD checkPinPolicy(const scframework::datamodel::Credential* credential,
                     const scframework::core::ProtectedBuffer& pin);

// Polls the host's card while the caller holds it; none without a card handle.
scframework::iso7816::CardKeepAlivePtr startCardKeepAlive(PCARD_DATA pCardData);

}  // namespace kelvane::minidriver
