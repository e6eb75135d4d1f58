/*
 * Checks that a critical section can be entered twice by its owner, is closed to a second thread
 * meanwhile, and is open to it again after as many leaves as enters.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/sync.h"

namespace {

TEST(CriticalSectionTest, RecursiveForItsOwnerClosedToOthers) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EXPECT_TRUE(TryEnterCriticalSection(&section));
  BOOL otherThread = TRUE;
  std::thread([&] { otherThread = TryEnterCriticalSection(&section); }).join();
  EXPECT_FALSE(otherThread);
  LeaveCriticalSection(&section);
  LeaveCriticalSection(&section);
  std::thread([&] {
    otherThread = TryEnterCriticalSection(&section);
    if (otherThread) LeaveCriticalSection(&section);
  }).join();
  EXPECT_TRUE(otherThread);
  DeleteCriticalSection(&section);
}

}  // namespace
