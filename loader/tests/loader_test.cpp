// The loader library in fresh processes: loaded by a host as the smart-card stack does, beside
// the main library, a stand-in for it, one without the export, or nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct HostRun {
  int status = -1;
  std::vector<std::string> answers;  // one line per call
  bool exitedCleanly() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs a program in a child with the environment given, collecting its standard output.
HostRun runChild(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  int out[2];
  HostRun run;
  if (pipe(out) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  waitpid(pid, &run.status, 0);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) run.answers.push_back(line);
  return run;
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/loaderXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    fs::create_directory(m_dir + "/logs");
    // The loader is copied, not linked: its folder is that of its real path.
    fs::copy_file(MD_SHIM_LIBRARY, shim());
    std::ofstream(m_dir + "/registry.reg")
        << "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Corvath PIV/Tavrin Device]\n"
           "\"LogLevel\"=dword:00000004\n\"LogPath\"=\""
        << m_dir << "/logs\"\n";
  }
  void TearDown() override { fs::remove_all(m_dir); }

  std::string shim() const { return m_dir + "/libmdshim64.so"; }
  std::string core() const { return m_dir + "/libmdcore64.so"; }
  void installCore(const char* library) { fs::copy_file(library, core()); }

  HostRun host(int calls, const char* binding = "local", bool coreMustBeGone = false, const char* mapped = nullptr) {
    std::vector<std::string> args = {MD_LOADER_HOST};
    if (mapped != nullptr) args.insert(args.end(), {"--mapped", mapped});
    args.insert(args.end(), {shim(), binding, std::to_string(calls)});
    if (coreMustBeGone) args.push_back(core());
    return runChild(args, {{"MD_REGISTRY_FILE", m_dir + "/registry.reg"}, {"MD_COMMON_APPDATA", m_dir}});
  }

  // A host in which no main library loads. gcc 12's LeakSanitizer takes the 16 bytes before a
  // dynamic TLS block that starts 16 bytes into a page for a glibc TLS header; with AddressSanitizer
  // that is a chunk header, and its tracer faults at exit. After the failed load the shim's TLS
  // block (the last error, no pointers) lands there, so these hosts are not scanned for TLS roots.
  HostRun hostWithoutMainLibrary(int calls) {
    const char* lsan = std::getenv("LSAN_OPTIONS");
    std::vector<std::string> args = {MD_LOADER_HOST, shim(), "local", std::to_string(calls)};
    return runChild(args, {{"MD_REGISTRY_FILE", m_dir + "/registry.reg"},
                           {"MD_COMMON_APPDATA", m_dir},
                           {"LSAN_OPTIONS", std::string(lsan != nullptr ? lsan : "") + ":use_tls=0"}});
  }

  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    for (const auto& entry : fs::directory_iterator(m_dir + "/logs")) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

  std::string m_dir;
};

const std::vector<std::string> kUnexpectedThrice = {"0x8010001F", "0x8010001F", "0x8010001F"};

TEST_F(LoaderTest, WithoutTheMainLibraryEveryCallIsUnexpected) {
  HostRun r = hostWithoutMainLibrary(3);
  EXPECT_TRUE(r.exitedCleanly()) << r.status;
  EXPECT_EQ(r.answers, kUnexpectedThrice);
}

TEST_F(LoaderTest, MainLibraryWithoutTheExportGivesUnexpected) {
  installCore(MD_FAKE_CORE_NOEXPORT);
  HostRun r = host(3);
  EXPECT_TRUE(r.exitedCleanly()) << r.status;
  EXPECT_EQ(r.answers, kUnexpectedThrice);
}

TEST_F(LoaderTest, MainLibraryThatCannotLoadGivesUnexpected) {
  std::ofstream(core()) << "not an ELF object\n";
  HostRun r = hostWithoutMainLibrary(3);
  EXPECT_TRUE(r.exitedCleanly()) << r.status;
  EXPECT_EQ(r.answers, kUnexpectedThrice);
}

// The stand-in answers 0x00C000<flags> when it got the host's record: the arguments arrive
// unchanged and its answer comes back as it is. The loader's own export does not shadow the
// main library's, also when the host adds the loader to the global scope (that would recurse).
TEST_F(LoaderTest, CallsAreForwardedWithTheirArgumentsAndAnswers) {
  installCore(MD_FAKE_CORE);
  for (const char* binding : {"local", "global"}) {
    HostRun r = host(3, binding, true);
    EXPECT_TRUE(r.exitedCleanly()) << binding << ": " << r.status;
    EXPECT_EQ(r.answers, (std::vector<std::string>{"0x80100004", "0x00C00001", "0x00C00002"})) << binding;
  }
}

// The main library itself: its entry line is in its log, and it is gone once the loader is.
TEST_F(LoaderTest, CallReachesTheMainLibrary) {
  installCore(MD_CORE_LIBRARY);
  HostRun r = host(1, "local", true);
  EXPECT_TRUE(r.exitedCleanly()) << r.status;
  EXPECT_EQ(r.answers, std::vector<std::string>{"0x80100004"});
  std::string entries;
  for (const std::string& line : logLines())
    if (line.find("===> CardAcquireContext(") != std::string::npos) entries += line + "\n";
  EXPECT_NE(entries.find("===> CardAcquireContext(pCardData = 0x"), std::string::npos) << entries;
}

// The HTTP client is only for the off-card download: loading the libraries and a call do not map
// it, nor the library that brings it.
TEST_F(LoaderTest, LoadingMapsNoHttpClient) {
  installCore(MD_CORE_LIBRARY);
  fs::copy_file(MD_OFFCARD_LIBRARY, m_dir + "/libmdoffcard64.so");
  for (const char* name : {"libcpprest", "libmdoffcard64"}) {
    HostRun r = host(1, "local", false, name);
    EXPECT_TRUE(r.exitedCleanly()) << r.status;
    EXPECT_EQ(r.answers, (std::vector<std::string>{"0x80100004", std::string("not mapped ") + name}));
  }
}

// nm -D of a library: its defined dynamic symbols that are functions.
std::set<std::string> exportedFunctions(const std::string& library) {
  std::set<std::string> names;
  FILE* nm = popen(("nm -D --defined-only '" + library + "'").c_str(), "r");
  if (nm == nullptr) return names;
  char line[1024];
  while (fgets(line, sizeof line, nm) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type >> name)) continue;
    if (type == "T" || type == "W" || type == "i" || type == "t" || type == "w") names.insert(name);
  }
  pclose(nm);
  return names;
}

TEST(LibraryExports, CardAcquireContextIsTheOnlyExportedFunction) {
  for (const char* library : {MD_SHIM_LIBRARY, MD_CORE_LIBRARY})
    EXPECT_EQ(exportedFunctions(library), std::set<std::string>{"CardAcquireContext"}) << library;
  EXPECT_EQ(exportedFunctions(MD_OFFCARD_LIBRARY), std::set<std::string>{"MdOffCardHttp"});
}

}  // namespace
