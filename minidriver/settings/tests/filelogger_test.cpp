/*
 * Checks FileLogger with real files in a temporary folder made afresh for each test. The fixture
 * sets the host's executable path, from which the name in expectedFile() follows; the tests then
 * log through the free log functions and read the file back. Where log lines are read back, the
 * logger lives in an inner scope, so it is gone before the reading starts. Other tests cover
 * folders that give no file, links and existing files at the expected name, and two threads
 * sharing one logger.
 */
#include "minidriver/settings/filelogger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "minidriver/settings/eventlog.h"
#include "minidriver/settings/globals.h"
#include "platform/eventlog.h"
#include "platform/process.h"
#include "scframework/core/textutils.h"

namespace {

namespace fs = std::filesystem;
using scframework::core::toWide;

class FileLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so this has to be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/loggerXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    platform::ProcessFacts facts;
    facts.exePath = "C:\\Windows\\System32\\lsass.exe";
    platform::setProcessFacts(facts);
  }
  void TearDown() override {
    platform::resetProcessFacts();
    fs::remove_all(m_dir);
  }
  std::u16string folder() const { return toWide(m_dir); }
  // Process id 4660 gives minidriver_tavrin_lsass.exe_00001234.log: only the last part of the
  // executable path is used, and the id is padded to eight lower-case hex digits.
  std::string expectedFile() const {
    char name[64];
    std::snprintf(name, sizeof(name), "minidriver_tavrin_lsass.exe_%08x.log", static_cast<unsigned>(getpid()));
    return m_dir + "/" + name;
  }
  // Splits at the newline only, so a carriage return stays in the line, and a file that cannot be
  // opened gives an empty list.
  static std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string m_dir;
};

TEST_F(FileLoggerTest, FileNameHasPrefixExecutableAndProcessId) {
  FileLogger logger(folder().c_str(), u"minidriver_tavrin", 4);
  ASSERT_TRUE(logger.isOpen());
  EXPECT_TRUE(fs::exists(expectedFile()));
  struct stat st{};
  ASSERT_EQ(stat(expectedFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileLoggerTest, NameWithoutPrefix) {
  FileLogger logger(folder().c_str(), nullptr, 4);
  char name[64];
  std::snprintf(name, sizeof(name), "lsass.exe_%08x.log", static_cast<unsigned>(getpid()));
  EXPECT_TRUE(fs::exists(m_dir + "/" + name));
}

TEST_F(FileLoggerTest, LevelGates) {
  struct Row {
    int level;
    bool info, debug, trace;
  };
  // Info and raw lines need level 4, debug 5 and trace 6; level 9 behaves like 6.
  const Row rows[] = {{1, false, false, false}, {3, false, false, false}, {4, true, false, false},
                      {5, true, true, false},   {6, true, true, true},    {9, true, true, true}};
  for (const auto& row : rows) {
    // An existing private file is appended to, so without this the previous row's lines would be
    // counted again.
    fs::remove(expectedFile());
    {
      FileLogger logger(folder().c_str(), u"minidriver_tavrin", row.level);
      ASSERT_TRUE(fs::exists(expectedFile())) << row.level;
      logInfo(&logger, u"info %d", 1);
      logInfoRaw(&logger, u"raw %s", u"text");
      // %S takes a narrow string here, while %s takes UTF-16 text.
      logDebug(&logger, u"debug %S", "narrow");
      logTrace(&logger, u"trace %08X", 0xABCDu);
    }
    // Level 5, for example, expects info 1, raw text and debug narrow, in that order. The trace
    // line also carries a tab after the prefix.
    std::vector<std::string> want;
    if (row.info) want = {"info 1", "raw text"};
    if (row.debug) want.push_back("debug narrow");
    if (row.trace) want.push_back("\ttrace 0000ABCD");
    auto got = lines(expectedFile());
    ASSERT_EQ(got.size(), want.size()) << "level " << row.level;
    const std::regex prefix("^[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} \\(Thread = [0-9a-f]{8}\\) ");
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (want[i] == "raw text") {
        EXPECT_EQ(got[i], "raw text");  // no prefix on raw lines
        continue;
      }
      std::smatch m;
      ASSERT_TRUE(std::regex_search(got[i], m, prefix)) << got[i];
      EXPECT_EQ(got[i].substr(m.length()), want[i]) << "level " << row.level;
    }
  }
}

TEST_F(FileLoggerTest, ThreadFieldIsTheCallingThread) {
  {
    FileLogger logger(folder().c_str(), u"minidriver_tavrin", 4);
    logInfo(&logger, u"x");
  }
  char field[32];
  std::snprintf(field, sizeof(field), "(Thread = %08x) x", static_cast<unsigned>(gettid()));
  auto got = lines(expectedFile());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(field), std::string::npos) << got[0];
}

TEST_F(FileLoggerTest, MessageEndingInCrLfKeepsItAndGetsNewline) {
  {
    FileLogger logger(folder().c_str(), u"minidriver_tavrin", 4);
    logInfo(&logger, u"banner\r\n");
  }
  std::ifstream in(expectedFile());
  std::stringstream all;
  all << in.rdbuf();
  // Nine characters are compared: six of banner, the message's own carriage return and newline,
  // and the newline that the logger adds.
  EXPECT_EQ(all.str().substr(all.str().size() - 9), "banner\r\n\n");
}

TEST_F(FileLoggerTest, NoFileCases) {
  FileLogger off(folder().c_str(), u"minidriver_tavrin", 0);
  EXPECT_FALSE(off.isOpen());
  EXPECT_FALSE(fs::exists(expectedFile()));

  std::u16string missing = folder() + u"/missing";
  FileLogger noFolder(missing.c_str(), u"minidriver_tavrin", 6);
  EXPECT_FALSE(noFolder.isOpen());
  // A missing folder drops the level to 0, whereas the overlong path below leaves level 6 with no
  // file open, so the level alone does not tell whether a file is open.
  EXPECT_EQ(noFolder.level(), 0);
  logInfo(&noFolder, u"nothing");

  // The folder is 17 characters long, so this path is already 258 before the logger adds a file
  // name.
  std::u16string tooLong = folder() + u"/" + std::u16string(240, u'a');
  FileLogger longName(tooLong.c_str(), u"minidriver_tavrin", 6);
  EXPECT_FALSE(longName.isOpen());
  EXPECT_EQ(longName.level(), 6);

  logInfo(nullptr, u"null logger %d", 1);
  logTrace(nullptr, u"null logger");
}

TEST_F(FileLoggerTest, DoesNotFollowALinkAtTheFileName) {
  std::string target = m_dir + "/target";
  std::ofstream(target) << "keep";
  // The link sits at the exact name the logger will pick; following it would append to target,
  // which must still hold only its first text.
  ASSERT_EQ(symlink(target.c_str(), expectedFile().c_str()), 0);
  FileLogger logger(folder().c_str(), u"minidriver_tavrin", 4);
  EXPECT_FALSE(logger.isOpen());
  logInfo(&logger, u"redirected");
  EXPECT_EQ(lines(target), std::vector<std::string>{"keep"});
}

// A log file that is already there is appended to only when it is this account's own and
// private; otherwise nothing is written and the event log hears of it once.
TEST_F(FileLoggerTest, PrecreatedFileOnlyWhenPrivate) {
  std::vector<platform::EventRecord> events;
  platform::setEventSink([&events](const platform::EventRecord& r) { events.push_back(r); });
  g_eventLog.reset(new EventLog(u"Kelvane Tavrin Minidriver"));
  struct Row {
    const char* name;
    mode_t mode;
    uid_t owner;  // 0: left as created
    bool appended;
  };
  const Row rows[] = {
      {"private", 0600, 0, true},
      {"group_readable", 0640, 0, false},
      {"group_writable", 0620, 0, false},
      {"other_readable", 0604, 0, false},
      {"other_writable", 0602, 0, false},
      {"another_account", 0600, 54321, false},  // stays the last row: it may skip
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    events.clear();
    fs::remove(expectedFile());
    std::ofstream(expectedFile()) << "planted\n";
    // Set explicitly because the umask shapes the mode that a new file gets from ofstream.
    ASSERT_EQ(chmod(expectedFile().c_str(), row.mode), 0);
    if (row.owner != 0 && chown(expectedFile().c_str(), row.owner, row.owner) != 0) {
      GTEST_SKIP() << "giving the file to another account needs root rights (last row)";
    }
    {
      FileLogger logger(folder().c_str(), u"minidriver_tavrin", 4);
      EXPECT_EQ(logger.isOpen(), row.appended);
      EXPECT_EQ(logger.level(), row.appended ? 4 : 0);
      logInfo(&logger, u"line one");
      logInfo(&logger, u"line two");
    }
    // Three lines are the planted one plus the two logged; one line means the planted text was
    // left alone.
    EXPECT_EQ(lines(expectedFile()).size(), row.appended ? 3u : 1u);
    EXPECT_EQ(lines(expectedFile()).front(), "planted");
    if (row.appended) {
      EXPECT_TRUE(events.empty());
    } else {
      // The two log calls above together give a single warning.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].type, EVENTLOG_WARNING_TYPE);
    }
  }
  g_eventLog.reset();
  platform::setEventSink(nullptr);
}

TEST_F(FileLoggerTest, TwoThreadsWriteWholeLines) {
  {
    FileLogger logger(folder().c_str(), u"minidriver_tavrin", 4);
    // Each thread's payload repeats one letter, so a line that mixes both letters or is cut short
    // fails the pattern below.
    auto writer = [&logger](char16_t tag) {
      std::u16string payload(100, tag);
      for (int i = 0; i < 1000; ++i) logInfo(&logger, u"%s %04d", payload.c_str(), i);
    };
    std::thread a(writer, u'a');
    std::thread b(writer, u'b');
    a.join();
    b.join();
  }
  auto got = lines(expectedFile());
  ASSERT_EQ(got.size(), 2000u);
  // The time HH:MM:SS.mmm is twelve characters; after the thread field come exactly 100 equal
  // letters and the four-digit counter.
  const std::regex whole("^[0-9:.]{12} \\(Thread = [0-9a-f]{8}\\) (a{100}|b{100}) [0-9]{4}$");
  int a = 0, b = 0;
  for (const auto& line : got) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
    (line.find("aaaa") != std::string::npos ? a : b)++;
  }
  EXPECT_EQ(a, 1000);
  EXPECT_EQ(b, 1000);
}

}  // namespace
