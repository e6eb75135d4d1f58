// Tests: runs a body in a forked child that sees a /dev/shm of its own of a few bytes, so that
// the named objects made there meet a full /dev/shm. The child gets a user and mount namespace
// of its own (no privilege needed where the system allows unprivileged namespaces).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>

namespace platform::testing {

// The exit code of a child that could not have its own /dev/shm: the test is then skipped.
constexpr int kNoSmallShm = 77;

namespace detail {

inline bool writeProcFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

}  // namespace detail

// The body's exit code, or kNoSmallShm, or -1 when the child did not exit.
inline int withSmallShm(std::size_t bytes, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // The same account inside the namespace: the objects stay the own account's.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(kNoSmallShm);
    detail::writeProcFile("/proc/self/setgroups", "deny");
    if (!detail::writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !detail::writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      _exit(kNoSmallShm);
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=1777";
    if (mount("none", "/dev/shm", "tmpfs", 0, options.c_str()) != 0) _exit(kNoSmallShm);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace platform::testing
