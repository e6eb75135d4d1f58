// ISO/IEC 19794-2:2005 finger minutiae records as a reader kit hands them over, converted into the
// card's compact minutiae.
#include <memory>

#include "fuzz/fuzzsupport.h"
#include "scframework/biometric/biometricservice.h"
#include "scframework/biometric/minutiaeconverter.h"

namespace bio = scframework::biometric;
using scframework::core::ByteBuffer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteBuffer compact;
  const bool parsed = bio::convertFingerMinutiaeRecord(data, size, 0, 0, compact);
  fuzz::check(parsed || compact.empty(), "a refused record left a template");
  fuzz::check(compact.size() % 3 == 0, "a template of part of a minutia");
  // One finger view holds at most 255 minutiae.
  fuzz::check(compact.size() <= 255 * 3, "more minutiae than a view holds");

  auto minutiae = std::make_unique<bio::MinutiaeList>(bio::MinutiaeList{{1, 2, 3}});
  const bio::MinutiaeList* held = minutiae.get();
  const bool converted = bio::convertToCompactMinutiae(minutiae, ByteBuffer(data, size), 0, 0);
  fuzz::check(converted == (parsed && !compact.empty()), "the conversion and the converter disagree");
  fuzz::check(minutiae != nullptr, "the caller's list was emptied");
  if (!converted) {
    fuzz::check(minutiae.get() == held && minutiae->size() == 1, "a refused record changed the caller's list");
    return 0;
  }
  fuzz::check(minutiae->size() * 3 == compact.size(), "the list is not the template");
  for (size_t i = 0; i < minutiae->size(); ++i)
    for (size_t k = 0; k < 3; ++k) fuzz::check((*minutiae)[i][k] == compact[3 * i + k], "a minutia differs");
  return 0;
}
