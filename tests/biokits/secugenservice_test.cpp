#include "scframework/biometric/secugenservice.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "minidriver/settings/filelogger.h"
#include "platform/devicetree.h"
#include "platform/process.h"
#include "scframework/biometric/kitloader.h"
#include "scframework/biometric/servicechoice.h"
#include "scframework/core/textutils.h"
#include "scframework/iso7816/testing/logdirectory.h"
#include "tests/biokits/kittest.h"

namespace scframework::biometric {
namespace {

// A 0x0400 record: the header, n at byte 27, n three-byte minutiae from byte 28.
std::vector<unsigned char> record(std::uint8_t n) {
  std::vector<unsigned char> bytes = {0x46, 0x4D, 0x52, 0x00, 0x20, 0x32, 0x30, 0x00};
  // Fills up to index 26, so that the count pushed next lands at byte 27. record(2) is then 28 + 6
  // = 34 bytes long and its minutiae are 40 41 42 and 43 44 45 in hexadecimal.
  bytes.resize(27, 0x11);
  bytes.push_back(n);
  for (unsigned i = 0; i < 3u * n; ++i) bytes.push_back(static_cast<unsigned char>(0x40 + i));
  return bytes;
}

// The SecuGen stand-in loaded by a fresh registry, and its control interface.
class SecuGenServiceTest : public biokits::StandInKitTest {
 protected:
  // The kit must be in the folder before the registry loads it. The control library is the one the
  // registry kept, so that the tests script the same state the service runs on.
  void SetUp() override {
    biokits::copyKit(BioKitId::SecuGen, m_folder.path());
    ASSERT_TRUE(m_kits.loadSecuGenKit());
    m_control = m_kits.keptLibrary(BioKitId::SecuGen, "sgfplib.dll");
    ASSERT_NE(m_control, nullptr);
    EXPECT_EQ(trail(), "Create;Terminate") << "the probe";
    control<void (*)()>("SgTest_Reset")();
    sensors({{7, 70}});
    templ(record(2));
  }
  // The timeout is set through a free function and outlives the fixture, so a test that shortens
  // it would affect the next one. The cancel test relies on 10, which reaches the kit as 10000 ms.
  void TearDown() override { setBioCaptureTimeout(10); }

  // Flattens the pairs for the C interface: {{7, 70}, {8, 80}} becomes 7, 70, 8, 80 with a count
  // of 2, which is pairs and not integers. An empty list passes count 0.
  void sensors(std::vector<std::pair<std::uint32_t, std::uint32_t>> list) {
    std::vector<std::uint32_t> fields;
    for (auto [name, id] : list) fields.insert(fields.end(), {name, id});
    control<void (*)(const std::uint32_t*, int)>("SgTest_SetSensors")(fields.data(), static_cast<int>(list.size()));
  }
  // A negative size or count means "take it from the bytes", so a test can make the kit report a
  // value that disagrees with the template. The parameters are 64 bits wide so that -1 stays
  // distinct from each 32-bit value. The default count reads byte 27 and needs at least 28 bytes.
  void templ(const std::vector<unsigned char>& bytes, std::int64_t size = -1, std::int64_t minutiae = -1) {
    control<void (*)(const unsigned char*, std::uint32_t, std::uint32_t, std::uint32_t)>("SgTest_SetTemplate")(
        bytes.data(), static_cast<std::uint32_t>(bytes.size()),
        static_cast<std::uint32_t>(size >= 0 ? size : static_cast<std::int64_t>(bytes.size())),
        static_cast<std::uint32_t>(minutiae >= 0 ? minutiae : bytes[27]));
  }
  void status(const char* function, std::uint32_t value) {
    control<void (*)(const char*, std::uint32_t)>("SgTest_SetStatus")(function, value);
  }
  // The text is copied into a string at once, because the next SgTest_Trail call overwrites the
  // buffer behind the returned pointer.
  std::string trail() { return control<const char* (*)()>("SgTest_Trail")(); }
  int liveHandles() { return control<int (*)()>("SgTest_LiveHandles")(); }

};

TEST_F(SecuGenServiceTest, AWholeCaptureWithItsKitCalls) {
  setBioCaptureTimeout(3);
  sensors({{7, 70}, {8, 80}});
  SecuGenBiometricService service(nullptr, m_kits);
  EXPECT_EQ(service.getKitFolder(), m_folder.path() + "\\");
  ASSERT_TRUE(service.initializeDevice("", "SN"));
  EXPECT_EQ(service.countBioDevice(), 2u) << "an empty name counts every sensor";
  EXPECT_EQ(liveHandles(), 1);
  // Drops the calls made by the initialization, so that the comparison below starts with the
  // capture.
  trail();
  std::vector<std::int32_t> relayed;
  std::unique_ptr<MinutiaeList> minutiae;
  ASSERT_EQ(capture(service, minutiae, [&](std::int32_t code) { relayed.push_back(code); }), kBioCaptureOk);
  ASSERT_NE(minutiae, nullptr);
  EXPECT_EQ(*minutiae, (MinutiaeList{{0x40, 0x41, 0x42}, {0x43, 0x44, 0x45}}));
  EXPECT_EQ(relayed, (std::vector<std::int32_t>{22, 10}));
  EXPECT_EQ(trail(),
            "Init 7;SetTemplateFormat 1024;OpenDevice 70;GetDeviceInfo zeroed;GetMaxTemplateSize;"
            "SetCallBackFunction 1 set;SetLedOn 1;GetImageEx 3000 60 nowindow;GetImageQuality 4x3;"
            "CreateTemplate 0,1,0,77;GetTemplateSize 66;GetNumOfMinutiae 1024;"
            "SetCallBackFunction 1 null;SetLedOn 0;CloseDevice")
      << "the first sensor; the template size preset to the buffer's 64 + 2 bytes";
  // The count and the failed capture that follow must not reach the kit: the trail read after them
  // holds Terminate alone.
  service.finalize();
  EXPECT_EQ(liveHandles(), 0);
  EXPECT_EQ(service.countBioDevice(), 0u);
  EXPECT_EQ(capture(service, minutiae), kBioCaptureFailed);
  EXPECT_EQ(trail(), "Terminate");
  ASSERT_TRUE(service.initialize()) << "a new kit handle";
  EXPECT_EQ(service.countBioDevice(), 2u);
}

TEST_F(SecuGenServiceTest, CompositeReaderArrangements) {
  const std::string hub = "USB\\VID_05E3&PID_0608\\HUB";
  const std::string inner = "USB\\VID_072F&PID_221A\\INNER";
  const std::string reader = "USB\\VID_076B&PID_5427\\READER";
  const std::string sensor = "USB\\VID_1162&PID_2200\\SENSOR";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> devices;  // id, parent
    bool sensorsListed;
    // The sensors the service must count, 0 or 1. A capture is expected to succeed only with 1.
    std::uint32_t count;
  };
  const Case cases[] = {
      {"reader and sensor under the hub", {{hub, ""}, {reader, hub}, {sensor, hub}}, true, 1},
      {"the kit lists no sensor", {{hub, ""}, {reader, hub}, {sensor, hub}}, false, 0},
      {"no sensor under the hub", {{hub, ""}, {reader, hub}}, true, 0},
      {"another parent", {{"USB\\VID_05E3&PID_0609\\HUB", ""}, {reader, "USB\\VID_05E3&PID_0609\\HUB"},
                          {sensor, "USB\\VID_05E3&PID_0609\\HUB"}}, true, 0},
      {"through the intermediate", {{hub, ""}, {inner, hub}, {sensor, hub}, {reader, inner}}, true, 1},
      {"the reader's own sibling behind the intermediate",
       {{hub, ""}, {inner, hub}, {reader, inner}, {sensor, inner}}, true, 0},
      {"an intermediate not under the hub", {{"USB\\ROOT", ""}, {inner, "USB\\ROOT"}, {sensor, "USB\\ROOT"},
                                             {reader, inner}}, true, 0},
      {"the reader is unknown", {{hub, ""}, {sensor, hub}}, true, 0},
  };
  for (const Case& c : cases) {
    auto tree = std::make_shared<platform::DeviceTree>();
    for (const auto& [id, parent] : c.devices) ASSERT_TRUE(tree->addDevice(id, parent)) << c.what;
    platform::ScopedDeviceTree installed(tree);
    if (c.sensorsListed)
      sensors({{7, 70}});
    else
      sensors({});
    // This check looks at the device tree alone. In the case where the kit lists no sensor the
    // arrangement is still right, so it is true there although the count is 0.
    EXPECT_EQ(checkCompositeReader(reader), c.count == 1 || !c.sensorsListed) << c.what;
    SecuGenBiometricService service(nullptr, m_kits);
    // Initialization succeeds even when no sensor belongs to the reader. The mismatch shows only
    // as a count of 0 and a failed capture.
    EXPECT_TRUE(service.initializeDevice(reader, "")) << c.what;
    EXPECT_EQ(service.countBioDevice(), c.count) << c.what;
    std::unique_ptr<MinutiaeList> minutiae;
    EXPECT_EQ(capture(service, minutiae), c.count == 1 ? kBioCaptureOk : kBioCaptureFailed) << c.what;
    // No reader name is passed here, so the same count can only come from the name given to
    // initializeDevice.
    EXPECT_TRUE(service.initialize()) << c.what << ": the remembered name";
    EXPECT_EQ(service.countBioDevice(), c.count) << c.what;
  }
}

TEST_F(SecuGenServiceTest, AFailedCreateMakesTheKitUnusableForTheProcess) {
  SecuGenBiometricService first(nullptr, m_kits);
  SecuGenBiometricService second(nullptr, m_kits);
  // Takes a handle while Create still works, so that the test also covers an object that was
  // usable before the failure.
  ASSERT_TRUE(first.initialize());
  control<void (*)(int)>("SgTest_SetCreateFails")(1);
  EXPECT_FALSE(second.initialize());
  EXPECT_FALSE(m_kits.loadSecuGenKit());
  // Create would succeed again from here on. The refusals below therefore come from the remembered
  // failure and not from the kit.
  control<void (*)(int)>("SgTest_SetCreateFails")(0);
  trail();
  std::unique_ptr<MinutiaeList> minutiae;
  EXPECT_EQ(capture(first, minutiae), kBioCaptureFailed) << "also the object that had a handle";
  EXPECT_FALSE(first.initialize());
  EXPECT_FALSE(second.initializeDevice("", ""));
  EXPECT_EQ(first.getKitFolder(), "");
  EXPECT_EQ(trail(), "") << "no kit call";
  EXPECT_EQ(getAnyBioInterface(bioKitTable(m_kits), nullptr)->getKitFolder(), "") << "the null service";
}

TEST_F(SecuGenServiceTest, KitStatusesOfEveryStep) {
  // Kit status on the left, service result on the right. 0, 3 and 54 have results of their own,
  // and the other values tried here, 8, 1 and 55, all give 1.
  const std::pair<std::uint32_t, std::uint32_t> mapping[] = {{0, 0}, {3, 5}, {54, 7}, {8, 1}, {1, 1}, {55, 1}};
  for (const auto& [kit, result] : mapping) EXPECT_EQ(mapSecuGenStatus(kit), result) << kit;
  struct Case {
    const char* function;
    // Whether the device is already open when this step fails, which decides if the capture must
    // end with CloseDevice. A failing OpenDevice itself counts as not opened.
    bool opened;
  };
  const Case steps[] = {{"Init", false},          {"SetTemplateFormat", false}, {"OpenDevice", false},
                        {"GetDeviceInfo", true},  {"GetMaxTemplateSize", true}, {"SetCallBackFunction", true},
                        {"SetLedOn", true},       {"GetImageEx", true},         {"GetImageQuality", true},
                        {"CreateTemplate", true}, {"GetTemplateSize", true},    {"GetNumOfMinutiae", true}};
  SecuGenBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  for (const Case& step : steps) {
    for (const auto& [kit, result] : {std::pair<std::uint32_t, std::uint32_t>{3, 5}, {54, 7}, {9, 1}}) {
      status(step.function, kit);
      trail();
      // Starts as a non-null list, so that the null check below proves that a failed capture
      // clears the caller's pointer.
      std::unique_ptr<MinutiaeList> minutiae = std::make_unique<MinutiaeList>(1);
      EXPECT_EQ(capture(service, minutiae), result) << step.function << " " << kit;
      EXPECT_EQ(minutiae, nullptr);
      const std::string calls = trail();
      // Tests whether the trail ends with the 11 characters of "CloseDevice". The length is
      // checked first because the subtraction would wrap on a shorter trail.
      const bool closed = calls.size() >= 11 && calls.compare(calls.size() - 11, 11, "CloseDevice") == 0;
      EXPECT_EQ(closed, step.opened) << step.function << ": " << calls;
    }
    // Puts the step back to success, as otherwise the capture would stop here and never reach the
    // next step in the table.
    status(step.function, 0);
  }
  std::unique_ptr<MinutiaeList> minutiae;
  EXPECT_EQ(capture(service, minutiae), kBioCaptureOk) << "every step back to 0";
}

TEST_F(SecuGenServiceTest, TemplateChecks) {
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    std::int64_t size;
    std::int64_t minutiae;
    std::uint32_t result;
    std::size_t count;
  };
  std::vector<unsigned char> wrongHeader = record(1);
  wrongHeader[5] = 0x31;
  // The limits come from 28 bytes plus three for each minutia, and from a buffer of 64 + 2 bytes.
  // Two minutiae need 34, so a reported 33 is too short, 67 exceeds the buffer's 66, and 27 does
  // not even reach past the count byte.
  const Case cases[] = {
      {"two minutiae", record(2), -1, -1, 0, 2},
      {"no minutiae", record(0), -1, -1, 0, 0},
      {"byte 27 is not the count", record(2), -1, 3, 1, 0},
      {"shorter than its minutiae", record(2), 33, -1, 1, 0},
      {"longer than the buffer", record(2), 67, -1, 1, 0},
      {"shorter than the header", record(0), 27, 0, 1, 0},
      {"another header", wrongHeader, -1, -1, 1, 0},
  };
  SecuGenBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  for (const Case& c : cases) {
    templ(c.bytes, c.size, c.minutiae);
    std::unique_ptr<MinutiaeList> minutiae;
    EXPECT_EQ(capture(service, minutiae), c.result) << c.what;
    if (c.result == 0) {
      ASSERT_NE(minutiae, nullptr) << c.what;
      EXPECT_EQ(minutiae->size(), c.count) << c.what;
    } else {
      EXPECT_EQ(minutiae, nullptr) << c.what;
    }
  }
  // The check alone: a buffer too short for byte 27 or for the minutiae it announces.
  const std::vector<unsigned char> full = record(3);
  // The arguments are the bytes, the buffer's length, the reported size and the reported count.
  // Three minutiae take 28 + 9 = 37 bytes, which is exactly the length of this record.
  EXPECT_NE(checkSecuGenTemplate(full.data(), full.size(), 37, 3), nullptr);
  EXPECT_EQ(checkSecuGenTemplate(full.data(), 27, 15, 0), nullptr);
  EXPECT_EQ(checkSecuGenTemplate(full.data(), 36, 37, 3), nullptr);
  // 3 * 0x55555558 is 0x100000008, which would wrap to 8. The needed size would then look like 28
  // + 8 = 36 and fit into 37.
  EXPECT_EQ(checkSecuGenTemplate(full.data(), full.size(), 37, 0x55555558u), nullptr) << "3n wraps in 32 bits";
  EXPECT_EQ(checkSecuGenTemplate(nullptr, 0, 0, 0), nullptr);
}

TEST_F(SecuGenServiceTest, CancelFromAnotherThreadDuringTheKitCaptureThenTheNextCaptureWorks) {
  SecuGenBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  control<void (*)(int)>("SgTest_SetBlocking")(1);
  trail();
  // A value the test does not expect, so the comparison below passes only if the capturing thread
  // has stored its result.
  std::uint32_t result = 99;
  std::unique_ptr<MinutiaeList> minutiae = std::make_unique<MinutiaeList>(1);
  std::thread capturing([&] { result = capture(service, minutiae); });
  // Waits until the other thread is inside GetImageEx, so that the cancel arrives during the kit's
  // capture and not before it.
  control<void (*)()>("SgTest_WaitCapturing")();
  service.cancel();
  // result and minutiae are written by the other thread and may be read only after the join.
  capturing.join();
  EXPECT_EQ(result, kBioCaptureCancelled);
  EXPECT_EQ(minutiae, nullptr);
  const std::string calls = trail();
  // "stopped" shows that the callback answered 2. The callback, the LED and the device must still
  // be released afterwards, in this order.
  const std::string end = "GetImageEx 10000 60 nowindow;stopped;SetCallBackFunction 1 null;SetLedOn 0;CloseDevice";
  ASSERT_GE(calls.size(), end.size());
  EXPECT_EQ(calls.substr(calls.size() - end.size()), end);

  control<void (*)(int)>("SgTest_SetBlocking")(0);
  EXPECT_EQ(capture(service, minutiae), kBioCaptureOk) << "the cancel event was reset";
  EXPECT_EQ(trail().find("stopped"), std::string::npos);
}

// A cancel before the kit captures stops the capture without it; the next detection captures again.
TEST_F(SecuGenServiceTest, ACancelBeforeTheCaptureIsKeptForIt) {
  biokits::expectEarlyCancelsStopTheCapture<SecuGenBiometricService>(
      m_kits, [&] { trail(); }, [&] {
    // True when the kit captured and was not stopped by the callback, which tells a full capture
    // from a cancelled one.
    const std::string calls = trail();
    return calls.find("GetImageEx") != std::string::npos && calls.find("stopped") == std::string::npos;
  });
}

TEST_F(SecuGenServiceTest, FinalizeOnAnotherThreadWaitsForTheKitCapture) {
  setBioCaptureTimeout(1);  // the guard: the stand-in ends a blocked capture after it
  SecuGenBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  control<void (*)(int)>("SgTest_SetBlocking")(1);
  trail();
  // Starts as the success value, so the check below fails unless the capturing thread stores
  // another result.
  std::uint32_t result = 0;
  std::unique_ptr<MinutiaeList> minutiae;
  std::thread capturing([&] { result = capture(service, minutiae); });
  control<void (*)()>("SgTest_WaitCapturing")();
  // finalize must neither stop the capture nor release the handle under it. The trail has to show
  // the capture ending by its own timeout, and Terminate only after that.
  service.finalize();
  capturing.join();
  const std::string calls = trail();
  const std::size_t capturedAt = calls.find("timed out");
  ASSERT_NE(capturedAt, std::string::npos) << calls;
  EXPECT_LT(capturedAt, calls.find("Terminate")) << calls;
  EXPECT_NE(result, kBioCaptureOk);
  EXPECT_EQ(minutiae, nullptr);
  // Confirms that Terminate really ran, as the order check above would also pass if it were absent
  // from the trail.
  EXPECT_EQ(liveHandles(), 0);
}

TEST_F(SecuGenServiceTest, TraceLines) {
  iso7816::testing::LogDirectory logs;
  {
    // The logger is declared before the service and so destroyed after it. The service's
    // destructor can still write its finalize lines, which the inner block completes before the
    // log is read.
    FileLogger logger(core::toWide(logs.path()).c_str(), u"bio", 6);
    SecuGenBiometricService service(&logger, m_kits);
    std::unique_ptr<MinutiaeList> minutiae;
    service.initializeDevice("USB\\VID_1", "SN-A");
    service.initialize();
    service.countBioDevice();
    capture(service, minutiae);
    // Has no effect on the result: no sensor was counted for this reader name, so the capture
    // fails with 1 where a status of 54 from the kit would give 7.
    status("OpenDevice", 54);
    capture(service, minutiae);
    service.cancel();
  }
  const std::string m = "\tSecuGenBiometricService::";
  EXPECT_EQ(logs.takeLines(),
            (std::vector<std::string>{
                m + "initializeDevice ('USB\\VID_1' - 'SN-A')", m + "initializeDevice (Return = 1)",
                m + "initialize", m + "initialize (Return = 1)", m + "countBioDevice (Return = 0)",
                m + "getMinutiae", m + "getMinutiae (Return = 00000001)",
                m + "getMinutiae", m + "getMinutiae (Return = 00000001)",
                m + "cancel", m + "finalize", m + "finalize (Return)"}));
  iso7816::testing::LogDirectory more;
  {
    FileLogger logger(core::toWide(more.path()).c_str(), u"bio", 6);
    SecuGenBiometricService service(&logger, m_kits);
    status("OpenDevice", 0);
    status("GetImageEx", 54);
    std::unique_ptr<MinutiaeList> minutiae;
    // With no reader name the scripted sensor is used, so these captures reach the kit. The trace
    // names each stage as it starts: the failed capture stops after tryCaptureImage, the good one
    // goes on to the quality and the template.
    service.initialize();
    capture(service, minutiae);
    status("GetImageEx", 0);
    capture(service, minutiae);
  }
  EXPECT_EQ(more.takeLines(),
            (std::vector<std::string>{
                m + "initialize", m + "initialize (Return = 1)", m + "getMinutiae",
                m + "getMinutiae::tryCaptureImage", m + "getMinutiae (Return = 00000007)", m + "getMinutiae",
                m + "getMinutiae::tryCaptureImage", m + "getMinutiae::tryGetImageQuality",
                m + "getMinutiae::tryExtractTemplate", m + "getMinutiae (Return = 00000000)", m + "finalize",
                m + "finalize (Return)"}));
}

TEST_F(SecuGenServiceTest, TheServiceChoiceTakesTheSecuGenSensor) {
  const std::vector<BioKit> kits = bioKitTable(m_kits);
  auto chosen = getAnyBioInterface(kits, nullptr);
  // The choice returns the interface type, so the cast is what proves which service was picked.
  ASSERT_NE(dynamic_cast<SecuGenBiometricService*>(chosen.get()), nullptr) << "the Skarn kit is not in the folder";
  EXPECT_EQ(chosen->countBioDevice(), 1u);
  EXPECT_FALSE(chosen->setStatusLed(1));
}

}  // namespace
}  // namespace scframework::biometric
