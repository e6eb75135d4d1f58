// The Cogent extractor stand-in "BIOSDK710.dll": our own extractor, which writes an ISO/IEC
// 19794-2:2005 finger minutiae record of two minutiae for any image, or fails on demand, with a
// control interface (CgxTest_*). A build may rename one export (a variant without it).
#include <cstring>
#include <vector>

#include "scframework/biometric/cogentkit.h"

#define BIOKIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace cg = scframework::biometric::cogent;

namespace {
int g_mode = 0;  // 0 a record, 1 failure, 2 success with a record longer than the buffer
cg::Status g_initStatus = 0;
int g_inits = 0;
int g_firstPixel = -1;
int g_lastPixel = -1;
}  // namespace

BIOKIT_EXPORT void CgxTest_Reset() {
  g_mode = 0;
  g_initStatus = 0;
  g_inits = 0;
  g_firstPixel = g_lastPixel = -1;
}
BIOKIT_EXPORT void CgxTest_SetMode(int mode) { g_mode = mode; }
BIOKIT_EXPORT void CgxTest_SetInitStatus(cg::Status status) { g_initStatus = status; }
BIOKIT_EXPORT int CgxTest_Inits() { return g_inits; }
// The first and last pixel of the last image extracted.
BIOKIT_EXPORT void CgxTest_Image(int* first, int* last) {
  *first = g_firstPixel;
  *last = g_lastPixel;
}

BIOKIT_EXPORT cg::Status COGENT_BIOSDK710_INIT_EXTRACT(const char*, const char*, std::int32_t, unsigned char* output) {
  ++g_inits;
  std::memset(output, 0x5A, cg::kExtractorInitSize);
  return g_initStatus;
}

BIOKIT_EXPORT cg::Status COGENT_BIOSDK710_EXTRACT_TEMPLATE(const unsigned char* image, std::int32_t width,
                                                           std::int32_t height, unsigned char* output,
                                                           std::uint32_t capacity, std::int32_t* result) {
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  g_firstPixel = count != 0 ? image[0] : -1;
  g_lastPixel = count != 0 ? image[count - 1] : -1;
  if (g_mode == 1) return -1;
  if (g_mode == 2) {
    *result = static_cast<std::int32_t>(capacity) + 1;
    return 0;
  }
  // Header, one finger view of two minutiae (ridge ending at 10,10; bifurcation at 20,30), no
  // extended data; 197 pixels a centimetre.
  std::vector<unsigned char> record = {'F', 'M', 'R', 0, ' ', '2', '0', 0, 0, 0, 0, 0,  0, 0, 1, 0x90, 1, 0xF4,
                                       0,   197, 0,   197, 1, 0};
  const unsigned char view[] = {1, 0, 80, 2, 0x40, 10, 0, 10, 0, 50, 0x80, 20, 0, 30, 64, 60, 0, 0};
  record.insert(record.end(), view, view + sizeof view);
  record[11] = static_cast<unsigned char>(record.size());
  if (record.size() > capacity) return -2;
  std::memcpy(output, record.data(), record.size());
  *result = static_cast<std::int32_t>(record.size());
  return 0;
}
