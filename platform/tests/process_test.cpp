/*
 * Checks process and thread ids, sessions, tokens, module names, version resources and library
 * loading as seen through Windows calls on Linux. Values given to setProcessFacts come back
 * through ProcessIdToSessionId, OpenThreadToken and GetModuleFileNameA, while resetProcessFacts
 * takes them from the system again. A ScopedThreadToken goes before the facts, but only on its own
 * thread and within its scope. The facts are shared by the process, so their fixture resets them
 * after each test.
 */
#include "platform/process.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/handles.h"
#include "platform/version.h"
#include "platform/winerror.h"

namespace {

class ProcessFactsTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::resetProcessFacts(); }
};

TEST_F(ProcessFactsTest, ProcessAndThreadIds) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(gettid()));
}

TEST_F(ProcessFactsTest, SessionsComeFromTheFacts) {
  platform::ProcessFacts facts;
  // Two different numbers, so that mixing up the process session and the token session would show.
  facts.processSessionId = 3;
  facts.threadTokenSessionId = 7;
  platform::setProcessFacts(facts);
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_EQ(session, 3u);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenSessionId, &session, sizeof(session), &size));
  EXPECT_EQ(session, 7u);
  EXPECT_TRUE(CloseHandle(token));
  // The first close ended the handle, so the second has to fail.
  EXPECT_FALSE(CloseHandle(token));

  // Without values the process has no session to report and the thread has no token, which are
  // failures and not session 0.
  facts.processSessionId.reset();
  facts.threadTokenSessionId.reset();
  platform::setProcessFacts(facts);
  EXPECT_FALSE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
}

// The token session a thread would read, or nullopt without a token.
std::optional<DWORD> threadTokenSession() {
  // A missing token and a failed read both give nullopt. After a missing token the last error is
  // still the one OpenThreadToken set, which a caller on the same thread can check.
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return std::nullopt;
  DWORD session = 0, size = 0;
  const BOOL read = GetTokenInformation(token, TokenSessionId, &session, sizeof(session), &size);
  CloseHandle(token);
  return read ? std::optional<DWORD>(session) : std::nullopt;
}

// Impersonating threads: each reads its own token, the others keep the facts' token.
TEST_F(ProcessFactsTest, ThreadTokenOverridesAreThreadLocal) {
  platform::ProcessFacts facts;
  facts.threadTokenSessionId = 5;
  platform::setProcessFacts(facts);
  // Each thread writes one of these, and they are read only after the joins, so no lock is needed.
  std::optional<DWORD> first, second, none, plain;
  std::thread a([&] {
    platform::ScopedThreadToken token(1);
    first = threadTokenSession();
  });
  std::thread b([&] {
    platform::ScopedThreadToken token(2);
    second = threadTokenSession();
  });
  std::thread c([&] {
    // An override of nullopt means "no token" and hides the facts' session 5; it is not the same
    // as having no override, as thread d has.
    platform::ScopedThreadToken token(std::nullopt);
    none = threadTokenSession();
    // The last error belongs to the calling thread, so it has to be checked in here and not after
    // the join.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  });
  std::thread d([&] { plain = threadTokenSession(); });
  a.join();
  b.join();
  c.join();
  d.join();
  EXPECT_EQ(first, std::optional<DWORD>(1));
  EXPECT_EQ(second, std::optional<DWORD>(2));
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(plain, std::optional<DWORD>(5));
  {
    platform::ScopedThreadToken token(9);
    EXPECT_EQ(threadTokenSession(), std::optional<DWORD>(9));
  }
  EXPECT_EQ(threadTokenSession(), std::optional<DWORD>(5)) << "cleared with its scope";
}

TEST_F(ProcessFactsTest, ExecutablePathCanBeSet) {
  platform::ProcessFacts facts;
  // Returned exactly as set, backslashes included; no such file has to exist.
  facts.exePath = "C:\\Windows\\System32\\lsass.exe";
  platform::setProcessFacts(facts);
  char path[MAX_PATH];
  EXPECT_GT(GetModuleFileNameA(nullptr, path, MAX_PATH), 0u);
  EXPECT_STREQ(path, "C:\\Windows\\System32\\lsass.exe");
}

// The facts the library starts with are the system's: variables that once set them change nothing.
TEST_F(ProcessFactsTest, FactsComeFromTheSystemNotTheEnvironment) {
  // Set only around the reset, the moment at which the facts are taken, and removed at once so
  // that later tests do not inherit them.
  setenv("MD_PROCESS_SESSION", "0", 1);
  setenv("MD_THREAD_SESSION", "3", 1);
  setenv("MD_EXE_PATH", "C:\\WINDOWS\\SYSTEM32\\LSASS.EXE", 1);
  platform::resetProcessFacts();
  unsetenv("MD_PROCESS_SESSION");
  unsetenv("MD_THREAD_SESSION");
  unsetenv("MD_EXE_PATH");

  // This is the kernel's 32-bit -1 for "no login session". If the file cannot be opened the
  // variable keeps this value, so that case goes on to getsid as well. A leader id of 4321 is then
  // expected as it stands, and 0 becomes 1.
  unsigned long expected = 4294967295ul;  // unset login session: the session leader's id
  std::ifstream("/proc/self/sessionid") >> expected;
  if (expected == 4294967295ul) expected = static_cast<unsigned long>(getsid(0));
  if (expected == 0) expected = 1;  // a leader outside this PID namespace
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_EQ(session, static_cast<DWORD>(expected));

  HANDLE token = nullptr;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));

  char exe[MAX_PATH] = {};
  // readlink adds no terminator; the zeroed array and the byte held back supply it.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  char path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(nullptr, path, MAX_PATH), 0u);
  EXPECT_STREQ(path, exe);
}

// In a PID namespace of its own (a container) the session leader is not visible and getsid
// answers 0: that process is in a user session, not in session 0 of the services.
TEST_F(ProcessFactsTest, ALeaderOutsideThePidNamespaceIsNotTheServicesSession) {
  // Works in child processes because a changed PID namespace cannot be undone for the test
  // program. Exit code 77 means the situation could not be set up and becomes a skip; 3 to 6 tell
  // the failures apart.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWPID) != 0) _exit(77);
    // unshare moves only children made afterwards into the new namespace, not the caller, so a
    // second fork is needed.
    const pid_t inner = fork();
    if (inner < 0) _exit(3);
    if (inner == 0) {
      unsigned long login = 4294967295ul;
      std::ifstream("/proc/self/sessionid") >> login;
      // A login session, or a leader that is still visible, would answer the question in another
      // way, so the case does not apply.
      if (login != 4294967295ul || getsid(0) != 0) _exit(77);
      // The facts inherited through fork were taken outside the namespace and have to be read
      // again here.
      platform::resetProcessFacts();
      DWORD session = 0;
      if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) _exit(4);
      _exit(session == 1 ? 0 : 5);
    }
    int status = 0;
    waitpid(inner, &status, 0);
    // Hands the inner result on unchanged; 6 stands for an inner process ended by a signal.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 6);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no PID namespace of its own here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProcessFactsTest, ModuleFileNameOfTheTestProgram) {
  // A module can be found from any address inside it; here that of a function linked into this
  // program.
  HMODULE self = platform::moduleFromAddress(reinterpret_cast<const void*>(&GetModuleHandleW));
  ASSERT_NE(self, nullptr);
  char16_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  ASSERT_GT(n, 0u);
  // Module names are native absolute paths, not drive-letter ones.
  EXPECT_EQ(path[0], u'/');
}

TEST(VersionResource, RegisteredTableIsQueried) {
  // The file need not exist, since the table is found by its path. Language 0x0409 and code page
  // 0x04b0 together make the "040904b0" in the query below.
  platform::registerVersionResource("/nonexistent/versioned.so", 0x0409, 0x04b0,
                                    {{u"FileVersion", u"1.2.3.4"}});
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(u"/nonexistent/versioned.so", &handle);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(u"/nonexistent/versioned.so", handle, size, block.data()));
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length));
  // One translation entry is two 16-bit words, language and code page.
  EXPECT_EQ(length, 4u);
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\FileVersion", &value, &length));
  EXPECT_EQ(std::u16string(static_cast<char16_t*>(value)), u"1.2.3.4");
  EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\ProductName", &value, &length));
  // Registering an empty table removes the resource, which also cleans up after the test.
  platform::registerVersionResource("/nonexistent/versioned.so", 0, 0, {});
  EXPECT_EQ(GetFileVersionInfoSizeW(u"/nonexistent/versioned.so", &handle), 0u);
}

// A folder kind without a counterpart is refused, while the common application data folder is
// known.
TEST(SpecialFolders, UnknownKindsFail) {
  char path[MAX_PATH];
  EXPECT_FALSE(SHGetSpecialFolderPathA(nullptr, path, CSIDL_STARTMENU, FALSE));
  EXPECT_TRUE(SHGetSpecialFolderPathA(nullptr, path, CSIDL_COMMON_APPDATA, FALSE));
}

}  // namespace

namespace {

TEST(LibraryLoading, LoadedLibraryIsItsModuleAndResolvesItsFunctions) {
  HMODULE libc = LoadLibraryW(u"libc.so.6");
  ASSERT_NE(libc, nullptr);
  // libc is loaded already, so loading it by name gives the module that holds getpid. FreeLibrary
  // then only gives back the reference taken here.
  EXPECT_EQ(libc, platform::moduleFromAddress(reinterpret_cast<const void*>(&getpid)));
  EXPECT_EQ(GetProcAddress(libc, "getpid"), reinterpret_cast<void*>(&getpid));
  EXPECT_EQ(GetProcAddress(libc, "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(libc));
}

// Only a loaded minidriver library is a named module here: a name nothing loaded has, and a
// loaded library without CardAcquireContext (by its soname too), give none.
TEST(LibraryLoading, ModuleHandlesByName) {
  for (const char16_t* name : {u"WinSCard.DLL", u"libc.so.6", u"ld-linux-x86-64.so.2", u"/nonexistent/WinSCard.DLL"})
    EXPECT_EQ(GetModuleHandleW(name), nullptr);
  // Cleared because the loop above has already left the same error code.
  SetLastError(0);
  EXPECT_EQ(GetModuleHandleW(u"WinSCard.DLL"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(GetModuleHandleW(nullptr), platform::moduleFromAddress(reinterpret_cast<const void*>(&GetModuleHandleW)));
}

// The file name of a loaded library is that of the file it was loaded from, also after the link
// it was loaded through points elsewhere.
TEST(LibraryLoading, ModuleFileNameIsTheFileLoaded) {
  // zlib serves only as a real library to copy; its link map tells which file it came from.
  void* zlib = dlopen("libz.so.1", RTLD_LAZY);
  ASSERT_NE(zlib, nullptr);
  link_map* map = nullptr;
  ASSERT_EQ(dlinfo(zlib, RTLD_DI_LINKMAP, &map), 0);
  const std::filesystem::path source = map->l_name;
  char folderTemplate[] = "/tmp/md-modulename-XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::filesystem::path root = folderTemplate;
  // Two separate files with the same content, so only the reported path can tell which one was
  // loaded.
  for (const char* folder : {"first", "second"}) {
    std::filesystem::create_directory(root / folder);
    std::filesystem::copy_file(source, root / folder / "libmdprobe.so");
  }
  std::filesystem::create_directory_symlink(root / "first", root / "link");
  HMODULE module = LoadLibraryW((root / "link" / "libmdprobe.so").u16string().c_str());
  ASSERT_NE(module, nullptr);
  // The path with the link resolved, not the one passed to LoadLibraryW.
  const std::u16string expected = (root / "first" / "libmdprobe.so").u16string();
  // The first pass checks the name and then turns the link to "second"; the second pass must still
  // get "first". Turning the link again at its end changes nothing.
  for (const char* step : {"loaded", "link moved"}) {
    char16_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    EXPECT_EQ(std::u16string(path, n), expected) << step;
    std::filesystem::remove(root / "link");
    std::filesystem::create_directory_symlink(root / "second", root / "link");
  }
  // Has to happen before the next load, so that the library is mapped anew from the other file.
  EXPECT_TRUE(FreeLibrary(module));
  // Unloaded, then loaded again through the moved link (the loader often maps it at the same
  // base): the file loaded now is named.
  module = LoadLibraryW((root / "link" / "libmdprobe.so").u16string().c_str());
  ASSERT_NE(module, nullptr);
  char16_t path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  EXPECT_EQ(std::u16string(path, n), (root / "second" / "libmdprobe.so").u16string()) << "loaded again";
  EXPECT_TRUE(FreeLibrary(module));
  dlclose(zlib);
  std::filesystem::remove_all(root);
}

TEST(LibraryLoading, MissingLibraryAndUnknownHandleFail) {
  EXPECT_EQ(LoadLibraryW(u"/nonexistent//libmdcore64.so"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(LoadLibraryW(u""), nullptr);
  // A null handle is reported as a failure.
  EXPECT_FALSE(FreeLibrary(nullptr));
}

}  // namespace
