/*
 * Checks that the integer buffer keeps the right elements and leaves no old content behind when it
 * shrinks, moves its storage, is assigned or is destroyed. A release hook, installed for each
 * fixture test, records the size of every block given up and whether it was all zero by then.
 * Tests clear that record after their setup, so that it covers just the operation under test.
 * Later tests cover construction, pointer assignment and the underlying storage without the hook.
 */
#include "scframework/core/intbuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using scframework::core::IntBuffer;

// Sees every block of buffer storage as it is released.
struct Released {
  std::size_t bytes;
  bool zeroed;
};
std::vector<Released> g_released;

// The block has to be examined inside the hook, since its memory can't be read once it has been
// released. Only the outcome is stored, not the pointer.
void recordRelease(const void* storage, std::size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(storage);
  g_released.push_back({bytes, std::all_of(p, p + bytes, [](unsigned char c) { return c == 0; })});
}

class WipingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_released.clear();
    scframework::core::setReleaseHook(&recordRelease);
  }
  // The buffers of a test body are destroyed before this runs, so their release is still recorded,
  // but no later test sees the hook.
  void TearDown() override { scframework::core::setReleaseHook(nullptr); }

  // Values count up from the first one, so a lost or shifted element shows in a comparison. The
  // seq helper builds the same run as a vector to compare with.
  static IntBuffer<unsigned char> filled(std::size_t n, unsigned char first = 0xA1) {
    IntBuffer<unsigned char> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(first + i);
    return b;
  }
  static std::vector<uint8_t> seq(std::size_t n, unsigned char first = 0xA1) {
    std::vector<uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
  }
  // The storage up to `count` elements, including what lies beyond the length.
  template <typename T>
  static std::vector<T> storage(const IntBuffer<T>& b, std::size_t count) {
    return std::vector<T>(b.data(), b.data() + count);
  }
  // An empty record passes this check, so tests that expect a release also check the number of
  // blocks.
  static void expectAllReleasedZeroed() {
    for (const Released& r : g_released) EXPECT_TRUE(r.zeroed) << "a block of " << r.bytes << " bytes was released unwiped";
  }
};

TEST_F(WipingTest, ShrinkZeroesTheCutElements) {
  IntBuffer<unsigned char> b = filled(8);
  b.resize(3, true);
  EXPECT_EQ(b.toVector(), seq(3));
  // The five cut elements are zeroed in place; the storage stays, so nothing is released.
  EXPECT_EQ(storage(b, 8), (std::vector<unsigned char>{0xA1, 0xA2, 0xA3, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(g_released.empty());
}

TEST_F(WipingTest, GrowWithinCapacityKeepsContentEitherWay) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    IntBuffer<unsigned char> b = filled(16);
    // Cutting 16 elements to 4 leaves room for the growth to 10 without new storage. The first
    // four must survive with either flag, followed by six zeros.
    b.resize(4, false);
    ASSERT_GE(b.capacity(), 16u);
    g_released.clear();
    b.resize(10, keep);
    std::vector<uint8_t> expected = seq(4);
    expected.resize(10, 0);
    EXPECT_EQ(b.toVector(), expected);
    EXPECT_TRUE(g_released.empty());
  }
}

TEST_F(WipingTest, ReallocationZeroesTheOldStorage) {
  struct Row {
    const char* name;
    bool keep;
    std::vector<uint8_t> expected;
  };
  std::vector<uint8_t> kept = seq(4);
  kept.resize(10, 0);
  const Row rows[] = {{"without keep", false, std::vector<uint8_t>(10, 0)}, {"with keep", true, kept}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IntBuffer<unsigned char> b = filled(4);
    // The exact capacity matters: with room for only 4 elements, growing to 10 has to move to a
    // new block.
    ASSERT_EQ(b.capacity(), 4u);
    g_released.clear();
    // The flag decides only what the new block holds: ten zeros without it, the four old values
    // and six zeros with it. The old 4-byte block is wiped in both cases.
    b.resize(10, row.keep);
    EXPECT_EQ(b.toVector(), row.expected);
    ASSERT_EQ(g_released.size(), 1u);
    EXPECT_EQ(g_released[0].bytes, 4u);
    expectAllReleasedZeroed();
  }
}

TEST_F(WipingTest, ResizeToZeroLeavesZeroedStorage) {
  IntBuffer<unsigned char> b = filled(6);
  const unsigned char* before = b.data();
  b.resize(0, true);
  EXPECT_TRUE(b.empty());
  // The same address shows that the length became zero without the block being given up.
  EXPECT_EQ(b.data(), before) << "storage stays allocated";
  EXPECT_EQ(storage(b, 6), std::vector<unsigned char>(6, 0));
  EXPECT_TRUE(g_released.empty());
}

TEST_F(WipingTest, DestructorWipesBeforeRelease) {
  { IntBuffer<unsigned char> b = filled(12); }
  // The inner scope has ended, so the one block recorded is the 12 bytes of the destroyed buffer.
  ASSERT_EQ(g_released.size(), 1u);
  EXPECT_EQ(g_released[0].bytes, 12u);
  expectAllReleasedZeroed();
}

TEST_F(WipingTest, MoveAssignment) {
  IntBuffer<unsigned char> target = filled(5, 0x10);
  IntBuffer<unsigned char> source = filled(3, 0x40);
  g_released.clear();
  target.moveAssign(std::move(source));
  EXPECT_EQ(target.toVector(), seq(3, 0x40));
  EXPECT_TRUE(source.empty());
  // Only the target's old 5-byte block is given up; no block of the source's 3 bytes is released.
  ASSERT_EQ(g_released.size(), 1u);
  EXPECT_EQ(g_released[0].bytes, 5u);
  expectAllReleasedZeroed();

  IntBuffer<unsigned char> moved(std::move(target));
  EXPECT_TRUE(target.empty());
  EXPECT_EQ(moved.toVector(), seq(3, 0x40));
}

TEST_F(WipingTest, SelfMoveChangesNothing) {
  IntBuffer<unsigned char> b = filled(5);
  g_released.clear();
  // An assignment that gave up its own storage before taking the source's would lose the five
  // bytes here.
  b.moveAssign(std::move(b));
  EXPECT_EQ(b.toVector(), seq(5));
  EXPECT_TRUE(g_released.empty());
  IntBuffer<unsigned char>& alias = b;
  b.copyAssign(alias);
  EXPECT_EQ(b.toVector(), seq(5));
}

TEST_F(WipingTest, AssignFromVectorWipesBothSides) {
  IntBuffer<unsigned char> b = filled(7);
  std::vector<uint8_t> bytes = {1, 2, 3};
  g_released.clear();
  b.assign(std::move(bytes));
  EXPECT_EQ(b.toVector(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(bytes.empty());
  // The vector is now empty but its storage is still there, so the places of its three former
  // bytes are read and must be zero.
  EXPECT_EQ(std::vector<uint8_t>(bytes.data(), bytes.data() + 3), std::vector<uint8_t>(3, 0));
  ASSERT_EQ(g_released.size(), 1u);
  // Three bytes would have fitted into the old block of 7, yet it is released: this assignment
  // replaces the storage instead of writing into it.
  EXPECT_EQ(g_released[0].bytes, 7u);
  expectAllReleasedZeroed();
}

TEST_F(WipingTest, CopyAssignResizesWithoutKeep) {
  IntBuffer<unsigned char> target = filled(2, 0x10);
  const IntBuffer<unsigned char> source = filled(9, 0x50);
  g_released.clear();
  target.copyAssign(source);
  EXPECT_EQ(target.toVector(), seq(9, 0x50));
  expectAllReleasedZeroed();

  // Copying a shorter buffer wipes what lies past its length.
  const IntBuffer<unsigned char> shorter = filled(2, 0x70);
  target.copyAssign(shorter);
  // Two elements are copied into the existing block and the other seven are zeroed, so nothing of
  // the longer content remains.
  EXPECT_EQ(storage(target, 9), (std::vector<unsigned char>{0x70, 0x71, 0, 0, 0, 0, 0, 0, 0}));

  const IntBuffer<unsigned char> copy(source);
  EXPECT_EQ(copy.toVector(), seq(9, 0x50));
}

TEST_F(WipingTest, WordBuffer) {
  // Lengths count elements while the hook counts bytes, so the first block released is 3 *
  // sizeof(unsigned int) bytes long.
  IntBuffer<unsigned int> words(3);
  for (unsigned int i = 0; i < 3; ++i) words[i] = 0xDEADBEEF + i;
  words.resize(8, true);  // storage moves
  EXPECT_EQ(storage(words, 8), (std::vector<unsigned int>{0xDEADBEEF, 0xDEADBEF0, 0xDEADBEF1, 0, 0, 0, 0, 0}));
  // Shrinking without the keep flag still preserves the element that remains and zeroes the seven
  // behind it.
  words.resize(1, false);
  EXPECT_EQ(storage(words, 8), (std::vector<unsigned int>{0xDEADBEEF, 0, 0, 0, 0, 0, 0, 0}));
  IntBuffer<unsigned int> other(2);
  other[0] = other[1] = 0xFFFFFFFF;
  words.moveAssign(std::move(other));
  EXPECT_EQ(words.size(), 2u);
  EXPECT_TRUE(other.empty());
  words.wipe();
  EXPECT_EQ(storage(words, 2), std::vector<unsigned int>(2, 0));
  ASSERT_FALSE(g_released.empty());
  EXPECT_EQ(g_released[0].bytes, 3 * sizeof(unsigned int));
  expectAllReleasedZeroed();
}

TEST(IntBuffer, Construction) {
  struct Row {
    const char* name;
    IntBuffer<unsigned char> buffer;
    std::vector<uint8_t> expected;
  };
  const uint8_t raw[] = {9, 8, 7};
  const Row rows[] = {
      {"default", IntBuffer<unsigned char>(), {}},
      {"count", IntBuffer<unsigned char>(std::size_t{3}), {0, 0, 0}},
      {"pointer", IntBuffer<unsigned char>(raw, 3), {9, 8, 7}},
      {"null pointer", IntBuffer<unsigned char>(nullptr, 3), {}},
      {"vector", IntBuffer<unsigned char>(std::vector<uint8_t>{5, 6}), {5, 6}},
      {"hex", IntBuffer<unsigned char>(std::string("3F00")), {0x3F, 0x00}},
      {"odd hex", IntBuffer<unsigned char>(std::string("ABC")), {0xAB, 0x0C}},
      {"empty hex", IntBuffer<unsigned char>(std::string()), {}},
  };
  for (const Row& row : rows) EXPECT_EQ(row.buffer.toVector(), row.expected) << row.name;
}

TEST(IntBuffer, AssignPointer) {
  IntBuffer<unsigned char> b(std::string("010203"));
  const uint8_t bytes[] = {0xAA, 0xBB};
  b.assign(bytes, 2);
  EXPECT_EQ(b.toVector(), (std::vector<uint8_t>{0xAA, 0xBB}));
  // A count of zero empties the buffer even though the pointer is valid.
  b.assign(bytes, 0);
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(b.toVector().empty());
  EXPECT_TRUE(scframework::core::toByteVector(b).empty());
}

}  // namespace

namespace {

// The storage grows as a vector would: the elements stay, the new ones take the fill value.
TEST(ObservedStorage, GrowingKeepsTheElements) {
  const unsigned char bytes[] = {1, 2, 3};
  scframework::core::ObservedStorage<unsigned char> storage(bytes, sizeof(bytes));
  EXPECT_EQ(storage.capacity(), 3u);
  // Elements 3 to 9 take the fill value 7. Growth by resize may reserve more than 10, while
  // reserve below must give exactly 32.
  storage.resize(10, 7);
  EXPECT_GE(storage.capacity(), 10u);
  EXPECT_EQ(std::vector<unsigned char>(storage.begin(), storage.end()),
            (std::vector<unsigned char>{1, 2, 3, 7, 7, 7, 7, 7, 7, 7}));
  storage.reserve(32);
  EXPECT_EQ(storage.capacity(), 32u);
  EXPECT_EQ(std::vector<unsigned char>(storage.begin(), storage.end()),
            (std::vector<unsigned char>{1, 2, 3, 7, 7, 7, 7, 7, 7, 7}));
}

}  // namespace
