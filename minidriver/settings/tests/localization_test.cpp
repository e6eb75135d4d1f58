/*
 * Checks loadLocalization, which fills g_localizedTexts from the built-in texts and, where the
 * settings name one, a JSON file merged over them. The fixture links the pieces: setLanguageFile
 * writes the path to the card's key in an in-memory registry, loadLocalization learns it through
 * g_settings, and parsing failures go to g_logger, whose file failureLines searches. These globals
 * are process-wide, so TearDown resets them before it deletes the folder.
 */
#include "minidriver/settings/localization.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "minidriver/settings/filelogger.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/ui/localizedtexts.h"
#include "platform/registry.h"
#include "platform/winerror.h"

namespace {

namespace fs = std::filesystem;

class LocalizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/localizationXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    setenv("MD_COMMON_APPDATA", m_dir.c_str(), 1);
    platform::setRegistryStore(platform::makeMemoryRegistryStore());
    std::u16string folder(m_dir.begin(), m_dir.end());
    g_logger.reset(new FileLogger(folder.c_str(), u"loc", 4));
    g_settings.reset(new kelvane::minidriver::MinidriverSettings(u"Test Card"));
  }
  void TearDown() override {
    g_settings.reset();
    g_logger.reset();
    g_localizedTexts.reset();
    platform::setRegistryStore(nullptr);
    unsetenv("MD_COMMON_APPDATA");
    fs::remove_all(m_dir);
  }
  // The key name ends in the card name given to the settings in SetUp; with another name the value
  // would not be found. Characters are widened one by one, which suits ASCII paths only.
  void setLanguageFile(const std::string& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Test Card", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::u16string value(path.begin(), path.end());
    // The byte length includes the terminator: a path of 3 characters is stored as (3 + 1) * 2 = 8
    // bytes.
    RegSetValueExW(key, u"LanguageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * 2));
    RegCloseKey(key);
  }
  // Counts over the whole log so far, so the result grows during a test. The extension check
  // leaves out texts.json, which sits in the same folder.
  int failureLines() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(m_dir)) {
      if (entry.path().extension() != ".log") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);)
        if (line.find("Localization file parsing failed") != std::string::npos) ++count;
    }
    return count;
  }
  std::string m_dir;
};

TEST_F(LocalizationTest, NoFileGivesTheBuiltInTextsSilently) {
  for (const std::string& path : {std::string(), m_dir + "/missing.json"}) {
    setLanguageFile(path);
    loadLocalization();
    ASSERT_NE(g_localizedTexts.get(), nullptr);
    EXPECT_EQ(g_localizedTexts->lookupText("cancel", 1), u"Annuler");
    EXPECT_EQ(failureLines(), 0);
  }
}

TEST_F(LocalizationTest, BrokenFilesGiveOneLineAndTheBuiltInTexts) {
  struct Row {
    const char* name;
    std::string content;
  };
  // The third row is well-formed JSON with a number where a language name belongs. In the fourth,
  // the bytes C3 28 are not UTF-8, since 28 cannot continue the sequence that C3 opens.
  const Row rows[] = {
      {"syntax", "{\"LocalizationMap\": ["},
      {"comment", "// texts\n{\"LocalizationMap\": []}"},
      {"wrong shape", "{\"LocalizationMap\": [{\"Language\": 7, \"Strings\": {}}]}"},
      {"bad UTF-8", "{\"LocalizationMap\": [{\"Language\": \"FR_FR\", \"Strings\": {\"cancel\": \"\xC3\x28\"}}]}"},
  };
  int expected = 0;
  for (const auto& row : rows) {
    const std::string path = m_dir + "/texts.json";
    std::ofstream(path) << row.content;
    setLanguageFile(path);
    loadLocalization();
    ++expected;
    EXPECT_EQ(failureLines(), expected) << row.name;
    ASSERT_NE(g_localizedTexts.get(), nullptr);
    EXPECT_EQ(g_localizedTexts->lookupText("cancel", 1), u"Annuler") << row.name;
  }
}

TEST_F(LocalizationTest, ValidFileIsMergedOverTheBuiltInTexts) {
  const std::string path = m_dir + "/texts.json";
  // The language is given in lower case and still matches. Only cancel in language 1 changes: ok
  // keeps its built-in text, and so does cancel in language 0.
  std::ofstream(path) << R"({"LocalizationMap": [{"Language": "fr_fr", "Strings": {"cancel": "Abandonner"}}]})";
  setLanguageFile(path);
  loadLocalization();
  EXPECT_EQ(failureLines(), 0);
  EXPECT_EQ(g_localizedTexts->lookupText("cancel", 1), u"Abandonner");
  EXPECT_EQ(g_localizedTexts->lookupText("ok", 1), u"OK");
  EXPECT_EQ(g_localizedTexts->lookupText("cancel", 0), u"Cancel");
}

TEST_F(LocalizationTest, WithoutSettingsTheBuiltInTexts) {
  g_settings.reset();
  loadLocalization();
  ASSERT_NE(g_localizedTexts.get(), nullptr);
  EXPECT_EQ(g_localizedTexts->lookupText("cancel", 9), builtInTextTables().lookupText("cancel", 9));
}

}  // namespace
