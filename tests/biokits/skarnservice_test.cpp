#include "scframework/biometric/skarnservice.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "minidriver/settings/filelogger.h"
#include "platform/process.h"
#include "platform/tarselsdk.h"
#include "scframework/biometric/kitloader.h"
#include "scframework/biometric/servicechoice.h"
#include "scframework/core/textutils.h"
#include "scframework/iso7816/testing/logdirectory.h"
#include "tests/biokits/kittest.h"

namespace scframework::biometric {
namespace {

// The Skarn stand-in loaded by a fresh registry, and its control interface on the kept SDK.
class SkarnServiceTest : public biokits::StandInKitTest {
 protected:
  // The files must be in the folder before the registry loads them. The fatal assertions end the
  // setup before a control is looked up on a null handle.
  void SetUp() override {
    biokits::copyKit(BioKitId::Skarn, m_folder.path());
    ASSERT_TRUE(m_kits.loadSkarnKit());
    m_control = m_kits.keptLibrary(BioKitId::Skarn, "TARSEL_SDK.dll");
    ASSERT_NE(m_control, nullptr);
    control<void (*)()>("TarselTest_Reset")();
  }
  // The timeout belongs to the process, not to the service, so a test that changes it would
  // otherwise affect the tests after it.
  void TearDown() override { setBioCaptureTimeout(10); }

  void sensors(std::vector<const char*> names) {
    control<void (*)(const char* const*, int)>("TarselTest_SetSensors")(names.data(), static_cast<int>(names.size()));
  }
  // One code for each SDK step of a capture: 0 lets the step succeed, another value makes the
  // capture end there.
  void results(int open, int capture, int templ) {
    control<void (*)(std::int32_t, std::int32_t, std::int32_t)>("TarselTest_SetResults")(open, capture, templ);
  }
  void templ(std::vector<std::uint8_t> bytes) {
    control<void (*)(const std::uint8_t*, std::uint32_t)>("TarselTest_SetTemplate")(
        bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }
  // Names the SDK step that raises an exception; an empty string lets the calls succeed again.
  void throwAt(const char* where) { control<void (*)(const char*)>("TarselTest_SetThrow")(where); }
  std::string opened() { return control<const char* (*)()>("TarselTest_Opened")(); }
  // The lists value falls back to 0 when template lists are released, while cancels and captures
  // count calls.
  struct Counts {
    int cancels, devices, lists, captures;
  };
  Counts counts() {
    Counts c{};
    control<void (*)(int*, int*, int*, int*)>("TarselTest_Counts")(&c.cancels, &c.devices, &c.lists, &c.captures);
    return c;
  }

};

// The return value of a detection tells whether the kit is usable, and the device count tells
// whether a sensor matched. The two are checked separately because an unknown serial number gives
// true with a count of 0.
TEST_F(SkarnServiceTest, SensorsByReaderSerialNumber) {
  sensors({"SN-A", "SN-B"});
  templ({1, 2, 3});
  SkarnBiometricService service(nullptr, m_kits);
  EXPECT_EQ(service.countBioDevice(), 0u) << "before any initialization";
  EXPECT_TRUE(service.initializeDevice("USB\\X", "SN-C")) << "the kit is usable";
  EXPECT_EQ(service.countBioDevice(), 0u) << "no sensor has the serial number";
  // Starts with a list so that the null check below proves a failed capture clears the caller's
  // pointer.
  std::unique_ptr<MinutiaeList> minutiae = std::make_unique<MinutiaeList>(1);
  EXPECT_EQ(capture(service, minutiae), kBioCaptureFailed);
  EXPECT_EQ(minutiae, nullptr);

  // An empty serial number matches both sensors, so the count is 2, and it also replaces the
  // unmatched SN-C from the call before.
  EXPECT_TRUE(service.initializeDevice("", ""));
  EXPECT_EQ(service.countBioDevice(), 2u);
  EXPECT_EQ(capture(service, minutiae), kBioCaptureOk);
  EXPECT_EQ(opened(), "SN-A 10000") << "without a serial number: the first sensor";

  EXPECT_TRUE(service.initializeDevice("", "SN-B"));
  EXPECT_EQ(service.countBioDevice(), 1u);
  EXPECT_TRUE(service.initialize()) << "keeps the serial number";
  EXPECT_EQ(service.countBioDevice(), 1u);
  EXPECT_EQ(capture(service, minutiae), kBioCaptureOk);
  EXPECT_EQ(opened(), "SN-B 10000") << "the sensor matched by serial number, not sensor 0";
}

// Three template bytes make one minutia and an incomplete tail is dropped: 6 and 7 bytes both give
// 2 minutiae, and 2 bytes give an empty list with a successful result.
TEST_F(SkarnServiceTest, CaptureArgumentsAndTemplates) {
  sensors({"SN-A"});
  setBioCaptureTimeout(25);
  SkarnBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  for (std::size_t size : {6u, 7u, 2u}) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(0x10 + i);
    templ(bytes);
    std::unique_ptr<MinutiaeList> minutiae;
    ASSERT_EQ(capture(service, minutiae), kBioCaptureOk) << size;
    ASSERT_NE(minutiae, nullptr);
    EXPECT_EQ(minutiae->size(), size / 3) << size;
    // The 2-byte template gives an empty list, so index 1 may be read only for the longer ones.
    // Its bytes are those at offsets 3 to 5, which the loop filled with 0x13, 0x14 and 0x15.
    if (size >= 6) {
      EXPECT_EQ((*minutiae)[1], (Minutia{0x13, 0x14, 0x15}));
    }
  }
  std::uint64_t args[20] = {};
  const int zeros = control<int (*)(std::uint64_t*)>("TarselTest_CaptureArgs")(args);
  EXPECT_EQ(zeros, 1024) << "a 1024-byte buffer of zeros";
  EXPECT_EQ(args[7], reinterpret_cast<std::uintptr_t>(&skarnCaptureCallback));
  EXPECT_NE(args[8], 0u) << "the capture's adapter";
  EXPECT_NE(args[9], 0u) << "the capture's template list";
  EXPECT_NE(args[12], 0u) << "the buffer";
  // These four are addresses that differ from run to run. They are zeroed once checked, so that
  // the whole array can be compared with fixed values; the first of those is the timeout of 25 set
  // above.
  args[7] = args[8] = args[9] = args[12] = 0;
  const std::uint64_t expected[20] = {25, 1, 8, 0, 255, 1, 1, 0, 0, 0, 0, 0, 0, 0, 3, 2, 0, 0, 0, 0};
  for (int i = 0; i < 20; ++i) EXPECT_EQ(args[i], expected[i]) << "argument " << i + 1;
}

TEST_F(SkarnServiceTest, StatusCodesOfACapture) {
  sensors({"SN-A"});
  templ({1, 2, 3});
  // The order matters, because 9 must come before 8 to show its effect. Read in sequence, states 0
  // to 7 relay 22 to 26, then 20, 21 and 11, and the last three states add a single 0 between
  // them.
  const std::vector<std::int32_t> live = {9, 8, 0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 42};
  control<void (*)(const std::int32_t*, int)>("TarselTest_SetLiveStates")(live.data(), static_cast<int>(live.size()));
  SkarnBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  std::vector<std::int32_t> relayed;
  std::unique_ptr<MinutiaeList> minutiae;
  ASSERT_EQ(capture(service, minutiae, [&](std::int32_t code) { relayed.push_back(code); }), kBioCaptureOk);
  EXPECT_EQ(relayed, (std::vector<std::int32_t>{22, 10, 22, 23, 24, 25, 26, 20, 21, 11, 0, 10}))
      << "22 first; live state 9 is recorded, not relayed, and 8 then relays 10; 10 once captured";
}

// Two SDK codes may share a result, as -64 and -65 both give 8. Codes without an entry of their
// own, such as -6, -1 and the positive 5, fall back to 1.
TEST_F(SkarnServiceTest, SdkErrorsMapToResults) {
  const std::pair<std::int32_t, std::uint32_t> table[] = {
      {0, 0},   {-2, 3},  {-3, 4},  {-5, 5},  {-19, 7}, {-26, 2},  {-42, 9},  {-46, 10}, {-47, 11},
      {-64, 8}, {-65, 8}, {-66, 15}, {-73, 14}, {-74, 13}, {-75, 12}, {-6, 1},   {-1, 1},   {5, 1}};
  for (const auto& [sdk, result] : table) EXPECT_EQ(mapSkarnError(sdk), result) << sdk;
}

TEST_F(SkarnServiceTest, TraceLines) {
  sensors({"SN-A"});
  templ({1, 2, 3, 4, 5, 6});
  iso7816::testing::LogDirectory logs;
  {
    // The block ends the service before the logger, since locals are destroyed in reverse order.
    // The service's finalize lines therefore still reach the log, and the file is read after the
    // logger is gone.
    FileLogger logger(core::toWide(logs.path()).c_str(), u"bio", 6);
    SkarnBiometricService service(&logger, m_kits);
    std::unique_ptr<MinutiaeList> minutiae;
    service.initializeDevice("USB\\VID_1", "SN-A");
    service.countBioDevice();
    capture(service, minutiae);
    // The failures move one step further each time: opening, capturing, then fetching the
    // template. The trace shows how far each got, so a failed opening has no Capture line. The
    // expected texts are exact, including the missing 0x in the opening failure.
    results(-19, 0, 0);
    capture(service, minutiae);
    results(0, -19, 0);
    capture(service, minutiae);
    results(0, 0, -6);
    capture(service, minutiae);
    service.cancel();
  }
  const std::string m = "\tSkarnBiometricService::";
  EXPECT_EQ(logs.takeLines(),
            (std::vector<std::string>{
                m + "initializeDevice ('USB\\VID_1' - 'SN-A')", m + "initializeDevice (Return = 1)",
                m + "countBioDevice (Return = 1)",
                m + "getMinutiae", m + "getMinutiae --> Capture", m + "getMinutiae --> GetTemplate",
                m + "getMinutiae (Return = 0x00000000)",
                m + "getMinutiae", m + "getMinutiae (Return = 00000007 : TarselErr = -19)",
                m + "getMinutiae", m + "getMinutiae --> Capture", m + "getMinutiae (Return = 0x00000007 : TarselErr = -19)",
                m + "getMinutiae", m + "getMinutiae --> Capture", m + "getMinutiae --> GetTemplate",
                m + "getMinutiae (Return = 0x00000001 : TarselErr = -6)",
                m + "cancel", m + "finalize", m + "finalize (Return)"}));
}

TEST_F(SkarnServiceTest, CancelEndsABlockedCaptureFromAnotherThread) {
  sensors({"SN-A"});
  SkarnBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  // A cancel with no capture running is remembered by the service, so without the second detection
  // it would stop the capture started below.
  service.cancel();
  EXPECT_EQ(counts().cancels, 0) << "no capture runs: the SDK is not called";
  ASSERT_TRUE(service.initialize()) << "the detection drops the kept cancel";

  control<void (*)(int)>("TarselTest_SetBlocking")(1);
  std::uint32_t result = 99;
  std::unique_ptr<MinutiaeList> minutiae = std::make_unique<MinutiaeList>(2);
  std::thread capturing([&] { result = capture(service, minutiae); });
  // The cancel must come after the SDK has begun to capture. An earlier one would be handled
  // inside the service, and the SDK's cancel count would stay at 0.
  control<void (*)()>("TarselTest_WaitCapturing")();
  service.cancel();
  // Joining first makes it valid to read the result and the list that the other thread writes.
  capturing.join();
  EXPECT_EQ(result, kBioCaptureCancelled);
  EXPECT_EQ(minutiae, nullptr);
  EXPECT_EQ(counts().cancels, 1);
}

// A cancel before the SDK captures stops the capture without it; the next detection captures again.
TEST_F(SkarnServiceTest, ACancelBeforeTheCaptureIsKeptForIt) {
  sensors({"SN-A"});
  templ({1, 2, 3});
  int captures = 0;
  biokits::expectEarlyCancelsStopTheCapture<SkarnBiometricService>(
      m_kits, [&] { captures = counts().captures; },
                                                          [&] { return counts().captures != captures; });
}

TEST_F(SkarnServiceTest, AThrowingCaptureReachesTheCallerWithEverythingReleased) {
  sensors({"SN-A"});
  SkarnBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  throwAt("capture");
  // The callback holds a second reference to this value, so a count of 1 after the exception
  // proves that no copy of the callback is left.
  auto held = std::make_shared<int>(1);
  std::unique_ptr<MinutiaeList> minutiae;
  EXPECT_THROW(capture(service, minutiae, [held](std::int32_t) {}), std::runtime_error)
      << "the stand-in's exception crosses the library boundary";
  EXPECT_EQ(held.use_count(), 1) << "the callback (and the adapter owning it) is released";
  EXPECT_EQ(counts().lists, 0) << "the template list is released";
  service.cancel();
  EXPECT_EQ(counts().cancels, 0) << "no capture is left marked as running";

  // Unlike cancel, finalize calls the SDK's cancel even when no capture runs, so the count rises
  // to 1 although that call throws.
  throwAt("cancel");
  service.finalize();  // the SDK's exception stays inside
  EXPECT_EQ(counts().cancels, 1);
}

// An exception during the sensor search is turned into a false result, and the registry then
// refuses the kit for good, unlike a throwing capture, which passes its exception on.
TEST_F(SkarnServiceTest, AnSdkFaultWhileSearchingMakesTheKitUnusable) {
  sensors({"SN-A"});
  SkarnBiometricService service(nullptr, m_kits);
  throwAt("enum");
  EXPECT_FALSE(service.initializeDevice("", "SN-A"));
  EXPECT_FALSE(m_kits.loadSkarnKit());
  // The SDK works again from here, so the failures below come from the registry's refusal and not
  // from a new exception.
  throwAt("");
  EXPECT_FALSE(service.initialize());
  std::unique_ptr<MinutiaeList> minutiae;
  EXPECT_EQ(capture(service, minutiae), kBioCaptureFailed);
  EXPECT_EQ(service.getKitFolder(), "");
}

TEST_F(SkarnServiceTest, KitFolderAndServiceChoice) {
  sensors({"SN-A"});
  SkarnBiometricService service(nullptr, m_kits);
  EXPECT_EQ(service.getKitFolder(), m_folder.path() + "\\");
  EXPECT_FALSE(service.setStatusLed(1));
  const std::vector<BioKit> kits = bioKitTable(m_kits);
  auto chosen = getAnyBioInterface(kits, nullptr);
  ASSERT_NE(dynamic_cast<SkarnBiometricService*>(chosen.get()), nullptr);
  // A service counts no device before a detection, so a count of 1 shows that the choice has
  // already run one.
  EXPECT_EQ(chosen->countBioDevice(), 1u);
}

}  // namespace
}  // namespace scframework::biometric
