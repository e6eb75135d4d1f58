// mdhost: the library host from the command line.
//
//   mdhost [--library PATH] [--list] [--reader NAME]
//   mdhost [--library PATH] --demo [--reader NAME] [--preset NAME] [--counter FILE]
//
// --list prints the readers, one a line. --reader acquires a context on the card in that reader
// through the loader library, queries the capabilities and deletes the context, printing each
// result and the host blocks still live at the end. Exit 0 when every step answered 0 and no
// block is left.
//
// --demo runs the demo sequence (tests/host/demo) on the card in the reader (default "Virtual
// PCD 00 00"): one line per call with its result and APDUs, last "demo: signature verified".
// The PIN is the user PIN of the card's preset (default tavrin-0242), never printed; the APDUs
// come from the card's counter file (default $VCARD_COUNTER_FILE, as the PC/SC test stack
// sets it). Exit 0 only when every step passed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "platform/textconv.h"
#include "tests/host/demo/demosequence.h"
#include "tests/host/mdhost/libraryhost.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: mdhost [--library PATH] [--list] [--reader NAME]\n"
               "       mdhost [--library PATH] --demo [--reader NAME] [--preset NAME] [--counter FILE]\n");
  return 2;
}

std::optional<std::uint64_t> readCounter(const std::string& path) {
  std::ifstream file(path);
  unsigned long long count = 0;
  if (!(file >> count)) return std::nullopt;
  return count;
}

// The loaded library and a connection to the card in the reader, or why not on stderr.
bool connectHost(kelvane::testing::LibraryHost& host, const std::string& reader) {
  if (!host.loaded()) {
    std::fprintf(stderr, "mdhost: %s\n", host.error().c_str());
    return false;
  }
  const LONG connected = host.connect(platform::utf8ToUtf16(reader));
  if (connected != SCARD_S_SUCCESS) {
    std::fprintf(stderr, "mdhost: %s (0x%08X)\n", host.error().c_str(), static_cast<unsigned>(connected));
    return false;
  }
  std::printf("reader: %s\ncard: %s\n", reader.c_str(), platform::utf16ToUtf8(host.cardName()).c_str());
  return true;
}

int runDemo(const std::string& library, const std::string& reader, const std::string& preset,
            const std::string& counterFile) {
  std::string pin;
  try {
    pin = kelvane::testing::demoUserPin(preset);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mdhost: %s\n", e.what());
    return 1;
  }
  if (counterFile.empty()) std::printf("no APDU counter file (--counter or VCARD_COUNTER_FILE): APDUs show as ?\n");
  kelvane::testing::LibraryHost host(library);
  if (!connectHost(host, reader)) return 1;
  kelvane::testing::DemoSequence demo(host.cardData(), host.acquireFunction(), [&counterFile] {
    return counterFile.empty() ? std::nullopt : readCounter(counterFile);
  });
  const bool passed = demo.run(
      pin, [](const kelvane::testing::DemoCall& call) { std::printf("%s\n", formatDemoCall(call).c_str()); },
      [](const std::string& line) { std::printf("%s\n", line.c_str()); });
  std::fill(pin.begin(), pin.end(), '\0');
  std::fflush(stdout);
  return passed ? 0 : 1;
}

int runReader(const std::string& library, const std::string& reader) {
  kelvane::testing::LibraryHost host(library);
  if (!connectHost(host, reader)) return 1;
  bool ok = true;
  const DWORD acquired = host.acquireContext();
  std::printf("CardAcquireContext: 0x%08X\n", acquired);
  ok = ok && acquired == 0;
  if (acquired == 0) {
    CARD_CAPABILITIES capabilities{};
    const DWORD queried = host.queryCapabilities(capabilities);
    std::printf("CardQueryCapabilities: 0x%08X (version %u, certificate compression %d, key generation %d)\n", queried,
                capabilities.dwVersion, capabilities.fCertificateCompression, capabilities.fKeyGen);
    const DWORD deleted = host.deleteContext();
    std::printf("CardDeleteContext: 0x%08X\n", deleted);
    ok = ok && queried == 0 && deleted == 0;
  }
  const std::size_t live = host.allocator().liveBlocks();
  const std::size_t badFrees = host.allocator().badFrees();
  std::printf("live blocks: %zu\nbad frees: %zu\n", live, badFrees);
  return ok && live == 0 && badFrees == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string library = MD_SHIM_LIBRARY;
  std::string reader;
  std::string preset = "tavrin-0242";
  const char* counterVariable = std::getenv("VCARD_COUNTER_FILE");
  std::string counterFile = counterVariable != nullptr ? counterVariable : "";
  bool list = false;
  bool demo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--list") {
      list = true;
    } else if (arg == "--demo") {
      demo = true;
    } else if ((arg == "--reader" || arg == "--library" || arg == "--preset" || arg == "--counter") && i + 1 < argc) {
      (arg == "--reader" ? reader : arg == "--library" ? library : arg == "--preset" ? preset : counterFile) = argv[++i];
    } else {
      return usage();
    }
  }
  if (demo) return list ? usage() : runDemo(library, reader.empty() ? "Virtual PCD 00 00" : reader, preset, counterFile);
  if (!list && reader.empty()) return usage();
  if (list)
    for (const std::u16string& name : kelvane::testing::listReaders())
      std::printf("%s\n", platform::utf16ToUtf8(name).c_str());
  return reader.empty() ? 0 : runReader(library, reader);
}
