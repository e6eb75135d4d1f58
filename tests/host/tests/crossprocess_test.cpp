// The caches across processes and accounts, one row per behaviour: each row is a script of steps
// that forked processes run in the order given (a process is told its next step and answers
// whether it held), so two processes can interleave as two hosts of one machine do.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "scframework/cache/sharedmemorycache.h"
#include "scframework/cache/tests/cachetesting.h"

namespace kelvane::testing {
namespace {

namespace cache = scframework::cache;
using Bytes = std::vector<std::uint8_t>;

constexpr char kReader[] = "Cross Reader 0";

// What one process keeps between its steps.
struct Process {
  std::unique_ptr<cache::SharedMemoryCache> cache;
};

struct Step {
  int process;       // which of the row's processes runs it
  const char* what;  // named in a failure
  std::function<bool(Process&)> run;
};

// A forked process that runs the steps it is told, by index, until its parent closes the pipe.
class Peer {
 public:
  explicit Peer(const std::vector<Step>& steps) {
    if (pipe(m_toChild) != 0 || pipe(m_toParent) != 0) return;
    m_pid = fork();
    if (m_pid != 0) {
      close(m_toChild[0]);
      close(m_toParent[1]);
      return;
    }
    close(m_toChild[1]);
    close(m_toParent[0]);
    int code = 0;
    {
      Process self;
      uint32_t index = 0;
      while (read(m_toChild[0], &index, sizeof index) == static_cast<ssize_t>(sizeof index)) {
        const char held = index < steps.size() && steps[index].run(self) ? 'y' : 'n';
        if (write(m_toParent[1], &held, 1) != 1) code = 1;
      }
    }
    _exit(code);
  }
  ~Peer() {
    if (m_pid <= 0) return;
    close(m_toChild[1]);
    close(m_toParent[0]);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Runs step `index` in the process; false when it failed or the process is gone.
  bool run(uint32_t index) {
    char held = 0;
    return m_pid > 0 && write(m_toChild[1], &index, sizeof index) == static_cast<ssize_t>(sizeof index) &&
           read(m_toParent[0], &held, 1) == 1 && held == 'y';
  }

 private:
  int m_toChild[2] = {-1, -1};
  int m_toParent[2] = {-1, -1};
  pid_t m_pid = -1;
};

struct Row {
  const char* name;
  int processes;
  std::function<std::vector<Step>()> steps;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The test process's own session for the caches (fixed before any fork) and credential folders;
// values are protected by a protection that forked children share.
class CrossProcess : public cache::cachetest::CacheFixture, public ::testing::WithParamInterface<Row> {};

cache::SharedMemoryCacheOptions smallSections() {
  cache::SharedMemoryCacheOptions o;
  o.globalSize = 4096;
  o.readerSize = 16384;
  o.waitMs = 5000;
  return o;
}

// Step factories.
Step openCache(int process, std::vector<std::string> readers) {
  return {process, "open the cache", [readers](Process& p) {
            const auto session = static_cast<int32_t>(platform::processFacts().processSessionId.value_or(0));
            p.cache = std::make_unique<cache::SharedMemoryCache>(readers, session, smallSections());
            return p.cache->isValid();
          }};
}
Step forget(int process) {
  return {process, "card removed: forget the reader",
          [](Process& p) { return p.cache->forgetReader(kReader) == cache::kCacheSuccess; }};
}
Step add(int process) {
  return {process, "card inserted: add the reader",
          [](Process& p) { return p.cache->addReader(kReader) == cache::kCacheSuccess; }};
}
Step writeData(int process, std::string key, Bytes value) {
  return {process, "write a data object", [key, value](Process& p) {
            return p.cache->addData(kReader, key, value) == cache::kCacheSuccess;
          }};
}
Step readBack(int process, std::string key, Bytes expected) {
  return {process, "read the other's data object", [key, expected](Process& p) {
            Bytes out;
            return p.cache->getData(kReader, key, out) == cache::kCacheSuccess && out == expected;
          }};
}

// Two processes hold the reader, the card goes and comes back, and each sees the other's writes.
std::vector<Step> reinsertion(const std::vector<Step>& removalAndInsertion) {
  std::vector<Step> steps = {openCache(0, {kReader}), openCache(1, {kReader})};
  steps.insert(steps.end(), removalAndInsertion.begin(), removalAndInsertion.end());
  for (const Step& s : {writeData(0, "A", {1, 2, 3}), writeData(1, "B", {4, 5, 6}), readBack(0, "B", {4, 5, 6}),
                        readBack(1, "A", {1, 2, 3})})
    steps.push_back(s);
  return steps;
}

const Row kRows[] = {
    {"ReinsertedCardSharedWhenTheFirstAdderRegistersIt", 2,
     [] { return reinsertion({forget(0), forget(1), add(0), add(1)}); }},
    {"ReinsertedCardSharedWhenTheOtherProcessAddsFirst", 2,
     [] { return reinsertion({forget(0), forget(1), add(1), add(0)}); }},
    {"ReinsertedCardSharedWhenOneMonitorLagsBehind", 2,
     [] { return reinsertion({forget(0), add(0), forget(1), add(1)}); }},
};

TEST_P(CrossProcess, Script) {
  const Row& row = GetParam();
  const std::vector<Step> steps = row.steps();
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < row.processes; ++i) peers.push_back(std::make_unique<Peer>(steps));
  for (uint32_t i = 0; i < steps.size(); ++i) {
    EXPECT_TRUE(peers.at(static_cast<std::size_t>(steps[i].process))->run(i))
        << "step " << i << " of process " << steps[i].process << ": " << steps[i].what;
    if (HasFailure()) break;
  }
  // The last one first: a later process holds the pipes of the earlier ones too.
  while (!peers.empty()) peers.pop_back();
}

INSTANTIATE_TEST_SUITE_P(Rows, CrossProcess, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvane::testing
