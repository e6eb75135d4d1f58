// A pipe server for tests: serves "\\.\pipe\<name>" from a pipe folder of its own (made for it,
// 0700, installed as the process's pipe folder for its lifetime) on a thread of its own. The last
// 64 requests are kept; the answer function gives the reply (nullopt: disconnect without one).
//
//   platform::testing::PipeServer server("kelvaneui", [](const Bytes&) { return Bytes{1, 2}; });
//   CallNamedPipeW(u"\\\\.\\pipe\\kelvaneui", ...);
//   server.requests()
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::testing {

class PipeServer {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Answer = std::function<std::optional<Bytes>(const Bytes& request)>;

  PipeServer(const std::string& name, Answer answer);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  const std::string& folder() const { return m_folder; }
  const std::string& socketPath() const { return m_path; }
  std::vector<Bytes> requests() const;

 private:
  void serve();

  Answer m_answer;
  std::string m_folder;
  std::string m_path;
  int m_listener = -1;
  int m_stop[2] = {-1, -1};
  mutable std::mutex m_mutex;
  std::vector<Bytes> m_requests;
  std::thread m_thread;
};

}  // namespace platform::testing
