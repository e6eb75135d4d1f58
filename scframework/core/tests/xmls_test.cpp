/*
 * Checks how XML files fill objects. A Serializable registers its members and collections by name,
 * and loadXmlFile matches Property and Collection elements below a Settings root against those
 * names. Item and Document are small models for this, and the fixture writes each XML body to a
 * file in its own temporary folder. The text rules of the number and boolean members are checked
 * first, and ApplicationSettings is loaded the same way at the end.
 */
#include "scframework/core/xmls.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "scframework/core/applicationsettings.h"

namespace {

class Item : public xmls::Serializable {
 public:
  // Registering in the constructor means that an Item is ready to be filled as soon as it exists.
  Item() {
    registerMember("FileName", m_fileName, "");
    registerMember("SHA", m_sha, "");
  }
  xmls::xString m_fileName, m_sha;
};

class Document : public xmls::Serializable {
 public:
  Document() {
    registerMember("Text", m_text, "");
    // The defaults are assigned after registration; the test for files that give nothing expects
    // to find them unchanged.
    m_text = std::string("default");
    registerMember("Number", m_number, "");
    m_number = 7;
    registerMember("Flag", m_flag, "");
    m_flag = false;
    registerCollection("Items", m_items);
  }
  xmls::xString m_text;
  xmls::xInt m_number;
  xmls::xBool m_flag;
  xmls::Collection<Item> m_items;
};

class XmlFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/md_xmls_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_folder = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_folder); }
  std::string write(const std::string& body) {
    std::string path = m_folder + "/doc.xml";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned. Each call overwrites the same file.
    std::ofstream(path) << body;
    return path;
  }
  std::string m_folder;
};

TEST(XmlMembers, NumbersAndBooleansReadTheirText) {
  // Parsing skips leading blanks, takes a sign and digits and ignores what follows, so "\t\n45x"
  // is 45. Text without digits gives 0, and so does a number outside 32 bits: 2147483648 becomes 0
  // and is not clamped to the largest value.
  const std::vector<std::tuple<const char*, std::string, int32_t>> numbers = {
      {"plain", "12", 12},
      {"blanks around", " 12 ", 12},
      {"leading tab and newline", "\t\n45x", 45},
      {"negative", "-1", -1},
      {"plus sign", "+3", 3},
      {"letters", "abc", 0},
      {"empty", "", 0},
      {"sign only", "-", 0},
      {"largest", "2147483647", 2147483647},
      {"smallest", "-2147483648", INT32_MIN},
      {"one past the largest", "2147483648", 0},
      {"one past the smallest", "-2147483649", 0},
      {"very long", "99999999999999999999999", 0},
  };
  for (const auto& [name, text, expected] : numbers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(xmls::xInt::parse(text), expected);
  }
  // Only the word "true" in any letter case counts. Blanks are not trimmed here, unlike for
  // numbers, so " true " is false.
  const std::vector<std::tuple<const char*, std::string, bool>> flags = {
      {"lower case", "true", true}, {"mixed case", "TrUe", true},  {"blanks around", " true ", false},
      {"one", "1", false},          {"FALSE", "FALSE", false},      {"empty", "", false},
  };
  for (const auto& [name, text, expected] : flags) {
    SCOPED_TRACE(name);
    EXPECT_EQ(xmls::xBool::parse(text), expected);
  }
  xmls::xInt number;
  xmls::xBool flag;
  EXPECT_EQ(number.text(), "0");
  EXPECT_EQ(flag.text(), "false");
  number = -5;
  flag = true;
  EXPECT_EQ(number.text(), "-5");
  EXPECT_EQ(flag.text(), "true");
}

TEST_F(XmlFileTest, PropertiesAndCollectionsFillTheObject) {
  Document doc;
  ASSERT_TRUE(xmls::loadXmlFile(write(R"(<?xml version="1.0"?>
<!-- leading comment -->
<Settings>
  <Property Name="Number"> 12 </Property>
  <Property Name="Flag"> true </Property>
  <Property Name="text">lower-case name</Property>
  <Property>no name</Property>
  <Property Name="Text">first</Property>
  <Property Name="Text">second</Property>
  <Other Name="Text">ignored</Other>
  <Collection Name="Unknown"><A><Property Name="FileName">x</Property></A></Collection>
  <Collection Name="Items">
    <One><Property Name="FileName">a.exe</Property><Property Name="SHA">00</Property></One>
    <!-- between the items -->
    <Two Extra="1"><Property Name="FileName">b.exe</Property><Property Name="SHA">11</Property></Two>
  </Collection>
</Settings>)"),
                                  doc));
  EXPECT_EQ(doc.m_number.value(), 12);
  EXPECT_FALSE(doc.m_flag.value());
  // text() returns what the file held, blanks included, even though the value was read as false.
  EXPECT_EQ(doc.m_flag.text(), " true ");
  // Names are case-sensitive, so "text" does not reach this member. Of two properties with the
  // same name the later one wins, and the Other element is ignored despite its matching Name.
  EXPECT_EQ(doc.m_text.value(), "second");
  // The element names One and Two and the extra attribute play no part, and the comment between
  // the items is not counted.
  ASSERT_EQ(doc.m_items.size(), 2u);
  EXPECT_EQ(doc.m_items.getItem(0)->m_fileName.value(), "a.exe");
  EXPECT_EQ(doc.m_items.getItem(0)->m_sha.value(), "00");
  EXPECT_EQ(doc.m_items.getItem(1)->m_fileName.value(), "b.exe");
}

TEST_F(XmlFileTest, FilesThatGiveNothingReturnFalseAndKeepValues) {
  // A root without child elements counts as nothing loaded, and the root name is case-sensitive.
  // In the malformed row the property comes before the error, yet the default must remain, so
  // nothing may be assigned until the whole file has parsed.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty Settings", "<Settings></Settings>"},
      {"Settings with text only", "<Settings> text </Settings>"},
      {"other root", "<Config><Property Name=\"Text\">x</Property></Config>"},
      {"lower-case root", "<settings><Property Name=\"Text\">x</Property></settings>"},
      {"malformed", "<Settings><Property Name=\"Text\">x</Settings>"},
      {"empty file", ""},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    // A new object for each row keeps a value set by one row from hiding in the next.
    Document doc;
    EXPECT_FALSE(xmls::loadXmlFile(write(body), doc));
    EXPECT_EQ(doc.m_text.value(), "default");
    EXPECT_EQ(doc.m_number.value(), 7);
  }
  Document doc;
  EXPECT_FALSE(xmls::loadXmlFile(m_folder + "/missing.xml", doc));
  EXPECT_FALSE(xmls::loadXmlFile(m_folder, doc));  // a folder
  // Backslashes separate folders as slashes do.
  std::string path = write("<Settings><Property Name=\"Text\">x</Property></Settings>");
  // Turns the whole path into backslash form, such as \\tmp\\name\\doc.xml, which loadXmlFile must
  // still open.
  std::replace(path.begin(), path.end(), '/', '\\');
  EXPECT_TRUE(xmls::loadXmlFile(path, doc));
  EXPECT_EQ(doc.m_text.value(), "x");
}

TEST_F(XmlFileTest, ApplicationSettingsLeavesFeaturesEmpty) {
  scframework::settings::ApplicationSettings settings;
  EXPECT_EQ(settings.settingsName(), "Settings");
  EXPECT_EQ(settings.settingsVersion(), "1.0");
  EXPECT_FALSE(settings.load(m_folder + "/missing.xml"));
  // The load succeeds because the root has child elements, but neither the singular nor the plural
  // collection name adds an entry to features().
  EXPECT_TRUE(settings.load(write(R"(<Settings>
  <Collection Name="Feature"><F><Property Name="Name">x</Property></F></Collection>
  <Collection Name="Features"><F><Property Name="Name">y</Property></F></Collection>
</Settings>)")));
  EXPECT_EQ(settings.features().size(), 0u);
  scframework::settings::ApplicationSettings::Feature feature;
  EXPECT_EQ(feature.className(), "Feature");
  EXPECT_FALSE(feature.m_activated.value());
}

}  // namespace
