// APDUs and CPU time of one signData of the card object on the in-process virtual card
// (tavrin-0242, PIN verified): RSA-2048 (9C) and P-256 (9A), on the plain path, which selects
// the key's application first, and on the user-consent path of a single-level key path, which
// sends no SELECT. The keys sit on a single-level path (the PIV application) so that the
// selection shows; the loaded PIV model's key paths name no application, and there both paths
// cost the GENERAL AUTHENTICATE alone.
#include <benchmark/benchmark.h>

#include "bench/benchcard.h"

#include <memory>
#include <stdexcept>

#include "minidriver/cache/testing/recordingcachemanager.h"
#include "minidriver/card/capabilities.h"
#include "minidriver/card/tavrinsmartcard.h"
#include "minidriver/settings/globals.h"
#include "minidriver/settings/minidriversettings.h"
#include "minidriver/settings/xmlconfiguration.h"
#include "platform/pcsc/winscard.h"
#include "platform/registry.h"
#include "scframework/piv/pivservice.h"
#include "scframework/piv/tests/pivkeytesting.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
const Bytes kPivAid = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};

struct Bench {
  vcard::VirtualCard card{vcard::preset("tavrin-0242")};
  vcard::InProcessCards pcsc;
  std::unique_ptr<platform::pcsc::ScopedScardBackend> installed;
  kelvane::minidriver::testing::RecordingCacheManager cache;
  SCARDCONTEXT context = 0;
  SCARDHANDLE handle = 0;
  std::unique_ptr<kelvane::minidriver::Smartcard> smartcard;

  Bench() {
    benchcard::useBenchSettings();
    g_cacheManagerEx.reset(new kelvane::minidriver::testing::RecordingCacheManagerEx(&cache, false));
    installed = std::make_unique<platform::pcsc::ScopedScardBackend>(pcsc);
    benchcard::connectBenchCard(pcsc, card, context, handle);
    smartcard = kelvane::minidriver::createTavrinSmartcard(context, handle);
    scframework::piv::PivService* service = smartcard->getPivService();
    if (!smartcard->isValid() || service == nullptr) throw std::runtime_error("no card object");
    // Keys on a single-level path: the PIV application, then the key.
    service->setCardContent(scframework::piv::testing::keyContent(
        {{0x9A, 2, 256, {kPivAid}}, {0x9C, 1, 2048, {kPivAid}}}));
    const kelvane::minidriver::PinIdMap pins = smartcard->getCredentials(false);
    const scframework::core::ProtectedBuffer pin(Bytes{'1', '2', '3', '4', '5', '6'});
    int tries = -1;
    if (pins.count(1) == 0 || smartcard->authenticate(pins.at(1), &pin, &tries, false, nullptr, nullptr) != 0)
      throw std::runtime_error("PIN not verified");
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

// Arguments: key reference (0x9C RSA-2048 with PKCS #1, 0x9A P-256), user consent (0 or 1).
void BM_SignData(benchmark::State& state) {
  Bench& b = bench();
  const auto reference = static_cast<std::uint8_t>(state.range(0));
  const bool consent = state.range(1) != 0;
  const DWORD mechanism = reference == 0x9C ? 1 : 33;
  const Bytes input = reference == 0x9C ? scframework::piv::testing::digestInfoSha256(Bytes(32, 0x42)) : Bytes(32, 0x42);
  std::uint64_t apdus = 0;
  std::uint64_t failures = 0;
  for (auto _ : state) {
    b.card.resetCounters();
    Bytes signature;
    if (b.smartcard->signData({reference}, mechanism, consent, false, false, false, input, signature) != 0) ++failures;
    apdus += b.card.apduCount();
  }
  state.SetLabel(std::string(reference == 0x9C ? "RSA-2048" : "P-256") +
                 (consent ? ", user consent: no SELECT" : ", plain: SELECT first"));
  state.counters["apdus"] = benchmark::Counter(static_cast<double>(apdus), benchmark::Counter::kAvgIterations);
  state.counters["failures"] = static_cast<double>(failures);
}

BENCHMARK(BM_SignData)->Args({0x9C, 0})->Args({0x9C, 1})->Args({0x9A, 0})->Args({0x9A, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
