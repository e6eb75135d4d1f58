// The SecuGen kit's 0x0400 template as the service checks it: the kit's reported length and
// minutiae count (the first eight bytes) and the template buffer (the rest, in a buffer of its
// exact size, so that a read past it is caught).
#include <cstring>
#include <memory>

#include "fuzz/fuzzsupport.h"
#include "scframework/biometric/secugenservice.h"

namespace bio = scframework::biometric;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  std::uint32_t length = 0;
  std::uint32_t count = 0;
  std::memcpy(&length, data, 4);
  std::memcpy(&count, data + 4, 4);
  // Small values reach the interesting cases more often.
  if (data[3] == 0xEE) length &= 0xFF;
  if (data[7] == 0xEE) count &= 0xFF;
  const std::size_t bufferLength = size - 8;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[bufferLength == 0 ? 1 : bufferLength]);
  if (bufferLength != 0) std::memcpy(buffer.get(), data + 8, bufferLength);
  const auto minutiae = bio::checkSecuGenTemplate(bufferLength == 0 ? nullptr : buffer.get(), bufferLength, length,
                                                  count);
  if (!minutiae) return 0;
  fuzz::check(length <= bufferLength, "a record longer than its buffer was taken");
  fuzz::check(minutiae->size() == count, "the list is not the reported count");
  fuzz::check(28 + 3 * minutiae->size() <= length, "minutiae past the record were taken");
  fuzz::check(buffer[27] == count, "byte 27 is not the count");
  for (std::size_t i = 0; i < minutiae->size(); ++i)
    fuzz::check(std::memcmp((*minutiae)[i].data(), buffer.get() + 28 + 3 * i, 3) == 0, "a minutia is not its bytes");
  return 0;
}
