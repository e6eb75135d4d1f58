#include "scframework/biometric/cogentservice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "minidriver/settings/filelogger.h"
#include "scframework/biometric/kitloader.h"
#include "scframework/biometric/servicechoice.h"
#include "scframework/core/textutils.h"
#include "scframework/iso7816/testing/logdirectory.h"
#include "tests/biokits/kittest.h"

namespace scframework::biometric {
namespace {

// The Cogent stand-ins loaded by a fresh registry; m_control is the capture library.
class CogentServiceTest : public biokits::StandInKitTest {
 protected:
  void SetUp() override {
    biokits::copyKit(BioKitId::Cogent, m_folder.path());
    ASSERT_TRUE(m_kits.loadCogentKit());
    m_control = m_kits.keptLibrary(BioKitId::Cogent, "CG4EssentialsApi.dll");
    m_extractor = m_kits.keptLibrary(BioKitId::Cogent, "BIOSDK710.dll");
    ASSERT_NE(m_control, nullptr);
    ASSERT_NE(m_extractor, nullptr);
    control<void (*)()>("CgTest_Reset")();
    extractor<void (*)()>("CgxTest_Reset")();
    // 45 then 48 is a pair stillFinger accepts, so a test that scripts nothing else gets a capture
    // that succeeds.
    previews({45, 48});
  }
  void TearDown() override {
    control<void (*)()>("CgTest_Reset")();  // the kit thread ends
    // The timeout is set by a free function and not on the service, so a test that shortened it to
    // 1 or 5 would otherwise pass that on to the next.
    setBioCaptureTimeout(10);
  }
  // Looks up a test function in the extractor library. Fn must match the export exactly, since the
  // cast checks nothing; a missing name throws, which fails the test instead of calling through a
  // null pointer.
  template <typename Fn>
  Fn extractor(const char* name) {
    void* symbol = GetProcAddress(m_extractor, name);
    if (symbol == nullptr) throw std::runtime_error(name);
    return reinterpret_cast<Fn>(symbol);
  }
  // The pointer handed over is valid only during this call, because the vector is a parameter and
  // ends with it.
  void previews(std::vector<double> darkness) {
    control<void (*)(const double*, int)>("CgTest_SetPreviews")(darkness.data(), static_cast<int>(darkness.size()));
  }
  // Scripts what one kit function answers, using the name it has in the trail.
  void status(const char* function, std::int32_t value) {
    control<void (*)(const char*, std::int32_t)>("CgTest_SetStatus")(function, value);
  }
  // Reading the trail also empties it, and the tests rely on this: a bare trail() call drops what
  // came before, so the next read holds only the later calls.
  std::string trail() { return control<const char* (*)()>("CgTest_Trail")(); }
  // A capture on another thread, ended by interrupt once the kit has streamed its previews.
  std::uint32_t interruptedCapture(CogentBiometricService& service, const std::function<void()>& interrupt) {
    // 10 and 60 make no still pair, so the capture stays in its wait until interrupt ends it.
    previews({10, 60});
    // 99 remains if the capture never assigns a result, and the list starts non-null so that the
    // null check below proves the capture cleared it.
    std::uint32_t result = 99;
    std::unique_ptr<MinutiaeList> minutiae = std::make_unique<MinutiaeList>(1);
    std::thread capturing([&] { result = capture(service, minutiae); });
    // Without this wait the interrupt could come before the kit had started, which is a different
    // case with its own test. The join must precede the checks, as the other thread writes result
    // and minutiae by reference.
    control<int (*)()>("CgTest_WaitStreamed")();
    interrupt();
    capturing.join();
    EXPECT_EQ(minutiae, nullptr);
    return result;
  }
  // A plain substring search: "Initialize" is also found in "DeInitialize", and a text with a
  // semicolon, such as "LED 2,0;DeInitialize", checks that two calls are adjacent.
  bool has(const std::string& calls, const std::string& call) { return calls.find(call) != std::string::npos; }

  HMODULE m_extractor = nullptr;
};

TEST_F(CogentServiceTest, AManualCaptureWithItsKitThreadAndWorkerThreads) {
  setBioCaptureTimeout(5);
  CogentBiometricService service(nullptr, m_kits);
  EXPECT_EQ(service.getKitFolder(), m_folder.path() + "\\");
  // Drops the calls made while the kit was loaded, so that the trail compared below begins with
  // the detection.
  trail();
  EXPECT_TRUE(service.initialize());
  EXPECT_EQ(service.countBioDevice(), 1u);
  EXPECT_EQ(extractor<int (*)()>("CgxTest_Inits")(), 1);
  std::vector<std::int32_t> relayed;
  std::unique_ptr<MinutiaeList> minutiae;
  ASSERT_EQ(capture(service, minutiae, [&](std::int32_t code) { relayed.push_back(code); }), kBioCaptureOk);
  ASSERT_NE(minutiae, nullptr);
  EXPECT_EQ(minutiae->size(), 2u);
  EXPECT_EQ(relayed, (std::vector<std::int32_t>{22, 10}));
  const std::string calls = trail();
  // Everything up to the first Start is compared as one string, which fixes the order of the setup
  // calls as well as their arguments.
  EXPECT_EQ(calls.substr(0, calls.find(";Start")),
            "GetConnectedScanner;Initialize 303;LED 2,1;RegisterDevice;RegisterPreview;RegisterResult;SetMode 1,500,0,0")
      << "the manual mode";
  EXPECT_TRUE(has(calls, "Start 1,0;LED 2,0;TakeResultImage;LED 2,0;Abort")) << calls;
  // A successful capture ends by de-initialising the kit, so a further capture needs another
  // initialize first.
  const std::string end = "LED 2,0;DeInitialize";
  EXPECT_EQ(calls.substr(calls.size() - end.size()), end) << calls;
  int first = 0, last = 0;
  // The rows are read back from the extractor, so this covers the flip inside the service's own
  // path and not just flipImageRows alone.
  extractor<void (*)(int*, int*)>("CgxTest_Image")(&first, &last);
  EXPECT_EQ(first, 3) << "the result image upside down: its last row first";
  EXPECT_EQ(last, 1);

  // Detection is repeated but the extractor's count stays at 1; compare the unplug test, where it
  // rises to 2.
  EXPECT_TRUE(service.initialize());
  EXPECT_EQ(extractor<int (*)()>("CgxTest_Inits")(), 1) << "the extractor is ready for the process";
  ASSERT_EQ(capture(service, minutiae), kBioCaptureOk) << "the kit was de-initialised";
}

TEST_F(CogentServiceTest, TheAutomaticModeTakesTheKitsResultImage) {
  // Not a still pair: success here shows that the automatic mode does not wait for stillFinger as
  // the manual one does.
  previews({10, 90});
  CogentBiometricService service(nullptr, m_kits);
  service.chooseAutomaticCapture(true);
  ASSERT_TRUE(service.initialize());
  trail();
  std::unique_ptr<MinutiaeList> minutiae;
  ASSERT_EQ(capture(service, minutiae), kBioCaptureOk);
  const std::string calls = trail();
  // The manual mode sends "SetMode 1,500,0,0" and "Start 1,0"; the third mode value and the second
  // start value change here.
  EXPECT_TRUE(has(calls, "SetMode 1,500,1,0;Start 1,1")) << calls;
  EXPECT_FALSE(has(calls, "TakeResultImage")) << calls;
}

TEST_F(CogentServiceTest, StillFingerDetection) {
  struct Case {
    std::vector<double> previews;
    bool still;
  };
  // The tolerated change grows with darkness: 40 to 44 is still although it differs by 4, while 25
  // to 27 is not with a difference of 2, and 25 to 25.4 is. Two equal values are not enough when
  // faint: 19 twice is refused, 39 twice accepted.
  const Case cases[] = {{{45, 48}, true}, {{25, 27}, false}, {{25, 25.4}, true}, {{19, 19}, false},
                        {{40, 44}, true}, {{39, 39}, true},  {{-1, -1}, false}};
  for (const Case& c : cases) {
    // A row of -1 reaches stillFinger as 0 and 0, so two blank previews must not pass for a
    // motionless finger.
    const double a = c.previews[0] < 0 ? 0 : c.previews[0];
    const double b = c.previews[1] < 0 ? 0 : c.previews[1];
    EXPECT_EQ(stillFinger(a, b), c.still) << a << " " << b;
  }
  // Through the kit's previews: only a still pair stores an image; a wait without one times out.
  setBioCaptureTimeout(1);
  // The first script never yields a still pair and runs into the one-second timeout. In the
  // second, 25 and 27 have to be passed over before 25 and 25.4 are accepted.
  for (const Case& c : {Case{{25, 27, 19, 19, -1, -1}, false}, Case{{25, 27, 25, 25.4}, true}}) {
    previews(c.previews);
    CogentBiometricService service(nullptr, m_kits);
    ASSERT_TRUE(service.initialize());
    trail();
    std::unique_ptr<MinutiaeList> minutiae;
    EXPECT_EQ(capture(service, minutiae), c.still ? kBioCaptureOk : kBioCaptureNoFingerprint);
    EXPECT_EQ(has(trail(), "TakeResultImage"), c.still);
  }
  const std::vector<unsigned char> none;
  // With a zero dimension there are no pixels to average, and the answer must be 0 instead of a
  // division by zero.
  const cogent::ImageDescriptor empty{none.data(), 0, 3, {}};
  EXPECT_EQ(imageDarkness(&empty), 0);
  // The four values add up to 510, and 510 / 4 = 127.5: the average keeps its fraction.
  const unsigned char pixels[] = {255, 0, 155, 100};
  const cogent::ImageDescriptor four{pixels, 2, 2, {}};
  EXPECT_DOUBLE_EQ(imageDarkness(&four), 127.5);
}

TEST_F(CogentServiceTest, Flip) {
  struct Case {
    std::vector<unsigned char> image;
    std::int32_t width, height;
    std::vector<unsigned char> after;
  };
  // Rows swap around the middle: 1 2 | 3 4 | 5 6 becomes 5 6 | 3 4 | 1 2. Bytes beyond width times
  // height stay put (the 9), and a buffer too short for its dimensions (5 bytes for 2x3), a zero
  // dimension or a single row leaves the image unchanged.
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 6}, 2, 3, {5, 6, 3, 4, 1, 2}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 2, 4, {7, 8, 5, 6, 3, 4, 1, 2}},
      {{1, 2, 3, 4, 5, 6, 9}, 2, 3, {5, 6, 3, 4, 1, 2, 9}},
      {{1, 2, 3, 4, 5}, 2, 3, {1, 2, 3, 4, 5}},
      {{1, 2, 3}, 0, 3, {1, 2, 3}},
      {{1, 2, 3}, 3, 0, {1, 2, 3}},
      {{1, 2, 3}, 3, 1, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    core::IntBuffer<unsigned char> image(c.image.data(), c.image.size());
    flipImageRows(image, c.width, c.height);
    EXPECT_EQ(std::vector<unsigned char>(image.data(), image.data() + image.size()), c.after)
        << c.width << "x" << c.height;
  }
}

TEST_F(CogentServiceTest, DetectionRecordsAndNames) {
  struct Case {
    std::int32_t present, connected;
    const char* name;
    std::uint32_t count;
  };
  // A scanner counts when present is non-zero (7 will do) and connected is exactly 1 (2 will not).
  // With a device name that does not match, the count is 0 even though the scanner is there.
  const Case cases[] = {{1, 1, "", 1}, {0, 1, "", 0}, {1, 2, "", 0}, {1, 0, "", 0}, {7, 1, "", 1},
                        {1, 1, "USB\\VID_1\\READER", 0}};
  for (const Case& c : cases) {
    control<void (*)(std::int32_t, std::int32_t)>("CgTest_SetScanner")(c.present, c.connected);
    CogentBiometricService service(nullptr, m_kits);
    // True even when no scanner is counted; the count, not this result, tells whether a capture
    // can work.
    EXPECT_TRUE(service.initializeDevice(c.name, "SN"));
    EXPECT_EQ(service.countBioDevice(), c.count) << c.present << " " << c.connected << " " << c.name;
    std::unique_ptr<MinutiaeList> minutiae;
    EXPECT_EQ(capture(service, minutiae), c.count == 1 ? kBioCaptureOk : kBioCaptureFailed);
    // The scanner is made good again, so only the name given earlier can still keep the count at
    // 0: initialize without a name reuses it.
    control<void (*)(std::int32_t, std::int32_t)>("CgTest_SetScanner")(1, 1);
    EXPECT_TRUE(service.initialize());
    EXPECT_EQ(service.countBioDevice(), std::string(c.name).empty() ? 1u : 0u) << "the remembered name";
  }
}

TEST_F(CogentServiceTest, ATimeoutLeavesTheKitInitialised) {
  setBioCaptureTimeout(1);
  previews({10, 60, 10});
  CogentBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  trail();
  std::unique_ptr<MinutiaeList> minutiae;
  EXPECT_EQ(capture(service, minutiae), kBioCaptureNoFingerprint);
  const std::string calls = trail();
  // A timeout aborts the capture but leaves the kit initialised. The next capture then fails
  // without reaching Start, and it takes finalize and a new initialize before one succeeds.
  EXPECT_FALSE(has(calls, "DeInitialize")) << calls;
  EXPECT_TRUE(has(calls, "Abort")) << calls;
  EXPECT_EQ(capture(service, minutiae), kBioCaptureFailed);
  EXPECT_FALSE(has(trail(), "Start")) << "no capture";
  service.finalize();
  EXPECT_TRUE(has(trail(), "LED 2,0;DeInitialize"));
  ASSERT_TRUE(service.initialize());
  previews({45, 48});
  EXPECT_EQ(capture(service, minutiae), kBioCaptureOk);
}

TEST_F(CogentServiceTest, UnplugOnAKitThreadDuringTheWait) {
  CogentBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  EXPECT_EQ(interruptedCapture(service, [&] { control<void (*)()>("CgTest_Unplug")(); }), kBioCaptureCancelled);
  std::unique_ptr<MinutiaeList> minutiae;
  EXPECT_EQ(service.countBioDevice(), 0u);
  EXPECT_EQ(capture(service, minutiae), kBioCaptureFailed) << "no scanner counted";
  ASSERT_TRUE(service.initialize());
  // After an unplug the next detection initialises the extractor again, unlike a repeated
  // initialize after a normal capture.
  EXPECT_EQ(extractor<int (*)()>("CgxTest_Inits")(), 2) << "the extractor made ready again";
}

TEST_F(CogentServiceTest, ACancelFromAnotherThreadLastsUntilTheNextDetection) {
  CogentBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  EXPECT_EQ(interruptedCapture(service, [&] { service.cancel(); }), kBioCaptureCancelled);
  std::unique_ptr<MinutiaeList> minutiae;
  // A cancelled capture does de-initialise the kit, where a timed-out one does not.
  EXPECT_TRUE(has(trail(), "LED 2,0;DeInitialize"));
  // These previews would give a successful capture, so the cancelled result below can only come
  // from the earlier cancel, which initialize then clears.
  previews({45, 48});
  EXPECT_EQ(capture(service, minutiae), kBioCaptureCancelled);
  EXPECT_FALSE(has(trail(), "Start")) << "ended at the first cancel test";
  ASSERT_TRUE(service.initialize());
  EXPECT_EQ(capture(service, minutiae), kBioCaptureOk);
}

// A cancel before the kit captures stops the capture; the next detection captures again.
TEST_F(CogentServiceTest, ACancelBeforeTheCaptureIsKeptForIt) {
  biokits::expectEarlyCancelsStopTheCapture<CogentBiometricService>(
      m_kits, 
      [&] {
        // Emptied first, so that a TakeResultImage found afterwards belongs to this run.
        trail();
        previews({45, 48});
      },
      [&] { return has(trail(), "TakeResultImage"); });
}

TEST_F(CogentServiceTest, FailedStepsAndExtraction) {
  struct Case {
    const char* function;
    std::int32_t status;
    int extractorMode;
    std::uint32_t result;
  };
  // A failing kit step gives 1 and a failing extraction 7, whichever of the two extractor modes is
  // set. The extraction rows name no function, so the kit itself succeeds in them.
  const Case cases[] = {
      {"Initialize", 1, 0, 1},    {"LED", -1, 0, 1},   {"RegisterDevice", 1, 0, 1}, {"RegisterPreview", 1, 0, 1},
      {"RegisterResult", 1, 0, 1}, {"SetMode", 1, 0, 1}, {"Start", 1, 0, 1},         {"TakeResultImage", 1, 0, 1},
      {"", 0, 1, 7},               {"", 0, 2, 7},
  };
  for (const Case& c : cases) {
    // Clears the status of the previous row; a TakeResultImage failure carried over would turn the
    // extraction rows from 7 into 1.
    control<void (*)()>("CgTest_Reset")();
    previews({45, 48});
    status(c.function, c.status);
    extractor<void (*)(int)>("CgxTest_SetMode")(c.extractorMode);
    CogentBiometricService service(nullptr, m_kits);
    ASSERT_TRUE(service.initialize());
    std::unique_ptr<MinutiaeList> minutiae = std::make_unique<MinutiaeList>(1);
    EXPECT_EQ(capture(service, minutiae), c.result) << c.function << " " << c.extractorMode;
    EXPECT_EQ(minutiae, nullptr);
    // Read while the service is alive, because its destructor finalizes too. When Initialize
    // itself failed there is nothing to de-initialise.
    EXPECT_EQ(has(trail(), "DeInitialize"), c.result == 1 && std::string(c.function) != "Initialize")
        << c.function << ": de-initialised unless 7";
  }
}

TEST_F(CogentServiceTest, TraceLines) {
  iso7816::testing::LogDirectory logs;
  {
    FileLogger logger(core::toWide(logs.path()).c_str(), u"bio", 6);
    // Declared after the logger it points to, so it is destroyed first and its finalize lines
    // still reach the log; the block closes before the lines are taken.
    CogentBiometricService service(&logger, m_kits);
    std::unique_ptr<MinutiaeList> minutiae;
    service.initialize();
    service.countBioDevice();
    capture(service, minutiae);
    service.cancel();
  }
  const std::string m = "\tCogentBiometricService::";
  EXPECT_EQ(logs.takeLines(),
            (std::vector<std::string>{
                m + "initialize", m + "initializeDevice", m + "initializeDevice (Return = 1)",
                m + "initialize (Return = 1)", m + "countBioDevice (Return = 1)", m + "getMinutiae",
                m + "getMinutiae::tryStartCapture", m + "getMinutiae::tryTakeImage",
                m + "getMinutiae::tryExtractTemplate", m + "getMinutiae (Return = 00000000)", m + "cancel",
                m + "finalize", m + "finalize (Return)"}));
}

TEST(CogentKitLoading, TheProbe) {
  namespace fs = std::filesystem;
  // The scanner query at loading: 0 and -603 accept the kit.
  for (const auto& [status, usable] : {std::pair<const char*, bool>{"0", true}, {"-603", true}, {"-602", false},
                                       {"1", false}}) {
    biokits::TempFolder folder;
    biokits::copyKit(BioKitId::Cogent, folder.path());
    setenv("CGTEST_SCANNER_STATUS", status, 1);
    BioKitRegistry kits({[&] { return folder.path(); }, [] { return std::string(); }}, biokits::standInDigests());
    EXPECT_EQ(kits.loadCogentKit(), usable) << status;
    unsetenv("CGTEST_SCANNER_STATUS");
    EXPECT_EQ(kits.keptLibrary(BioKitId::Cogent, "BIOSDK710.dll") != nullptr, usable);
  }
  const std::string capture = "CG4EssentialsApi.dll";
  // Every variant without one of the sixteen functions.
  int variants = 0;
  for (const biokits::StandInFile& file : biokits::standInFiles()) {
    if (file.kit != "Cogent" || file.release < 11) continue;
    ++variants;
    biokits::TempFolder folder;
    biokits::copyKit(BioKitId::Cogent, folder.path());
    fs::copy_file(file.path, fs::path(folder.path()) / file.name, fs::copy_options::overwrite_existing);
    BioKitDigests digests = biokits::standInDigests();
    // The variant's own digest is listed, so the file passes the digest check and the refusal must
    // come from the missing function.
    digests[file.name] = {file.digest};
    BioKitRegistry kits({[&] { return folder.path(); }, [] { return std::string(); }}, digests);
    EXPECT_FALSE(kits.loadCogentKit()) << file.path;
    EXPECT_EQ(kits.keptLibrary(BioKitId::Cogent, capture), nullptr);
    EXPECT_EQ(kits.keptLibrary(BioKitId::Cogent, "BIOSDK710.dll"), nullptr);
  }
  // Guards against a loop that matched no file and so checked nothing.
  EXPECT_EQ(variants, 16);
}

}  // namespace
}  // namespace scframework::biometric
