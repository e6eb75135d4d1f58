// The demo sequence call by call (tests/host/demo), with the minidriver's groups linked in.
//
// InProcess/<call>: the APDUs the call costs (the in-process virtual card's own counter, exact)
// and the CPU time of the call with the card in the same process.
// Vpcd/<call>: the CPU time of the host process for the call over pcscd and vpcd (the card runs
// in the vcard process of the PC/SC test stack), beside a baseline of the same run: the call's
// APDUs, as the in-process card received them, replayed with plain SCardTransmit on a connection
// of its own, inside one card transaction as the host holds one around each call. Counters: apdus, replay_us (baseline CPU time per call), ratio (call / replay;
// 0 for calls without APDUs), and per call the PC/SC calls the host made (pcsc_calls, all of them,
// the keep-alive threads' included) and among them the SCardStatusW ones (status), each a request
// to pcscd; status_us is the CPU time, in the same run, of as many plain SCardStatusW calls (what
// the call's status requests cost by themselves), and ratio_floor the call's time over the replay's
// and the status requests' together. For the calls that run a card keep-alive (the card object's
// constructor in every CardAcquireContext, the PIN entry point), keepalive_us is the CPU time of
// starting and stopping one on the baseline's connection, and ratio_keepalive the call's time
// over the replay, the status requests and the keep-alive together. The Vpcd rows
// need the stack (tests/pcsc-stack.sh start with VCARD_PRESET=tavrin-0242); without it they are
// skipped.
//
// Each iteration runs the whole sequence (a call needs the ones before it) on a fresh context and
// an emptied cache, and times one call of it. The cache is the real one over the process's own
// shared memory (LinkedMinidriver::useSharedCache). CardAcquireContext comes three times: cold
// (empty cache), warm (a second context on the same reader after the first one filled the
// cache) and warm in another process (a forked child with a cache manager of its own, served
// from the shared memory; its CPU time and APDUs come back through a pipe). Nothing here asserts
// a time.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "minidriver/cache/testing/processcaches.h"
#include "minidriver/entry/entrypoints.h"
#include "minidriver/settings/globals.h"
#include "platform/pcsc/countingbackend.h"
#include "platform/pcsc/winscard.h"
#include "scframework/iso7816/cardkeepalive.h"
#include "tests/card/bytes.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"
#include "tests/host/demo/demosequence.h"
#include "tests/host/demo/linkedminidriver.h"
#include "tests/host/mdhost/libraryhost.h"

namespace {

using kelvane::testing::DemoCall;
using kelvane::testing::DemoSequence;
using kelvane::testing::LibraryHost;
using kelvane::testing::LinkedMinidriver;

constexpr char16_t kReader[] = u"Virtual PCD 00 00";
constexpr char kReaderName[] = "Virtual PCD 00 00";

std::string presetName() {
  const char* preset = std::getenv("VCARD_PRESET");
  return preset != nullptr && *preset != '\0' ? preset : "tavrin-0242";
}

double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One call of a pass: its result, CPU time, APDUs, the commands the card received and, over
// pcsc-lite, the PC/SC calls made.
struct CallSample {
  std::string name;
  DWORD result = 0;
  double cpu = 0;
  std::uint64_t apdus = 0;
  std::vector<vcard::Bytes> commands;
  std::uint64_t pcscCalls = 0;
  std::uint64_t statusCalls = 0;
  bool pcscCounted = false;  // the counts above are this process's (not a forked child's)
};

// The card side of a pass: the APDU counter and, in process, the commands received.
struct CardProbe {
  std::function<std::optional<std::uint64_t>()> count;
  std::function<void()> clearTrace;
  std::function<std::vector<vcard::Bytes>()> commands;
  platform::pcsc::CountingScardBackend* pcsc = nullptr;  // over pcsc-lite: the calls' counts
};

// A pipe's two ends, closed when it goes.
struct Pipe {
  int ends[2] = {-1, -1};
  Pipe() {
    if (pipe(ends) != 0) ends[0] = ends[1] = -1;
  }
  ~Pipe() {
    for (int end : ends)
      if (end >= 0) close(end);
  }
  bool put(const void* data, std::size_t length) const {
    return write(ends[1], data, length) == static_cast<ssize_t>(length);
  }
  bool get(void* data, std::size_t length) const {
    auto* bytes = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = read(ends[0], bytes + done, length - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
};

// The warm acquisition in another process of the session: a forked child that keeps nothing of
// this process's cache manager (it makes its own over the same shared memory) acquires a
// context on the reader and sends back its result, CPU time, APDUs and commands.
CallSample warmInAnotherProcess(LinkedMinidriver& minidriver, const CardProbe& probe) {
  CallSample sample{"CardAcquireContext(warm, other process)", static_cast<DWORD>(SCARD_E_UNEXPECTED), 0, 0, {}};
  Pipe channel;
  if (channel.ends[0] < 0) return sample;
  const pid_t child = fork();
  if (child == 0) {
    std::unique_ptr<kelvane::minidriver::CacheManager> own = minidriver.processCaches()->makeManager();
    own->addReader(kReaderName);
    g_cacheManagerEx.reset(new kelvane::minidriver::testing::RecordingCacheManagerEx(own.get(), false));
    CallSample done = sample;
    LibraryHost host(&CardAcquireContext);
    if (host.connect(kReader) == SCARD_S_SUCCESS) {
      DemoSequence warm(host.cardData(), &CardAcquireContext, probe.count);
      if (probe.clearTrace) probe.clearTrace();
      const double start = cpuSeconds();
      const DemoCall call = warm.acquireContext();
      done.cpu = cpuSeconds() - start;
      done.result = call.result;
      done.apdus = call.apdus.value_or(0);
      if (probe.commands) done.commands = probe.commands();
      warm.deleteContext();
    }
    const std::uint64_t count = done.commands.size();
    bool sent = channel.put(&done.result, sizeof done.result) && channel.put(&done.cpu, sizeof done.cpu) &&
                channel.put(&done.apdus, sizeof done.apdus) && channel.put(&count, sizeof count);
    for (const vcard::Bytes& command : done.commands) {
      const std::uint64_t length = command.size();
      sent = sent && channel.put(&length, sizeof length) && channel.put(command.data(), command.size());
    }
    _exit(sent ? 0 : 1);
  }
  if (child < 0) return sample;
  std::uint64_t count = 0;
  CallSample got = sample;
  bool read = channel.get(&got.result, sizeof got.result) && channel.get(&got.cpu, sizeof got.cpu) &&
              channel.get(&got.apdus, sizeof got.apdus) && channel.get(&count, sizeof count);
  for (std::uint64_t i = 0; read && i < count; ++i) {
    std::uint64_t length = 0;
    read = channel.get(&length, sizeof length) && length <= 65544;
    vcard::Bytes command(read ? length : 0);
    read = read && channel.get(command.data(), command.size());
    got.commands.push_back(std::move(command));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return read && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? got : sample;
}

// The whole demo sequence on a fresh context with an emptied cache; one sample per call.
std::vector<CallSample> runPass(LinkedMinidriver& minidriver, const std::string& pin, const CardProbe& probe) {
  minidriver.sharedCache()->removeReader(kReaderName);
  std::vector<CallSample> samples;
  auto measure = [&](const std::string& name, const std::function<DemoCall()>& call) {
    if (probe.clearTrace) probe.clearTrace();
    const std::uint64_t callsBefore = probe.pcsc != nullptr ? probe.pcsc->calls.load() : 0;
    const std::uint64_t statusBefore = probe.pcsc != nullptr ? probe.pcsc->statusCalls.load() : 0;
    const double start = cpuSeconds();
    const DemoCall done = call();
    const double cpu = cpuSeconds() - start;
    CallSample sample{name, done.result, cpu, done.apdus.value_or(0), {}};
    if (probe.commands) sample.commands = probe.commands();
    if (probe.pcsc != nullptr) {
      sample.pcscCalls = probe.pcsc->calls.load() - callsBefore;
      sample.statusCalls = probe.pcsc->statusCalls.load() - statusBefore;
      sample.pcscCounted = true;
    }
    samples.push_back(std::move(sample));
    return done.result == 0;
  };

  LibraryHost host(&CardAcquireContext);
  if (host.connect(kReader) != SCARD_S_SUCCESS) return samples;
  DemoSequence demo(host.cardData(), &CardAcquireContext, probe.count);
  std::vector<BYTE> cmapfile;
  const std::vector<BYTE> hash = kelvane::testing::sha256(kelvane::testing::kDemoText);
  if (!measure("CardAcquireContext(cold)", [&] { return demo.acquireContext(); })) return samples;
  measure("CardEnumFiles(NULL)", [&] { return demo.enumFiles(nullptr); });
  measure("CardEnumFiles(mscp)", [&] { return demo.enumFiles("mscp"); });
  measure("CardReadFile(cardid)", [&] { return demo.readFile(nullptr, "cardid"); });
  measure("CardReadFile(cmapfile)", [&] { return demo.readFile("mscp", "cmapfile", &cmapfile); });
  const std::string certificate = kelvane::testing::containerKey(cmapfile, 0).fileName;
  measure("CardReadFile(" + certificate + ")", [&] { return demo.readFile("mscp", certificate.c_str()); });
  measure("CardAuthenticatePin", [&] { return demo.authenticatePin(pin); });
  measure("CardSignData", [&] { return demo.signData(0, hash); });
  measure("CardDeleteContext", [&] { return demo.deleteContext(); });
  {
    LibraryHost second(&CardAcquireContext);
    if (second.connect(kReader) != SCARD_S_SUCCESS) return samples;
    DemoSequence warm(second.cardData(), &CardAcquireContext, probe.count);
    measure("CardAcquireContext(warm)", [&] { return warm.acquireContext(); });
    warm.deleteContext();
  }
  samples.push_back(warmInAnotherProcess(minidriver, probe));
  return samples;
}

const CallSample* findCall(const std::vector<CallSample>& samples, const std::string& name) {
  for (const CallSample& sample : samples)
    if (sample.name == name) return &sample;
  return nullptr;
}

// The process-wide objects, the preset's PIN and the in-process card.
struct BenchWorld {
  std::string preset = presetName();
  vcard::VirtualCard card{vcard::preset(preset)};
  LinkedMinidriver minidriver{card.atr()};
  std::string pin = kelvane::testing::demoUserPin(preset);
  vcard::InProcessCards pcsc;
  std::vector<CallSample> reference;  // an in-process pass: the commands of each call

  BenchWorld() {
    pcsc.addCard(card, kReader);
    minidriver.useSharedCache(kReaderName);
    platform::pcsc::ScopedScardBackend installed(pcsc);
    reference = runPass(minidriver, pin, inProcessProbe());
  }

  CardProbe inProcessProbe() {
    CardProbe probe;
    probe.count = [this]() -> std::optional<std::uint64_t> { return card.apduCount(); };
    probe.clearTrace = [this] { card.clearTrace(); };
    probe.commands = [this] {
      std::vector<vcard::Bytes> commands;
      for (const std::string& line : card.trace())
        if (line.compare(0, 3, "-> ") == 0) commands.push_back(vcard::fromHex(line.substr(3)));
      return commands;
    };
    return probe;
  }
};

BenchWorld& world() {
  static BenchWorld w;
  return w;
}

void reportFailures(benchmark::State& state, std::uint64_t failures) {
  state.counters["failures"] = static_cast<double>(failures);
}

void inProcessCall(benchmark::State& state, const std::string& name) {
  BenchWorld& w = world();
  platform::pcsc::ScopedScardBackend installed(w.pcsc);
  const CardProbe probe = w.inProcessProbe();
  std::uint64_t apdus = 0;
  std::uint64_t failures = 0;
  for (auto _ : state) {
    const std::vector<CallSample> samples = runPass(w.minidriver, w.pin, probe);
    const CallSample* sample = findCall(samples, name);
    if (sample == nullptr || sample->result != 0) ++failures;
    state.SetIterationTime(sample != nullptr ? sample->cpu : 0);
    if (sample != nullptr) apdus += sample->apdus;
  }
  state.counters["apdus"] = benchmark::Counter(static_cast<double>(apdus), benchmark::Counter::kAvgIterations);
  reportFailures(state, failures);
}

// A connection of the baseline's own to the stack's card.
struct Replay {
  SCARDCONTEXT context = 0;
  SCARDHANDLE handle = 0;
  DWORD protocol = 0;
  Replay() {
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return;
    if (SCardConnectW(context, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle,
                      &protocol) != SCARD_S_SUCCESS)
      handle = 0;
  }
  ~Replay() {
    if (handle != 0) SCardDisconnect(handle, SCARD_LEAVE_CARD);
    if (context != 0) SCardReleaseContext(context);
  }
  // CPU time of sending the commands one after the other in one transaction.
  double send(const std::vector<vcard::Bytes>& commands) {
    BYTE answer[65538];
    const double start = cpuSeconds();
    const bool held = SCardBeginTransaction(handle) == SCARD_S_SUCCESS;
    for (const vcard::Bytes& command : commands) {
      DWORD length = sizeof(answer);
      SCardTransmit(handle, protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, command.data(),
                    static_cast<DWORD>(command.size()), nullptr, answer, &length);
    }
    if (held) SCardEndTransaction(handle, SCARD_LEAVE_CARD);
    return cpuSeconds() - start;
  }
  // CPU time of starting and stopping as many card keep-alives.
  double keepAlives(int count) {
    const double start = cpuSeconds();
    for (int i = 0; i < count; ++i) scframework::iso7816::CardKeepAlive keepAlive(handle);
    return cpuSeconds() - start;
  }
  // CPU time of as many plain status requests.
  double status(std::uint64_t count) {
    const double start = cpuSeconds();
    for (std::uint64_t i = 0; i < count; ++i) {
      DWORD state = 0;
      DWORD active = 0;
      SCardStatusW(handle, nullptr, nullptr, &state, &active, nullptr, nullptr);
    }
    return cpuSeconds() - start;
  }
};

// The card keep-alives a call starts: one in the card object's constructor, one in the PIN entry point.
int keepAlivesOf(const std::string& name) {
  return name.rfind("CardAcquireContext", 0) == 0 || name == "CardAuthenticatePin" ? 1 : 0;
}

void vpcdCall(benchmark::State& state, const std::string& name) {
  BenchWorld& w = world();
  const CallSample* reference = findCall(w.reference, name);
  Replay replay;
  if (replay.handle == 0 || reference == nullptr) {
    state.SkipWithError("no card in \"Virtual PCD 00 00\" (start tests/pcsc-stack.sh with VCARD_PRESET=tavrin-0242)");
    for (auto _ : state) {
    }
    return;
  }
  platform::pcsc::CountingScardBackend pcsc;
  platform::pcsc::ScopedScardBackend installed(pcsc);
  CardProbe probe;  // the APDUs are the in-process card's exact figures
  probe.pcsc = &pcsc;
  double replayCpu = 0;
  double statusCpu = 0;
  double keepAliveCpu = 0;
  double callCpu = 0;
  std::uint64_t failures = 0;
  std::uint64_t pcscCalls = 0;
  std::uint64_t statusCalls = 0;
  bool countedHere = true;
  for (auto _ : state) {
    const std::vector<CallSample> samples = runPass(w.minidriver, w.pin, probe);
    const CallSample* sample = findCall(samples, name);
    if (sample == nullptr || sample->result != 0) ++failures;
    if (sample != nullptr) {
      pcscCalls += sample->pcscCalls;
      statusCalls += sample->statusCalls;
    }
    countedHere = countedHere && sample != nullptr && sample->pcscCounted;
    const double cpu = sample != nullptr ? sample->cpu : 0;
    state.SetIterationTime(cpu);
    callCpu += cpu;
    // The baseline after the pass: the card is in the state the pass left, as the call found it.
    replayCpu += replay.send(reference->commands);
    if (sample != nullptr) statusCpu += replay.status(sample->statusCalls);
    keepAliveCpu += replay.keepAlives(keepAlivesOf(name));
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["apdus"] = static_cast<double>(reference->apdus);
  state.counters["replay_us"] = iterations > 0 ? replayCpu / iterations * 1e6 : 0;
  state.counters["ratio"] = reference->apdus != 0 && replayCpu > 0 ? callCpu / replayCpu : 0;
  if (countedHere) {  // a call made in another process has its PC/SC calls counted there
    state.counters["pcsc_calls"] = iterations > 0 ? static_cast<double>(pcscCalls) / iterations : 0;
    state.counters["status"] = iterations > 0 ? static_cast<double>(statusCalls) / iterations : 0;
    state.counters["status_us"] = iterations > 0 ? statusCpu / iterations * 1e6 : 0;
    // The floor of the call: its APDUs and its status requests, each sent plainly.
    state.counters["ratio_floor"] =
        reference->apdus != 0 && replayCpu + statusCpu > 0 ? callCpu / (replayCpu + statusCpu) : 0;
    if (keepAlivesOf(name) != 0) {
      state.counters["keepalive_us"] = iterations > 0 ? keepAliveCpu / iterations * 1e6 : 0;
      state.counters["ratio_keepalive"] = reference->apdus != 0 && replayCpu + statusCpu + keepAliveCpu > 0
                                              ? callCpu / (replayCpu + statusCpu + keepAliveCpu)
                                              : 0;
    }
  }
  reportFailures(state, failures);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const CallSample& call : world().reference) {
    benchmark::RegisterBenchmark(("InProcess/" + call.name).c_str(), inProcessCall, call.name)
        ->UseManualTime()
        ->Iterations(20)
        ->Unit(benchmark::kMicrosecond);
  }
  for (const CallSample& call : world().reference) {
    benchmark::RegisterBenchmark(("Vpcd/" + call.name).c_str(), vpcdCall, call.name)
        ->UseManualTime()
        ->Iterations(20)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
