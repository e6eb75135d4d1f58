/*
 * Checks how the settings file kelvane.cfg is found and read. Each fixture test writes files into
 * three temporary folders, hands these to the shared loader and inspects the configuration it
 * returns. The folders are searched in order and a single file is used, without merging; whatever
 * it does not set keeps its default. The last test looks at the real search folders instead, with
 * a substituted host path and common data folder.
 */
#include "minidriver/settings/xmlconfiguration.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"

namespace {

using kelvane::minidriver::ConfigurationLoader;
using kelvane::minidriver::MinidriverXmlConfiguration;

class XmlConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/md_xmlcfg_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_root = pattern;
    // The order is the search priority, and the index is what writeConfig takes: 0 for host, 1 for
    // library, 2 for common.
    for (const char* name : {"host", "library", "common"}) {
      m_folders.push_back(m_root + "/" + name);
      mkdir(m_folders.back().c_str(), 0700);
    }
  }
  void TearDown() override { std::filesystem::remove_all(m_root); }
  void writeConfig(std::size_t folder, const std::string& body) {
    // The temporary stream truncates an earlier file and is closed at the end of the statement, so
    // the content is on disk before load() reads it.
    std::ofstream(m_folders[folder] + "/kelvane.cfg") << body;
  }
  std::unique_ptr<MinidriverXmlConfiguration> load() { return ConfigurationLoader::getInstance().load(m_folders); }

  std::string m_root;
  std::vector<std::string> m_folders;
};

// Compares stored text, not converted values, for each element in the configuration's own table,
// so a newly added element is covered without a change here.
void expectDefaults(const MinidriverXmlConfiguration& config) {
  for (const auto& element : MinidriverXmlConfiguration::elements()) {
    SCOPED_TRACE(element.name);
    EXPECT_EQ(config.getText(element.name), element.defaultText);
  }
  EXPECT_EQ(config.serviceAsUserApp().size(), 0u);
}

TEST_F(XmlConfigurationTest, NoFileAnywhereGivesTheDefaults) {
  auto config = load();
  expectDefaults(*config);
  // The typed getters convert the default texts too, so these lines pin actual values that the
  // table comparison would let drift.
  EXPECT_TRUE(config->getBool("AllowUI"));
  EXPECT_TRUE(config->getBool("EnableSMContactlessOnly"));
  EXPECT_EQ(config->getInt("PinPadTimeoutDelay"), 30);
  EXPECT_EQ(config->getInt("PaceDomainParameter"), 255);
  EXPECT_EQ(config->getText("SerialNumberOrigin"), "Default");
}

TEST_F(XmlConfigurationTest, TheFirstFolderThatHasTheNameWins) {
  writeConfig(1, "<Settings><Property Name=\"LogLevel\">5</Property></Settings>");
  writeConfig(2, "<Settings><Property Name=\"LogLevel\">6</Property></Settings>");
  EXPECT_EQ(load()->getInt("LogLevel"), 5);
  // The host file now wins although it says nothing about LogLevel, so that setting falls back to
  // 0 and not to the library file's 5.
  writeConfig(0, "<Settings><Property Name=\"PinTimeout\">9</Property></Settings>");
  auto config = load();
  EXPECT_EQ(config->getInt("PinTimeout"), 9);
  EXPECT_EQ(config->getInt("LogLevel"), 0);  // the library's file is not read
  std::filesystem::remove(m_folders[0] + "/kelvane.cfg");
  std::filesystem::remove(m_folders[1] + "/kelvane.cfg");
  // With the first two files gone, the same loader reaches the common folder: the search runs
  // afresh on each load.
  EXPECT_EQ(load()->getInt("LogLevel"), 6);
}

TEST_F(XmlConfigurationTest, AFolderOfThatNameStopsTheSearch) {
  // A directory takes the file's name in the first folder. The search ends there with nothing to
  // read, so the valid file in the second folder is never reached and its LogLevel of 5 must not
  // show up.
  mkdir((m_folders[0] + "/kelvane.cfg").c_str(), 0700);
  writeConfig(1, "<Settings><Property Name=\"LogLevel\">5</Property></Settings>");
  expectDefaults(*load());
}

TEST_F(XmlConfigurationTest, FileContentsAsTheReaderTakesThem) {
  struct Case {
    const char* name;
    std::string body;
    const char* element;
    std::string text;  // the element's stored text afterwards
  };
  // Unknown roots, names in the wrong case and malformed XML do not fail the load; load() still
  // returns a configuration with the default text.
  const std::vector<Case> cases = {
      {"wrong root keeps the default", "<Config><Property Name=\"LogLevel\">4</Property></Config>", "LogLevel", "0"},
      {"names are case-sensitive", "<Settings><Property Name=\"loglevel\">4</Property></Settings>", "LogLevel", "0"},
      {"text is not trimmed", "<Settings><Property Name=\"EnableCache\"> true </Property></Settings>", "EnableCache",
       " true "},
      {"the later of two wins",
       "<Settings><Property Name=\"Language\">FR_FR</Property><Property Name=\"Language\">DE_DE</Property></Settings>",
       "Language", "DE_DE"},
      {"a property without a name matches nothing", "<Settings><Property>5</Property></Settings>", "LogLevel", "0"},
      {"the XML name of the virtual file system",
       "<Settings><Property Name=\"VirtualFileEnabled\">false</Property></Settings>", "VirtualFileEnabled", "false"},
      {"malformed keeps the default", "<Settings><Property Name=\"LogLevel\">4</Settings>", "LogLevel", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(0, c.body);
    EXPECT_EQ(load()->getText(c.element), c.text);
  }
  // The stored text keeps its spaces, and the getters treat them differently: " true " is not a
  // true boolean, while " 12 " still reads as 12. 2147483648 is one more than a 32-bit int can
  // hold and reads as 0.
  writeConfig(0, "<Settings><Property Name=\"EnableCache\"> true </Property>"
                 "<Property Name=\"LogLevel\"> 12 </Property>"
                 "<Property Name=\"PinTimeout\">2147483648</Property></Settings>");
  auto config = load();
  EXPECT_FALSE(config->getBool("EnableCache"));
  EXPECT_EQ(config->getInt("LogLevel"), 12);
  EXPECT_EQ(config->getInt("PinTimeout"), 0);
}

TEST_F(XmlConfigurationTest, ServicesKeepDocumentOrder) {
  // Each child element of the collection is an item whatever its tag, so Anything counts, while
  // the comment and the whitespace between elements do not. The second collection differs only in
  // the case of its name and adds nothing, which leaves two items.
  writeConfig(0, R"(<Settings>
  <Collection Name="ServiceAsUserApp">
    <Service><Property Name="FileName">svc.exe</Property><Property Name="SHA">aa</Property></Service>
    <!-- a comment is no item -->
    <Anything><Property Name="FileName">other.exe</Property><Property Name="SHA">bb</Property></Anything>
  </Collection>
  <Collection Name="serviceasuserapp"><S><Property Name="FileName">x</Property></S></Collection>
</Settings>)");
  auto config = load();
  const auto& services = config->serviceAsUserApp();
  // Stops the test on a wrong count, before getItem is called with an index that may not exist.
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services.getItem(0)->m_fileName.value(), "svc.exe");
  EXPECT_EQ(services.getItem(0)->m_sha.value(), "aa");
  EXPECT_EQ(services.getItem(1)->m_fileName.value(), "other.exe");
  EXPECT_EQ(services.getItem(1)->m_sha.value(), "bb");
  EXPECT_EQ(services.getItem(0)->className(), "Service");
}

TEST(ConfigurationSearch, FoldersAreHostLibraryAndCommonData) {
  // Starts from the current facts so that only the host path differs.
  platform::ProcessFacts facts = platform::processFacts();
  facts.exePath = "/opt/host/bin/host.exe";
  platform::setProcessFacts(facts);
  setenv("MD_COMMON_APPDATA", "/srv/common", 1);
  auto folders = ConfigurationLoader::searchFolders();
  // Both overrides are process-wide, so they are undone before the first assertion; a failing
  // ASSERT returns at once and would otherwise leave them to later tests.
  unsetenv("MD_COMMON_APPDATA");
  platform::resetProcessFacts();
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0], "/opt/host/bin");
  // The part below the common data folder is joined with backslashes even after a path with
  // forward slashes. The library's own folder, at index 1, is covered only by the count.
  EXPECT_EQ(folders[2], "/srv/common\\Corvath\\KelvaneTamber");
  EXPECT_EQ(&ConfigurationLoader::getInstance(), &ConfigurationLoader::getInstance());
}

}  // namespace
