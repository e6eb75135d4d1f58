// The off-card certificate download over a server's answer: a loopback server of the process
// answers the GET with a response built from the input (status, framing, body, or raw bytes), and
// the body is read in capped pieces. Input: a control byte (bits 0-1 the framing: a length, chunks,
// up to the close, raw; bit 2 another status; bit 3 a body long enough to pass the cap), then the
// status and the body. Invariant: what is delivered is the body as sent and within the cap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "scframework/piv/offcardcertificates.h"
#include "scframework/piv/offcardhttp.h"
#include "scframework/piv/pivservice.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Answers each connection with the response of the current input, then closes it.
class LoopbackServer {
 public:
  LoopbackServer() {
    m_socket = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    fuzz::check(bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind on loopback");
    socklen_t length = sizeof address;
    getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    fuzz::check(listen(m_socket, 16) == 0, "listen");
    std::thread([this] { serve(); }).detach();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/offcard.der"; }

  void setResponse(Bytes response) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_response = std::move(response);
  }

 private:
  void serve() {
    for (;;) {
      const int client = accept(m_socket, nullptr, nullptr);
      if (client < 0) continue;
      // The request ends with an empty line.
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      Bytes response;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        response = m_response;
      }
      std::size_t sent = 0;
      while (sent < response.size()) {
        const ssize_t put = send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) break;
        sent += static_cast<std::size_t>(put);
      }
      shutdown(client, SHUT_WR);
      while (read(client, buffer, sizeof buffer) > 0) {
      }
      close(client);
    }
  }

  int m_socket = -1;
  unsigned m_port = 0;
  std::mutex m_mutex;
  Bytes m_response;
};

LoopbackServer& server() {
  static LoopbackServer* const instance = new LoopbackServer();
  return *instance;
}

void append(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("http_proxy");
  scframework::piv::setOffCardHttpForTesting(MdOffCardHttp());
  (void)server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader input(data, size);
  const std::uint8_t control = input.byte();
  const unsigned status = (control & 0x04) != 0 ? 200 + input.word() % 400 : 200;
  Bytes body = input.take(input.word() % 4096);
  if ((control & 0x08) != 0 && !body.empty()) {
    // Past the cap, or just below it.
    const std::size_t target = scframework::piv::kMaxDownloadSize + 1 - (input.byte() % 3);
    Bytes longer;
    longer.reserve(target);
    while (longer.size() < target) longer.insert(longer.end(), body.begin(), body.end());
    longer.resize(target);
    body = std::move(longer);
  }
  Bytes response;
  append(response, "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n");
  switch (control & 0x03) {
    case 0:
      append(response, "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
      response.insert(response.end(), body.begin(), body.end());
      break;
    case 1: {  // in chunks of the input's size, at most 256 of them (each costs the client a task)
      append(response, "Transfer-Encoding: chunked\r\n\r\n");
      const std::size_t chunk = std::max<std::size_t>(1 + input.byte(), body.size() / 256);
      for (std::size_t at = 0; at < body.size(); at += chunk) {
        const std::size_t n = std::min(chunk, body.size() - at);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        append(response, line);
        response.insert(response.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                        body.begin() + static_cast<std::ptrdiff_t>(at + n));
        append(response, "\r\n");
      }
      append(response, "0\r\n\r\n");
      break;
    }
    case 2:
      append(response, "\r\n");
      response.insert(response.end(), body.begin(), body.end());
      break;
    case 3:
      response = input.rest();
      break;
  }
  server().setResponse(response);
  Bytes target;
  bool failed = false;
  {
    scframework::piv::CertificateDownload download =
        scframework::piv::PivService::startCertificateDownload(server().url(), target);
    try {
      download.wait();
    } catch (...) {
      failed = true;
    }
  }
  fuzz::check(target.size() <= scframework::piv::kMaxDownloadSize, "the download within its cap");
  if (!failed && (control & 0x03) != 3 && status == 200) fuzz::check(target == body, "the body as sent");
  return 0;
}
