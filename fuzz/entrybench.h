// What the entry-point fuzz targets share: the minidriver's groups linked in over the tests'
// recording cache, the in-process virtual card of a preset in "Virtual PCD 00 00", a host with the
// counting allocator, and the host session they drive (context, files, PIN, signature, release,
// a second context). After each context the host allocator must hold no block and have seen no
// block freed twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <sanitizer/lsan_interface.h>

#include "fuzz/fuzzsupport.h"
#include "minidriver/entry/entrypoints.h"
#include "platform/testing/keptthreads.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"
#include "tests/host/demo/demosequence.h"
#include "tests/host/demo/linkedminidriver.h"
#include "tests/host/hostpadding.h"
#include "tests/host/mdhost/libraryhost.h"

namespace fuzz {

inline constexpr char16_t kBenchReader[] = u"Virtual PCD 00 00";
inline constexpr char kBenchReaderName[] = "Virtual PCD 00 00";

// T=1, T=0 and compressed certificates.
inline const char* benchPreset(std::uint8_t choice) {
  static const char* const kPresets[] = {"tavrin-0242", "t0", "compressed"};
  return kPresets[choice % 3];
}

// The card states are built once per preset (keys and certificates come from files).
inline const vcard::CardState& presetState(const char* name) {
  static std::map<std::string, vcard::CardState> states;
  auto it = states.find(name);
  if (it == states.end()) it = states.emplace(name, vcard::preset(name)).first;
  return it->second;
}

// The preset's user PIN, found once: demoUserPin builds the whole preset, certificates and all.
inline const std::string& presetUserPin(const std::string& name) {
  static std::map<std::string, std::string> pins;
  auto it = pins.find(name);
  if (it == pins.end()) it = pins.emplace(name, kelvane::testing::demoUserPin(name)).first;
  return it->second;
}

// The registry and settings of each preset's card, handed from one input to the next (the first
// input of a preset makes them): the settings read the registry once, as in a host process.
inline kelvane::testing::KeptSettings& presetSettings(const std::string& name) {
  static std::map<std::string, kelvane::testing::KeptSettings> kept;
  return kept[name];
}

// The kept settings of the preset for one more input; every 64th input of a preset starts as a
// new process would (the old settings and registry are torn down in it).
inline kelvane::testing::KeptSettings& keptSettingsForInput(const std::string& name) {
  static std::map<std::string, unsigned> inputs;
  kelvane::testing::KeptSettings& kept = presetSettings(name);
  if (++inputs[name] % 64 == 0) kept = {};
  return kept;
}

// LeakSanitizer on or off; the coverage build (MD_FUZZ_COVERAGE) has none.
inline void leakCheck(bool on) {
#if __has_feature(address_sanitizer)
  on ? __lsan_enable() : __lsan_disable();
#else
  (void)on;
#endif
}

// What the process keeps until it ends, made before the first input: the OpenSSL providers and
// digests, the presets' card states and the kept thread workers, outside the leak check (they are
// never freed by design), and the caller's own holders.
// An input starts three keep-alive threads (one per card object and one per PIN call); a new system
// thread for each took over a quarter of an execution under the sanitizers.
inline void keepForTheProcess(const std::function<void()>& holders = {}) {
  leakCheck(false);
  platform::testing::keepThreads(2);
  scframework::crypto::loadProviders();
  for (std::int32_t hash : {scframework::crypto::HASH_SHA1, scframework::crypto::HASH_SHA256,
                            scframework::crypto::HASH_SHA384, scframework::crypto::HASH_SHA512,
                            scframework::crypto::HASH_MD5})
    scframework::crypto::fetchedDigest(hash);
  for (std::uint8_t choice = 0; choice < 3; ++choice) {
    presetState(benchPreset(choice));
    presetUserPin(benchPreset(choice));
  }
  if (holders) holders();
  // The inputs make the presets' registries and settings again: their reads count as reached.
  for (std::uint8_t choice = 0; choice < 3; ++choice) presetSettings(benchPreset(choice)) = {};
  leakCheck(true);
}

// One process's worth of minidriver and card for one input.
class EntryBench {
 public:
  explicit EntryBench(const char* preset, bool secondContext = true)
      : m_preset(preset), m_secondContext(secondContext), m_card(presetState(preset)), m_installed(m_pcsc) {
    m_card.setTraceLimit(0);
    m_pcsc.setRecording(false);
    m_pcsc.addCard(m_card, kBenchReader);
    m_minidriver = std::make_unique<kelvane::testing::LinkedMinidriver>(m_card.atr(), &keptSettingsForInput(m_preset));
  }

  vcard::VirtualCard& card() { return m_card; }
  kelvane::minidriver::testing::ReaderCache& cache() {
    return m_minidriver->cache().reader(kBenchReaderName);
  }
  const std::string& preset() const { return m_preset; }
  // Whether the input goes on to a second, warm context after the session: it takes about a third
  // of an execution, which the inputs that do not ask for it save.
  bool wantsSecondContext() const { return m_secondContext; }

  std::unique_ptr<kelvane::testing::LibraryHost> connect() {
    auto host = std::make_unique<kelvane::testing::LibraryHost>(&CardAcquireContext);
    check(host->connect(kBenchReader) == SCARD_S_SUCCESS, "the host connects to the card");
    return host;
  }

  kelvane::testing::DemoSequence sequence(kelvane::testing::LibraryHost& host) {
    return kelvane::testing::DemoSequence(host.cardData(), &CardAcquireContext,
                                          [this]() -> std::optional<std::uint64_t> { return m_card.apduCount(); });
  }

  // Every block of the host given back, none twice.
  static void checkHost(kelvane::testing::LibraryHost& host) {
    check(host.allocator().liveBlocks() == 0, "no host block left after CardDeleteContext");
    check(host.allocator().badFrees() == 0, "no host block freed twice or unknown");
  }

  // The host's session on an acquired context: the files of the root and of "mscp" read, the PIN,
  // a signature with container 0; then the release. The acquisition's result.
  DWORD session(kelvane::testing::LibraryHost& host, bool strict) {
    kelvane::testing::DemoSequence demo = sequence(host);
    const DWORD acquired = demo.acquireContext().result;
    if (strict) check(acquired == 0, "the good card gets a context whatever the cache held");
    if (acquired == 0) {
      readFiles(demo);
      demo.authenticatePin(presetUserPin(m_preset));
      std::vector<BYTE> signature;
      demo.signData(0, kelvane::testing::sha256(kelvane::testing::kDemoText), &signature);
      demo.deleteContext();
    }
    checkHost(host);
    return acquired;
  }

  // The host's calls on an acquired context with its padding callbacks: the body gets the
  // sequence, the host's CARD_DATA and the preset's user PIN; then the release with the host
  // check, and a second context where the input wants one.
  template <typename Body>
  void hostCalls(Body body) {
    {
      auto host = connect();
      kelvane::testing::usePaddingCallbacks(host->cardData());
      kelvane::testing::DemoSequence demo = sequence(*host);
      check(demo.acquireContext().result == 0, "the healthy card gets a context");
      body(demo, host->cardData(), presetUserPin(m_preset));
      demo.deleteContext();
      checkHost(*host);
    }
    if (wantsSecondContext()) secondContext(false);
  }

  // A second context on the same reader and cache after the session.
  void secondContext(bool strict) {
    auto host = connect();
    kelvane::testing::DemoSequence demo = sequence(*host);
    const DWORD acquired = demo.acquireContext().result;
    if (strict) check(acquired == 0, "the next context is not locked out");
    if (acquired == 0) {
      std::vector<std::string> names;
      demo.enumFiles("mscp", &names);
      demo.deleteContext();
    }
    checkHost(*host);
  }

  static void readFiles(kelvane::testing::DemoSequence& demo) {
    std::vector<std::string> root;
    demo.enumFiles(nullptr, &root);
    for (const std::string& name : root) demo.readFile(nullptr, name.c_str());
    std::vector<std::string> mscp;
    demo.enumFiles("mscp", &mscp);
    demo.readFile("mscp", "cmapfile");
    demo.readFile("mscp", "msroots");
    for (const std::string& name : mscp) {
      if (name.rfind("kxc", 0) == 0 || name.rfind("ksc", 0) == 0) demo.readFile("mscp", name.c_str());
    }
  }

 private:
  std::string m_preset;
  bool m_secondContext;
  vcard::VirtualCard m_card;
  vcard::InProcessCards m_pcsc;
  platform::pcsc::ScopedScardBackend m_installed;
  std::unique_ptr<kelvane::testing::LinkedMinidriver> m_minidriver;
};

// One input: the low seven bits of its first byte pick the preset (among the three and, when
// given, a fourth), the high bit set leaves out the second context; the body reads the rest on a
// bench of that card.
template <typename Body>
int onBench(const std::uint8_t* data, std::size_t size, Body body, const char* fourth = nullptr) {
  // libFuzzer runs the empty input first and leaves what it reached out of the coverage: what the
  // minidriver keeps for the process (settings, built stores) is made by the inputs that follow.
  if (size == 0) return 0;
  Reader input(data, size);
  const std::uint8_t first = input.byte();
  const std::uint8_t choice = first & 0x7F;
  {
    EntryBench bench(fourth != nullptr && choice % 4 == 3 ? fourth : benchPreset(choice), (first & 0x80) == 0);
    body(input, bench);
  }
  // The errors OpenSSL queued for this thread go with the input: strings of one input freed by a
  // later one would have libFuzzer run the input again for a leak check.
  ERR_clear_error();
  return 0;
}

}  // namespace fuzz
