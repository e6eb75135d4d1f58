// mdhost: the library host from the command line.
//
//   mdhost [--library PATH] [--list] [--reader NAME]
//
// --list prints the readers, one a line. --reader acquires a context on the card in that reader
// through the loader library, queries the capabilities and deletes the context, printing each
// result and the host blocks still live at the end. Exit 0 when every step answered 0 and no
// block is left.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/textconv.h"
#include "tests/host/mdhost/libraryhost.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: mdhost [--library PATH] [--list] [--reader NAME]\n");
  return 2;
}

int runReader(const std::string& library, const std::string& reader) {
  kelvane::testing::LibraryHost host(library);
  if (!host.loaded()) {
    std::fprintf(stderr, "mdhost: %s\n", host.error().c_str());
    return 1;
  }
  const LONG connected = host.connect(platform::utf8ToUtf16(reader));
  if (connected != SCARD_S_SUCCESS) {
    std::fprintf(stderr, "mdhost: %s (0x%08X)\n", host.error().c_str(), static_cast<unsigned>(connected));
    return 1;
  }
  std::printf("reader: %s\ncard: %s\n", reader.c_str(), platform::utf16ToUtf8(host.cardName()).c_str());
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
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--list") {
      list = true;
    } else if ((arg == "--reader" || arg == "--library") && i + 1 < argc) {
      (arg == "--reader" ? reader : library) = argv[++i];
    } else {
      return usage();
    }
  }
  if (!list && reader.empty()) return usage();
  if (list)
    for (const std::u16string& name : kelvane::testing::listReaders())
      std::printf("%s\n", platform::utf16ToUtf8(name).c_str());
  return reader.empty() ? 0 : runReader(library, reader);
}
