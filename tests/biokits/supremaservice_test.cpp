#include "scframework/biometric/supremaservice.h"

#include <gtest/gtest.h>

#include <algorithm>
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

using Calls = std::vector<int>;
using Bytes = std::vector<std::uint8_t>;

// The Suprema stand-in loaded by a fresh registry, and its control interface on the kept kit.
class SupremaServiceTest : public ::testing::Test {
 protected:
  // Taking the calls here also removes the probe's own entries from the log, so a test's first
  // sequence starts with its own calls. The reset precedes the template, which serves as the
  // default for captures.
  void SetUp() override {
    biokits::copyKit(BioKitId::Suprema, m_folder.path());
    ASSERT_TRUE(m_kits.loadSupremaKit());
    m_kit = m_kits.keptLibrary(BioKitId::Suprema, "UFScanner.dll");
    ASSERT_NE(m_kit, nullptr);
    EXPECT_EQ(takeCalls(), (Calls{1, 3})) << "the probe initialises and uninitialises the kit";
    control<void (*)()>("UfsTest_Reset")();
    templ(biokits::oneMinutiaRecord());
  }
  // The capture timeout is shared by the process, so the value changed by a test is put back.
  void TearDown() override { setBioCaptureTimeout(10); }

  template <typename Fn>
  Fn control(const char* name) {
    return biokits::kitControl<Fn>(m_kit, name);
  }
  void scanners(std::int32_t count) { control<void (*)(std::int32_t)>("UfsTest_SetScanners")(count); }
  // Sets what the kit function with this ordinal returns from now on; 0 is success, and the value
  // stays until it is set again.
  void status(int ordinal, std::int32_t value) { control<void (*)(int, std::int32_t)>("UfsTest_SetStatus")(ordinal, value); }
  // Ordinal 0 stands for no function and turns the exceptions off.
  void throwAt(int ordinal) { control<void (*)(int)>("UfsTest_SetThrow")(ordinal); }
  // The reported length can differ from the bytes supplied, and -1 leaves it at the real size. It
  // has 64 bits so that 0xFFFFFFFF, a negative length to a 32-bit reader, stays distinct from that
  // default.
  void templ(const Bytes& bytes, std::int64_t reported = -1) {
    control<void (*)(const std::uint8_t*, std::uint32_t, std::int64_t)>("UfsTest_SetTemplate")(
        bytes.data(), static_cast<std::uint32_t>(bytes.size()), reported);
  }
  // Reading empties the log, so each result covers the calls since the previous read.
  Calls takeCalls() {
    int out[128] = {};
    const int n = control<int (*)(int*, int)>("UfsTest_TakeCalls")(out, 128);
    return Calls(out, out + n);
  }
  std::uint32_t capture(SupremaBiometricService& service, std::unique_ptr<MinutiaeList>& minutiae,
                        BioStatusCallback callback = {}) {
    return service.getMinutiae(minutiae, 0, 255, 0, 0, nullptr, std::move(callback));
  }

  // Declared before the registry because members are destroyed in reverse order: the registry goes
  // first, then the folder it loaded from.
  biokits::TempFolder m_folder;
  BioKitRegistry m_kits{BioKitRegistry::Folders{[this] { return m_folder.path(); }, [] { return std::string(); }},
                        biokits::standInDigests()};
  HMODULE m_kit = nullptr;
};

TEST_F(SupremaServiceTest, DetectionInitialisesThenRefreshes) {
  SupremaBiometricService service(nullptr, m_kits);
  EXPECT_TRUE(service.initialize()) << "initialised, though no scanner is counted";
  EXPECT_EQ(service.countBioDevice(), 0u);
  EXPECT_EQ(takeCalls(), (Calls{1, 6}));
  scanners(2);
  // With an empty reader name there is no device to look up in the tree, so the kit's own count of
  // 2 is taken as it is.
  EXPECT_TRUE(service.initializeDevice("", "serial"));
  EXPECT_EQ(service.countBioDevice(), 2u);
  EXPECT_EQ(takeCalls(), (Calls{2, 6}));

  // A failed refresh leaves the kit uninitialised, which is why the next attempt starts with call
  // 1 and not with call 2.
  status(2, -7);
  EXPECT_FALSE(service.initialize()) << "a failed refresh uninitialises";
  EXPECT_EQ(service.countBioDevice(), 0u);
  EXPECT_EQ(takeCalls(), (Calls{2, 3}));
  status(2, 0);
  status(1, -7);
  EXPECT_FALSE(service.initialize());
  EXPECT_EQ(takeCalls(), (Calls{1})) << "not initialised: nothing to uninitialise";
  // A failed count is treated differently from a failed initialisation: the service stays usable
  // with 0 devices, and finalize still has to uninitialise the kit.
  status(1, 0);
  status(6, -7);
  EXPECT_TRUE(service.initialize());
  EXPECT_EQ(service.countBioDevice(), 0u) << "a failed count";
  service.finalize();
  EXPECT_EQ(takeCalls(), (Calls{1, 6, 3}));
}

// A card reader under its parent hub, with the devices beside it; the hub may sit under a
// grandparent with devices of its own.
struct Composite {
  std::string grandparent;
  std::vector<std::string> parentSiblings;
  std::string parent;
  std::vector<std::string> siblings;
};
// Adds the reader under the fixed name that the tests pass to the service. An empty grandparent
// leaves the hub at the top of the tree.
std::shared_ptr<platform::DeviceTree> compositeTree(const Composite& c) {
  auto tree = std::make_shared<platform::DeviceTree>();
  if (!c.grandparent.empty()) tree->addDevice(c.grandparent);
  tree->addDevice(c.parent, c.grandparent);
  for (const std::string& id : c.parentSiblings) tree->addDevice(id, c.grandparent);
  tree->addDevice("usb\\reader\\1", c.parent);
  for (const std::string& id : c.siblings) tree->addDevice(id, c.parent);
  return tree;
}

const std::string kHub = "USB\\VID_0424&PID_2514\\HUB";
const std::string kTop = "USB\\VID_0424&PID_2514\\TOP";
// Written in lower case, while the rows also use upper-case scanner names, so the walk has to
// match both spellings.
const std::string kScanner = "usb\\vid_16d1&pid_0408\\5&A";
const std::string kIntermediate = "USB\\VID_2B78&PID_0005\\1";

// The walk looks for a scanner beside the reader, or beside its hub when exactly one intermediate
// device sits next to the reader. Each level is accepted only under a parent with the expected hub
// id. A match counts as one device even if the kit reports 3, and a kit count of 0 overrides a
// match.
TEST_F(SupremaServiceTest, CompositeDeviceWalk) {
  struct Row {
    const char* name;
    Composite tree;
    std::int32_t kitScanners;
    std::uint32_t counted;
  };
  const Row rows[] = {
      {"a scanner beside the reader", {"", {}, kHub, {kScanner}}, 1, 1},
      {"the other scanner id", {"", {}, kHub, {"USB\\VID_16D1&PID_0407"}}, 3, 1},
      {"the kit counts no scanner", {"", {}, kHub, {kScanner}}, 0, 0},
      {"another parent", {"", {}, "USB\\VID_0424&PID_2515\\1", {kScanner}}, 1, 0},
      {"one level up", {kTop, {"USB\\VID_16D1&PID_0407\\2"}, kHub, {kIntermediate}}, 1, 1},
      {"one level up, no scanner there", {kTop, {"USB\\VID_9999&PID_0407\\2"}, kHub, {kIntermediate}}, 1, 0},
      {"one level up, another grandparent", {"USB\\VID_0424&PID_2500\\T", {kScanner}, kHub, {kIntermediate}}, 1, 0},
      {"two intermediates", {kTop, {kScanner}, kHub, {kIntermediate, "USB\\VID_2B78&PID_0005\\2"}}, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::ScopedDeviceTree tree(compositeTree(row.tree));
    scanners(row.kitScanners);
    SupremaBiometricService service(nullptr, m_kits);
    EXPECT_TRUE(service.initializeDevice("usb\\reader\\1", "serial"));
    EXPECT_EQ(service.countBioDevice(), row.counted);
    // Detecting without arguments must repeat the walk for the reader given before; using the
    // kit's count alone would give 1 in rows that expect 0.
    EXPECT_TRUE(service.initialize()) << "the remembered name";
    EXPECT_EQ(service.countBioDevice(), row.counted);
  }
}

TEST_F(SupremaServiceTest, CompositeWalkLogLines) {
  platform::ScopedDeviceTree tree(compositeTree({kTop, {"USB\\VID_16D1&PID_0407\\2"}, kHub, {kIntermediate}}));
  scanners(1);
  iso7816::testing::LogDirectory logs;
  {
    FileLogger logger(core::toWide(logs.path()).c_str(), u"bio", 6);
    SupremaBiometricService service(&logger, m_kits);
    service.initializeDevice("usb\\reader\\1", "SN");
    // The second tree has a hub with another product id, so its walk stops after the parent line
    // and returns 0. The detection still returns 1, because the kit itself works.
    platform::ScopedDeviceTree other(compositeTree({"", {}, "USB\\VID_0424&PID_2515\\1", {}}));
    service.initializeDevice("usb\\reader\\1", "SN");
  }
  const std::string m = "\tSupremaBiometricService::";
  // The sibling counts leave out the device the walk came from: the hub has two children here, yet
  // the log says 1.
  EXPECT_EQ(logs.takeLines(),
            (std::vector<std::string>{
                m + "initializeDevice ('usb\\reader\\1' - 'SN')", m + "_checkCompositeDevice ('usb\\reader\\1')",
                "\tDevice parent : 'USB\\VID_0424&PID_2514\\HUB'", "\tDevice Siblings : 1",
                "\tUSB\\VID_2B78&PID_0005\\1", "\tDevice Parent parent : 'USB\\VID_0424&PID_2514\\TOP'",
                "\tDevice Parent Siblings : 1", "\tUSB\\VID_16D1&PID_0407\\2", m + "_checkCompositeDevice return 1",
                m + "initializeDevice (Return = 1)", m + "initializeDevice ('usb\\reader\\1' - 'SN')",
                m + "_checkCompositeDevice ('usb\\reader\\1')", "\tDevice parent : 'USB\\VID_0424&PID_2515\\1'",
                m + "_checkCompositeDevice return 0", m + "initializeDevice (Return = 1)", m + "finalize",
                m + "finalize (Return)"}));
}

TEST_F(SupremaServiceTest, CaptureCallsTimeoutAndTemplateType) {
  scanners(1);
  setBioCaptureTimeout(5);
  SupremaBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  // Drops the calls of the detection, so the sequence below belongs to the capture alone.
  takeCalls();
  std::vector<std::int32_t> relayed;
  std::unique_ptr<MinutiaeList> minutiae;
  ASSERT_EQ(capture(service, minutiae, [&](std::int32_t code) { relayed.push_back(code); }), kBioCaptureOk);
  ASSERT_NE(minutiae, nullptr);
  ASSERT_EQ(minutiae->size(), 1u);
  EXPECT_EQ((*minutiae)[0], (Minutia{0x33, 0x4C, 0x50}));
  EXPECT_EQ(relayed, (std::vector<std::int32_t>{22, 10}));
  // The leading 2 and 6 are the capture's own recheck of the scanners, made although a detection
  // has just run.
  EXPECT_EQ(takeCalls(), (Calls{2, 6, 7, 38, 13, 68, 78, 2, 18, 2}));
  std::int32_t type = 0, parameter = 0, value = 0;
  control<void (*)(std::int32_t*, std::int32_t*, std::int32_t*)>("UfsTest_Settings")(&type, &parameter, &value);
  EXPECT_EQ(type, 2002);
  EXPECT_EQ(parameter, 201);
  // The timeout is set in seconds and handed to the kit in milliseconds: 5 becomes 5000.
  EXPECT_EQ(value, 5000);

  // Status -111 from call 68 is not an error for the caller. The service goes on with calls 16 and
  // 20 in place of 78 and still delivers the minutiae.
  status(68, -111);
  EXPECT_EQ(capture(service, minutiae), kBioCaptureOk);
  EXPECT_EQ(takeCalls(), (Calls{2, 6, 7, 38, 13, 68, 16, 20, 2, 18, 2})) << "the second capture path";
}

// A capture that the kit reports as successful still fails when its template can't be read as a
// record. The reported length is checked against the buffer, so 1027 fails although the bytes
// themselves are a valid record.
TEST_F(SupremaServiceTest, TemplatesThatAreNoRecord) {
  const Bytes record = biokits::oneMinutiaRecord();
  Bytes wrongVersion = record;
  // Changes the version text from 20 to 10 and leaves the rest of the record valid.
  wrongVersion[5] = '1';
  struct Row {
    const char* name;
    Bytes bytes;
    std::int64_t reported;
    std::uint32_t result;
  };
  const Row rows[] = {
      {"the record", record, -1, kBioCaptureOk},
      {"14 bytes", Bytes(record.begin(), record.begin() + 14), -1, kBioCaptureFailed},
      {"another version", wrongVersion, -1, kBioCaptureFailed},
      {"a length past the 1026-byte buffer", record, 1027, kBioCaptureFailed},
      {"a negative length", record, 0xFFFFFFFF, kBioCaptureFailed},
      {"nothing", {}, -1, kBioCaptureFailed},
  };
  scanners(1);
  SupremaBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    templ(row.bytes, row.reported);
    // The list is present beforehand, so a null pointer afterwards shows that the failure cleared
    // it.
    std::unique_ptr<MinutiaeList> minutiae = std::make_unique<MinutiaeList>(1);
    EXPECT_EQ(capture(service, minutiae), row.result);
    EXPECT_EQ(minutiae != nullptr, row.result == kBioCaptureOk);
  }
}

TEST_F(SupremaServiceTest, KitStatusesMapToResults) {
  const std::pair<std::int32_t, std::uint32_t> table[] = {{-241, 7}, {-11, 7}, {-112, 5}, {-1, 1}, {-5, 1}};
  scanners(1);
  SupremaBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  // The same status must give the same result whichever step of the capture returns it. Statuses
  // without a meaning of their own, such as -1 and -5, give 1.
  for (int ordinal : {7, 38, 13, 68, 16, 78})
    for (const auto& [kitStatus, result] : table) {
      SCOPED_TRACE(std::to_string(ordinal) + " " + std::to_string(kitStatus));
      // Call 16 is reached only on the second capture path, which a -111 from call 68 opens.
      if (ordinal == 16) status(68, -111);
      status(ordinal, kitStatus);
      std::unique_ptr<MinutiaeList> minutiae = std::make_unique<MinutiaeList>(1);
      EXPECT_EQ(capture(service, minutiae), result);
      EXPECT_EQ(minutiae, nullptr);
      // Both statuses are cleared, because the one on 68 was set too when 16 was tested.
      status(ordinal, 0);
      status(68, 0);
    }
  // An exception from the kit is handled as status -999 and does not leave the capture, and the
  // callback is released as the count of 1 shows.
  for (int ordinal : {2, 6, 7, 68, 78}) {
    SCOPED_TRACE(ordinal);
    throwAt(ordinal);
    auto held = std::make_shared<int>(1);
    std::unique_ptr<MinutiaeList> minutiae = std::make_unique<MinutiaeList>(1);
    EXPECT_EQ(capture(service, minutiae, [held](std::int32_t) {}), kBioCaptureFailed) << "status -999";
    EXPECT_EQ(minutiae, nullptr);
    EXPECT_EQ(held.use_count(), 1);
    throwAt(0);
  }
  std::unique_ptr<MinutiaeList> minutiae;
  // Calls 2 and 6 also threw above, inside the capture's recheck, and the kit still works. The
  // same fault in a detection makes it unusable.
  EXPECT_EQ(capture(service, minutiae), kBioCaptureOk);
  EXPECT_EQ(mapSupremaStatus(-999), kBioCaptureFailed);
  EXPECT_EQ(mapSupremaStatus(0), kBioCaptureOk);

  // The scanner disappears after a good detection. The recheck notices this, fails the capture and
  // updates the device count to 0.
  scanners(0);
  EXPECT_EQ(capture(service, minutiae), kBioCaptureFailed) << "no scanner at the recheck";
  EXPECT_EQ(service.countBioDevice(), 0u);
}

TEST_F(SupremaServiceTest, CancelBeforeTheKitsCaptureSignalsTheEventOnly) {
  scanners(1);
  SupremaBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  takeCalls();
  std::unique_ptr<MinutiaeList> minutiae = std::make_unique<MinutiaeList>(1);
  EXPECT_EQ(capture(service, minutiae,
                    [&](std::int32_t code) {
                      // Code 22 is relayed before call 68, so cancelling from the callback falls
                      // into the gap before the kit captures.
                      if (code == 22) service.cancel();
                    }),
            kBioCaptureCancelled);
  EXPECT_EQ(minutiae, nullptr);
  EXPECT_EQ(takeCalls(), (Calls{2, 6, 7, 38, 13, 18, 2})) << "the kit is not asked to capture, nothing is aborted";
  // No detection is run in between, so the cancelled capture itself must have used up the cancel.
  EXPECT_EQ(capture(service, minutiae), kBioCaptureOk) << "the event is reset";
}

// A cancel before the kit captures stops the capture without it; the next detection captures again.
TEST_F(SupremaServiceTest, ACancelBeforeTheCaptureIsKeptForIt) {
  scanners(1);
  // The first callback empties the call log and the second looks for call 68 in what has been
  // added since, which tells whether the kit was asked to capture.
  biokits::expectEarlyCancelsStopTheCapture<SupremaBiometricService>(
      m_kits, [&] { takeCalls(); }, [&] {
    const Calls calls = takeCalls();
    return std::count(calls.begin(), calls.end(), 68) != 0;
  });
}

TEST_F(SupremaServiceTest, CancelDuringTheKitsCaptureAbortsItFromTheCancellingThread) {
  scanners(1);
  control<void (*)(int)>("UfsTest_SetBlocking")(1);
  SupremaBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  std::uint32_t result = 99;
  std::unique_ptr<MinutiaeList> minutiae = std::make_unique<MinutiaeList>(1);
  std::thread capturing([&] { result = capture(service, minutiae); });
  // Waits until the kit is inside its capture. A cancel before that would stop the service without
  // an abort call, and the checks below would fail.
  control<void (*)()>("UfsTest_WaitCapturing")();
  service.cancel();
  // Asked from the test's own thread, which is the one that cancelled, so 1 confirms that the
  // abort was made here and not by the capturing thread.
  EXPECT_EQ(control<int (*)()>("UfsTest_CancelledFromHere")(), 1);
  capturing.join();
  EXPECT_EQ(result, kBioCaptureCancelled);
  EXPECT_EQ(minutiae, nullptr);
  // Read after the join, when the capturing thread can add no more calls; 19 is the abort and must
  // appear once.
  const Calls calls = takeCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), 19), 1);
}

TEST_F(SupremaServiceTest, AKitFaultInTheDetectionMakesTheKitUnusable) {
  scanners(1);
  SupremaBiometricService service(nullptr, m_kits);
  ASSERT_TRUE(service.initialize());
  throwAt(6);
  EXPECT_FALSE(service.initialize());
  // The kit no longer throws, so the failures that follow show that the registry keeps refusing it
  // after one fault in a detection.
  throwAt(0);
  EXPECT_FALSE(m_kits.loadSupremaKit());
  EXPECT_FALSE(service.initialize());
  EXPECT_EQ(service.countBioDevice(), 0u);
  std::unique_ptr<MinutiaeList> minutiae = std::make_unique<MinutiaeList>(1);
  EXPECT_EQ(capture(service, minutiae), kBioCaptureFailed);
  EXPECT_EQ(minutiae, nullptr);
  EXPECT_EQ(service.getKitFolder(), "");
}

TEST_F(SupremaServiceTest, KitFolderAndServiceChoice) {
  scanners(1);
  SupremaBiometricService service(nullptr, m_kits);
  // The folder is known as soon as the service exists, without a detection, and ends with a
  // backslash.
  EXPECT_EQ(service.getKitFolder(), m_folder.path() + "\\");
  EXPECT_FALSE(service.setStatusLed(1));
  const std::vector<BioKit> kits = bioKitTable(m_kits);
  auto chosen = getAnyBioInterface(kits, nullptr);
  // The cast gives null for a service of another type, so this checks which kit was chosen and not
  // merely that there is one.
  ASSERT_NE(dynamic_cast<SupremaBiometricService*>(chosen.get()), nullptr);
  EXPECT_EQ(chosen->countBioDevice(), 1u);
}

}  // namespace
}  // namespace scframework::biometric
