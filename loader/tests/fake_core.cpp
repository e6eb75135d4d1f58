// A stand-in for the main library: answers whether it got the loader host's record and flags.
#include <cstdint>

namespace {

uint32_t answer(const void* pCardData, uint32_t dwFlags) {
  if (pCardData == nullptr) return 0x80100004u;
  if (*static_cast<const uint32_t*>(pCardData) != 0x4D444154u) return 0x8010001Eu;
  return 0x00C00000u | dwFlags;
}

}  // namespace

#ifndef FAKE_CORE_WITHOUT_EXPORT
extern "C" __attribute__((visibility("default"))) uint32_t CardAcquireContext(void* pCardData, uint32_t dwFlags) {
  return answer(pCardData, dwFlags);
}
#else
extern "C" __attribute__((visibility("default"))) uint32_t CardAcquireContextW(void* pCardData, uint32_t dwFlags) {
  return answer(pCardData, dwFlags);
}
#endif
