// Random GUIDs.
#include "platform/guid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/winerror.h"

namespace {

std::string bytesOf(const GUID& guid) { return std::string(reinterpret_cast<const char*>(&guid), sizeof(guid)); }

// RFC 4122 section 4.4: version 4 in the high nibble of time_hi_and_version, variant 10 in the
// two high bits of clock_seq_hi_and_reserved.
TEST(CoCreateGuid, VersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    GUID guid{};
    ASSERT_EQ(CoCreateGuid(&guid), S_OK);
    EXPECT_EQ(guid.Data3 >> 12, 4);
    EXPECT_EQ(guid.Data4[0] & 0xC0, 0x80);
    seen.insert(bytesOf(guid));
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(CoCreateGuid, NullOutput) { EXPECT_EQ(CoCreateGuid(nullptr), E_POINTER); }

}  // namespace
