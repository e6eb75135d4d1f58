// The pairing-code registration's readers of card answers: the OPACITY suite in the FCI of the
// PIV application's SELECT, and the card's certificate in its answer to the key establishment.
// The first byte is the suite the answer is read for; the rest is the answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/host/demo/pairingcode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::vector<std::uint8_t> answer(data + 1, data + size);

  const auto suite = kelvane::testing::opacitySuiteOf(answer);
  if (suite) {
    // A known suite, named in the answer as 80 01 <suite>.
    if (*suite != 0x27 && *suite != 0x2E && *suite != 0x2D) std::abort();
    const std::uint8_t named[] = {0x80, 0x01, *suite};
    if (std::search(answer.begin(), answer.end(), std::begin(named), std::end(named)) == answer.end()) std::abort();
  }

  const auto certificate = kelvane::testing::establishmentCertificate(answer, data[0]);
  if (certificate) {
    // Some bytes, all of them from the answer, after at least the control byte, nonce and cryptogram.
    if (certificate->empty() || certificate->size() + 1 + 16 + 16 >= answer.size()) std::abort();
    if (std::search(answer.begin(), answer.end(), certificate->begin(), certificate->end()) == answer.end())
      std::abort();
  }
  return 0;
}
