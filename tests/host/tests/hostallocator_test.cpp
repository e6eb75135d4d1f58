/*
 * Checks the test host's memory callbacks and the CARD_DATA that carries them. Each test makes a
 * HostAllocator and then a CARD_DATA whose pfnCsp callbacks reach it, and compares the allocator's
 * counters with the calls made. Misuse shows up as a nonfatal gtest failure, which the tests
 * expect and catch, so a reported bad free does not fail the test itself.
 */
#include "tests/host/hostallocator.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tests/host/hostcarddata.h"

namespace {

using kelvane::testing::HostAllocator;
using kelvane::testing::makeCardData;

TEST(HostAllocatorTest, CountsPoisonsAndFailsOnRequest) {
  HostAllocator host;
  CARD_DATA cardData = makeCardData();
  auto* a = static_cast<BYTE*>(cardData.pfnCspAlloc(10));
  auto* b = static_cast<BYTE*>(cardData.pfnCspAlloc(30));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(host.liveBlocks(), 2u);
  EXPECT_EQ(host.liveBytes(), 40u);

  std::memset(a, 0x11, 10);
  // Growing a from 10 to 20 bytes keeps its contents, and the new size replaces the old one in the
  // count: 20 + 30 = 50.
  a = static_cast<BYTE*>(cardData.pfnCspReAlloc(a, 20));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a[9], 0x11);
  EXPECT_EQ(host.liveBytes(), 50u);

  cardData.pfnCspFree(b);
  EXPECT_EQ(b[0], HostAllocator::kPoison);  // kept poisoned until the allocator ends
  EXPECT_EQ(host.liveBlocks(), 1u);

  // Counting starts at this request, not at the allocator's creation: the next allocation
  // succeeds, the second is refused and the third succeeds again.
  host.failCall(2);
  void* first = cardData.pfnCspAlloc(1);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(cardData.pfnCspAlloc(1), nullptr);
  void* third = cardData.pfnCspAlloc(1);
  EXPECT_NE(third, nullptr);
  host.failAbove(100);
  EXPECT_EQ(cardData.pfnCspAlloc(101), nullptr);
  // A refused reallocation leaves the old block held, so the result is not assigned to a, which is
  // still freed below. This is the third failure, after the second one-byte request and the
  // 101-byte one.
  EXPECT_EQ(cardData.pfnCspReAlloc(a, 200), nullptr);
  EXPECT_EQ(host.failures(), 3u);
  host.failNothing();
  void* big = cardData.pfnCspAlloc(101);
  EXPECT_NE(big, nullptr);
  for (void* p : {static_cast<void*>(a), first, third, big}) cardData.pfnCspFree(p);
  EXPECT_EQ(host.liveBlocks(), 0u);
  EXPECT_EQ(host.badFrees(), 0u);
}

TEST(HostAllocatorTest, SecondFreeIsReported) {
  HostAllocator host;
  CARD_DATA cardData = makeCardData();
  void* p = cardData.pfnCspAlloc(8);
  cardData.pfnCspFree(p);
  EXPECT_NONFATAL_FAILURE(cardData.pfnCspFree(p), "does not hold");
  EXPECT_EQ(host.badFrees(), 1u);
}

// Two hosts side by side, each CARD_DATA with its own allocator's callbacks: a block goes back to
// the allocator that gave it, whichever was made last, and one freed through the other host's
// callbacks is reported there.
TEST(HostAllocatorTest, OwnCallbacksReachTheirAllocatorOnly) {
  HostAllocator first;
  CARD_DATA firstData = makeCardData();
  first.ownCallbacks(firstData);
  HostAllocator second;
  CARD_DATA secondData = makeCardData();
  second.ownCallbacks(secondData);
  void* p = firstData.pfnCspAlloc(8);
  void* q = secondData.pfnCspAlloc(8);
  EXPECT_EQ(first.liveBlocks(), 1u);
  EXPECT_EQ(second.liveBlocks(), 1u);
  // The refused block is counted against second and stays live in first, so firstData can still
  // free it below without a bad free there.
  EXPECT_NONFATAL_FAILURE(secondData.pfnCspFree(p), "does not hold");
  EXPECT_EQ(second.badFrees(), 1u);
  firstData.pfnCspFree(p);
  secondData.pfnCspFree(q);
  EXPECT_EQ(first.liveBlocks() + second.liveBlocks(), 0u);
  EXPECT_EQ(first.badFrees(), 0u);
}

TEST(HostCardDataTest, VersionSevenWithHostCallbacksThatMustNotBeCalled) {
  HostAllocator host;
  CARD_DATA cardData = makeCardData(5, 6);
  EXPECT_EQ(cardData.dwVersion, 7u);
  EXPECT_EQ(cardData.cbAtr, 5u);
  EXPECT_EQ(cardData.hSCardCtx, 5u);
  EXPECT_EQ(cardData.hScard, 6u);
  EXPECT_EQ(cardData.pvVendorSpecific, nullptr);
  EXPECT_EQ(cardData.pfnCardDeleteContext, nullptr);
  using AddFile = DWORD (*)(PVOID, LPWSTR, DWORD, PBYTE, SIZE_T);
  auto addFile = reinterpret_cast<AddFile>(cardData.pfnCspCacheAddFile);
  EXPECT_NONFATAL_FAILURE(addFile(nullptr, nullptr, 0, nullptr, 0), "pfnCspCacheAddFile called");
  EXPECT_EQ(host.calls(), 0u);
}

}  // namespace
