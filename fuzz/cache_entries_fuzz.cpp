// The card object and the entry points over the reader's cache, which every process sharing it
// can write: the entries a healthy session cached (file set, container map, records, public keys,
// PIV objects, card info and stamps) are damaged from the input before the first context, while
// the card's own answers stay untouched. The host's session then runs, and so does a second
// context, whatever the first byte's high bit says. Strict: the good card gets both contexts
// whatever the cache held.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fuzz/entrybench.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using kelvane::minidriver::testing::ReaderCache;

std::string objectKey(std::uint32_t tag) {
  char key[48];
  std::snprintf(key, sizeof(key), "!A000000308000010000100!DO!%08X", tag);
  return key;
}

const std::vector<std::string>& entryKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = {"VIRTUAL_FILE_SYSTEM", "VIRTUAL_CONTAINER_MAP", "!EF!01",         "!EF!02",
                                  "!EF!03",              "!PUBLIC_KEY!9A",        "!PUBLIC_KEY!9C", "!PUBLIC_KEY!9D",
                                  "!PUBLIC_KEY!9E"};
    for (std::uint32_t tag : {0x7Eu, 0x3FF0u, 0x3FF3u, 0x3FF6u, 0x3FF7u, 0x5FC101u, 0x5FC102u, 0x5FC105u, 0x5FC107u,
                              0x5FC10Au, 0x5FC10Bu, 0x5FC10Cu, 0x5FC10Du, 0x5FC121u})
      k.push_back(objectKey(tag));
    return k;
  }();
  return keys;
}

// What a healthy session leaves in the cache, once per preset.
const ReaderCache& healthyCache(const char* preset) {
  static std::map<std::string, ReaderCache> caches;
  auto it = caches.find(preset);
  if (it != caches.end()) return it->second;
  fuzz::EntryBench bench(preset);
  {
    auto host = bench.connect();
    fuzz::check(bench.session(*host, true) == 0, "the healthy card gets a context");
  }
  return caches.emplace(preset, bench.cache()).first->second;
}

void damageCache(fuzz::Reader& input, ReaderCache& cache) {
  for (int count = 0; count < 4 && !input.empty(); ++count) {
    const std::uint8_t what = input.byte();
    if (what >= 0xF0) {  // the card info, stamps and secure-messaging parameters
      switch (what & 3) {
        case 0:
          cache.cardType = input.byte();
          cache.cardInfo = input.take(input.byte() % 32);
          break;
        case 1:
          cache.hasLastUpdate = true;
          cache.lastUpdate = input.take(input.byte() % 32);
          break;
        case 2:
          cache.hasSmParameters = true;
          cache.secureMessaging = input.byte() & 1;
          cache.counter = input.take(input.byte() % 32);
          cache.macChaining = input.take(input.byte() % 32);
          break;
        case 3:
          cache.data.clear();
          break;
      }
      continue;
    }
    const std::string& key = entryKeys()[what % entryKeys().size()];
    if (what & 0x80) {
      cache.data.erase(key);
      continue;
    }
    Bytes& value = cache.data[key];
    fuzz::damage(input, value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::preferFlags(argc, argv);
  fuzz::keepForTheProcess([] {
    for (std::uint8_t choice = 0; choice < 3; ++choice) healthyCache(fuzz::benchPreset(choice));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::onBench(data, size, [](fuzz::Reader& input, fuzz::EntryBench& bench) {
    // Made at the start for every preset: no second minidriver beside this one.
    bench.cache() = healthyCache(bench.preset().c_str());
    damageCache(input, bench.cache());
    {
      auto host = bench.connect();
      bench.session(*host, true);
    }
    bench.secondContext(true);
  });
}
