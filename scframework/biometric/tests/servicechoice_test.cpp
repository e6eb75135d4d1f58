/*
 * Checks how a biometric service is picked from a table of sensor kits, and how parent and sibling
 * ids are read from the device tree. Scripted fake kits append their checks, creations, device
 * starts and releases to one shared trail, so the tests pin the order of the steps as well as the
 * kit that wins. The search for a reader's own sensor comes first and may fall back to a second
 * pass that takes any kit with a sensor. The tree queries run against a hand-built tree that holds
 * some odd property values.
 */
#include "scframework/biometric/servicechoice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "minidriver/settings/filelogger.h"
#include "platform/devicetree.h"
#include "scframework/core/textutils.h"
#include "scframework/iso7816/testing/logdirectory.h"

namespace scframework::biometric {
namespace {

// What one fake kit does, and the trail of what was asked of every kit.
struct FakeKitScript {
  // Serves as table name, trail prefix and kit folder in one. Just the pointer is copied into the
  // lambdas and services, so the text must outlive them, as a string literal does.
  const char* name;
  // False ends the kit's turn at the check, before a service is made.
  bool usable;
  bool initializes;        // initialize and initializeDevice answer
  std::uint32_t sensors;   // countBioDevice after initialize
  std::uint32_t matching;  // countBioDevice after initializeDevice
};

class FakeService : public BiometricService {
 public:
  // The trail is held by reference and written to in the destructor as well, so the service must
  // be gone before the fixture's vector is.
  FakeService(const FakeKitScript& script, std::vector<std::string>& trail, FileLogger* logger)
      : m_script(script), m_trail(trail) {
    // The logger is tested for null and not used; the suffix shows that the caller's logger came
    // through the kit.
    m_trail.push_back(std::string(script.name) + " made" + (logger != nullptr ? " with the logger" : ""));
  }
  ~FakeService() override { m_trail.push_back(std::string(m_script.name) + " released"); }
  bool initialize() override {
    // The count is set even when the start fails, so that a kit can report a sensor and still have
    // to be refused. This start leaves no trail entry, unlike initializeDevice.
    m_count = m_script.sensors;
    return m_script.initializes;
  }
  bool initializeDevice(const std::string& id, const std::string& serial) override {
    m_trail.push_back(std::string(m_script.name) + " device " + id + " " + serial);
    // Separate from the plain count: a kit may see a sensor and yet none that belongs to the
    // reader.
    m_count = m_script.matching;
    return m_script.initializes;
  }
  void finalize() override {}
  std::uint32_t countBioDevice() override { return m_count; }
  std::uint32_t getMinutiae(std::unique_ptr<MinutiaeList>&, std::uintptr_t, std::uint8_t, std::int32_t, std::int32_t,
                            void*, BioStatusCallback) override {
    return 1;
  }
  std::string getKitFolder() override { return m_script.name; }

 private:
  FakeKitScript m_script;
  std::vector<std::string>& m_trail;
  // Zero until one of the two starts has run, so a count asked for too early finds no sensor.
  std::uint32_t m_count = 0;
};

class ServiceChoiceTest : public ::testing::Test {
 protected:
  // The callables hold this and their own copy of the script: the scripts may go away, but the
  // table has to be used within the fixture's life.
  std::vector<BioKit> kits(const std::vector<FakeKitScript>& scripts) {
    std::vector<BioKit> out;
    for (const FakeKitScript& script : scripts) {
      out.push_back({script.name,
                     [this, script] {
                       m_trail.push_back(std::string(script.name) + " checked");
                       return script.usable;
                     },
                     [this, script](FileLogger* logger) {
                       return std::unique_ptr<BiometricService>(std::make_unique<FakeService>(script, m_trail, logger));
                     }});
    }
    return out;
  }
  // The kit of a chosen service (its kit folder here), or "none" for the null service.
  static std::string kitOf(const std::unique_ptr<BiometricService>& service) {
    // Kept apart from the null service, so that a bare null pointer does not pass as "none".
    if (service == nullptr) return "null pointer";
    if (dynamic_cast<NoBiometricService*>(service.get()) != nullptr) return "none";
    return service->getKitFolder();
  }

  // One trail for all fake kits, as the order between kits is under test. As a fixture member it
  // outlives the services local to a test body.
  std::vector<std::string> m_trail;
};

TEST_F(ServiceChoiceTest, TheKitOrderIsSkarnSecuGenSupremaLumidigmCogent) {
  std::vector<std::string> names;
  // The real table; its order matters because the searches take the first kit that will do.
  for (const BioKit& kit : bioKits()) {
    names.push_back(kit.name);
    EXPECT_FALSE(kit.isUsable()) << kit.name << ": the library accepts no kit file";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Skarn", "SecuGen", "Suprema", "Lumidigm", "Cogent"}));
}

TEST_F(ServiceChoiceTest, AnyInterfaceTakesTheFirstKitWithASensor) {
  struct Row {
    const char* name;
    std::vector<FakeKitScript> kits;
    std::string chosen;
    std::vector<std::string> trail;
  };
  // A trail that ends in "made" belongs to a chosen kit that is still held. In the third row the
  // second kit counts 0 sensors and is released before the next is checked; that one counts 2 and
  // is taken, so the fourth is not asked.
  const Row rows[] = {
      {"all unusable",
       {{"Skarn", false, true, 1, 1}, {"SecuGen", false, true, 1, 1}},
       "none",
       {"Skarn checked", "SecuGen checked"}},
      {"the first usable kit with a sensor",
       {{"Skarn", true, true, 1, 0}, {"SecuGen", true, true, 1, 0}},
       "Skarn",
       {"Skarn checked", "Skarn made"}},
      {"a usable kit without a sensor is released and the next taken",
       {{"Skarn", false, true, 1, 0},
        {"SecuGen", true, true, 0, 0},
        {"Suprema", true, true, 2, 0},
        {"Lumidigm", true, true, 1, 0}},
       "Suprema",
       {"Skarn checked", "SecuGen checked", "SecuGen made", "SecuGen released", "Suprema checked", "Suprema made"}},
      {"a kit that does not initialise is not taken, even with a count",
       {{"Skarn", true, false, 1, 0}, {"Cogent", true, true, 1, 0}},
       "Cogent",
       {"Skarn checked", "Skarn made", "Skarn released", "Cogent checked", "Cogent made"}},
      {"no kit with a sensor",
       {{"Skarn", true, true, 0, 0}, {"Cogent", true, false, 0, 0}},
       "none",
       {"Skarn checked", "Skarn made", "Skarn released", "Cogent checked", "Cogent made", "Cogent released"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_trail.clear();
    const std::vector<BioKit> table = kits(row.kits);
    const std::unique_ptr<BiometricService> service = getAnyBioInterface(table, nullptr);
    // The service is still alive here, so its own release is not in the trail yet; it is added at
    // the end of the pass and cleared by the next one.
    EXPECT_EQ(kitOf(service), row.chosen);
    EXPECT_EQ(m_trail, row.trail);
  }
}

TEST_F(ServiceChoiceTest, BioInterfaceLooksForTheReadersSensorFirst) {
  struct Row {
    const char* name;
    std::vector<FakeKitScript> kits;
    // Whether a search without a match goes on to take any kit with a sensor.
    bool fallback;
    std::string chosen;
    std::vector<std::string> trail;
  };
  // In the second row the first kit has a sensor but no matching one: it is made, asked for the
  // device and released, then checked and made anew in the second pass. The first pass leaves
  // nothing to reuse, so an unusable kit is checked twice as well.
  const Row rows[] = {
      {"the matching kit",
       {{"Skarn", true, true, 1, 0}, {"SecuGen", true, true, 1, 1}},
       true,
       "SecuGen",
       {"Skarn checked", "Skarn made", "Skarn device USB\\READER 123", "Skarn released", "SecuGen checked",
        "SecuGen made", "SecuGen device USB\\READER 123"}},
      {"no match, fall back to any",
       {{"Skarn", true, true, 1, 0}, {"SecuGen", false, true, 1, 1}},
       true,
       "Skarn",
       {"Skarn checked", "Skarn made", "Skarn device USB\\READER 123", "Skarn released", "SecuGen checked",
        "Skarn checked", "Skarn made"}},
      {"no match without the fall-back",
       {{"Skarn", true, true, 1, 0}},
       false,
       "none",
       {"Skarn checked", "Skarn made", "Skarn device USB\\READER 123", "Skarn released"}},
      {"no usable kit, fall back", {{"Skarn", false, true, 1, 1}}, true, "none", {"Skarn checked", "Skarn checked"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_trail.clear();
    const std::vector<BioKit> table = kits(row.kits);
    const std::unique_ptr<BiometricService> service =
        getBioInterface(table, "USB\\READER", "123", row.fallback, nullptr);
    EXPECT_EQ(kitOf(service), row.chosen);
    EXPECT_EQ(m_trail, row.trail);
  }
}

TEST_F(ServiceChoiceTest, TraceLinesAndTheCallersLogger) {
  iso7816::testing::LogDirectory logs;
  const std::vector<BioKit> table = kits({{"Skarn", true, true, 1, 0}});
  {
    // Level 6 lets the trace lines through. The enclosing block destroys the logger before the
    // lines are taken.
    FileLogger logger(core::toWide(logs.path()).c_str(), u"bio", 6);
    // The chosen service is a temporary, released at the end of this statement; hence the release
    // after the second creation in the trail.
    EXPECT_EQ(kitOf(getBioInterface(table, "USB\\VID_076B&PID_5427\\1", "SN-1", true, &logger)), "Skarn");
    // Empty id and serial are still handed to the kit, which gives the device entry its two
    // trailing spaces. The matching count is 0 and the fall-back is off, so nothing is chosen.
    EXPECT_EQ(kitOf(getBioInterface(table, "", "", false, &logger)), "none");
    // Runs on the real table, so it adds log lines but no trail entries.
    EXPECT_EQ(kitOf(getBioInterface(bioKits(), "", "", true, &logger)), "none");
  }
  // Falling back logs a second line, so the three calls give 2 + 1 + 2 lines. The last figure in a
  // getBioInterface line is the fall-back flag.
  EXPECT_EQ(logs.takeLines(), (std::vector<std::string>{"\tgetBioInterface ('USB\\VID_076B&PID_5427\\1' - 'SN-1' - 1)",
                                                        "\tgetAnyBioInterface", "\tgetBioInterface ('' - '' - 0)",
                                                        "\tgetBioInterface ('' - '' - 1)", "\tgetAnyBioInterface"}));
  // Seven entries come from the first call with its two passes, four from the second.
  EXPECT_EQ(m_trail, (std::vector<std::string>{
                         "Skarn checked", "Skarn made with the logger", "Skarn device USB\\VID_076B&PID_5427\\1 SN-1",
                         "Skarn released", "Skarn checked", "Skarn made with the logger", "Skarn released",
                         "Skarn checked", "Skarn made with the logger", "Skarn device  ", "Skarn released"}));
  {
    FileLogger quiet(core::toWide(logs.path()).c_str(), u"bio", 5);
    getAnyBioInterface(bioKits(), &quiet);
  }
  EXPECT_EQ(logs.takeLines(), std::vector<std::string>{}) << "trace lines need level 6";
}

// A reader and a sensor in one composite device, written in lower case as a tree may hold them.
TEST(DeviceTreeQueries, ParentAndSiblingsUpperCaseInTreeOrder) {
  // Has to run before the tree below is installed, since it asks the default one.
  EXPECT_EQ(getParentDeviceId("USB\\VID_076B&PID_5427\\1"), "") << "the production tree is empty";
  EXPECT_EQ(getSiblingDeviceIds("USB\\VID_076B&PID_5427\\1"), std::vector<std::string>{});

  auto tree = std::make_shared<platform::DeviceTree>();
  ASSERT_TRUE(tree->addDevice("HTREE\\ROOT\\0"));
  // Parents go in before their children, and siblings are expected back in the order of these
  // calls.
  ASSERT_TRUE(tree->addDevice("usb\\vid_05e3&pid_0608\\hub", "HTREE\\ROOT\\0"));
  ASSERT_TRUE(tree->addDevice("usb\\vid_076b&pid_5427&mi_00\\reader", "usb\\vid_05e3&pid_0608\\hub"));
  ASSERT_TRUE(tree->addDevice("usb\\vid_1162&pid_2200\\sensor", "usb\\vid_05e3&pid_0608\\hub"));
  ASSERT_TRUE(tree->addDevice("usb\\vid_076b&pid_5427&mi_01\\ccid", "usb\\vid_05e3&pid_0608\\hub"));
  ASSERT_TRUE(tree->addDevice("USB\\LONE\\1", "HTREE\\ROOT\\0"));
  ASSERT_TRUE(tree->addDevice("USB\\LONE\\CHILD", "USB\\LONE\\1"));
  ASSERT_TRUE(tree->addDevice("USB\\EMPTY\\1", "HTREE\\ROOT\\0"));
  // Overrides what the tree would answer from its links; without it the parent would be the root.
  ASSERT_TRUE(tree->setProperty("USB\\EMPTY\\1", DEVPKEY_Device_Parent, DEVPROP_TYPE_STRING, {}));
  ASSERT_TRUE(tree->setProperty("USB\\EMPTY\\1", DEVPKEY_Device_Siblings, DEVPROP_TYPE_STRING_LIST, {}));
  ASSERT_TRUE(tree->addDevice("USB\\ODD\\1", "HTREE\\ROOT\\0"));
  // A parent without its terminator and a list with empty entries and no end mark.
  ASSERT_TRUE(tree->setProperty("USB\\ODD\\1", DEVPKEY_Device_Parent, DEVPROP_TYPE_STRING, {'a', 0, 'b', 0}));
  // As 16-bit units this is 0, x, 0, y, z: an empty entry to skip, then "X", then "YZ", which ends
  // where the bytes do.
  ASSERT_TRUE(tree->setProperty("USB\\ODD\\1", DEVPKEY_Device_Siblings, DEVPROP_TYPE_STRING_LIST,
                                {0, 0, 'x', 0, 0, 0, 'y', 0, 'z', 0}));
  ASSERT_TRUE(tree->addDevice("USB\\TYPED\\1", "HTREE\\ROOT\\0"));
  // The bytes alone would read as "A"; the differing type has to make the answer empty. The
  // siblings are not overridden and still come from the tree.
  ASSERT_TRUE(tree->setProperty("USB\\TYPED\\1", DEVPKEY_Device_Parent, 0x11, {'a', 0, 0, 0}));
  // From here to the end of the test the queries see this tree.
  platform::ScopedDeviceTree installed(tree);

  struct Row {
    const char* name;
    const char* id;
    std::string parent;
    std::vector<std::string> siblings;
  };
  // A device is left out of its own siblings, and ids match in either case: the sensor, asked for
  // in lower case, gets the devices added before and after it. The root and an unknown id give
  // empty answers, not errors.
  const Row rows[] = {
      {"the reader",
       "USB\\VID_076B&PID_5427&MI_00\\READER",
       "USB\\VID_05E3&PID_0608\\HUB",
       {"USB\\VID_1162&PID_2200\\SENSOR", "USB\\VID_076B&PID_5427&MI_01\\CCID"}},
      {"the sensor",
       "usb\\vid_1162&pid_2200\\sensor",
       "USB\\VID_05E3&PID_0608\\HUB",
       {"USB\\VID_076B&PID_5427&MI_00\\READER", "USB\\VID_076B&PID_5427&MI_01\\CCID"}},
      {"the hub",
       "USB\\VID_05E3&PID_0608\\HUB",
       "HTREE\\ROOT\\0",
       {"USB\\LONE\\1", "USB\\EMPTY\\1", "USB\\ODD\\1", "USB\\TYPED\\1"}},
      {"an only child", "USB\\LONE\\CHILD", "USB\\LONE\\1", {}},
      {"no parent", "HTREE\\ROOT\\0", "", {}},
      {"unknown id", "USB\\VID_FFFF&PID_FFFF\\1", "", {}},
      {"the empty id of a Linux reader: the root", "", "", {}},
      {"properties of 0 bytes", "USB\\EMPTY\\1", "", {}},
      {"texts as long as the properties", "USB\\ODD\\1", "AB", {"X", "YZ"}},
      {"a parent that is not a string",
       "USB\\TYPED\\1",
       "",
       {"USB\\VID_05E3&PID_0608\\HUB", "USB\\LONE\\1", "USB\\EMPTY\\1", "USB\\ODD\\1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(getParentDeviceId(row.id), row.parent);
    EXPECT_EQ(getSiblingDeviceIds(row.id), row.siblings);
  }
}

}  // namespace
}  // namespace scframework::biometric
