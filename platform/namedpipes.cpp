/*
 * Sends one request to a pipe server on this machine and returns its one answer, over a Unix
 * socket that lives for a single call. The pipe name is turned into a socket path, the folder
 * holding it is checked, and only then is a connection made. The account behind the socket is
 * checked before the request goes out. Connecting, sending and receiving draw on one deadline, and
 * failures reach the caller as FALSE with the last error set. The folder setting is the only state
 * shared between calls, and a mutex guards it.
 */
#include "platform/namedpipes.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/winerror.h"

namespace platform {
namespace {

constexpr char kDefaultPipeFolder[] = "/run/kelvane/pipe";
constexpr char16_t kLocalPipePrefix[] = u"\\\\.\\pipe\\";
constexpr std::size_t kMaxPipeName = 64;
constexpr DWORD kDefaultWait = 50;

// Allocated once and never freed, so it stays usable while other static objects are being
// destroyed at exit.
std::mutex& folderMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

std::string& folderOverride() {
  static std::string* const folder = new std::string();
  return *folder;
}

bool plainNameCharacter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' ||
         c == u'_' || c == u'-';
}

char16_t lowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// A folder nobody but root or the caller can put a socket into.
bool safeFolder(const std::string& folder, DWORD& error) {
  struct stat info {};
  // lstat does not follow a symbolic link, so a link in place of the folder fails the S_ISDIR test
  // below.
  if (lstat(folder.c_str(), &info) != 0) {
    error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  const bool owner = info.st_uid == 0 || info.st_uid == geteuid();
  if (!S_ISDIR(info.st_mode) || !owner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = ERROR_ACCESS_DENIED;
    return false;
  }
  return true;
}

// Closes the socket on every way out.
class Socket {
 public:
  explicit Socket(int fd) : m_fd(fd) {}
  ~Socket() {
    if (m_fd >= 0) close(m_fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

// The end is fixed at construction, so successive waits share one budget: with a timeout of 200, a
// connect that takes 150 ms leaves 50 ms for the send and the answer.
class Deadline {
 public:
  explicit Deadline(DWORD timeout)
      : m_forever(timeout == NMPWAIT_WAIT_FOREVER),
        m_end(std::chrono::steady_clock::now() +
              std::chrono::milliseconds(timeout == NMPWAIT_USE_DEFAULT_WAIT ? kDefaultWait : timeout)) {}
  // What poll waits: -1 without a bound, 0 once the time is out.
  int remaining() const {
    if (m_forever) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }

 private:
  bool m_forever;
  std::chrono::steady_clock::time_point m_end;
};

// Waits for the events on the socket; false (with the error) when the time ran out or poll failed.
bool waitFor(int fd, short events, const Deadline& deadline, short& seen, DWORD& error) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, deadline.remaining());
    if (ready > 0) {
      // Error and hang-up events also end the wait with true; the caller's next socket call then
      // reports what happened.
      seen = entry.revents;
      return true;
    }
    if (ready == 0) {
      error = ERROR_SEM_TIMEOUT;
      return false;
    }
    if (errno != EINTR) {
      error = ERROR_BROKEN_PIPE;
      return false;
    }
  }
}

bool connectTo(int fd, const std::string& path, const Deadline& deadline, DWORD& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the terminator too; it fits because pipeSocketPath refuses a path that would fill
  // sun_path.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {  // the server's backlog is full: all instances are busy
      if (deadline.remaining() == 0) {
        error = ERROR_SEM_TIMEOUT;
        return false;
      }
      // The refused attempt left nothing pending to poll for, so this polls no descriptors, merely
      // to sleep 5 ms before connecting again.
      pollfd none{-1, 0, 0};
      poll(&none, 0, 5);
      continue;
    }
    if (errno == EINPROGRESS) {
      short seen = 0;
      if (!waitFor(fd, POLLOUT, deadline, seen, error)) return false;
      int failure = 0;
      socklen_t size = sizeof(failure);
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0) return true;
    }
    // A missing socket file and one nobody listens on both count as a pipe that does not exist.
    error = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    return false;
  }
}

bool trustedPeer(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer)) return false;
  return peer.uid == 0 || peer.uid == geteuid();
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

// An empty folder brings back the default one.
void setPipeFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(folderMutex());
  folderOverride() = folder;
}

std::string pipeFolder() {
  std::lock_guard<std::mutex> lock(folderMutex());
  return folderOverride().empty() ? std::string(kDefaultPipeFolder) : folderOverride();
}

// Only the prefix ignores case; the name keeps its own. With the default folder, \\.\PIPE\Foo-1
// becomes /run/kelvane/pipe/Foo-1. An empty result means the name is not acceptable.
std::string pipeSocketPath(const std::u16string& pipeName) {
  const std::u16string prefix = kLocalPipePrefix;
  if (pipeName.size() <= prefix.size() || pipeName.size() > prefix.size() + kMaxPipeName) return {};
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lowerAscii(pipeName[i]) != prefix[i]) return {};
  std::string name;
  for (std::size_t i = prefix.size(); i < pipeName.size(); ++i) {
    if (!plainNameCharacter(pipeName[i])) return {};
    name.push_back(static_cast<char>(pipeName[i]));
  }
  // Both pass the character test but would name the folder itself or its parent.
  if (name == "." || name == "..") return {};
  const std::string path = pipeFolder() + "/" + name;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return {};
  return path;
}

}  // namespace platform

BOOL CallNamedPipeW(LPCWSTR pipeName, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer, DWORD outSize,
                    LPDWORD bytesRead, DWORD timeout) {
  if (pipeName == nullptr || bytesRead == nullptr || (inBuffer == nullptr && inSize != 0) ||
      (outBuffer == nullptr && outSize != 0))
    return platform::fail(ERROR_INVALID_PARAMETER);
  *bytesRead = 0;
  const std::string path = platform::pipeSocketPath(pipeName);
  if (path.empty()) return platform::fail(ERROR_INVALID_NAME);
  DWORD error = ERROR_SUCCESS;
  if (!platform::safeFolder(platform::pipeFolder(), error)) return platform::fail(error);

  const platform::Deadline deadline(timeout);
  // SOCK_SEQPACKET keeps message boundaries, so one packet is one message. The socket is
  // non-blocking so that waiting happens in poll, under the deadline. The leading :: is needed
  // because the variable being declared already hides the function.
  const platform::Socket socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) return platform::fail(ERROR_NOT_ENOUGH_MEMORY);
  if (!platform::connectTo(socket.fd(), path, deadline, error)) return platform::fail(error);
  if (!platform::trustedPeer(socket.fd())) return platform::fail(ERROR_ACCESS_DENIED);

  for (;;) {
    // A packet is sent whole or not at all, so no partial send needs handling. MSG_NOSIGNAL turns
    // a closed peer into an error instead of a SIGPIPE.
    const ssize_t sent = send(socket.fd(), inBuffer, inSize, MSG_NOSIGNAL);
    if (sent >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return platform::fail(ERROR_BROKEN_PIPE);
    short seen = 0;
    if (!platform::waitFor(socket.fd(), POLLOUT, deadline, seen, error)) return platform::fail(error);
  }

  for (;;) {
    short seen = 0;
    if (!platform::waitFor(socket.fd(), POLLIN, deadline, seen, error)) return platform::fail(error);
    // With MSG_TRUNC the result is the packet's full length, even beyond the buffer. For outSize
    // 16 and an answer of 40 bytes, 16 are copied and length is 40, so the call fails with
    // ERROR_MORE_DATA and bytesRead 16; the other 24 are lost.
    const ssize_t length = recv(socket.fd(), outBuffer, outSize, MSG_TRUNC);
    if (length < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return platform::fail(ERROR_BROKEN_PIPE);
    }
    // An empty packet and the end of the connection read alike: neither is an answer.
    if (length == 0) return platform::fail(ERROR_BROKEN_PIPE);
    if (static_cast<std::size_t>(length) > outSize) {
      *bytesRead = outSize;
      return platform::fail(ERROR_MORE_DATA);
    }
    *bytesRead = static_cast<DWORD>(length);
    return TRUE;
  }
}
