/*
 * Checks the parts that the reader services share: the service that stands in when no reader is
 * there, the wiping of minutiae storage, the relay of status codes to a caller's callback, and the
 * capture timeout. Ownership is checked with weak pointers, which expire once a callback is
 * destroyed, and wiping with WipeCheck, whose count of dirty blocks must stay 0.
 */
#include "scframework/biometric/biometricservice.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "scframework/biometric/tests/wipecheck.h"

namespace scframework::biometric {
namespace {

using testing::WipeCheck;

TEST(NoBiometricService, AnswersThatNoReaderIsThere) {
  std::unique_ptr<BiometricService> services[] = {
      makeNoBiometricService(), getBioInterface("USB\\VID", "123", true, nullptr), loadBioKitsInParallel(nullptr)};
  for (auto& service : services) {
    ASSERT_NE(service, nullptr);
    EXPECT_FALSE(service->initialize());
    EXPECT_FALSE(service->initializeDevice("USB\\VID", "123"));
    EXPECT_EQ(service->countBioDevice(), 0u);
    EXPECT_FALSE(service->setStatusLed(1));
    EXPECT_TRUE(service->getKitFolder().empty());
    // Starts filled, so that the null pointer expected below proves that getMinutiae released it.
    auto minutiae = std::make_unique<MinutiaeList>(MinutiaeList{{1, 2, 3}});
    int statusReports = 0;
    EXPECT_EQ(service->getMinutiae(minutiae, 0, 255, 0, 0, nullptr, [&](std::int32_t) { ++statusReports; }), 1u);
    EXPECT_EQ(minutiae, nullptr);
    EXPECT_EQ(statusReports, 0);
  }
}

TEST(NoBiometricService, ReleasesTheCallersListWipedAndTheCallback) {
  NoBiometricService service;
  auto minutiae = std::make_unique<MinutiaeList>(MinutiaeList{{0x11, 0x22, 0x33}, {0x44, 0x55, 0x66}});
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  BioStatusCallback callback = [token](std::int32_t) {};
  // The callback now holds the last strong reference, so the weak pointer expires only when the
  // callback itself is destroyed.
  token.reset();
  WipeCheck wipes;
  EXPECT_EQ(service.getMinutiae(minutiae, 0, 255, 0, 0, nullptr, std::move(callback)), 1u);
  EXPECT_EQ(minutiae, nullptr);
  EXPECT_TRUE(held.expired()) << "the callback is released";
  EXPECT_EQ(wipes.dirtyBlocks(), 0) << "the list's storage was wiped before it was freed";
}

TEST(MinutiaeList, StorageIsWipedWhenItGrowsAndWhenItGoes) {
  WipeCheck wipes;
  {
    MinutiaeList list;
    // Forty single insertions force the storage to grow, which leaves old blocks behind; the copy
    // adds storage of its own. Both lists are gone before the count is read.
    for (std::uint8_t i = 1; i <= 40; ++i) list.push_back({i, i, i});
    MinutiaeList copy = list;
    EXPECT_EQ(copy, list);
  }
  EXPECT_EQ(wipes.dirtyBlocks(), 0);
}

// The relay of status codes: each row reports its codes in turn to a fresh adapter.
TEST(ReportBioStatus, RelaysEachNewCodeThatCallersSee) {
  struct Row {
    const char* name;
    bool callback;
    std::vector<std::int32_t> codes;
    // One answer for each code reported: true when the code was taken as new and visible, even if
    // no callback is set.
    std::vector<bool> answers;
    std::vector<std::int32_t> relayed;
    // The status left in the adapter; it also records codes that are not relayed, such as -5.
    std::int32_t last;
  };
  // In the row 10, 12, 10 the 12 is not relayed but replaces the recorded status, so the second 10
  // counts as new and is relayed again. In 22, 22 the second is a repeat and is dropped.
  const Row rows[] = {
      {"same code twice", true, {22, 22}, {true, false}, {22}, 22},
      {"-1 then 22", true, {-1, 22}, {false, true}, {22}, 22},
      {"12 is recorded, never relayed", true, {12, 12}, {false, false}, {}, 12},
      {"12 between two 10s", true, {10, 12, 10}, {true, false, true}, {10, 10}, 10},
      {"22 without a callback", false, {22}, {true}, {}, 22},
      {"0 is the starting status", true, {0, 11}, {false, true}, {11}, 11},
      {"every relayed code",
       true,
       {0, 10, 11, 20, 21, 22, 23, 24, 25, 26},
       {false, true, true, true, true, true, true, true, true, true},
       {10, 11, 20, 21, 22, 23, 24, 25, 26},
       26},
      {"codes outside the set", true, {1, 9, 13, 19, 27, -5}, {false, false, false, false, false, false}, {}, -5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::int32_t> relayed;
    // A fresh adapter for each row, as the recorded status decides what counts as a repeat.
    BioStatusAdapter adapter;
    if (row.callback) adapter.m_statusCallback = [&](std::int32_t code) { relayed.push_back(code); };
    std::vector<bool> answers;
    for (std::int32_t code : row.codes) answers.push_back(reportBioStatus(&adapter, code));
    EXPECT_EQ(answers, row.answers);
    EXPECT_EQ(relayed, row.relayed);
    EXPECT_EQ(adapter.m_iLastStatus, row.last);
  }
  EXPECT_FALSE(reportBioStatus(nullptr, 22));
}

TEST(ReportBioStatus, ACaptureStartsWith22AndItsCallbackGoesWithTheAdapter) {
  std::vector<std::int32_t> relayed;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  // A capture that throws once its kit has started: the adapter, and with it the callback, is gone.
  const auto capture = [&](BioStatusCallback callback) {
    BioStatusAdapter adapter(std::move(callback));
    startBioCapture(adapter);
    EXPECT_EQ(adapter.m_iLastStatus, kBioStatusCapturing);
    // Unwinding destroys the adapter, which owns the callback by now; the expired pointer below
    // proves it.
    throw std::runtime_error("kit failure");
  };
  BioStatusCallback callback = [&relayed, token](std::int32_t code) { relayed.push_back(code); };
  token.reset();
  EXPECT_THROW(capture(std::move(callback)), std::runtime_error);
  EXPECT_EQ(relayed, std::vector<std::int32_t>{22});
  EXPECT_TRUE(held.expired());
}

TEST(BioCaptureTimeout, StartsAtTenSecondsAndKeepsWhatWasSet) {
  EXPECT_EQ(getBioCaptureTimeout(), 10u);
  setBioCaptureTimeout(25);
  EXPECT_EQ(getBioCaptureTimeout(), 25u);
  // The setting outlives the test, so the default is put back for whatever runs next.
  setBioCaptureTimeout(10);
}

}  // namespace
}  // namespace scframework::biometric
