/*
 * Checks the conversion of ISO/IEC 19794-2 finger minutiae records into three-byte card minutiae,
 * and the cutting of those bytes into a list. The helpers build a well-formed record byte by byte,
 * then damage one place and put the length field right again where needed, so that a row fails for
 * the reason it names. Good records are compared with bytes worked out by hand. Bad ones must
 * leave the caller's list as it was, while a release hook counts blocks given back with a non-zero
 * byte in them.
 */
#include "scframework/biometric/minutiaeconverter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "scframework/biometric/biometricservice.h"
#include "scframework/biometric/tests/wipecheck.h"
#include "scframework/core/intbuffer.h"

namespace scframework::biometric {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One minutia as the record stores it: type (0 other, 1 ridge ending, 2 bifurcation, 3 reserved),
// position in pixels, angle in 256ths of a turn, quality.
struct RecordMinutia {
  std::uint8_t type;
  // Has to stay below 16384: record() puts it in one 16-bit word with the type in the top two
  // bits, and a larger x would change the type.
  std::uint16_t x;
  std::uint16_t y;
  std::uint8_t angle;
  std::uint8_t quality;
};

struct RecordView {
  std::vector<RecordMinutia> minutiae;
  Bytes extended;  // the extended data block after its length
};

// Big-endian; bits above the low 16 are dropped by the casts. 400 becomes 0x01, 0x90.
void put16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// An ISO/IEC 19794-2:2005 finger minutiae record with a correct length field.
Bytes record(std::uint16_t resolutionX, std::uint16_t resolutionY, const std::vector<RecordView>& views) {
  // The four zero bytes at offsets 8 to 11 hold the place of the length until the whole size is
  // known.
  Bytes out = {'F', 'M', 'R', 0, ' ', '2', '0', 0, 0, 0, 0, 0};
  put16(out, 0x0000);  // capture equipment
  put16(out, 400);     // image width
  put16(out, 500);     // image height
  // The resolutions land at offsets 18 and 20, the view count at 22 and the first view at 24. The
  // damaged rows below patch by these offsets, so a field added or moved here changes what they
  // hit.
  put16(out, resolutionX);
  put16(out, resolutionY);
  out.push_back(static_cast<std::uint8_t>(views.size()));
  out.push_back(0);
  for (std::size_t v = 0; v < views.size(); ++v) {
    out.push_back(static_cast<std::uint8_t>(v + 1));  // finger position
    out.push_back(0x00);                              // view 0, live-scan plain
    out.push_back(80);                                // finger quality
    out.push_back(static_cast<std::uint8_t>(views[v].minutiae.size()));
    for (const RecordMinutia& m : views[v].minutiae) {
      // A bifurcation at x 300 gives 0x8000 | 0x012C = 0x812C.
      put16(out, static_cast<std::uint32_t>(m.type) << 14 | m.x);
      put16(out, m.y);
      out.push_back(m.angle);
      out.push_back(m.quality);
    }
    // Written even without extended data, so such a view still ends in two zero bytes.
    put16(out, static_cast<std::uint32_t>(views[v].extended.size()));
    out.insert(out.end(), views[v].extended.begin(), views[v].extended.end());
  }
  const std::uint32_t length = static_cast<std::uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  return out;
}

// Worked by hand from ISO/IEC 19794-2:2005 (finger minutiae record; compact-size card format):
// x_card = round(x_px * 100 / res) in 0.1 mm with res in pixels per cm, angle_card =
// round(angle * 64 / 256) mod 64, type in the top two bits.
//   ending       (100, 150) at 197 ppcm, angle 64  -> 51 = 0x33, 76 = 0x4C, 01|16 = 0x50
//   bifurcation  (300,  20) angle 255 (63.75 -> 64 -> 0)       -> 0x98, 0x0A, 10|0  = 0x80
//   other        (0, 0) angle 2 (0.5 -> 1)                     -> 0x00, 0x00, 00|1  = 0x01
//   ending       (600, 10): x = 305 does not fit a byte        -> left out
//   reserved 11  (197, 394) angle 128                          -> 0x64, 0xC8, 00|32 = 0x20
//   ending       (37, 37) at 100 x 200 ppcm, angle 10          -> 37 = 0x25, 18.5 -> 19 = 0x13, 01|3 = 0x43
const RecordView kHandWorked = {
    {{1, 100, 150, 64, 60}, {2, 300, 20, 255, 80}, {0, 0, 0, 2, 40}, {1, 600, 10, 0, 90}, {3, 197, 394, 128, 50}}, {}};
// Four groups of three for five minutiae: the one left out leaves no gap.
const Bytes kHandWorkedCompact = {0x33, 0x4C, 0x50, 0x98, 0x0A, 0x80, 0x00, 0x00, 0x01, 0x64, 0xC8, 0x20};

// Works on its own copy, so one good record can feed many rows. The input must reach offset 11.
Bytes withLength(Bytes bytes, std::uint32_t length) {
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  return bytes;
}
// Shortens the length field together with the bytes; otherwise the row would fail for a length
// past the buffer and not for the part that was cut.
Bytes cut(Bytes bytes, std::size_t drop) {
  bytes.resize(bytes.size() - drop);
  return withLength(bytes, static_cast<std::uint32_t>(bytes.size()));
}
Bytes patched(Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes[at] = value;
  return bytes;
}
// With inLength the tail counts as part of the record; without it the length field still ends
// before the tail.
Bytes appended(Bytes bytes, const Bytes& tail, bool inLength) {
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return inLength ? withLength(bytes, static_cast<std::uint32_t>(bytes.size())) : bytes;
}

TEST(MinutiaeConverter, RecordsThatConvert) {
  // Would add 0x0A, 0x05, 0x80 at 100 x 200 pixels per cm if later views were converted too.
  const RecordView second = {{{2, 10, 10, 0, 50}}, {}};
  const RecordView skewed = {{{1, 37, 37, 10, 70}}, {0x00, 0x01, 0x00, 0x00}};
  struct Row {
    const char* name;
    Bytes record;
    Bytes compact;
  };
  // An empty result still counts as success here, also when the one minutia lies too far out:
  // 16383 * 100 / 197 is about 8316, well past 255.
  const Row rows[] = {
      {"the hand-worked view", record(197, 197, {kHandWorked}), kHandWorkedCompact},
      {"x and y at their own resolutions, with extended data", record(100, 200, {skewed}), {0x25, 0x13, 0x43}},
      {"several views: the first is converted", record(100, 200, {skewed, second, kHandWorked}), {0x25, 0x13, 0x43}},
      {"bytes after the record are not read", appended(record(197, 197, {kHandWorked}), {0xFF, 0xFF, 0xFF}, false),
       kHandWorkedCompact},
      {"no minutia in the first view", record(197, 197, {{{}, {}}, kHandWorked}), {}},
      {"no minutia that fits", record(197, 197, {{{{1, 16383, 16383, 0, 0}}, {}}}), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts with one byte, so that a conversion that appended to the buffer, or left it alone for
    // want of minutiae, would show.
    core::IntBuffer<unsigned char> compact(Bytes{0xAA});
    ASSERT_TRUE(convertFingerMinutiaeRecord(row.record.data(), row.record.size(), 0, 0, compact));
    EXPECT_EQ(compact.toVector(), row.compact);
  }
}

// Records that do not parse: the caller's list stays, and every released block was wiped.
TEST(MinutiaeConverter, BadRecordsLeaveTheCallersListAlone) {
  // 60 bytes: header 24, view header 4, five minutiae of 6, extended length 2. Cutting 5 therefore
  // reaches into the last minutia, and cutting 1 leaves half of the extended length.
  const Bytes good = record(197, 197, {kHandWorked});
  const Bytes withExtended = record(197, 197, {{{{1, 10, 10, 0, 0}}, {0x00, 0x01, 0x00, 0x02, 0xAB, 0xCD}}});
  // Cutting 3 of the 96 bytes takes the second view's extended length and one byte of its last
  // minutia. The first view stays whole, so the row shows that later views are checked although
  // the first alone is converted.
  const Bytes twoViews = record(197, 197, {kHandWorked, kHandWorked});
  Bytes garbage(200);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 37 + 11);
  struct Row {
    const char* name;
    Bytes record;
  };
  // The rows that patch a count leave the length right: a view count of 2 asks for a second view
  // that is not there, and 200 minutiae would need 1200 bytes.
  const Row rows[] = {
      {"empty", {}},
      {"shorter than the header", Bytes(good.begin(), good.begin() + 23)},
      {"garbage", garbage},
      {"another format", patched(good, 0, 'X')},
      {"the 2011 version", patched(good, 4, '0')},
      {"length past the buffer", withLength(good, static_cast<std::uint32_t>(good.size() + 1))},
      {"length below the header", withLength(good, 23)},
      {"a length of 2 GB", withLength(good, 0x80000000u)},
      {"x resolution 0", patched(patched(good, 18, 0), 19, 0)},
      {"y resolution 0", patched(patched(good, 20, 0), 21, 0)},
      {"no finger view", withLength(Bytes(good.begin(), good.begin() + 24), 24)},
      {"a view header cut", withLength(Bytes(good.begin(), good.begin() + 26), 26)},
      {"minutiae cut", cut(good, 5)},
      {"extended-data length missing", cut(good, 1)},
      {"extended data cut", cut(withExtended, 1)},
      {"a later view cut", cut(twoViews, 3)},
      {"more views than the record holds", patched(good, 22, 2)},
      {"a minutiae count past the record", patched(good, 27, 200)},
      {"bytes inside the length after the views", appended(good, {0x00}, true)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Unlike the caller's list below, this output does not survive a failure: the byte put in
    // beforehand has to be gone.
    core::IntBuffer<unsigned char> compact(Bytes{0xAA});
    EXPECT_FALSE(convertFingerMinutiaeRecord(row.record.data(), row.record.size(), 0, 0, compact));
    EXPECT_TRUE(compact.empty());

    // Made after compact and so destroyed before it: the final release of compact is not counted.
    testing::WipeCheck wipes;
    {
      auto minutiae = std::make_unique<MinutiaeList>(MinutiaeList{{1, 2, 3}});
      // The address is kept as well, so that an equal but new list would be noticed.
      const MinutiaeList* held = minutiae.get();
      core::IntBuffer<unsigned char> taken(row.record.data(), row.record.size());
      EXPECT_FALSE(convertToCompactMinutiae(minutiae, std::move(taken), 0, 0));
      EXPECT_TRUE(taken.empty()) << "the record was taken over";
      EXPECT_EQ(minutiae.get(), held);
      EXPECT_EQ(*minutiae, (MinutiaeList{{1, 2, 3}}));
    }
    // Read after the inner block, when the list and the buffer have been destroyed.
    EXPECT_EQ(wipes.dirtyBlocks(), 0);
  }
}

TEST(ConvertToCompactMinutiae, ReplacesTheCallersListAndWipesWhatItReleases) {
  testing::WipeCheck wipes;
  // Outlives the inner block, so the result can still be compared once the caller's list is gone.
  MinutiaeList converted;
  {
    auto minutiae = std::make_unique<MinutiaeList>(MinutiaeList{{9, 9, 9}});
    const Bytes bytes = record(197, 197, {kHandWorked});
    EXPECT_TRUE(convertToCompactMinutiae(minutiae, core::IntBuffer<unsigned char>(bytes.data(), bytes.size()), 0, 0));
    ASSERT_NE(minutiae, nullptr);
    converted = *minutiae;

    // A record whose first view gives nothing: false, the list stays.
    const Bytes none = record(197, 197, {{{}, {}}});
    // convertFingerMinutiaeRecord answers true with no bytes for an empty first view; here the
    // same outcome is a failure, so that an existing list is not replaced by an empty one.
    EXPECT_FALSE(convertToCompactMinutiae(minutiae, core::IntBuffer<unsigned char>(none.data(), none.size()), 0, 0));
    EXPECT_EQ(*minutiae, converted);
  }
  EXPECT_EQ(wipes.dirtyBlocks(), 0) << "the record, the compact template and the old list were wiped";
  EXPECT_EQ(converted, (MinutiaeList{{0x33, 0x4C, 0x50}, {0x98, 0x0A, 0x80}, {0x00, 0x00, 0x01}, {0x64, 0xC8, 0x20}}));
}

TEST(MakeCompactMinutiaeList, ThreeBytesEachUpToWhatTheCardTakes) {
  struct Row {
    const char* name;
    std::size_t bytes;
    std::size_t minutiae;
  };
  // Whole groups of three are taken and a remainder is dropped: 7 / 3 gives 2. The count stops at
  // 341, so 342 * 3 + 2 = 1028 bytes yield the minutiae of the first 1023.
  const Row rows[] = {
      {"7 bytes", 7, 2},
      {"2 bytes", 2, 0},
      {"341 minutiae", 341 * 3, 341},
      {"342 minutiae and a remainder", 342 * 3 + 2, 341},
      {"1000 minutiae", 1000 * 3, 341},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes compact(row.bytes);
    for (std::size_t i = 0; i < compact.size(); ++i) compact[i] = static_cast<std::uint8_t>(i);
    const auto list = makeCompactMinutiaeList(compact.data(), compact.size());
    // Too few bytes for one minutia still give a list, an empty one, and not a null pointer.
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), row.minutiae);
    for (std::size_t i = 0; i < list->size(); ++i)
      ASSERT_EQ((*list)[i], (Minutia{compact[3 * i], compact[3 * i + 1], compact[3 * i + 2]})) << i;
  }
  EXPECT_EQ(kMaxCompactMinutiae, 341u);
}

}  // namespace
}  // namespace scframework::biometric
