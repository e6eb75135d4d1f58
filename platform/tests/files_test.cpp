/*
 * Checks that a secret file is read only if it is a regular file, closed to group and others, and
 * no larger than the caller's buffer. Each test gets its own temporary directory, and a refused
 * read must leave neither a length nor content behind.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class OwnerOnlyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/owneronlyXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  std::string write(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = m_dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    // Sets the mode explicitly, because the one given at creation depends on the umask.
    chmod(path.c_str(), mode);
    return path;
  }
  std::string m_dir;
};

TEST_F(OwnerOnlyFileTest, OnlyPrivateRegularFilesWithinTheCapacity) {
  const std::string good = write("good", "secret", 0600);
  const std::string link = m_dir + "/link";
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  struct Row {
    const char* name;
    std::string path;
    std::size_t capacity;
    bool readable;
  };
  // "secret" has 6 bytes, so a capacity of 6 just fits and 5 is refused.
  const Row rows[] = {
      {"private file", good, 16, true},
      {"exactly the capacity", good, 6, true},
      {"read-only for the owner", write("ro", "secret", 0400), 16, true},
      {"larger than the capacity", good, 5, false},
      {"group-readable", write("group", "secret", 0640), 16, false},
      {"other-readable", write("other", "secret", 0604), 16, false},
      {"symbolic link", link, 16, false},
      {"directory", m_dir, 16, false},
      {"missing", m_dir + "/missing", 16, false},
  };
  for (const Row& row : rows) {
    std::vector<unsigned char> buffer(row.capacity, 0xAA);
    // Starts at 99 so that the 0 expected after a refusal must have been written by the call.
    std::size_t length = 99;
    EXPECT_EQ(platform::readOwnerOnlyFile(row.path, buffer.data(), buffer.size(), length), row.readable) << row.name;
    if (row.readable) {
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(length)), "secret") << row.name;
    } else {
      EXPECT_EQ(length, 0u) << row.name;
      for (unsigned char c : buffer) EXPECT_NE(c, 's') << row.name;
    }
  }
}

}  // namespace
