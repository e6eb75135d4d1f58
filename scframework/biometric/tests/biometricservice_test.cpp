#include "scframework/biometric/biometricservice.h"

#include <gtest/gtest.h>

namespace scframework::biometric {
namespace {

TEST(NoBiometricService, AnswersThatNoReaderIsThere) {
  std::unique_ptr<BiometricService> services[] = {makeNoBiometricService(),
                                                  getBioInterface("USB\\VID", "123", true, nullptr),
                                                  loadBioKitsInParallel(nullptr)};
  for (auto& service : services) {
    ASSERT_NE(service, nullptr);
    EXPECT_FALSE(service->initialize());
    EXPECT_FALSE(service->initializeDevice("USB\\VID", "123"));
    EXPECT_EQ(service->countBioDevice(), 0u);
    EXPECT_FALSE(service->setStatusLed(1));
    EXPECT_TRUE(service->getKitFolder().empty());
    auto minutiae = std::make_unique<MinutiaeList>(MinutiaeList{{1, 2, 3}});
    int statusReports = 0;
    EXPECT_EQ(service->getMinutiae(minutiae, 0, 255, 0, 0, nullptr, [&](std::int32_t) { ++statusReports; }), 1u);
    EXPECT_EQ(minutiae, nullptr);
    EXPECT_EQ(statusReports, 0);
  }
}

TEST(BioCaptureTimeout, StartsAtTenSecondsAndKeepsWhatWasSet) {
  EXPECT_EQ(getBioCaptureTimeout(), 10u);
  setBioCaptureTimeout(25);
  EXPECT_EQ(getBioCaptureTimeout(), 25u);
  setBioCaptureTimeout(10);
}

}  // namespace
}  // namespace scframework::biometric
