/*
 * Turns a finger minutiae record into three-byte card entries in two passes. The first walks every
 * finger view with readFingerView, which moves a shared position forward and refuses to pass the
 * record's stated length; the second converts the minutiae of the first view alone. Output is
 * written only after the whole record has parsed, so each false return leaves the buffer empty.
 */
#include "scframework/biometric/minutiaeconverter.h"

namespace scframework::biometric {
namespace {

constexpr std::size_t kRecordHeaderSize = 24;
constexpr std::size_t kViewHeaderSize = 4;
constexpr std::size_t kMinutiaSize = 6;
constexpr std::size_t kExtendedLengthSize = 2;
constexpr unsigned char kFormatId[4] = {'F', 'M', 'R', 0};
constexpr unsigned char kVersion2005[4] = {' ', '2', '0', 0};

std::uint32_t be16(const unsigned char* p) { return static_cast<std::uint32_t>(p[0]) << 8 | p[1]; }
std::uint32_t be32(const unsigned char* p) { return be16(p) << 16 | be16(p + 2); }

// Pixels at a resolution in pixels per centimetre to tenths of a millimetre, to the nearest.
std::uint32_t toTenthsOfMillimetre(std::uint32_t pixels, std::uint32_t resolution) {
  // At 197 pixels per centimetre, 394 pixels give (39400 + 98) / 197 = 200.
  return (pixels * 100 + resolution / 2) / resolution;
}

// One finger view from position at; false when it runs past end.
struct FingerView {
  const unsigned char* minutiae;
  std::size_t count;
};
// Each length is checked against what is left before at moves, so at never passes end and the
// unsigned subtraction cannot wrap. Dividing the rest by six tests the count without a
// multiplication: 20 bytes left hold 3 minutiae, so a count of 4 fails.
bool readFingerView(const unsigned char* record, std::size_t& at, std::size_t end, FingerView& view) {
  if (end - at < kViewHeaderSize) return false;
  view.count = record[at + 3];
  at += kViewHeaderSize;
  if ((end - at) / kMinutiaSize < view.count) return false;
  view.minutiae = record + at;
  at += view.count * kMinutiaSize;
  if (end - at < kExtendedLengthSize) return false;
  const std::size_t extended = be16(record + at);
  at += kExtendedLengthSize;
  if (end - at < extended) return false;
  at += extended;
  return true;
}

}  // namespace

bool convertFingerMinutiaeRecord(const unsigned char* record, std::size_t size, std::int32_t, std::int32_t,
                                 core::IntBuffer<unsigned char>& compact) {
  compact.resize(0, false);
  if (record == nullptr || size < kRecordHeaderSize) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (record[i] != kFormatId[i] || record[4 + i] != kVersion2005[i]) return false;
  const std::uint32_t length = be32(record + 8);
  if (length < kRecordHeaderSize || length > size) return false;
  const std::uint32_t resolutionX = be16(record + 18);
  const std::uint32_t resolutionY = be16(record + 20);
  const std::size_t views = record[22];
  if (resolutionX == 0 || resolutionY == 0 || views == 0) return false;

  // Every view must lie inside the record; the first is converted.
  std::size_t at = kRecordHeaderSize;
  FingerView first{};
  for (std::size_t i = 0; i < views; ++i) {
    FingerView view{};
    if (!readFingerView(record, at, length, view)) return false;
    if (i == 0) first = view;
  }
  if (at != length) return false;

  compact.resize(first.count * 3, false);
  std::size_t taken = 0;
  for (std::size_t i = 0; i < first.count; ++i) {
    const unsigned char* minutia = first.minutiae + i * kMinutiaSize;
    std::uint32_t type = minutia[0] >> 6;
    if (type == 3) type = 0;
    const std::uint32_t x = toTenthsOfMillimetre(be16(minutia) & 0x3FFF, resolutionX);
    const std::uint32_t y = toTenthsOfMillimetre(be16(minutia + 2) & 0x3FFF, resolutionY);
    // The limit is 25.5 mm. A skipped minutia does not advance taken, so the next one that fits
    // closes the gap.
    if (x > 0xFF || y > 0xFF) continue;
    // Adding 2 before the division rounds to the nearest. A raw angle of 254 gives 64, which the
    // modulo wraps to 0 so that it cannot spill into the type bits.
    const std::uint32_t angle = ((minutia[4] + 2u) / 4u) % 64u;
    compact[taken * 3] = static_cast<unsigned char>(x);
    compact[taken * 3 + 1] = static_cast<unsigned char>(y);
    compact[taken * 3 + 2] = static_cast<unsigned char>(type << 6 | angle);
    ++taken;
  }
  compact.resize(taken * 3, true);
  return true;
}

}  // namespace scframework::biometric
