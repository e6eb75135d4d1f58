// checkPinHistory at depth 3 (three PBKDF2 derivations, no match) against three raw
// PKCS5_PBKDF2_HMAC calls in the same run; the ratio is printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "scframework/framework-crypto/domainparameter.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/piv/cosesign1.h"
#include "scframework/piv/pinhistory.h"

namespace {

using scframework::piv::kPinHashIterations;

// The salt is 16 characters; an entry is those 16 followed by 64 hex digits, which stand for 32
// bytes, the size of one SHA-256 output.
const std::string kSalt = "BCDFGHJKLMNPQRST";
const std::string kEntry = kSalt + std::string(64, 'A');

// The order of the members matters: they are initialised as declared, and history is signed with
// *key. The signed JSON holds the same entry three times, one for each step of depth 3.
struct Fixture {
  std::unique_ptr<scframework::crypto::ECKey> key =
      scframework::crypto::createEcKey(*scframework::crypto::namedCurveFromName("secp384r1"));
  std::vector<std::uint8_t> history = scframework::piv::coseSign1Sign(
      scframework::piv::kPinHistoryKeyId, *key, R"({"phd":{"lu":"","ph":[")" + kEntry + R"(",")" + kEntry +
                                                    R"(",")" + kEntry + R"("]}})");
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Filled by RatioReporter, read by main once the runs are over. Zero means that no run of that
// benchmark was reported, and main prints no ratio while the raw figure is zero.
double g_checkCpu = 0;
double g_rawCpu = 0;

void BM_CheckPinHistoryDepth3(benchmark::State& state) {
  const scframework::core::IntBuffer<unsigned char> pin(reinterpret_cast<const unsigned char*>("123456"), 6);
  for (auto _ : state) {
    std::uint32_t found = 0;
    benchmark::DoNotOptimize(scframework::piv::checkPinHistory(*fixture().key, fixture().history, &pin, 3, found));
  }
  state.counters["derivations"] = 3;
}

// The 32 bytes asked for are exactly one SHA-256 block, so each call costs kPinHashIterations
// rounds once; a longer output would multiply the work and spoil the ratio.
void BM_RawPbkdf2Times3(benchmark::State& state) {
  unsigned char out[32];
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i)
      benchmark::DoNotOptimize(PKCS5_PBKDF2_HMAC("123456", 6, reinterpret_cast<const unsigned char*>(kSalt.data()),
                                                 static_cast<int>(kSalt.size()), kPinHashIterations, EVP_sha256(),
                                                 sizeof(out), out));
  }
}

// Both need the same unit: GetAdjustedCPUTime reports in the unit set here, and main divides the
// two figures as they are.
BENCHMARK(BM_CheckPinHistoryDepth3)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawPbkdf2Times3)->Unit(benchmark::kMillisecond)->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const double cpu = run.GetAdjustedCPUTime();  // both in milliseconds
      // Matched by substring because the reported name also carries suffixes such as the minimum
      // time.
      if (run.benchmark_name().find("CheckPinHistory") != std::string::npos) g_checkCpu = cpu;
      if (run.benchmark_name().find("RawPbkdf2") != std::string::npos) g_rawCpu = cpu;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_rawCpu > 0) std::printf("checkPinHistory / raw PBKDF2 x3 = %.3f\n", g_checkCpu / g_rawCpu);
  benchmark::Shutdown();
  return 0;
}
