/*
 * Protects blocks of memory in place, unprotects them, and compares each step with a clear copy
 * made by sample. The cross-process tests run in a fixture that points the key file setting at a
 * temporary folder; the first protection makes the file there, and the key is then kept in memory.
 * Setting the path again, even to the same file, drops that kept key, which is how a test acts as
 * a newly started process. The last test covers IsBadWritePtr and the check that can be put in its
 * place.
 */
#include "platform/memprotect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/winerror.h"

namespace {

// Repeats the digits '0' to '9', so index 12 holds '2'. The content depends on n alone, so a
// second call with the same n can serve as the expected value.
std::vector<uint8_t> sample(std::size_t n) {
  std::vector<uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i % 10 + '0');
  return bytes;
}

TEST(CryptProtectMemory, SameProcessRoundTripInPlace) {
  // Whole multiples of 16 bytes: one, two and sixteen blocks. Lengths off that grid are refused,
  // see RefusedArguments.
  for (std::size_t n : {16u, 32u, 256u}) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> clear = sample(n);
    std::vector<uint8_t> bytes = clear;
    ASSERT_TRUE(CryptProtectMemory(bytes.data(), static_cast<DWORD>(n), CRYPTPROTECTMEMORY_SAME_PROCESS));
    EXPECT_EQ(bytes.size(), n);
    // Without this check a pair of calls that did nothing would pass the round trip.
    EXPECT_NE(bytes, clear);
    ASSERT_TRUE(CryptUnprotectMemory(bytes.data(), static_cast<DWORD>(n), CRYPTPROTECTMEMORY_SAME_PROCESS));
    EXPECT_EQ(bytes, clear);
  }
}

TEST(CryptProtectMemory, RefusedArguments) {
  // One refused combination; protecting and unprotecting must both give the same error for it.
  struct Row {
    const char* name;
    bool nullData;
    DWORD length;
    DWORD flags;
    DWORD error;
  };
  const Row rows[] = {
      {"length 6", false, 6, CRYPTPROTECTMEMORY_SAME_PROCESS, ERROR_INVALID_PARAMETER},
      {"length 17", false, 17, CRYPTPROTECTMEMORY_SAME_PROCESS, ERROR_INVALID_PARAMETER},
      {"null data", true, 16, CRYPTPROTECTMEMORY_SAME_PROCESS, ERROR_INVALID_PARAMETER},
      {"unknown flags", false, 16, 0x10, ERROR_INVALID_PARAMETER},
      {"same logon", false, 16, CRYPTPROTECTMEMORY_SAME_LOGON, ERROR_NOT_SUPPORTED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // 32 bytes is more than the longest length in the rows (17), so even a call that wrongly went
    // ahead would stay inside the buffer.
    const std::vector<uint8_t> clear = sample(32);
    std::vector<uint8_t> bytes = clear;
    void* data = row.nullData ? nullptr : bytes.data();
    // Cleared before each of the two calls, so the code read afterwards is that call's own and not
    // one left by the call before.
    SetLastError(0);
    EXPECT_FALSE(CryptProtectMemory(data, row.length, row.flags));
    EXPECT_EQ(GetLastError(), row.error);
    SetLastError(0);
    EXPECT_FALSE(CryptUnprotectMemory(data, row.length, row.flags));
    EXPECT_EQ(GetLastError(), row.error);
    EXPECT_EQ(bytes, clear) << "refused call changed the bytes";
  }
  // A null pointer is refused only together with a length; zero bytes at null succeed.
  EXPECT_TRUE(CryptProtectMemory(nullptr, 0, CRYPTPROTECTMEMORY_SAME_PROCESS));
}

// Gives each test its own folder and a key file path at which nothing exists yet.
class CrossProcessKey : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the per-boot key file is root's";
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/memprotectXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    m_dir = dir;
    m_file = m_dir + "/boot.key";
    platform::setCrossProcessKeyFile(m_file);
  }
  void TearDown() override {
    // The setting outlives the fixture, so it is taken off the temporary path before the folder
    // goes.
    platform::setCrossProcessKeyFile("");
    // TearDown also runs after a skipped SetUp, when m_dir is still empty. rmdir removes only an
    // empty folder, so a test that makes further files there has to delete them itself.
    if (!m_dir.empty()) {
      std::remove(m_file.c_str());
      ::rmdir(m_dir.c_str());
    }
  }
  std::string m_dir, m_file;
};

TEST_F(CrossProcessKey, KeyFileMadeOnceAndReused) {
  const std::vector<uint8_t> clear = sample(32);
  std::vector<uint8_t> bytes = clear;
  ASSERT_TRUE(CryptProtectMemory(bytes.data(), 32, CRYPTPROTECTMEMORY_CROSS_PROCESS));
  struct stat st {};
  ASSERT_EQ(::stat(m_file.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(bytes, clear);
  // Starts from the same clear bytes as the cross-process block, so a difference in the results
  // can only come from the mode.
  std::vector<uint8_t> sameProcess = clear;
  ASSERT_TRUE(CryptProtectMemory(sameProcess.data(), 32, CRYPTPROTECTMEMORY_SAME_PROCESS));
  EXPECT_NE(bytes, sameProcess) << "the two modes share a key";
  ASSERT_TRUE(CryptUnprotectMemory(bytes.data(), 32, CRYPTPROTECTMEMORY_CROSS_PROCESS));
  EXPECT_EQ(bytes, clear);
}

TEST_F(CrossProcessKey, KeyFileOpenToOthersIsRefused) {
  std::vector<uint8_t> bytes = sample(16);
  ASSERT_TRUE(CryptProtectMemory(bytes.data(), 16, CRYPTPROTECTMEMORY_CROSS_PROCESS));
  // 0644 adds just the read bits for group and others to 0600, and that is enough for a refusal.
  ASSERT_EQ(::chmod(m_file.c_str(), 0644), 0);
  platform::setCrossProcessKeyFile(m_file);  // read afresh, as by a process that starts now
  SetLastError(0);
  EXPECT_FALSE(CryptUnprotectMemory(bytes.data(), 16, CRYPTPROTECTMEMORY_CROSS_PROCESS));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// The key is read at the first protection and kept: another key put in the file later does not
// change what this process protects and unprotects (nor does a file that is gone).
TEST_F(CrossProcessKey, KeyFileReadOncePerProcess) {
  const std::vector<uint8_t> clear = sample(32);
  std::vector<uint8_t> bytes = clear;
  ASSERT_TRUE(CryptProtectMemory(bytes.data(), 32, CRYPTPROTECTMEMORY_CROSS_PROCESS));
  // The file is 84 bytes: 48 of key material, then 36 of boot id. The loop below alters only the
  // first 48, so the file still counts as one of this boot.
  std::string content(32 + 16 + 36, '\0');
  // Opened for update, so the file is neither truncated nor given another mode. The rewind below
  // is also what C requires between reading and writing one stream.
  FILE* f = std::fopen(m_file.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fread(content.data(), 1, content.size(), f), content.size());
  for (std::size_t i = 0; i < 48; ++i) content[i] = static_cast<char>(content[i] ^ 0x5A);  // another key, this boot
  std::rewind(f);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  std::vector<uint8_t> again = clear;
  ASSERT_TRUE(CryptProtectMemory(again.data(), 32, CRYPTPROTECTMEMORY_CROSS_PROCESS));
  // Equal clear bytes under an equal key give equal output, so comparing the two blocks shows
  // which key was used.
  EXPECT_EQ(again, bytes) << "the same key";
  std::remove(m_file.c_str());
  ASSERT_TRUE(CryptUnprotectMemory(bytes.data(), 32, CRYPTPROTECTMEMORY_CROSS_PROCESS));
  EXPECT_EQ(bytes, clear);
}

// A key for data at rest is the derivation of the cross-process key for its purpose: the same
// for the same key and purpose, another for another purpose or another key.
TEST_F(CrossProcessKey, AtRestKeysFollowTheCrossProcessKeyAndThePurpose) {
  using Key = std::vector<uint8_t>;
  // EXPECT_TRUE and not ASSERT_TRUE, because gtest's ASSERT macros return without a value and this
  // lambda returns a Key.
  auto derive = [](const char* purpose) {
    unsigned char key[platform::kAtRestKeyBytes];
    EXPECT_TRUE(platform::atRestKey(purpose, key));
    return Key(key, key + sizeof key);
  };
  const Key first = derive("store");
  EXPECT_EQ(derive("store"), first);
  EXPECT_NE(derive("check"), first);
  const std::string other = m_dir + "/other.key";
  platform::setCrossProcessKeyFile(other);
  const Key second = derive("store");
  EXPECT_NE(second, first);
  // Going back to the first path makes the key come from its file again, so the match shows that
  // derivation depends on the stored key and not on the order of calls.
  platform::setCrossProcessKeyFile(m_file);
  EXPECT_EQ(derive("store"), first);
  std::remove(other.c_str());
}

TEST_F(CrossProcessKey, LinkAtKeyFileIsRefused) {
  const std::string target = m_dir + "/other";
  // The target does not exist, so opening with creation through the link would make a key file at
  // a place the link chose.
  ASSERT_EQ(::symlink(target.c_str(), m_file.c_str()), 0);
  std::vector<uint8_t> bytes = sample(16);
  EXPECT_FALSE(CryptProtectMemory(bytes.data(), 16, CRYPTPROTECTMEMORY_CROSS_PROCESS));
  EXPECT_EQ(bytes, sample(16));
  std::remove(target.c_str());
}

TEST_F(CrossProcessKey, KeyOfEarlierBootIsReplaced) {
  // Key material and a boot id that is not this boot's.
  const std::string stale(32 + 16 + 36, 'x');
  FILE* f = std::fopen(m_file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(stale.data(), 1, stale.size(), f);
  std::fclose(f);
  // fopen leaves the mode to the umask, often 0644, which would be refused for its mode before the
  // boot id could matter.
  ASSERT_EQ(::chmod(m_file.c_str(), 0600), 0);
  std::vector<uint8_t> bytes = sample(16);
  ASSERT_TRUE(CryptProtectMemory(bytes.data(), 16, CRYPTPROTECTMEMORY_CROSS_PROCESS));
  std::string now(stale.size(), '\0');
  f = std::fopen(m_file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fread(now.data(), 1, now.size(), f), now.size());
  std::fclose(f);
  EXPECT_NE(now, stale);
}

}  // namespace

// TRUE means the pointer is bad, the same sense as IsBadWritePtr itself.
BOOL refuseEverything(LPVOID, UINT_PTR) { return TRUE; }

TEST(IsBadWritePtr, WritableUnlessNullOrTheSeamSaysOtherwise) {
  BYTE block[8] = {};
  EXPECT_FALSE(IsBadWritePtr(block, sizeof(block)));
  EXPECT_TRUE(IsBadWritePtr(nullptr, 8));
  EXPECT_FALSE(IsBadWritePtr(nullptr, 0));
  // The setter returns the check it replaces: null at first, then refuseEverything when null is
  // set again. That second call also restores the built-in answer for later tests.
  EXPECT_EQ(platform::setWritePointerCheck(refuseEverything), nullptr);
  EXPECT_TRUE(IsBadWritePtr(block, sizeof(block)));
  EXPECT_EQ(platform::setWritePointerCheck(nullptr), &refuseEverything);
  EXPECT_FALSE(IsBadWritePtr(block, sizeof(block)));
}
