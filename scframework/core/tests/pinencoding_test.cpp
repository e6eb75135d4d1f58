/*
 * Runs encodePin over a table of PIN texts and packed 64-bit encodings, and compares both its
 * return value and the output buffer with the expected hex text.
 */
#include "scframework/core/pinencoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using scframework::core::encodePin;
using scframework::core::hexToBytes;
using scframework::core::IntBuffer;

// Packs the kind into bits 0 to 31, the constants 4 and 12 into the next two bytes, reserved into
// bits 48 to 55 and the case flag into bit 56. encoding(16, 6) gives 0x00060C0400000010.
std::uint64_t encoding(std::uint32_t kind, std::uint8_t reserved, bool caseSensitive = false) {
  return static_cast<std::uint64_t>(kind) | (std::uint64_t{4} << 32) | (std::uint64_t{12} << 40) |
         (static_cast<std::uint64_t>(reserved) << 48) | (static_cast<std::uint64_t>(caseSensitive ? 1 : 0) << 56);
}

TEST(EncodePin, Kinds) {
  struct Row {
    const char* name;
    const char* pin;
    std::uint64_t encoding;
    bool ok;
    const char* output;  // hex; "-" = untouched
  };
  // Kind 16 gives exactly R bytes, while the accepted rows of the other kinds give the larger of R
  // and the PIN length. Kind 32 puts two digits in a byte and closes an odd count with F, so
  // "12345" starts 12 34 5F. Kind 48 starts with 0x20 plus the digit count, so 14 digits start
  // with 2E.
  const Row rows[] = {
      {"plain, R 8", "1234", encoding(0, 8), true, "31323334FFFFFFFF"},
      {"plain, upper-cased", "ab1z", encoding(0, 8), true, "4142315AFFFFFFFF"},
      {"plain, case-sensitive", "ab1z", encoding(0, 8, true), true, "6162317AFFFFFFFF"},
      {"plain, longer than R", "123456789", encoding(0, 4), true, "313233343536373839"},
      {"fixed, R 6", "1234", encoding(16, 6), true, "31323334FFFF"},
      {"fixed, cut to R", "123456789", encoding(16, 6), true, "313233343536"},
      {"fixed, upper-cased", "pin", encoding(16, 4), true, "50494EFF"},
      {"fixed, case-sensitive", "pin", encoding(16, 4, true), true, "70696EFF"},
      {"fixed, R 0 refused", "1234", encoding(16, 0), false, "-"},
      {"BCD", "1234", encoding(32, 8), true, "1234FFFFFFFFFFFF"},
      {"BCD, odd", "12345", encoding(32, 8), true, "12345FFFFFFFFFFF"},
      {"BCD, output full", "123456", encoding(32, 0), true, "123456FFFFFF"},
      {"format 2", "1234", encoding(48, 8), true, "241234FFFFFFFFFF"},
      {"format 2, odd", "12345", encoding(48, 8), true, "2512345FFFFFFFFF"},
      {"format 2, 14 digits", "12345678901234", encoding(48, 8), true, "2E12345678901234FFFFFFFFFFFF"},
      {"format 2, 15 digits refused", "123456789012345", encoding(48, 8), false, "-"},
      {"format 2, 3 digits refused", "123", encoding(48, 8), false, "-"},
      {"format 2, letter refused", "12a4", encoding(48, 8), false, "-"},
      {"unknown kind", "1234", encoding(7, 8), false, "FFFFFFFFFFFFFFFF"},
      {"empty PIN", "", encoding(0, 8), false, "-"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = row.pin;
    const IntBuffer<unsigned char> pin(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // This marker byte must survive in the rows marked "-". The unknown kind returns false as
    // well, yet leaves eight FF bytes, so false alone does not mean an untouched output.
    const std::vector<uint8_t> before = {0xEE};
    std::vector<uint8_t> output = before;
    EXPECT_EQ(encodePin(pin, output, row.encoding), row.ok);
    const std::string expected = row.output;
    EXPECT_EQ(output, expected == "-" ? before : hexToBytes(expected));
  }
}

}  // namespace
