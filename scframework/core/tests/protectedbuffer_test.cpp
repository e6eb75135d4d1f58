/*
 * Checks that ProtectedBuffer keeps its secret enciphered, gives it back through getValue and
 * leaks nothing when the protection reports a failure. The fixture installs a ScriptedProtection
 * in front of the built-in one, so real enciphering still takes place while the tests count calls,
 * record lengths and force failures. A failure flag has to be set before the call it should
 * affect.
 */
#include "scframework/core/protectedbuffer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "platform/memprotect.h"

namespace {

using scframework::core::IntBuffer;
using scframework::core::ProtectedBuffer;

// Forwards to the built-in protection, counts calls and can fail after doing the work.
class ScriptedProtection : public platform::MemoryProtection {
 public:
  BOOL protect(void* data, DWORD length, DWORD flags) override {
    ++protects;
    lengths.push_back(length);
    const BOOL ok = platform::defaultMemoryProtection().protect(data, length, flags);
    return failProtect ? FALSE : ok;
  }
  BOOL unprotect(void* data, DWORD length, DWORD flags) override {
    ++unprotects;
    const BOOL ok = platform::defaultMemoryProtection().unprotect(data, length, flags);
    // By now data holds the clear text, so a caller that is told FALSE still has something to wipe
    // or encipher again.
    return failUnprotect ? FALSE : ok;
  }
  BOOL atRestKey(const char* purpose, unsigned char (&key)[platform::kAtRestKeyBytes]) override {
    return platform::defaultMemoryProtection().atRestKey(purpose, key);
  }
  int protects = 0;
  int unprotects = 0;
  // Filled by protect alone, in call order; unprotect adds nothing here.
  std::vector<DWORD> lengths;
  bool failProtect = false;
  bool failUnprotect = false;
};

class ProtectedBufferTest : public ::testing::Test {
 protected:
  // The provider is registered as a bare pointer to a fixture member, so TearDown has to withdraw
  // it before the fixture is destroyed.
  void SetUp() override { platform::setMemoryProtection(&m_protection); }
  void TearDown() override { platform::setMemoryProtection(nullptr); }
  static std::vector<uint8_t> secret(std::size_t n) {
    std::vector<uint8_t> bytes(n);
    // Repeats the digits '1' to '9', so no byte is zero and zero padding cannot pass for content;
    // secret(10) ends in '1' again.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>('1' + i % 9);
    return bytes;
  }
  ScriptedProtection m_protection;
};

TEST_F(ProtectedBufferTest, StoredEncipheredInWholeBlocks) {
  struct Row {
    std::size_t clear;
    std::size_t stored;
  };
  // The stored size is the clear length rounded up to a multiple of 16: 6 becomes 16, 17 becomes
  // 32, and an exact 16 gets no extra block.
  for (const Row row : {Row{6, 16}, Row{16, 16}, Row{17, 32}}) {
    SCOPED_TRACE(row.clear);
    const std::vector<uint8_t> clear = secret(row.clear);
    ProtectedBuffer buffer(clear);
    EXPECT_EQ(buffer.clearLength(), row.clear);
    const std::vector<uint8_t> stored = buffer.protectedBytes();
    ASSERT_EQ(stored.size(), row.stored);
    // Padding the clear text to the stored size makes the comparison meaningful; with different
    // sizes the vectors would differ even if nothing were enciphered.
    std::vector<uint8_t> padded = clear;
    padded.resize(row.stored, 0);
    EXPECT_NE(stored, padded);

    // The second read shows that the first one left the stored form intact.
    std::vector<uint8_t> first, second;
    buffer.getValue(first);
    buffer.getValue(second);
    EXPECT_EQ(first, clear);
    EXPECT_EQ(second, clear);
    EXPECT_EQ(buffer.protectedBytes(), stored);
  }
  // One protect call for each of the three buffers, so neither getValue nor protectedBytes goes
  // through protect again.
  EXPECT_EQ(m_protection.lengths, (std::vector<DWORD>{16, 16, 32}));
}

TEST_F(ProtectedBufferTest, EveryConstructorProtects) {
  const std::vector<uint8_t> clear = secret(8);
  const IntBuffer<unsigned char> asBuffer(clear);
  const ProtectedBuffer buffers[] = {ProtectedBuffer(clear), ProtectedBuffer(asBuffer),
                                     ProtectedBuffer(IntBuffer<unsigned char>(clear)),
                                     ProtectedBuffer(clear.data(), clear.size())};
  for (const ProtectedBuffer& buffer : buffers) {
    // The target starts with content longer than the secret, so getValue must replace the size as
    // well as the bytes.
    IntBuffer<unsigned char> out(std::string("FFFFFFFFFFFFFFFFFFFF"));
    buffer.getValue(out);
    EXPECT_EQ(out.toVector(), clear);
  }
}

TEST_F(ProtectedBufferTest, EmptySecretNeverReachesTheProtection) {
  // A null pointer counts as an empty secret even when a length of 4 comes with it.
  const ProtectedBuffer buffers[] = {ProtectedBuffer(), ProtectedBuffer(std::vector<uint8_t>()),
                                     ProtectedBuffer(nullptr, 4), ProtectedBuffer(IntBuffer<unsigned char>())};
  for (const ProtectedBuffer& buffer : buffers) {
    EXPECT_TRUE(buffer.protectedBytes().empty());
    std::vector<uint8_t> out = {1, 2};
    buffer.getValue(out);
    EXPECT_TRUE(out.empty());
    IntBuffer<unsigned char> outBuffer(std::size_t{3});
    buffer.getValue(outBuffer);
    EXPECT_TRUE(outBuffer.empty());
  }
  EXPECT_EQ(m_protection.protects, 0);
  EXPECT_EQ(m_protection.unprotects, 0);
}

TEST_F(ProtectedBufferTest, ClearAndMove) {
  ProtectedBuffer buffer(secret(6));
  ProtectedBuffer moved(std::move(buffer));
  // The test relies on a moved-from buffer being empty, which is more than the "valid but
  // unspecified" state of many standard types.
  EXPECT_TRUE(buffer.empty());
  std::vector<uint8_t> out;
  moved.getValue(out);
  EXPECT_EQ(out, secret(6));

  ProtectedBuffer assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(moved.empty());
  assigned.getValue(out);
  EXPECT_EQ(out, secret(6));

  assigned.clear();
  EXPECT_TRUE(assigned.protectedBytes().empty());
  assigned.getValue(out);
  EXPECT_TRUE(out.empty());
}

// A failure after deciphering leaves neither the stored bytes nor the target in clear.
TEST_F(ProtectedBufferTest, FailedReadKeepsStoredBytesEnciphered) {
  const ProtectedBuffer buffer(secret(6));
  const std::vector<uint8_t> stored = buffer.protectedBytes();
  m_protection.failUnprotect = true;
  IntBuffer<unsigned char> out(std::size_t{2});
  EXPECT_THROW(buffer.getValue(out), std::runtime_error);
  // The target held two bytes before the call, so an empty one shows that the failure path clears
  // it.
  EXPECT_TRUE(out.empty());
  std::vector<uint8_t> outVector;
  EXPECT_THROW(buffer.getValue(outVector), std::runtime_error);
  EXPECT_TRUE(outVector.empty());
  EXPECT_EQ(buffer.protectedBytes(), stored);

  // A successful read after two failed ones shows that the stored bytes can still be deciphered.
  m_protection.failUnprotect = false;
  buffer.getValue(outVector);
  EXPECT_EQ(outVector, secret(6));
}

TEST_F(ProtectedBufferTest, FailedProtectionKeepsNothing) {
  m_protection.failProtect = true;
  // The exception leaves the constructor, so no object exists that could hold an unprotected
  // secret.
  EXPECT_THROW(ProtectedBuffer(secret(6)), std::runtime_error);
}

}  // namespace
