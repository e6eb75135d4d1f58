// The PIV service's parsers of card data: the card identifier of a CHUID value and the
// biometric information templates of a 7F61 group.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "scframework/piv/pivservice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto identifier = scframework::piv::cardIdentifierFromChuid(data, size);
  // At most a 25-byte FASC-N, and only bytes of the input.
  if (identifier.size() > 25) std::abort();
  const auto templates = scframework::piv::biometricInfoTemplatesFrom(data, size);
  // Each template takes more than 6 bytes of the input.
  if (templates.size() * 7 > size) std::abort();
  return 0;
}
