// The file control information of the PIV application's SELECT answer and the queries of its
// algorithm identifiers.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzzsupport.h"
#include "scframework/iso7816/fci.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fci = scframework::iso7816::parseFci(data, size);
  if (!fci) return 0;
  fuzz::check(fci->getApplicationIdentifier().size() < size, "identifier inside");
  const std::uint8_t first = fci->getFirstCryptoAlgorithm();
  const auto all = fci->getCryptoAlgorithms();
  fuzz::check(all.size() <= size, "identifiers inside");
  fuzz::check(first == 0 || (!all.empty() && all.front() == first), "first among all");
  return 0;
}
