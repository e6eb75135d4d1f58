/*
 * Handles one client at a time on a single thread: accept, receive one packet, record it under the
 * mutex, ask the answer function, perhaps reply, close. A slow answer function therefore holds up
 * the next client. The destructor ends the loop through a pipe polled beside the listener, and
 * joins the thread before it closes any descriptor the loop uses.
 */
#include "platform/testing/pipeserver.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/namedpipes.h"

namespace platform::testing {
namespace {
constexpr std::size_t kKeptRequests = 64;
}  // namespace

PipeServer::PipeServer(const std::string& name, Answer answer) : m_answer(std::move(answer)) {
  char folder[] = "/tmp/md-pipes-XXXXXX";
  if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_folder = folder;
  m_path = m_folder + "/" + name;
  // SOCK_SEQPACKET keeps message boundaries, so a single recv in serve() gets one request and no
  // reassembly is needed.
  m_listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, m_path.c_str(), sizeof(address.sun_path) - 1);
  if (m_listener < 0 || bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(m_listener, 8) != 0 || pipe(m_stop) != 0)
    throw std::runtime_error("the pipe server cannot listen");
  // Published after listen(): a client that connects before the thread runs waits in the backlog.
  platform::setPipeFolder(m_folder);
  m_thread = std::thread([this] { serve(); });
}

PipeServer::~PipeServer() {
  const char stop = 1;
  if (write(m_stop[1], &stop, 1) != 1) {
  }
  if (m_thread.joinable()) m_thread.join();
  platform::setPipeFolder({});
  close(m_listener);
  close(m_stop[0]);
  close(m_stop[1]);
  std::error_code ignored;
  std::filesystem::remove_all(m_folder, ignored);
}

std::vector<PipeServer::Bytes> PipeServer::requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

void PipeServer::serve() {
  for (;;) {
    pollfd entries[2] = {{m_listener, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    if (poll(entries, 2, -1) < 0) continue;
    // Checked before the listener, so a stop wins over clients still queued.
    if (entries[1].revents != 0) return;
    const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    Bytes request(64 * 1024);
    const ssize_t length = recv(client, request.data(), request.size(), 0);
    // Zero counts too: a client that closes without sending is recorded as an empty request.
    if (length >= 0) {
      request.resize(static_cast<std::size_t>(length));
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_requests.size() == kKeptRequests) m_requests.erase(m_requests.begin());
        m_requests.push_back(request);
      }
      const std::optional<Bytes> reply = m_answer ? m_answer(request) : std::nullopt;
      // MSG_NOSIGNAL: a client already gone must not end the test process with SIGPIPE.
      if (reply) send(client, reply->data(), reply->size(), MSG_NOSIGNAL);
    }
    close(client);
  }
}

}  // namespace platform::testing
