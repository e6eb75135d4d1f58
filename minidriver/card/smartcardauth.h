// Helpers of the card object's authentication that callers outside it use too.
#pragma once

#include <cstddef>

#include "platform/wintypes.h"

namespace kelvane::minidriver {

// The packed fingerprint template holds at most this many bytes: 341 minutiae of 3 bytes.
inline constexpr std::size_t kPackedTemplateCapacity = 1024;
inline constexpr std::size_t kMaxPackedMinutiae = kPackedTemplateCapacity / 3;

// The Windows language id the PIN pad shows its prompts in, for the settings' language id
// (EN_US 0 ... HY_AM 17); 0 (the reader's own) for JA_JP, HY_AM and any other.
WORD pinPadLanguageId(int language);

}  // namespace kelvane::minidriver
