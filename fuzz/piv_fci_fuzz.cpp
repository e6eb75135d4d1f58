// The file control information of the PIV application's SELECT answer and the query of its
// first algorithm identifier.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzzsupport.h"
#include "scframework/iso7816/fci.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fci = scframework::iso7816::parseFci(data, size);
  if (!fci) return 0;
  fuzz::check(fci->getApplicationIdentifier().size() < size, "identifier inside");
  (void)fci->getFirstCryptoAlgorithm();
  return 0;
}
