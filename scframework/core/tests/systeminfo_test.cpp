/*
 * Checks the queries about the process, its sessions and desktop, folders and file versions. Where
 * an answer depends on the host, a test installs a ProcessFacts record first and then calls the
 * functions, which read from it. Other tests use the running test program, a temporary folder or a
 * version resource registered for the occasion.
 */
#include "scframework/core/systeminfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>

#include "platform/process.h"
#include "platform/version.h"
#include "scframework/core/fileversioninfo.h"

namespace {

using namespace scframework::core;

class SystemInfoTest : public ::testing::Test {
 protected:
  // The installed facts are shared by the whole process, so they are reset even after a test that
  // stopped early.
  void TearDown() override { platform::resetProcessFacts(); }
};

TEST_F(SystemInfoTest, PathCutting) {
  struct Row {
    const char* path;
    const char* folder;
    const char* name;
  };
  // The cut is made at the last separator of either kind, so "C:/a\\b/c.dll" gives "C:/a\\b" and
  // "c.dll". Without a separator both functions return the whole path, so the folder of "bare.dll"
  // is not empty.
  const Row rows[] = {
      {"C:\\Windows\\System32\\lsass.exe", "C:\\Windows\\System32", "lsass.exe"},
      {"/usr/lib/libmdcore64.so", "/usr/lib", "libmdcore64.so"},
      {"C:/a\\b/c.dll", "C:/a\\b", "c.dll"},
      {"bare.dll", "bare.dll", "bare.dll"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(folderOfPath(row.path), row.folder) << row.path;
    EXPECT_EQ(fileNameOfPath(row.path), row.name) << row.path;
  }
}

TEST_F(SystemInfoTest, ExecutableNameOfTheHost) {
  platform::ProcessFacts facts;
  facts.exePath = "C:\\Windows\\System32\\lsass.exe";
  platform::setProcessFacts(facts);
  EXPECT_EQ(getProcessExeName(), "lsass.exe");
  EXPECT_EQ(getProcessFolder(), "C:\\Windows\\System32");
  platform::resetProcessFacts();
  // After the reset the name comes from the running binary, so renaming the test program breaks
  // this line.
  EXPECT_EQ(getProcessExeName(), "sc_core_tests");
}

TEST_F(SystemInfoTest, ModuleFolderOfTheTestProgram) {
  // The address of a linked function identifies the module that contains it.
  HMODULE self = platform::moduleFromAddress(reinterpret_cast<const void*>(&currentDateText));
  std::string path = getModuleFileName(self);
  ASSERT_FALSE(path.empty());
  // The expected folder has no trailing slash, unlike getSystemFolder(3), which must end in one.
  EXPECT_EQ(getModuleFolder(self), path.substr(0, path.rfind('/')));
}

TEST_F(SystemInfoTest, CurrentDateIsYearMonthDay) {
  std::string date = currentDateText();
  EXPECT_TRUE(std::regex_match(date, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}"))) << date;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Only the year is compared, so midnight passing between the two clock reads matters only at New
  // Year. tm_year counts from 1900.
  EXPECT_EQ(std::stoi(date.substr(0, 4)), local.tm_year + 1900);
}

TEST_F(SystemInfoTest, SessionsThroughTheProcessFacts) {
  struct Row {
    const char* name;
    std::optional<DWORD> process;
    std::optional<DWORD> thread;
    bool tokenReadable;
    DWORD wantProcess;
    DWORD wantThread;
    bool wantZero;
  };
  // A missing session id is reported as 0xFFFFFFFF, and the thread's id also needs a readable
  // token, so the last row loses its 3. isSessionZero follows the process and not the thread, and
  // also answers true when the process session cannot be read.
  const Row rows[] = {
      {"user session, no token", 2u, std::nullopt, true, 2u, 0xFFFFFFFFu, false},
      {"service session, impersonating", 0u, 5u, true, 0u, 5u, true},
      {"unreadable session", std::nullopt, std::nullopt, true, 0xFFFFFFFFu, 0xFFFFFFFFu, true},
      {"token without session", 1u, 3u, false, 1u, 0xFFFFFFFFu, false},
  };
  for (const auto& row : rows) {
    platform::ProcessFacts facts;
    facts.processSessionId = row.process;
    facts.threadTokenSessionId = row.thread;
    facts.tokenSessionReadable = row.tokenReadable;
    platform::setProcessFacts(facts);
    EXPECT_EQ(getProcessSessionId(), row.wantProcess) << row.name;
    EXPECT_EQ(getThreadSessionId(), row.wantThread) << row.name;
    EXPECT_EQ(isSessionZero(), row.wantZero) << row.name;
  }
}

TEST_F(SystemInfoTest, DesktopTests) {
  platform::ProcessFacts facts;
  // The facts above are not installed yet, so these two lines check the state without any
  // override.
  EXPECT_TRUE(isInteractiveWindowStation());
  EXPECT_FALSE(isSecureDesktopActive());
  facts.windowStationVisible = false;
  facts.inputDesktopSwitchable = false;
  platform::setProcessFacts(facts);
  EXPECT_FALSE(isInteractiveWindowStation());
  EXPECT_TRUE(isSecureDesktopActive());
  // Visibility and switchability are still false from before. With no window station the answer is
  // nevertheless interactive, and a default desktop that cannot be opened turns the secure desktop
  // answer back to false.
  facts.hasWindowStation = false;
  facts.defaultDesktopOpenable = false;
  platform::setProcessFacts(facts);
  EXPECT_TRUE(isInteractiveWindowStation());
  EXPECT_FALSE(isSecureDesktopActive());
  EXPECT_TRUE(isWindows8OrGreater());
  EXPECT_FALSE(isWindowsVersionOrGreater(11, 0, 0));
}

TEST_F(SystemInfoTest, FoldersAndFiles) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/sysinfoXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string file = dir + "/f.txt";
  std::ofstream(file) << "x";
  EXPECT_TRUE(isDirectory(dir));
  EXPECT_TRUE(isDirectory(dir + "/"));
  EXPECT_TRUE(isDirectory(dir + "\\"));
  EXPECT_FALSE(isDirectory(file));
  EXPECT_TRUE(fileExists(file));
  EXPECT_FALSE(fileExists(dir + "/missing"));
  // An index without a folder gives an empty string and no exception.
  EXPECT_EQ(getSystemFolder(12), "");
  EXPECT_EQ(getSystemFolder(3).back(), '/');
  EXPECT_FALSE(getSystemFolder(0).empty());
  // rmdir removes only empty folders, so the file has to go first.
  unlink(file.c_str());
  rmdir(dir.c_str());
}

TEST_F(SystemInfoTest, VersionInfo) {
  HMODULE self = platform::moduleFromAddress(reinterpret_cast<const void*>(&currentDateText));
  {
    // The test program has no version resource.
    FileVersionInfo info(self);
    EXPECT_EQ(info.getProductVersion(), u"");
    EXPECT_EQ(info.getFileVersion(), u"");
    EXPECT_EQ(info.getProductName(), u"");
  }
  // The strings are registered under the module's file name before the next FileVersionInfo is
  // created. ProductName is left out on purpose of the check below, which expects empty text for
  // an absent entry.
  platform::registerVersionResource(getModuleFileName(self), 0x0409, 0x04b0,
                                    {{u"ProductVersion", u"1.0.0.0"}, {u"FileVersion", u"1.0.0.7"}});
  FileVersionInfo info(self);
  EXPECT_EQ(info.getProductVersion(), u"1.0.0.0");
  EXPECT_EQ(info.getFileVersion(), u"1.0.0.7");
  EXPECT_EQ(info.getProductName(), u"");
  // Replaces the strings with an empty set, because TearDown resets only the process facts.
  platform::registerVersionResource(getModuleFileName(self), 0, 0, {});
}

}  // namespace
