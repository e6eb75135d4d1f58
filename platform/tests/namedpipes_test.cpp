/*
 * Sends single requests through CallNamedPipeW and checks the reply or the error, with Unix
 * sockets standing in for Windows pipes. A pipe name is turned into a socket path in the pipe
 * folder; folder and server account are checked before a request is sent. Most tests let
 * PipeServer answer through a handler, whose empty optional means closing without a reply, and go
 * through the call helper. The folder setting is shared between tests, so one that points it
 * elsewhere puts it back.
 */
#include "platform/namedpipes.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/pipeserver.h"
#include "platform/winerror.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::testing::PipeServer;

// Reads \\.\pipe\testpipe once unescaped; its last part has to match the name given to PipeServer.
const char16_t kPipe[] = u"\\\\.\\pipe\\testpipe";

// Outcome of one call, with the error code taken before any other call can change it.
struct Call {
  BOOL ok = FALSE;
  DWORD error = 0;
  Bytes reply;
};

// Takes the request by value because the API wants a pointer to non-const data. The error is
// cleared first, so that a successful call can be checked for ERROR_SUCCESS as well.
Call call(const char16_t* name, Bytes request, DWORD replySize = 16, DWORD timeout = 3000) {
  Call result;
  Bytes buffer(replySize, 0xEE);
  DWORD read = 0xFFFF;
  SetLastError(ERROR_SUCCESS);
  result.ok = CallNamedPipeW(name, request.data(), static_cast<DWORD>(request.size()), buffer.data(), replySize,
                             &read, timeout);
  result.error = GetLastError();
  // read starts at 0xFFFF, so a call that never sets it gives an empty reply and not 0xEE filler:
  // 65535 is above 16, hence size 0. This holds as long as replySize is below 0xFFFF.
  buffer.resize(read <= replySize ? read : 0);
  result.reply = buffer;
  return result;
}

TEST(NamedPipeNames, OnlyLocalPlainNamesMapToASocket) {
  platform::setPipeFolder("/run/test-pipes");
  struct Row {
    const char16_t* name;
    const char* path;  // empty: refused
  };
  // The word pipe matches in either case, and letters, digits, dot, underscore and dash are
  // accepted. A slash, a further backslash or ".." could lead out of the folder, and a server
  // other than "." is not local.
  for (const Row& row : {Row{u"\\\\.\\pipe\\kelvaneui", "/run/test-pipes/kelvaneui"},
                         Row{u"\\\\.\\PIPE\\a.b_c-1", "/run/test-pipes/a.b_c-1"},
                         Row{u"\\\\.\\pipe\\", ""},
                         Row{u"\\\\.\\pipe\\..", ""},
                         Row{u"\\\\.\\pipe\\a\\b", ""},
                         Row{u"\\\\.\\pipe\\../etc", ""},
                         Row{u"\\\\.\\pipe\\a/b", ""},
                         Row{u"\\\\server\\pipe\\kelvaneui", ""},
                         Row{u"kelvaneui", ""},
                         Row{u"\\\\.\\pipe\\name\u00e9", ""}}) {
    // Refused rows share an empty path, so the name's length is added to help tell them apart; the
    // bare prefix, for example, shows 9.
    SCOPED_TRACE(std::string(row.path) + " " + std::to_string(std::u16string(row.name).size()));
    EXPECT_EQ(platform::pipeSocketPath(row.name), row.path);
  }
  // The path would be 16 + 65 = 81 bytes, which still fits the 108 of a Linux socket address, so
  // it is the name's own length that is refused.
  EXPECT_EQ(platform::pipeSocketPath(u"\\\\.\\pipe\\" + std::u16string(65, u'x')), "") << "too long";
  platform::setPipeFolder({});
  EXPECT_EQ(platform::pipeFolder(), "/run/kelvane/pipe");

  EXPECT_FALSE(call(u"\\\\.\\pipe\\a/b", {1}).ok);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

TEST(NamedPipes, OneMessageThereAndOneBack) {
  // The handler puts 0xA0 in front of the request, which makes each reply one byte longer than its
  // request and tells it from a plain echo.
  PipeServer server("testpipe", [](const Bytes& request) {
    Bytes reply = request;
    reply.insert(reply.begin(), 0xA0);
    return std::optional<Bytes>(reply);
  });
  struct Row {
    const char* name;
    Bytes request;
    DWORD replySize;
    BOOL ok;
    DWORD error;
    Bytes reply;
  };
  // 770 bytes come back as 771. The 16-byte buffer gets the first 16, 0xA0 and fifteen 0x5A, and
  // the rest is reported as ERROR_MORE_DATA.
  Bytes large(770, 0x5A);
  Bytes largeReply(16, 0x5A);
  largeReply[0] = 0xA0;
  for (const Row& row : {Row{"fits", {1, 2, 3}, 16, TRUE, ERROR_SUCCESS, {0xA0, 1, 2, 3}},
                         Row{"fits exactly", {1, 2}, 3, TRUE, ERROR_SUCCESS, {0xA0, 1, 2}},
                         Row{"longer than the buffer", large, 16, FALSE, ERROR_MORE_DATA, largeReply}}) {
    SCOPED_TRACE(row.name);
    const Call result = call(kPipe, row.request, row.replySize);
    EXPECT_EQ(result.ok, row.ok);
    EXPECT_EQ(result.error, row.error);
    EXPECT_EQ(result.reply, row.reply);
  }
  // The server lists requests in order of arrival, so index 2 is the large one.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2], large) << "the request arrives whole, as one message";
}

// Each server lives in a block of its own, so it is gone before the next one takes the same name.
TEST(NamedPipes, ServersThatDoNotAnswer) {
  {
    PipeServer server("other", [](const Bytes&) { return std::optional<Bytes>(Bytes{1}); });
    EXPECT_EQ(call(kPipe, {1}).error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "nobody serves this name";
  }
  {
    PipeServer server("testpipe", [](const Bytes&) { return std::optional<Bytes>(); });
    EXPECT_EQ(call(kPipe, {1}).error, static_cast<DWORD>(ERROR_BROKEN_PIPE)) << "gone without an answer";
  }
  {
    // On a sequenced-packet socket a read returns 0 for a message of no bytes as well as for a
    // closed peer, so both end in the same error.
    PipeServer server("testpipe", [](const Bytes&) { return std::optional<Bytes>(Bytes{}); });
    EXPECT_EQ(call(kPipe, {1}).error, static_cast<DWORD>(ERROR_BROKEN_PIPE)) << "an empty message is no answer";
  }
  {
    // Declared before the server so that they are destroyed after it; its handler uses all three
    // by reference.
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    PipeServer server("testpipe", [&](const Bytes&) {
      std::unique_lock<std::mutex> lock(mutex);
      released.wait(lock, [&] { return done; });
      return std::optional<Bytes>(Bytes{1});
    });
    // Gives up after 30 ms, while the handler is still held in its wait.
    const Call result = call(kPipe, {1}, 16, 30);
    {
      // The handler is released before the block ends and before the checks; otherwise it could
      // still be waiting on objects that are about to be destroyed.
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    released.notify_all();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, static_cast<DWORD>(ERROR_SEM_TIMEOUT)) << "a server that never answers";
  }
  // A missing folder gives the same error as a name nobody serves.
  platform::setPipeFolder("/nonexistent-md-pipes");
  EXPECT_EQ(call(kPipe, {1}).error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  platform::setPipeFolder({});
}

// A folder others may write to could hold anybody's socket: nothing is sent through it.
TEST(NamedPipes, UnsafeFolderIsRefused) {
  PipeServer server("testpipe", [](const Bytes&) { return std::optional<Bytes>(Bytes{1}); });
  // Write permission for the group, for others, and for both: either one is enough for a refusal.
  // The trace prints decimal, so 0770 shows as 504, 0707 as 455 and 0777 as 511.
  for (const mode_t mode : {mode_t(0770), mode_t(0707), mode_t(0777)}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(server.folder().c_str(), mode), 0);
    const Call result = call(kPipe, {1});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  EXPECT_TRUE(server.requests().empty());
  // Back to a private mode, so that the refusal below can only come from the link.
  ASSERT_EQ(chmod(server.folder().c_str(), 0700), 0);
  const std::string link = server.folder() + "-link";
  ASSERT_EQ(symlink(server.folder().c_str(), link.c_str()), 0);
  platform::setPipeFolder(link);
  EXPECT_EQ(call(kPipe, {1}).error, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "a link in place of the folder";
  unlink(link.c_str());
  platform::setPipeFolder(server.folder());
  // The same server answers once mode and path are right, so the earlier refusals were not due to
  // the server.
  EXPECT_TRUE(call(kPipe, {1}).ok);
}

// A server of another account gets no request and its answer is not read.
TEST(NamedPipes, ServerOfAnotherAccountIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve as another account";
  char folder[] = "/tmp/md-pipes-XXXXXX";
  // mkdtemp makes the folder with mode 0700 for this account, so the folder passes its check and
  // only the server's account is left to be refused.
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/testpipe";
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  // The child writes a byte here once it listens. Without that wait the client could connect too
  // early and fail for another reason.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The group is changed first, since after setuid the process may no longer do so. listen comes
  // last because Linux reports to the client the credentials held at listen time, not those at
  // bind. Each path leaves through _exit, so the child never goes on into the parent's test code.
  if (child == 0) {
    // The listening account is the one the client sees; nobody (65534) answers.
    if (setgid(65534) != 0 || setuid(65534) != 0 || listen(listener, 1) != 0) _exit(10);
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(11);
    // Bounds the wait for a connection to 10 seconds, so the child ends even if no client comes.
    pollfd entry{listener, POLLIN, 0};
    if (poll(&entry, 1, 10000) <= 0) _exit(12);
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) _exit(13);
    // The reply is sent before anything is read, so a client that did look would find an answer
    // waiting. MSG_NOSIGNAL keeps a client that has already hung up from killing the child with
    // SIGPIPE.
    const char reply[4] = {9, 9, 9, 9};
    send(client, reply, sizeof(reply), MSG_NOSIGNAL);
    char request[16];
    const ssize_t got = recv(client, request, sizeof(request), 0);
    // Exit code 1 means request bytes arrived. A closed connection or a failed read gives 0, the
    // result the parent expects.
    _exit(got > 0 ? 1 : 0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  platform::setPipeFolder(folder);
  const Call result = call(kPipe, {1, 2, 3});
  // Everything is put back and removed before the checks, so a failed one leaves no folder or
  // child behind.
  platform::setPipeFolder({});
  int status = 0;
  waitpid(child, &status, 0);
  close(listener);
  close(ready[0]);
  close(ready[1]);
  std::filesystem::remove_all(folder);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(result.reply.empty()) << "its answer is not read";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the request never reached it";
}

// Each call has exactly one null pointer. No server runs here, so getting ERROR_INVALID_PARAMETER
// and not ERROR_FILE_NOT_FOUND shows that arguments are judged before any connection.
TEST(NamedPipes, ArgumentChecks) {
  DWORD read = 0;
  std::uint8_t buffer[4];
  EXPECT_FALSE(CallNamedPipeW(kPipe, nullptr, 4, buffer, 4, &read, 10));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(CallNamedPipeW(kPipe, buffer, 4, nullptr, 4, &read, 10));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(CallNamedPipeW(kPipe, buffer, 4, buffer, 4, nullptr, 10));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
