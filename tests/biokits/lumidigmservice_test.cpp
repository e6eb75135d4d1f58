#include "scframework/biometric/lumidigmservice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "minidriver/settings/filelogger.h"
#include "platform/devicetree.h"
#include "scframework/biometric/kitloader.h"
#include "scframework/biometric/servicechoice.h"
#include "scframework/core/textutils.h"
#include "scframework/iso7816/testing/logdirectory.h"
#include "tests/biokits/kittest.h"
#include "tests/biokits/standins.h"

namespace scframework::biometric {
namespace {

using Events = std::vector<std::int32_t>;

// The Lumidigm stand-in loaded by a fresh registry, and its control interface on the kept kit.
class LumidigmServiceTest : public ::testing::Test {
 protected:
  // The order matters: the kit must lie in the folder before the registry loads it, and must be
  // loaded before a control function can be looked up. A failed assertion here keeps the test body
  // from running with a null handle.
  void SetUp() override {
    biokits::copyKit(BioKitId::Lumidigm, m_folder.path(), 2);
    ASSERT_TRUE(m_kits.loadLumidigmKit());
    m_kit = m_kits.keptLibrary(BioKitId::Lumidigm, "LumidigmVCom.dll");
    ASSERT_NE(m_kit, nullptr);
    // The kit's state belongs to the library and not to the fixture, so settings of an earlier
    // test could remain if the library stayed loaded.
    control<void (*)()>("LumidigmTest_Reset")();
    const auto record = biokits::oneMinutiaRecord();
    // A usable template by default, so tests about other steps can end in a successful capture.
    templ(record);
  }
  // The timeout belongs to no service or fixture, so the value one test sets would otherwise carry
  // over into the next.
  void TearDown() override { setBioCaptureTimeout(10); }

  // Fn must repeat the export's signature exactly, because the lookup goes by name and the
  // compiler cannot compare the two.
  template <typename Fn>
  Fn control(const char* name) {
    return biokits::kitControl<Fn>(m_kit, name);
  }
  void devices(std::int32_t count, std::int32_t status = 0) {
    control<void (*)(std::int32_t, std::int32_t)>("LumidigmTest_SetDevices")(count, status);
  }
  void status(const char* step, std::int32_t value) {
    control<void (*)(const char*, std::int32_t)>("LumidigmTest_SetStatus")(step, value);
  }
  void templ(const std::vector<std::uint8_t>& bytes, std::int64_t reported = -1) {
    control<void (*)(const std::uint8_t*, std::uint32_t, std::int64_t)>("LumidigmTest_SetTemplate")(
        bytes.data(), static_cast<std::uint32_t>(bytes.size()), reported);
  }
  void events(const Events& list) {
    control<void (*)(const std::int32_t*, int)>("LumidigmTest_SetEvents")(list.data(), static_cast<int>(list.size()));
  }
  void throwAt(const char* where) { control<void (*)(const char*)>("LumidigmTest_SetThrow")(where); }
  // For the exports that fill an array and return its length. At most 64 values come back; a
  // longer log is cut. Options arrive flattened as option, value, option, value.
  Events read(const char* name) {
    std::int32_t out[64] = {};
    const int n = control<int (*)(std::int32_t*, int)>(name)(out, 64);
    return Events(out, out + n);
  }
  struct Counts {
    int enums, opens, closes, captures;
  };
  Counts counts() {
    Counts c{};
    control<void (*)(int*, int*, int*, int*)>("LumidigmTest_Counts")(&c.enums, &c.opens, &c.closes, &c.captures);
    return c;
  }
  std::uint32_t capture(LumidigmBiometricService& service, std::unique_ptr<MinutiaeList>& minutiae,
                        BioStatusCallback callback = {}) {
    return service.getMinutiae(minutiae, 0, 255, 0, 0, nullptr, std::move(callback));
  }

  // Declared before the registry, whose lambda asks it for the path, so it is also destroyed after
  // the registry.
  biokits::TempFolder m_folder;
  BioKitRegistry m_kits{BioKitRegistry::Folders{[this] { return m_folder.path(); }, [] { return std::string(); }},
                        biokits::standInDigests()};
  // Borrowed from the registry; the fixture does not free it.
  HMODULE m_kit = nullptr;
};

// A card reader in a composite device: its hub (parent) and the devices beside it.
std::shared_ptr<platform::DeviceTree> compositeTree(const std::string& parent, const std::vector<std::string>& siblings) {
  // The reader is always "usb\reader\1", so a row that names another device tests a reader the
  // tree does not hold.
  auto tree = std::make_shared<platform::DeviceTree>();
  tree->addDevice(parent);
  tree->addDevice("usb\\reader\\1", parent);
  for (const std::string& sibling : siblings) tree->addDevice(sibling, parent);
  return tree;
}

TEST_F(LumidigmServiceTest, DetectionCountsTheKitsSensorsOrTheCompositeReader) {
  struct Row {
    const char* name;
    std::int32_t kitCount;
    std::string parent;
    std::vector<std::string> siblings;
    std::string deviceName;
    // Gives both expectations: the number counted, and through "not 0" whether detection succeeds.
    std::uint32_t counted;
  };
  const std::string hub = "USB\\VID_04B4&PID_6570\\5&1A2B";
  const std::string sensor = "usb\\vid_1fae&pid_0021\\7";
  // With a reader name the tree decides and the kit's count has no say: the kit counts 0 where 1
  // is expected and 2 where 0 is. The hub's id is in upper case and the sensor's in lower case,
  // and both must be recognised. The 20-character parent is one short of the 21 characters of the
  // hub's id.
  const Row rows[] = {
      {"no name: the kit's count", 3, hub, {sensor}, "", 3},
      {"a composite reader, the kit counting none", 0, hub, {"USB\\VID_9999&PID_0001\\1", sensor}, "usb\\reader\\1", 1},
      {"the parent without instance part", 2, "USB\\VID_04B4&PID_6570", {sensor}, "usb\\reader\\1", 1},
      {"another parent", 2, "USB\\VID_04B4&PID_6571\\1", {sensor}, "usb\\reader\\1", 0},
      {"a parent id of 20 characters", 2, "USB\\VID_04B4&PID_657", {sensor}, "usb\\reader\\1", 0},
      {"no sensor beside the reader", 2, hub, {"USB\\VID_1FAE&PID_0022\\1"}, "usb\\reader\\1", 0},
      {"a reader not in the tree", 2, hub, {sensor}, "usb\\other\\1", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Lives until the end of the row, because initialize below detects a second time.
    platform::ScopedDeviceTree tree(compositeTree(row.parent, row.siblings));
    devices(row.kitCount);
    LumidigmBiometricService service(nullptr, m_kits);
    EXPECT_EQ(service.initializeDevice(row.deviceName, "serial"), row.counted != 0);
    EXPECT_EQ(service.countBioDevice(), row.counted);
    EXPECT_EQ(service.initialize(), row.counted != 0) << "the remembered name";
    EXPECT_EQ(service.countBioDevice(), row.counted);
  }
  // Finding no sensor, as several rows do, must not make the kit unusable the way a failed
  // enumeration does.
  EXPECT_TRUE(m_kits.loadLumidigmKit());
}

TEST_F(LumidigmServiceTest, PreparationWritesOptionsAndTheTimeout) {
  devices(1);
  std::uint8_t settings[kV100CommandSize];
  // A rising pattern, so that a byte the service moved, cleared or failed to carry over shows in
  // the comparison.
  for (std::size_t i = 0; i < kV100CommandSize; ++i) settings[i] = static_cast<std::uint8_t>(0xA0 + i);
  control<void (*)(const std::uint8_t*)>("LumidigmTest_SetSettings")(settings);
  // Wider than the 16-bit field on purpose: of 0x12345 just 0x2345 should reach the command.
  setBioCaptureTimeout(0x12345);
  status("option1001", 77);  // ignored
  LumidigmBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  EXPECT_EQ(read("LumidigmTest_Options"), (Events{0x1001, 1, 4, 2}));
  std::uint8_t command[kV100CommandSize] = {};
  control<void (*)(std::uint8_t*)>("LumidigmTest_Command")(command);
  std::uint8_t expected[kV100CommandSize];
  std::memcpy(expected, settings, sizeof expected);
  const std::uint16_t low = 0x2345;
  // Bytes 2 and 3 alone differ from the settings, in the byte order of the machine.
  std::memcpy(expected + 2, &low, 2);
  EXPECT_EQ(std::memcmp(command, expected, sizeof expected), 0) << "the sensor's settings with the timeout's low bits";
  std::unique_ptr<MinutiaeList> minutiae;
  EXPECT_EQ(capture(service, minutiae), kBioCaptureOk);
  EXPECT_EQ(counts().opens, 1) << "the sensor stays open between captures";
  // Mode 0, no image buffer, two zero arguments and all four output pointers present.
  EXPECT_EQ(std::string(control<const char* (*)()>("LumidigmTest_CaptureArgs")()), "0 0 0 0 1");
  EXPECT_EQ(control<std::uint32_t (*)()>("LumidigmTest_SizeAsked")(), 2048u);
  ASSERT_NE(minutiae, nullptr);
  ASSERT_EQ(minutiae->size(), 1u);
  EXPECT_EQ((*minutiae)[0], (Minutia{0x33, 0x4C, 0x50}));
  service.finalize();
  EXPECT_EQ(counts().closes, 1);
}

TEST_F(LumidigmServiceTest, KitStatusesOfEveryStepMapToResults) {
  // option1001 is left out because the service ignores its status. The first four steps belong to
  // the preparation, the last two to the capture itself.
  const char* steps[] = {"open", "getcmd", "option4", "setcmd", "capture", "template"};
  const std::pair<std::int32_t, std::uint32_t> table[] = {{170, 2}, {134, 5}, {136, 5}, {137, 7},
                                                          {154, 7}, {132, 1}, {5, 1},   {-1, 1}};
  devices(1);
  for (const char* step : steps)
    for (const auto& [kitStatus, result] : table) {
      SCOPED_TRACE(std::string(step) + " " + std::to_string(kitStatus));
      // Set before the service exists, so a preparation step already fails during initialize and
      // again at the capture.
      status(step, kitStatus);
      LumidigmBiometricService service(nullptr, m_kits);
      ASSERT_TRUE(service.initialize()) << "a failed preparation is repeated at the capture";
      // Starts with a list, so the null check below proves that a failed capture empties it.
      std::unique_ptr<MinutiaeList> minutiae = std::make_unique<MinutiaeList>(1);
      EXPECT_EQ(capture(service, minutiae), result);
      EXPECT_EQ(minutiae, nullptr);
      // Repaired on the same service, which must recover without another detection.
      status(step, 0);
      EXPECT_EQ(capture(service, minutiae), kBioCaptureOk) << "the next capture runs";
    }
  EXPECT_EQ(mapLumidigmStatus(0), kBioCaptureOk);
}

TEST_F(LumidigmServiceTest, TemplateLengths) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::int64_t reported;
    std::uint32_t result;
  };
  const Row rows[] = {
      {"the record", biokits::oneMinutiaRecord(), -1, kBioCaptureOk},
      {"a length of 0", biokits::oneMinutiaRecord(), 0, kBioCaptureNoFingerprint},
      {"a length past the 2048-byte buffer", biokits::oneMinutiaRecord(), 2049, kBioCaptureNoFingerprint},
      {"no record", {1, 2, 3, 4}, -1, kBioCaptureNoFingerprint},
  };
  devices(1);
  LumidigmBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    templ(row.bytes, row.reported);
    std::unique_ptr<MinutiaeList> minutiae = std::make_unique<MinutiaeList>(1);
    EXPECT_EQ(capture(service, minutiae), row.result);
    EXPECT_EQ(minutiae != nullptr, row.result == kBioCaptureOk);
  }
}

TEST_F(LumidigmServiceTest, KitEventsBecomeStatusCodes) {
  struct Row {
    Events kitEvents;
    Events relayed;
  };
  // The first 22 and the last 10 come without any kit event, as the row with no events shows. In
  // the second row 5 to 8 become 23 to 26, and the other four events add a single 22, so some of
  // them are not relayed.
  const Row rows[] = {
      {{2, 12, 2}, {22, 22, 10}},
      {{5, 6, 7, 8, 4, 3, 9, 0}, {22, 23, 24, 25, 26, 22, 10}},
      {{}, {22, 10}},
  };
  devices(1);
  LumidigmBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  for (const Row& row : rows) {
    events(row.kitEvents);
    Events relayed;
    std::unique_ptr<MinutiaeList> minutiae;
    EXPECT_EQ(capture(service, minutiae, [&](std::int32_t code) { relayed.push_back(code); }), kBioCaptureOk);
    EXPECT_EQ(relayed, row.relayed);
  }
  // The kit's callback receives nothing but the event, so the running capture is found through
  // this global pointer. It must be null again after the capture, or a late event would reach a
  // capture that is over.
  EXPECT_EQ(currentLumidigmCapture.load(), nullptr);
  EXPECT_EQ(onCaptureProgress(2), 0) << "no capture runs";
}

TEST_F(LumidigmServiceTest, ACancelIsAnsweredAtTheNextEvent) {
  devices(1);
  LumidigmBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  events({5, 6, 7});
  std::unique_ptr<MinutiaeList> minutiae = std::make_unique<MinutiaeList>(1);
  Events relayed;
  EXPECT_EQ(capture(service, minutiae,
                    [&](std::int32_t code) {
                      relayed.push_back(code);
                      // Cancels from inside the relay of the first event, which still answers 0.
                      // The next event answers -2 and relays no code, which is why 23 is the last
                      // one.
                      if (code == 23) service.cancel();
                    }),
            kBioCaptureCancelled);
  EXPECT_EQ(minutiae, nullptr);
  EXPECT_EQ(relayed, (Events{22, 23}));
  EXPECT_EQ(read("LumidigmTest_Answers"), (Events{0, -2}));
  EXPECT_EQ(capture(service, minutiae), kBioCaptureOk) << "the event is reset after the capture";
}

// A cancel before the kit captures stops the capture at the latest at the kit's first event; the
// next detection captures again.
TEST_F(LumidigmServiceTest, ACancelBeforeTheCaptureIsKeptForIt) {
  devices(1);
  // The kit's log of answers grows over all captures of the test; this marks where the current one
  // begins.
  std::size_t answered = 0;
  biokits::expectEarlyCancelsStopTheCapture<LumidigmBiometricService>(
      m_kits, 
      [&] {
        // The kit needs at least one event: without one it would finish without asking the
        // callback, and a pending cancel could not be answered.
        events({5, 6});
        answered = read("LumidigmTest_Answers").size();
      },
      [&] {
        const Events answers = read("LumidigmTest_Answers");
        const Events fresh(answers.begin() + static_cast<std::ptrdiff_t>(answered), answers.end());
        // No new answer means the kit sent no event, and a single -2 means it stopped at the first
        // one. Anything else, such as 0 followed by more, means the capture went on.
        return !fresh.empty() && fresh != Events{-2};
      });
}

TEST_F(LumidigmServiceTest, CancelFromAnotherThreadStopsABlockedCapture) {
  devices(1);
  control<void (*)(int)>("LumidigmTest_SetBlocking")(1);
  LumidigmBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  // A value no capture is expected to return, so a result that was not written is noticed.
  std::uint32_t result = 99;
  std::unique_ptr<MinutiaeList> minutiae = std::make_unique<MinutiaeList>(1);
  std::thread capturing([&] { result = capture(service, minutiae); });
  // The first round proves that the capture runs and answers 0. The second wait returns after that
  // answer, so the cancel falls between two events and not into one.
  control<void (*)()>("LumidigmTest_WaitCapturing")();
  control<void (*)()>("LumidigmTest_Tick")();
  control<void (*)()>("LumidigmTest_WaitCapturing")();
  service.cancel();
  // The cancel alone does not wake the kit, which waits for ticks; this one brings the event that
  // is answered with -2.
  control<void (*)()>("LumidigmTest_Tick")();
  // Joined before result and minutiae are read, as the other thread writes both.
  capturing.join();
  EXPECT_EQ(result, kBioCaptureCancelled);
  EXPECT_EQ(minutiae, nullptr);
  EXPECT_EQ(read("LumidigmTest_Answers"), (Events{0, -2}));
}

TEST_F(LumidigmServiceTest, StatusLight) {
  devices(1);
  LumidigmBiometricService service(nullptr, m_kits);
  EXPECT_TRUE(service.setStatusLed(1)) << "no sensor yet: nothing sent";
  EXPECT_EQ(read("LumidigmTest_Leds"), Events{});
  ASSERT_TRUE(service.initialize());
  for (std::uint32_t light : {1u, 2u, 3u, 0u}) EXPECT_TRUE(service.setStatusLed(light));
  // Lights 1, 2, 3 and 0 are sent to the kit as 1, 4, 0 and 0.
  EXPECT_EQ(read("LumidigmTest_Leds"), (Events{1, 4, 0, 0}));
  // The kit's exception must end as a false result and not leave setStatusLed.
  throwAt("led");
  EXPECT_FALSE(service.setStatusLed(1));
}

TEST_F(LumidigmServiceTest, KitExceptionsStayInsideTheirStep) {
  devices(1);
  LumidigmBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  for (const char* step : {"capture", "template"}) {
    SCOPED_TRACE(step);
    throwAt(step);
    // Counts the owners of the callback: the lambda holds a second reference, so a count of 1
    // after the capture means that no copy of it is left in the service.
    auto held = std::make_shared<int>(1);
    std::unique_ptr<MinutiaeList> minutiae = std::make_unique<MinutiaeList>(1);
    EXPECT_EQ(capture(service, minutiae, [held](std::int32_t) {}), kBioCaptureFailed) << "status 132";
    EXPECT_EQ(minutiae, nullptr);
    EXPECT_EQ(held.use_count(), 1) << "the callback is released";
    EXPECT_EQ(currentLumidigmCapture.load(), nullptr);
  }
  // The last fault stays set until cleared. The capture after it shows that the same service works
  // on after both exceptions.
  throwAt("");
  std::unique_ptr<MinutiaeList> minutiae;
  EXPECT_EQ(capture(service, minutiae), kBioCaptureOk);
}

TEST_F(LumidigmServiceTest, AFailedEnumerationMakesTheKitUnusableForTheProcess) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "an exception" : "a failed status");
    // A registry for each pass, because the failure is remembered and would spoil the second pass.
    BioKitRegistry kits{BioKitRegistry::Folders{[this] { return m_folder.path(); }, [] { return std::string(); }},
                        biokits::standInDigests()};
    ASSERT_TRUE(kits.loadLumidigmKit());
    HMODULE kit = kits.keptLibrary(BioKitId::Lumidigm, "LumidigmVCom.dll");
    auto setDevices = biokits::kitControl<void (*)(std::int32_t, std::int32_t)>(kit, "LumidigmTest_SetDevices");
    auto setThrow = biokits::kitControl<void (*)(const char*)>(kit, "LumidigmTest_SetThrow");
    setDevices(1, 0);
    // Detected while the kit still works, to show that a failure met by the second service takes
    // the kit from this one too.
    LumidigmBiometricService first(nullptr, kits);
    ASSERT_TRUE(first.initialize());
    if (throws)
      setThrow("enum");
    else
      setDevices(1, 5);
    LumidigmBiometricService second(nullptr, kits);
    EXPECT_FALSE(second.initialize());
    EXPECT_EQ(second.countBioDevice(), 0u);
    // The kit is healthy again from here on, so the refusals below come from the remembered
    // failure and not from a new one.
    setThrow("");
    setDevices(1, 0);
    EXPECT_FALSE(kits.loadLumidigmKit());
    EXPECT_FALSE(second.initialize()) << "not tried again";
    EXPECT_FALSE(first.setStatusLed(1));
    std::unique_ptr<MinutiaeList> minutiae = std::make_unique<MinutiaeList>(1);
    EXPECT_EQ(first.getMinutiae(minutiae, 0, 0, 0, 0, nullptr, {}), kBioCaptureFailed);
    EXPECT_EQ(minutiae, nullptr);
    EXPECT_EQ(first.getKitFolder(), "");
  }
}

TEST_F(LumidigmServiceTest, TraceLines) {
  devices(1);
  iso7816::testing::LogDirectory logs;
  {
    // The block ends before the log is read, so that the service's destructor has written its
    // lines. The logger is declared first and so outlives the service that uses it.
    FileLogger logger(core::toWide(logs.path()).c_str(), u"bio", 6);
    LumidigmBiometricService service(&logger, m_kits);
    std::unique_ptr<MinutiaeList> minutiae;
    service.initializeDevice("", "SN-A");
    service.countBioDevice();
    capture(service, minutiae);
    // Would give result 5 if the sensor were opened again. The expected line shows 1, so the
    // capture after finalize fails before it gets to the open.
    status("open", 134);
    service.finalize();
    capture(service, minutiae);
    service.setStatusLed(2);
    service.cancel();
  }
  const std::string m = "\tLumidigmBiometricService::";
  // The finalize pair after "cancel" comes from the destructor; the earlier pair is the explicit
  // call.
  EXPECT_EQ(logs.takeLines(),
            (std::vector<std::string>{
                m + "initializeDevice('' - 'SN-A')", m + "initializeDevice (Return = 1)",
                m + "countBioDevice (Return = 1)", m + "getMinutiae", m + "getMinutiae::tryCapture",
                m + "getMinutiae::tryGetTemplate", m + "getMinutiae (Return = 00000000)", m + "finalize",
                m + "finalize (Return)", m + "getMinutiae", m + "getMinutiae (Return = 00000001)",
                m + "setStatusLed (Return = 1)", m + "cancel", m + "finalize", m + "finalize (Return)"}))
      << "after finalize no sensor is counted: status 132";
}

TEST_F(LumidigmServiceTest, KitFolderAndServiceChoice) {
  devices(2);
  LumidigmBiometricService service(nullptr, m_kits);
  // The folder is returned with a trailing backslash, which the temporary folder's own path lacks.
  EXPECT_EQ(service.getKitFolder(), m_folder.path() + "\\");
  const std::vector<BioKit> kits = bioKitTable(m_kits);
  auto chosen = getAnyBioInterface(kits, nullptr);
  // Fatal on a null or a different service, since the next line dereferences the pointer.
  ASSERT_NE(dynamic_cast<LumidigmBiometricService*>(chosen.get()), nullptr);
  // Matches the two scripted sensors although the test itself does not call initialize on the
  // chosen service.
  EXPECT_EQ(chosen->countBioDevice(), 2u);
}

}  // namespace
}  // namespace scframework::biometric
