// APDUs and CPU time of one card-object construction plus the file system's initialisation on the
// in-process virtual card (tavrin-0242): with a cold reader cache (every item read from the card)
// and with a warm one (a second object on the same reader, starting from the cached file set).
#include <benchmark/benchmark.h>

#include "bench/benchcard.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "minidriver/cache/testing/recordingcachemanager.h"
#include "minidriver/card/capabilities.h"
#include "minidriver/card/tavrinsmartcard.h"
#include "minidriver/entry/context/minidrivercontext.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/settings/xmlconfiguration.h"
#include "platform/pcsc/winscard.h"
#include "platform/registry.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"

namespace {

using kelvane::minidriver::testing::RecordingCacheManager;
using kelvane::minidriver::testing::RecordingCacheManagerEx;

LPVOID benchAlloc(SIZE_T bytes) { return std::malloc(bytes); }
void benchFree(LPVOID memory) { std::free(memory); }

// The card in a reader, the process-wide objects a card object reads, and one connection.
struct Bench {
  vcard::VirtualCard card{vcard::preset("tavrin-0242")};
  vcard::InProcessCards pcsc;
  std::unique_ptr<platform::pcsc::ScopedScardBackend> installed;
  SCARDCONTEXT context = 0;
  SCARDHANDLE handle = 0;

  Bench() {
    benchcard::useBenchSettings();
    installed = std::make_unique<platform::pcsc::ScopedScardBackend>(pcsc);
    benchcard::connectBenchCard(pcsc, card, context, handle);
  }

  // One card object and its file system on a fresh context; the result of the initialisation.
  DWORD cardObject(RecordingCacheManager& cache) {
    g_cacheManagerEx.reset(new RecordingCacheManagerEx(&cache, false));
    CARD_DATA cardData{};
    cardData.dwVersion = CARD_DATA_CURRENT_VERSION;
    cardData.pfnCspAlloc = &benchAlloc;
    cardData.pfnCspFree = &benchFree;
    cardData.hSCardCtx = context;
    cardData.hScard = handle;
    cardData.pvVendorSpecific = kelvane::minidriver::constructContextRecord(&cardData);
    DWORD result = 0;
    {
      const auto smartcard = kelvane::minidriver::createTavrinSmartcard(context, handle);
      result = smartcard->isValid() ? smartcard->initializeFileSystem(&cardData) : SCARD_E_UNEXPECTED;
    }
    kelvane::minidriver::destroyContextRecord(&cardData, kelvane::minidriver::contextOf(&cardData));
    g_cacheManagerEx.reset();
    return result;
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void report(benchmark::State& state, std::uint64_t apdus, std::uint64_t failures) {
  state.counters["apdus"] = benchmark::Counter(static_cast<double>(apdus), benchmark::Counter::kAvgIterations);
  state.counters["failures"] = static_cast<double>(failures);
}

void BM_CardObjectColdCache(benchmark::State& state) {
  Bench& b = bench();
  std::uint64_t apdus = 0;
  std::uint64_t failures = 0;
  for (auto _ : state) {
    RecordingCacheManager cache;
    b.card.resetCounters();
    if (b.cardObject(cache) != 0) ++failures;
    apdus += b.card.apduCount();
  }
  report(state, apdus, failures);
}

void BM_CardObjectWarmCache(benchmark::State& state) {
  Bench& b = bench();
  RecordingCacheManager cache;
  b.cardObject(cache);  // the first object on the reader fills the cache
  std::uint64_t apdus = 0;
  std::uint64_t failures = 0;
  for (auto _ : state) {
    b.card.resetCounters();
    if (b.cardObject(cache) != 0) ++failures;
    apdus += b.card.apduCount();
  }
  report(state, apdus, failures);
}

BENCHMARK(BM_CardObjectColdCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CardObjectWarmCache)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
