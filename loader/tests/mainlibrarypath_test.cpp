/*
 * Checks the path rewriting against a table of module paths, then at the limits of the buffer. The
 * table cases compare the return value, the resulting text and the rest of the buffer. The limit
 * tests cover a name that does not fit and a text with no terminator.
 */
#include "loader/mainlibrarypath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using kelvane::loader::kPathChars;
using kelvane::loader::makeMainLibraryPath;

struct PathCase {
  const char* name;
  std::u16string modulePath;
  bool folderFound;
  std::u16string expected;  // the buffer's text afterwards
};

// In "/opt/" the last separator is at index 4, so the name starts at 5 and two slashes result; in
// "/libmdshim64.so" it is at index 0, which the search does not reach.
const PathCase kCases[] = {
    {"LibraryFolder", u"/usr/lib/libmdshim64.so", true, u"/usr/lib//libmdcore64.so"},
    {"WindowsFolderDoublesTheSeparator", u"C:\\Windows\\System32\\mdshim64.dll", true,
     u"C:\\Windows\\System32\\/libmdcore64.so"},
    {"LastSeparatorForwardSlash", u"C:\\kits\\lib/mdshim64.dll", true, u"C:\\kits\\lib//libmdcore64.so"},
    {"LastSeparatorBackslash", u"/opt/kelvane\\mdshim64.dll", true, u"/opt/kelvane\\/libmdcore64.so"},
    {"PathEndsWithSeparator", u"/opt/", true, u"/opt//libmdcore64.so"},
    {"SeparatorOnlyAtFirstCharacter", u"/libmdshim64.so", false, u"/libmdshim64.so"},
    {"NoSeparator", u"libmdshim64.so", false, u"libmdshim64.so"},
    {"Empty", u"", false, u""},
};

class MainLibraryPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(MainLibraryPathTest, CutAfterTheLastSeparatorAndAppended) {
  const PathCase& c = GetParam();
  WCHAR path[kPathChars] = {};
  std::copy(c.modulePath.begin(), c.modulePath.end(), path);
  EXPECT_EQ(makeMainLibraryPath(path), c.folderFound);
  EXPECT_EQ(std::u16string(path), c.expected);
  // Nothing of the module's name is left after the terminator.
  EXPECT_TRUE(std::all_of(path + c.expected.size(), path + kPathChars, [](WCHAR ch) { return ch == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Paths, MainLibraryPathTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The separator is at index 4090 and the name starts at 4091; text may reach 4094, so only "/lib"
// fits and 4095 holds the terminator.
TEST(MainLibraryPathLimits, AppendedNameIsTruncatedToTheBuffer) {
  WCHAR path[kPathChars] = {};
  const DWORD folder = kPathChars - 6;  // the separator's index
  std::fill(path, path + folder, u'a');
  path[folder] = u'/';
  path[folder + 1] = u'x';
  ASSERT_TRUE(makeMainLibraryPath(path));
  EXPECT_EQ(path[kPathChars - 1], 0);
  EXPECT_EQ(std::u16string(path + folder), u"//lib");
}

// The text is all separators, so only the missing terminator can make the call fail.
TEST(MainLibraryPathLimits, TextWithoutTerminatorIsKept) {
  WCHAR path[kPathChars];
  std::fill(path, path + kPathChars, u'/');
  EXPECT_FALSE(makeMainLibraryPath(path));
  EXPECT_TRUE(std::all_of(path, path + kPathChars, [](WCHAR ch) { return ch == u'/'; }));
}

}  // namespace
