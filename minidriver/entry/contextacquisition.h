// The ATR check of context acquisition.
#pragma once

#include <span>

#include "platform/wintypes.h"

namespace kelvane::minidriver {

// The structure of an answer-to-reset (ISO/IEC 7816-3): 0 when TS, the interface bytes that T0
// and each TDi announce, the historical bytes and a TCK (present when any TDi offers a protocol
// other than T=0) make up exactly the bytes given; SCARD_E_UNKNOWN_CARD for a TS other than 3B or
// 3F; SCARD_E_INVALID_PARAMETER otherwise (also outside 2 to 32 bytes). The TCK value is not
// verified. No byte outside the ATR is read.
DWORD checkAtr(std::span<const BYTE> atr);

}  // namespace kelvane::minidriver
