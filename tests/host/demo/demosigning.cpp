#include "tests/host/demo/demosigning.h"

namespace kelvane::testing {

// CARD_SIGNING_INFO comes with the signing entry point, which is not built yet: the demo reports
// the step as missing.
DWORD signHashWithTable(CARD_DATA&, BYTE, const std::vector<BYTE>&, std::vector<BYTE>& signature) {
  signature.clear();
  return 0x80100022u;  // SCARD_E_UNSUPPORTED_FEATURE
}

}  // namespace kelvane::testing
