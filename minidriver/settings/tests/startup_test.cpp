#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct HostRun {
  int status = -1;
  std::vector<std::string> lines;  // of the one log file, or empty
  int files = 0;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/startupXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    fs::create_directory(m_dir + "/logs");
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // Runs the host in a child with the card key's values, the environment and the library given;
  // facts are arguments for the library's test build.
  HostRun run(const std::string& cardValues, const std::map<std::string, std::string>& env,
              const char* ending = "dlclose", const char* library = MD_CORE_LIBRARY,
              const std::vector<std::string>& facts = {}) {
    const std::string registry = m_dir + "/registry.reg";
    std::ofstream(registry) << "Windows Registry Editor Version 5.00\n\n"
                               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Corvath "
                               "PIV/Tavrin Device]\n"
                            << cardValues << "\n";
    HostRun result;
    pid_t pid = fork();
    if (pid == 0) {
      setenv("MD_REGISTRY_FILE", registry.c_str(), 1);
      setenv("MD_COMMON_APPDATA", m_dir.c_str(), 1);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv = {const_cast<char*>(MD_STARTUP_HOST), const_cast<char*>(library),
                                 const_cast<char*>(ending)};
      for (const std::string& fact : facts) argv.push_back(const_cast<char*>(fact.c_str()));
      argv.push_back(nullptr);
      execv(MD_STARTUP_HOST, argv.data());
      _exit(127);
    }
    waitpid(pid, &result.status, 0);
    for (const auto& entry : fs::directory_iterator(m_dir + "/logs")) {
      ++result.files;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) result.lines.push_back(line);
    }
    return result;
  }

  std::string logValues(int level) const {
    std::ostringstream s;
    s << "\"LogLevel\"=dword:" << std::hex << level << "\n\"LogPath\"=\"" << m_dir << "/logs\"\n";
    return s.str();
  }

  static std::string message(const std::string& line) {
    // "HH:MM:SS.mmm (Thread = xxxxxxxx) "
    return line.size() > 33 ? line.substr(33) : line;
  }

  // The session line of a library in a child of this process, which shares its login session
  // and its session leader: a user application in that session.
  static std::string systemSessionLine() {
    unsigned long session = 4294967295ul;
    std::ifstream("/proc/self/sessionid") >> session;
    if (session == 4294967295ul) session = static_cast<unsigned long>(getsid(0));
    // A leader outside this PID namespace (getsid 0) is an unnamed user session: 1.
    if (session == 0) session = 1;
    return "=> SessionId : " + std::to_string(static_cast<int>(session)) +
           " (User App Mode : 1 / Service as User App Mode : 0)";
  }

  bool hasMessage(const HostRun& r, const std::string& text) const {
    for (const auto& line : r.lines)
      if (message(line) == text) return true;
    return false;
  }

  std::string m_dir;
};

TEST_F(StartupTest, BannerAndDetachAtLevelFour) {
  HostRun r = run(logValues(4), {});
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
  ASSERT_EQ(r.files, 1);
  std::vector<std::string> messages;
  for (const auto& line : r.lines)
    if (!line.empty() && line != "\r") messages.push_back(message(line));
  ASSERT_EQ(messages.size(), 5u) << ::testing::PrintToString(r.lines);
  EXPECT_EQ(messages[0].rfind("kelvane-minidriver-tavrin (64 bit; Product Version: ", 0), 0u) << messages[0];
  EXPECT_NE(messages[0].find("; PID=0x"), std::string::npos);
  EXPECT_EQ(messages[1], systemSessionLine());
  // The localisation loader makes the process's cache manager, which writes the same session line.
  EXPECT_EQ(messages[2], systemSessionLine());
  EXPECT_NE(messages[3].find("libmdcore64.so loaded ["), std::string::npos) << messages[3];
  EXPECT_EQ(messages[4], "kelvane-minidriver-tavrin.dll DLL PROCESS DETACH\r");
}

TEST_F(StartupTest, LevelsAndPaths) {
  struct Row {
    const char* name;
    std::string values;
    int files;
    std::size_t lines;
  };
  const Row rows[] = {
      {"level 3: a file, nothing in it", logValues(3), 1, 0},
      {"level 0: no file", logValues(0), 0, 0},
      {"empty path: no file", "\"LogLevel\"=dword:00000004\n\"LogPath\"=\"\"\n", 0, 0},
  };
  for (const auto& row : rows) {
    for (const auto& entry : fs::directory_iterator(m_dir + "/logs")) fs::remove(entry.path());
    HostRun r = run(row.values, {});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << row.name;
    EXPECT_EQ(r.files, row.files) << row.name;
    EXPECT_EQ(r.lines.size(), row.lines) << row.name;
  }
}

// The banner's session line over the facts of the library's test build.
TEST_F(StartupTest, SessionFacts) {
  struct Row {
    const char* name;
    std::vector<std::string> facts;
    const char* line;
  };
  const Row rows[] = {
      {"user session", {"--md-process-session=2"},
       "=> SessionId : 2 (User App Mode : 1 / Service as User App Mode : 0)"},
      {"service without token", {"--md-process-session=0"},
       "=> SessionId : 0 (User App Mode : 0 / Service as User App Mode : 0)"},
      {"impersonating thread", {"--md-process-session=1", "--md-thread-session=3"},
       "=> SessionId : 3 (User App Mode : 0 / Service as User App Mode : 0)"},
      {"unreadable session", {"--md-process-session=none"},
       "=> SessionId : -1 (User App Mode : 1 / Service as User App Mode : 0)"},
  };
  for (const auto& row : rows) {
    for (const auto& entry : fs::directory_iterator(m_dir + "/logs")) fs::remove(entry.path());
    HostRun r = run(logValues(4), {}, "dlclose", MD_CORE_FACTS_LIBRARY, row.facts);
    ASSERT_GE(r.lines.size(), 3u) << row.name;
    EXPECT_TRUE(hasMessage(r, row.line)) << row.name << ": " << ::testing::PrintToString(r.lines);
  }
}

// The delivered library takes its facts from the system: the login session (or the session
// leader where there is none), never a session, a token or a host path from the environment.
TEST_F(StartupTest, DeliveredLibraryIgnoresFactsFromTheEnvironment) {
  const std::string line = systemSessionLine();
  const std::map<std::string, std::string> env = {{"MD_PROCESS_SESSION", "0"},
                                                  {"MD_THREAD_SESSION", "3"},
                                                  {"MD_EXE_PATH", "C:\\WINDOWS\\SYSTEM32\\LSASS.EXE"}};
  HostRun r = run(logValues(4), env);
  EXPECT_TRUE(hasMessage(r, line)) << ::testing::PrintToString(r.lines);
  // Arguments that the test build reads change nothing in the delivered library either.
  for (const auto& entry : fs::directory_iterator(m_dir + "/logs")) fs::remove(entry.path());
  r = run(logValues(4), {}, "dlclose", MD_CORE_LIBRARY, {"--md-process-session=0"});
  EXPECT_TRUE(hasMessage(r, line)) << ::testing::PrintToString(r.lines);
}

// OpenSSL stays usable until the process is gone, also for what runs after its exit handlers.
TEST_F(StartupTest, CryptoOutlivesTheExitHandlers) {
  HostRun r = run(logValues(0), {}, "exit-crypto");
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

TEST_F(StartupTest, EndingWithoutUnloadingIsClean) {
  HostRun r = run(logValues(6), {}, "exit");
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.files, 1);
}

}  // namespace
