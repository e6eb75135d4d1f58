// EF.CardAccess as the PACE establishment reads it: only the two conversion errors may leave.
#include "asn-incl.h"
#include "scframework/pace/cardaccess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    (void)scframework::pace::parseCardAccess(scframework::core::IntBuffer<unsigned char>(data, size));
  } catch (const SNACC::SnaccException&) {
  }
  return 0;
}
