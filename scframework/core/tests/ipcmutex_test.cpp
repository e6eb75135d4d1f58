/*
 * Checks a named mutex shared between processes: how its name is formed, opening against creating,
 * recursion, timeouts, abandonment and the life of the name. Tests that need a second process fork
 * a child and keep it in step through two pipes, one for each direction. The parent acts only
 * after the child has reported that it holds the lock, so the results don't depend on timing.
 */
#include "scframework/core/ipcmutex.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "minidriver/settings/filelogger.h"
#include "platform/process.h"

namespace {

using scframework::core::IPCMutex;

// The process id keeps test runs at the same time from sharing a mutex.
std::string uniqueName(const char* base) { return std::string(base) + " " + std::to_string(getpid()); }

// Runs body in a forked child; the child writes one byte to the pipe when it holds the lock and
// then waits for the parent to tell it to go on.
struct Child {
  pid_t pid = -1;
  int toParent[2];
  int toChild[2];
  template <typename F>
  explicit Child(F body) {
    // Both pipes must exist before the fork, so that parent and child share their ends.
    EXPECT_EQ(pipe(toParent), 0);
    EXPECT_EQ(pipe(toChild), 0);
    pid = fork();
    if (pid == 0) {
      body(*this);
      // The child leaves here without returning into the test or running the parent's cleanup
      // code.
      _exit(0);
    }
  }
  void signalParent() {
    char c = 1;
    (void)!write(toParent[1], &c, 1);
  }
  void waitForParent() {
    char c;
    (void)!read(toChild[0], &c, 1);
  }
  void waitForChild() {
    char c;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
  }
  void release() {
    char c = 1;
    (void)!write(toChild[1], &c, 1);
  }
  // The raw wait status is 0 only for a normal exit with code 0; a child that calls _exit(3) gives
  // 768 on Linux.
  int join() {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
};

TEST(IPCMutex, Namespaces) {
  struct Row {
    const char* name;
    std::string got;
    const char* want;
  };
  IPCMutex session("My Cache", 3);
  // The session number 0xFFFFFFFF selects the local namespace. In all three names the space
  // becomes an underscore.
  IPCMutex local("My Cache", 0xFFFFFFFFu);
  IPCMutex global(false, "My Cache", nullptr);
  const Row rows[] = {{"session", session.name(), "Session\\3\\My_Cache"},
                      {"local", local.name(), "Local\\My_Cache"},
                      {"global", global.name(), "Global\\My_Cache"}};
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.name;
  EXPECT_TRUE(session.isValid());
  EXPECT_TRUE(local.isValid());
  EXPECT_TRUE(global.isValid());
}

TEST(IPCMutex, OpenOnlyOfAnUnknownNameIsInvalidAndLogsNothing) {
  char tmpl[] = "/tmp/mutexlogXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::u16string folder(tmpl, tmpl + std::strlen(tmpl));
  {
    FileLogger logger(folder.c_str(), u"m", 6);
    IPCMutex mutex(true, uniqueName("never created"), &logger);
    EXPECT_FALSE(mutex.isValid());
    EXPECT_FALSE(mutex.lock(10));
    EXPECT_FALSE(mutex.unlock());
    IPCMutex created(false, uniqueName("created"), &logger);
    EXPECT_TRUE(created.isValid());
  }
  std::string content;
  for (auto& entry : std::filesystem::directory_iterator(tmpl)) {
    std::ifstream in(entry.path());
    // Only the first line is kept. The failed open came before the creation, so finding the
    // creation there shows that the open logged nothing.
    std::getline(in, content);
  }
  EXPECT_NE(content.find("CreateMutex return 0x"), std::string::npos) << content;
  EXPECT_NE(content.find("(Error : 0x00000000)"), std::string::npos) << content;
  EXPECT_EQ(content.find("0x0x"), std::string::npos) << content;
  std::filesystem::remove_all(tmpl);
}

TEST(IPCMutex, OneThreadMayLockRecursively) {
  IPCMutex mutex(uniqueName("recursive"), 1);
  ASSERT_TRUE(mutex.lock(100));
  EXPECT_TRUE(mutex.lock(100));
  std::thread other([&] {
    IPCMutex same(uniqueName("recursive"), 1);
    EXPECT_FALSE(same.lock(50));
  });
  // The other thread must finish before the unlocks, so that it tries while the lock is still
  // held.
  other.join();
  EXPECT_TRUE(mutex.unlock());
  EXPECT_TRUE(mutex.unlock());
  // Two locks need two unlocks; a third has nothing to release.
  EXPECT_FALSE(mutex.unlock());
}

TEST(IPCMutex, ALockHeldInAnotherProcessTimesOut) {
  // The name is built before the fork because the child has a different process id.
  const std::string name = uniqueName("cross process");
  IPCMutex mine(name, 2);
  Child child([&](Child& self) {
    IPCMutex theirs(name, 2);
    if (!theirs.lock(1000)) _exit(3);
    self.signalParent();
    self.waitForParent();
    theirs.unlock();
  });
  child.waitForChild();
  EXPECT_FALSE(mine.lock(100));
  child.release();
  EXPECT_EQ(child.join(), 0);
  EXPECT_TRUE(mine.lock(1000));
  EXPECT_TRUE(mine.unlock());
}

TEST(IPCMutex, AnOwnerThatDiesLeavesItAbandonedThenUsable) {
  const std::string name = uniqueName("abandoned");
  IPCMutex mine(false, name, nullptr);
  Child child([&](Child& self) {
    IPCMutex theirs(false, name, nullptr);
    if (!theirs.lock(1000)) _exit(3);
    self.signalParent();
    // Leaving this way skips the destructor and the unlock, so the lock is never given back.
    _exit(0);  // exits holding it
  });
  child.waitForChild();
  // Waiting for the child's end makes sure that the owner is gone before the lock is tried.
  EXPECT_EQ(child.join(), 0);
  EXPECT_TRUE(mine.lock(1000));  // abandoned: we own it now
  EXPECT_TRUE(mine.lastLockAbandoned());
  EXPECT_TRUE(mine.unlock());
  EXPECT_TRUE(mine.lock(100));
  // The flag describes the latest lock only, so a normal one clears it.
  EXPECT_FALSE(mine.lastLockAbandoned());
  EXPECT_TRUE(mine.unlock());
}

TEST(IPCMutex, NameIsGoneWithItsLastHandle) {
  const std::string name = uniqueName("last handle");
  { IPCMutex first(false, name, nullptr); }
  // The first mutex was destroyed with its scope, so an open without creation finds no such name.
  IPCMutex reopened(true, name, nullptr);
  EXPECT_FALSE(reopened.isValid());
}

}  // namespace
