// The CardSignData call of the demo, apart: its record is declared with the signing entry point.
#pragma once

#include <vector>

#include "minidriver/entry/context/cardmod.h"

namespace kelvane::testing {

// Signs the SHA-256 hash with the container's key through pfnCardSignData; the signature as the
// host gets it (freed to the host allocator here). The call's result.
DWORD signHashWithTable(CARD_DATA& cardData, BYTE container, const std::vector<BYTE>& hash,
                        std::vector<BYTE>& signature);

}  // namespace kelvane::testing
