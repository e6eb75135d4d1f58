// Pairs of ours against raw OpenSSL, timed side by side in one run.
//
// Each benchmark times one pair: a batch of our operation and a batch of the same operation in
// raw OpenSSL, alternating, the order swapped every round. Both sides are checked to give the
// same bytes before anything is timed. The counter "ratio" is ours / raw over the whole run; the
// summary at the end gives its median and spread over the repetitions.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pairbench {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// One pair: both sides run one operation per call and expose its output for the check.
struct Side {
  std::function<void()> run;
  std::function<Bytes()> output;  // the output of the last run
};

struct Pair {
  std::string name;
  std::function<Side()> ours;
  std::function<Side()> raw;
};

inline std::map<std::string, std::vector<double>>& ratios() {
  static std::map<std::string, std::vector<double>> all;
  return all;
}

inline double timeBatch(const Side& side, int64_t count) {
  const auto start = Clock::now();
  for (int64_t i = 0; i < count; ++i) side.run();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// A batch of about two milliseconds of the raw side.
inline int64_t batchSize(const Side& raw) {
  int64_t count = 1;
  while (count < (int64_t(1) << 24)) {
    if (timeBatch(raw, count) >= 2e6) break;
    count *= 2;
  }
  return count;
}

inline void runPair(benchmark::State& state, const Pair& pair) {
  const Side ours = pair.ours();
  const Side raw = pair.raw();
  ours.run();
  raw.run();
  if (ours.output() != raw.output()) {
    state.SkipWithError("outputs differ");
    return;
  }
  const int64_t count = batchSize(raw);
  double oursNs = 0;
  double rawNs = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    if (oursFirst) {
      oursNs += timeBatch(ours, count);
      rawNs += timeBatch(raw, count);
    } else {
      rawNs += timeBatch(raw, count);
      oursNs += timeBatch(ours, count);
    }
    oursFirst = !oursFirst;
  }
  const double ops = static_cast<double>(state.iterations() * count);
  state.counters["ours_ns"] = oursNs / ops;
  state.counters["raw_ns"] = rawNs / ops;
  state.counters["ratio"] = oursNs / rawNs;
  ratios()[pair.name].push_back(oursNs / rawNs);
}

inline void printSummary(const std::vector<Pair>& all) {
  std::printf("\n%-42s %8s %8s %8s  (ours / raw OpenSSL, %s)\n", "pair", "median", "min", "max",
              "over the repetitions of this run");
  for (const Pair& pair : all) {
    std::vector<double> r = ratios()[pair.name];
    if (r.empty()) continue;
    std::sort(r.begin(), r.end());
    const double median = r.size() % 2 ? r[r.size() / 2] : (r[r.size() / 2 - 1] + r[r.size() / 2]) / 2;
    std::printf("%-42s %7.2fx %7.2fx %7.2fx  (%zu repetitions)\n", pair.name.c_str(), median, r.front(), r.back(),
                r.size());
  }
}


// Five repetitions of each pair, with min and max beside the mean and median.
inline void registerPairs(const std::vector<Pair>& all) {
  for (const Pair& pair : all) {
    benchmark::RegisterBenchmark(pair.name.c_str(), [pair](benchmark::State& state) { runPair(state, pair); })
        ->Repetitions(5)
        ->Iterations(20)
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
  }
}

// Registers, runs what the arguments select, prints the summary.
inline int runAll(const std::vector<Pair>& all, int argc, char** argv) {
  registerPairs(all);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary(all);
  return 0;
}

}  // namespace pairbench
