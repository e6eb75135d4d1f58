// The ATR check of context acquisition, on whatever the host hands in.
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "minidriver/entry/contextacquisition.h"
#include "platform/winerror.h"

using kelvane::minidriver::checkAtr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<BYTE> atr(data, data + size);
  const DWORD result = checkAtr(atr);
  fuzz::check(result == 0 || result == static_cast<DWORD>(SCARD_E_INVALID_PARAMETER) ||
                  result == static_cast<DWORD>(SCARD_E_UNKNOWN_CARD),
              "unexpected result");
  if (result == 0) {
    // The structure accounts for every byte: one more or one less is no ATR.
    fuzz::check(size >= 2 && size <= 32, "valid outside 2 to 32 bytes");
    std::vector<BYTE> longer = atr;
    longer.push_back(0);
    fuzz::check(checkAtr(longer) != 0, "one byte more still valid");
    const std::vector<BYTE> shorter(atr.begin(), atr.end() - 1);
    fuzz::check(checkAtr(shorter) != 0, "one byte less still valid");
  }
  return 0;
}
