// The Suprema kit's extracted template as the service checks it: the ISO/IEC 19794-2:2005 record
// header and version, then the conversion into the card's compact minutiae.
#include <cstring>
#include <memory>

#include "fuzz/fuzzsupport.h"
#include "scframework/biometric/biometricservice.h"
#include "scframework/biometric/supremaservice.h"

namespace bio = scframework::biometric;
using scframework::core::ByteBuffer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t header[8] = {'F', 'M', 'R', 0, ' ', '2', '0', 0};
  auto minutiae = std::make_unique<bio::MinutiaeList>(bio::MinutiaeList{{1, 2, 3}});
  const bio::MinutiaeList* held = minutiae.get();
  const std::uint32_t result =
      bio::convertSupremaTemplate(minutiae, ByteBuffer(data, size), static_cast<std::int32_t>(size));
  fuzz::check(result == 0 || result == 1, "a result other than 0 or 1");
  fuzz::check(minutiae != nullptr, "the caller's list was emptied");
  if (result != 0) {
    fuzz::check(minutiae.get() == held && minutiae->size() == 1, "a refused template changed the caller's list");
    return 0;
  }
  fuzz::check(size >= 15 && std::memcmp(data, header, sizeof header) == 0, "a template without the header passed");
  fuzz::check(!minutiae->empty(), "an accepted template without minutiae");
  return 0;
}
