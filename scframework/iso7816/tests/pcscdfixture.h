// Our own pcscd with vpcd readers, and a small vpcd card: the fixture of the tests against the
// real pcsc-lite.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/pcsc/winscard.h"

namespace pcscdtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// pcscd appends two numbers to the FRIENDLYNAME of its configuration, so this has to change
// together with the file that SetUp writes.
constexpr const char16_t* kReader = u"Virtual PCD 00 00";

inline bool portFree(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int one = 1;
  // Without this option a port with old connections still in TIME_WAIT would count as taken.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(s);
  return ok;
}

// A free pair of ports (vpcd listens on port and port + 1, one per reader).
inline int freePortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // Port 0 lets the system pick a free port, and getsockname then tells which one it was.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    // The probe has to be closed first, or portFree would find the port taken by this very socket.
    close(s);
    // The limit of 65000 keeps port + 1 inside the 16-bit range.
    if (port < 65000 && portFree(port) && portFree(port + 1)) return port;
  }
  // 0 means that no pair was found in 50 attempts; SetUp fails on it.
  return 0;
}

inline bool readAll(int fd, uint8_t* p, size_t n) {
  while (n != 0) {
    // recv may return fewer bytes than asked for, hence the loop; 0 (the peer closed) and errors
    // both end it with false.
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool sendFrame(int fd, const std::vector<uint8_t>& payload) {
  // A frame is a two-byte length, high byte first, and then the payload: the answer 90 00 goes out
  // as 00 02 90 00.
  std::vector<uint8_t> frame = {static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  frame.insert(frame.end(), payload.begin(), payload.end());
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
  // the test process.
  return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

// A vpcd card: connects to the reader's port, answers the controls and any SELECT with 90 00,
// everything else (the reader's UID command FF CA too) with 6D 00.
class VpcdCard {
 public:
  explicit VpcdCard(int port, std::vector<uint8_t> atr = {0x3B, 0x02, 0x14, 0x50})
      : m_port(port), m_atr(std::move(atr)), m_thread([this] { run(); }) {}
  ~VpcdCard() {
    m_stop = true;
    int fd = m_fd.load();
    // The flag alone does not wake a thread that is blocked in recv; shutdown makes recv return.
    // Closing the descriptor is left to run(), which owns it.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    m_thread.join();
  }
  int resets() const { return m_resets; }

 private:
  void run() {
    while (!m_stop) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(m_port));
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // poll until vpcd listens
        continue;
      }
      m_fd = fd;
      serve(fd);
      // Cleared before the close, so that the destructor does not pick up a number that the system
      // may hand out again.
      m_fd = -1;
      close(fd);
      return;
    }
  }
  void serve(int fd) {
    while (!m_stop) {
      uint8_t head[2];
      if (!readAll(fd, head, 2)) return;
      std::vector<uint8_t> payload((head[0] << 8) | head[1]);
      if (!payload.empty() && !readAll(fd, payload.data(), payload.size())) return;
      // One-byte payloads are controls: 02 is counted as a reset and 04 is answered with the ATR.
      // Others get no answer, and sending one would put the frames out of step.
      if (payload.size() == 1) {
        if (payload[0] == 0x02) ++m_resets;
        if (payload[0] == 0x04 && !sendFrame(fd, m_atr)) return;
        continue;
      }
      // Requires the full four-byte header before looking at INS in byte 1.
      const bool select = payload.size() >= 4 && payload[1] == 0xA4;
      if (!sendFrame(fd, select ? std::vector<uint8_t>{0x90, 0x00} : std::vector<uint8_t>{0x6D, 0x00})) return;
    }
  }

  int m_port;
  const std::vector<uint8_t> m_atr;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_fd{-1};
  std::atomic<int> m_resets{0};
  // Declared last because members are initialised in this order: run() starts at once and uses the
  // port, the flags and the ATR.
  std::thread m_thread;
};

// Our own pcscd. The daemon's socket path is fixed, so one runs per machine at a time: a lock
// file keeps our test processes apart, and a daemon of someone else's is waited out.
class PcscdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mdpcscdXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_lock = open("/tmp/md-pcscd-test.lock", O_CREAT | O_RDWR, 0600);
    ASSERT_GE(m_lock, 0);
    // Blocks until the other test process gives up the lock, so only one of them starts a daemon
    // at a time.
    ASSERT_EQ(flock(m_lock, LOCK_EX), 0);
    m_port = freePortPair();
    ASSERT_NE(m_port, 0);
    fs::create_directories(m_dir + "/conf");
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the daemon reads it.
    std::ofstream(m_dir + "/conf/vpcd") << "FRIENDLYNAME \"Virtual PCD\"\n"
                                        << "DEVICENAME   /dev/null:" << m_port << "\n"
                                        << "LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so\n"
                                        << "CHANNELID    " << m_port << "\n";
    writeReaderConfig(m_dir + "/conf");
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    // startDaemon fails while another pcscd is running, so it is tried again for up to two
    // minutes; after that the test is skipped, not failed.
    while (!startDaemon()) {
      if (Clock::now() > deadline) GTEST_SKIP() << "another pcscd keeps running on this machine";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!startsWithCard()) return;
    m_card = std::make_unique<VpcdCard>(m_port, cardAtr());
    ASSERT_TRUE(waitForCard()) << "the virtual card did not show up";
  }

  virtual bool startsWithCard() const { return true; }
  // The ATR of the card in the reader: a contact one.
  virtual std::vector<uint8_t> cardAtr() const { return {0x3B, 0x02, 0x14, 0x50}; }
  // More readers for the daemon, as files in its configuration folder.
  virtual void writeReaderConfig(const std::string& confDir) { (void)confDir; }

  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped early, hence the checks. The lock goes
    // only after the daemon has been waited for, so the next process finds the socket path free.
    if (m_context != 0) SCardReleaseContext(m_context);
    m_card.reset();
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      int status = 0;
      waitpid(m_pid, &status, 0);
    }
    if (m_lock >= 0) close(m_lock);
    fs::remove_all(m_dir);
  }

  // Starts pcscd and polls until it lists our reader; false when it ended (another one runs).
  bool startDaemon() {
    m_pid = fork();
    if (m_pid == 0) {
      int log = open((m_dir + "/pcscd.log").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
      dup2(log, 1);
      dup2(log, 2);
      const std::string conf = m_dir + "/conf";
      execlp("pcscd", "pcscd", "--foreground", "--config", conf.c_str(), static_cast<char*>(nullptr));
      // Reached only when pcscd could not be started. _exit leaves out the exit handlers and
      // buffers copied from the parent, which then sees the ended child and returns false.
      _exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      int status = 0;
      // Looks at the child first, because the calls below could just as well reach another daemon
      // on the same socket. Setting m_pid to -1 keeps TearDown from signalling a process that has
      // already been reaped.
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
      }
      SCARDCONTEXT context = 0;
      if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) == SCARD_S_SUCCESS) {
        DWORD length = 0;
        std::vector<WCHAR> names(4096);
        length = static_cast<DWORD>(names.size());
        if (SCardListReadersW(context, nullptr, names.data(), &length) == SCARD_S_SUCCESS &&
            std::u16string(names.data(), length).find(kReader) != std::u16string::npos) {
          // This context stays open for the test and is released in TearDown; contexts from
          // earlier rounds are released right below.
          m_context = context;
          return true;
        }
        SCardReleaseContext(context);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    return false;
  }

  bool waitForCard() {
    // A zeroed state means that nothing is known yet, so the first call returns the current state
    // at once.
    SCARD_READERSTATEW state{};
    state.szReader = kReader;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      LONG r = SCardGetStatusChangeW(m_context, 1000, &state, 1);
      if (r != SCARD_S_SUCCESS && r != SCARD_E_TIMEOUT) return false;
      if (state.dwEventState & SCARD_STATE_PRESENT) return true;
      // Handing back what was just seen makes the next call wait for a real change, for up to a
      // second; otherwise it would return at once each time and the loop would spin.
      state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    }
    return false;
  }

  SCARDHANDLE connectCard() {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    // Shared mode lets a test hold a second handle on the same card. A failure is recorded but
    // does not stop the test, and the handle returned is then 0.
    EXPECT_EQ(SCardConnectW(m_context, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &card, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_NE(protocol, 0u);
    return card;
  }

  std::vector<std::string> traceLines() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(m_dir)) {
      if (entry.path().extension() != ".log" || entry.path().filename() == "pcscd.log") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        // Drops everything up to the first tab, so the tests compare only the message. Lines keep
        // their order within a file, but the order of the files is not defined.
        const auto tab = line.find('\t');
        out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
      }
    }
    return out;
  }

  std::string m_dir;
  // The start values here and below mean "not acquired", and TearDown relies on them to decide
  // what to release.
  int m_lock = -1;
  int m_port = 0;
  pid_t m_pid = -1;
  SCARDCONTEXT m_context = 0;
  std::unique_ptr<VpcdCard> m_card;
};

}  // namespace pcscdtest
