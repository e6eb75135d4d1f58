// What the cache tests share: a memory protection that works across forked processes, and a
// fixture with credential-store folders, a session and small mappings of the test process's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/credentials.h"
#include "platform/memprotect.h"
#include "platform/process.h"
#include "platform/testing/xorprotection.h"
#include "platform/winerror.h"
#include "scframework/cache/cacherecords.h"
#include "scframework/cache/sharedmemorycache.h"
#include "scframework/core/ipcmutex.h"

namespace scframework::cache::cachetest {

using platform::testing::XorProtection;

// The bytes a copy of `written` over `before` leaves when it stopped at byte `at`: forwards,
// written's bytes before `at` in place; backwards, those from `at` on. As long as the longer.
inline Bytes tornCopy(const Bytes& before, const Bytes& written, std::size_t at, bool backwards) {
  Bytes bytes = before;
  bytes.resize(std::max(before.size(), written.size()), 0);
  const auto cut = written.begin() + static_cast<std::ptrdiff_t>(at);
  if (backwards)
    std::copy(cut, written.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  else
    std::copy(written.begin(), cut, bytes.begin());
  return bytes;
}

// Where each field of the session starts in the reader's encoded record (active, the cipher key's
// kind and key, the MAC key's kind and key, counter, chaining value), and where the last ends.
inline std::vector<std::size_t> sessionFieldOffsets(const ReaderEntry& entry) {
  const auto value = [](const ProtectedValue& v) { return 8 + v.bytes.size() + 4; };
  std::size_t at = 4 + 8 + entry.readerName.size() + 4 + 4 + 8 + entry.cardInfo.size();
  std::vector<std::size_t> offsets = {at};
  for (const std::size_t field : {std::size_t{1}, std::size_t{4}, value(entry.sm.encKey), std::size_t{4},
                                  value(entry.sm.macKey), value(entry.sm.sendSequenceCounter),
                                  value(entry.sm.macChainingValue)})
    offsets.push_back(at += field);
  return offsets;
}

// Runs body in a forked child (another process) and gives its exit code.
inline int inChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A forked process that holds the named mutex `make` opens, from construction (once `held()`
// answers) until destruction.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(const std::function<std::unique_ptr<core::IPCMutex>()>& make) {
    if (pipe(m_toParent) != 0 || pipe(m_toChild) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      auto mutex = make();
      const char locked = mutex->lock(1000) ? 'y' : 'n';
      (void)!write(m_toParent[1], &locked, 1);
      char c;
      (void)!read(m_toChild[0], &c, 1);
      mutex->unlock();
      _exit(0);
    }
    char locked = 0;
    m_held = read(m_toParent[0], &locked, 1) == 1 && locked == 'y';
  }
  ~HeldElsewhere() {
    if (m_pid <= 0) return;
    (void)!write(m_toChild[1], "x", 1);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;
  bool held() const { return m_held; }

 private:
  int m_toParent[2] = {-1, -1};
  int m_toChild[2] = {-1, -1};
  pid_t m_pid = -1;
  bool m_held = false;
};

// The process runs in session `session()` (its own number, from the pid) with logon session 1;
// credentials go to folders of the test process; caches get small mappings and a settable clock.
class CacheFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_previous = platform::setMemoryProtection(&m_protection);
    m_session = 100000 + static_cast<int32_t>(getpid() % 1000000);
    m_root = std::filesystem::temp_directory_path() / ("md-cache-test-" + std::to_string(getpid()));
    std::filesystem::remove_all(m_root);
    platform::setCredentialStoreRoots((m_root / "machine").string(), (m_root / "sessions").string());
    platform::ProcessFacts facts = platform::processFacts();
    facts.processSessionId = session();
    facts.logonSessionId = 1;
    platform::setProcessFacts(facts);
  }
  void TearDown() override {
    platform::clearCredentialFailures();
    platform::setCredentialStoreRoots("", "");
    platform::resetProcessFacts();
    platform::setMemoryProtection(m_previous);
    std::filesystem::remove_all(m_root);
  }

  // Fixed at set-up, so that forked children share it.
  int32_t session() const { return m_session; }
  SharedMemoryCacheOptions options() {
    SharedMemoryCacheOptions o;
    o.globalSize = 4096;
    o.readerSize = 8192;
    o.waitMs = 2000;
    o.clock = [this] { return m_now; };
    return o;
  }
  // A cache of the test session unless another is given; it shows its process copy.
  class Cache : public SharedMemoryCache {
   public:
    using SharedMemoryCache::SharedMemoryCache;
    const GlobalEntry& global() const { return m_global; }
    // The process copy of the reader's entry (an empty one when there is none).
    ReaderEntry entry(const std::string& reader) const {
      auto found = m_readers.find(reader);
      return found == m_readers.end() ? ReaderEntry{} : found->second;
    }
    bool hasEntry(const std::string& reader) const { return m_readers.count(reader) != 0; }
  };
  std::unique_ptr<Cache> makeCache(std::vector<std::string> readers, int32_t sessionId) {
    return std::make_unique<Cache>(std::move(readers), sessionId, options());
  }
  std::unique_ptr<Cache> makeCache(std::vector<std::string> readers = {}) { return makeCache(std::move(readers), session()); }

  XorProtection m_protection;
  platform::MemoryProtection* m_previous = nullptr;
  std::filesystem::path m_root;
  int64_t m_now = 1000;
  int32_t m_session = 0;
};

}  // namespace scframework::cache::cachetest
