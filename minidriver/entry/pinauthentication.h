// What the PIN entry points share: user names, credential look-up, the "PinPolicy" checks and the
// keep-alive of the card while a call runs.
#pragma once

#include "minidriver/card/smartcardinterface.h"
#include "minidriver/entry/context/contextlookups.h"
#include "minidriver/entry/context/cardmod.h"
#include "minidriver/entry/entryframe.h"
#include "minidriver/settings/eventlog.h"
#include "minidriver/settings/globals.h"
#include "platform/wintypes.h"
#include "scframework/core/protectedbuffer.h"
#include "scframework/iso7816/cardkeepalive.h"

namespace scframework::datamodel {
class Credential;
}

namespace kelvane::minidriver {

// The results the PIN entry points answer.
inline constexpr DWORD kNoAttempts = 0xFFFFFFFFu;
inline constexpr DWORD kUnsupported = static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE);
inline constexpr DWORD kWrongChv = static_cast<DWORD>(SCARD_W_WRONG_CHV);
inline constexpr DWORD kChvBlocked = static_cast<DWORD>(SCARD_W_CHV_BLOCKED);
inline constexpr DWORD kSecurityViolation = static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION);

// Writes the debug line and answers SCARD_E_INVALID_PARAMETER.
DWORD invalidWithLine(const char16_t* line);

// Whether a typed PIN goes through the reader's PIN pad instead: "EnablePinPad" set, no secure
// messaging on the card channel, and a PIN pad in the card's reader.
bool pinPadUsable(SmartcardInterface& card, PCARD_DATA pCardData);

// The "PinPolicy" checks: bit 0x2 digits only, then bit 0x1 the length within a password
// credential's minSize and maxSize, both compared as they stand. 0, or SCARD_W_WRONG_CHV with its
// debug line.
DWORD checkPinPolicy(const scframework::datamodel::Credential* credential, const BYTE* pin, DWORD length);
DWORD checkPinPolicy(const scframework::datamodel::Credential* credential,
                     const scframework::core::ProtectedBuffer& pin);
// Its two halves, for the calls that check several PINs rule by rule.
DWORD checkPinDigits(const scframework::core::ProtectedBuffer& pin);
DWORD checkPinLength(const scframework::datamodel::Credential* credential,
                     const scframework::core::ProtectedBuffer& pin);

// One warning event of the minidriver's source; nothing without an event log.
template <typename... Args>
void reportPinWarning(const char16_t* format, Args... args) {
  if (EventLog* events = g_eventLog) events->reportWarning(format, args...);
}

// The exit line carries the attempts when the caller asked for them and the PIN was wrong or
// blocked, whichever step found it.
void showAttemptsOnPinFailure(EntryFrame& frame, PDWORD pcAttemptsRemaining, DWORD result);

// Polls the host's card while the caller holds it; none without a card handle.
scframework::iso7816::CardKeepAlivePtr startCardKeepAlive(PCARD_DATA pCardData);

}  // namespace kelvane::minidriver
