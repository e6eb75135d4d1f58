// The public-key object 7F49 (first byte even) and the issuer data of the historical bytes (odd).
#include <cstdint>
#include <cstdlib>

#include "scframework/core/intbuffer.h"
#include "scframework/piv/pivhelpers.h"

using namespace scframework::piv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A lone selector byte leaves an empty buffer, which both parsers must cope with.
  const scframework::core::IntBuffer<unsigned char> bytes(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (auto element = parsePublicKeyElement(bytes)) {
      if (element->getRsaPublicKey() && !element->getModulus()) std::abort();
      if (auto key = element->getEcPublicKey()) {
        // An EC key is expected only where the element also has a point, as the point is
        // dereferenced unchecked here.
        if (key->getPublicKeyBytes() != element->getEcPoint()->toVector()) std::abort();
      }
    }
  } else if (auto record = parseIssuerData(bytes)) {
    const int kind = record->cardKind();
    // The kind stays within -1 to 4, and the issuer data holds at most 15 bytes.
    if (kind < -1 || kind > 4 || record->issuerData.size() > 15) std::abort();
  }
  return 0;
}
