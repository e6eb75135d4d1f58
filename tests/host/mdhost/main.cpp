// mdhost: the library host from the command line.
//
//   mdhost [--library PATH] [--no-transaction] [--list] [--reader NAME]
//   mdhost [--library PATH] [--no-transaction] --demo [--reader NAME] [--preset NAME | --pin-stdin]
//          [--container N] [--counter FILE] [--out DIR]
//   mdhost --pairing-code [--reader NAME] [--preset NAME | --code-stdin]
//
// Every call goes to the library inside the card transaction, as the smart-card stack holds it
// (SCardBeginTransaction before, SCardEndTransaction after); --no-transaction (or
// MD_HOST_NO_TRANSACTION=1) calls without it. A begin that failed is said on stderr; the call
// went to the library all the same.
//
// --list prints the readers, one a line. --reader acquires a context on the card in that reader
// through the loader library, queries the capabilities and deletes the context, printing each
// result and the host blocks still live at the end. Exit 0 when every step answered 0 and no
// block is left.
//
// --demo runs the demo sequence (tests/host/demo) on the card in the reader (default "Virtual
// PCD 00 00"): one line per call with its result and APDUs, last "demo: signature verified".
// The PIN is the user PIN of the card's preset (default tavrin-0242), or with --pin-stdin the
// first line of standard input (not echoed on a terminal); it is never printed. --container
// signs with another container's key (default 0). The APDUs come from the card's counter file
// (default $VCARD_COUNTER_FILE, as the PC/SC test stack sets it). Exit 0 only when every step
// passed.
//
// --pairing-code is the cardholder's registration of a contactless OPACITY card (tests/host/demo/
// pairingcode.h): it reads the card identifier from the card in the reader (default "Virtual PCD
// 00 00") and puts the pairing code into the credential store under it, where the minidriver
// finds it. The code is the preset's, where that card wants one (otherwise nothing is stored and
// the run says so), or with --code-stdin the first line of standard input (not echoed on a
// terminal); it is never printed. Exit 0 when the code was stored or none is wanted.
//
// --out DIR keeps the evidence for an independent check: every file the demo read, as read
// (DIR/cardid, DIR/mscp/cmapfile, DIR/mscp/ksc00, ...), the container's certificate in DER
// (certificate.der), the signed text (signed.txt), its SHA-256 (digest.sha256), the signature as
// CardSignData gave it (signature.bin) and in the form OpenSSL checks (signature.der), so that
//   openssl x509 -inform DER -in DIR/certificate.der -pubkey -noout > key.pem
//   openssl dgst -sha256 -verify key.pem -signature DIR/signature.der DIR/signed.txt
// confirms it. DIR must be new or empty; what could not be written is said on stderr and fails
// the run.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/textconv.h"
#include "tests/host/demo/demosequence.h"
#include "tests/host/demo/pairingcode.h"
#include "tests/host/mdhost/libraryhost.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: mdhost [--library PATH] [--no-transaction] [--list] [--reader NAME]\n"
               "       mdhost [--library PATH] [--no-transaction] --demo [--reader NAME] [--preset NAME | --pin-stdin]\n"
               "              [--container N] [--counter FILE] [--out DIR]\n"
               "       mdhost --pairing-code [--reader NAME] [--preset NAME | --code-stdin]\n");
  return 2;
}

std::optional<std::uint64_t> readCounter(const std::string& path) {
  std::ifstream file(path);
  unsigned long long count = 0;
  if (!(file >> count)) return std::nullopt;
  return count;
}

// The loaded library and a connection to the card in the reader, or why not on stderr.
bool connectHost(kelvane::testing::LibraryHost& host, const std::string& reader, bool transactions) {
  host.setCardTransactions(transactions);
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

// The calls that went to the library without the transaction because its begin failed.
void reportTransactionFailures(const kelvane::testing::LibraryHost& host) {
  for (const kelvane::testing::TransactionFailure& failure : host.transactionFailures())
    std::fprintf(stderr, "mdhost: SCardBeginTransaction before %s failed (0x%08X); called without it\n",
                 failure.call.c_str(), static_cast<unsigned>(failure.code));
}

// The first line of standard input, without its line end; not echoed when it is a terminal.
std::optional<std::string> readSecretFromStdin(const char* prompt) {
  termios saved{};
  const bool terminal = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fprintf(stderr, "%s: ", prompt);
  }
  std::string pin;
  const bool read = static_cast<bool>(std::getline(std::cin, pin));
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  if (!pin.empty() && pin.back() == '\r') pin.pop_back();
  if (!read || pin.empty()) {
    std::fill(pin.begin(), pin.end(), '\0');
    return std::nullopt;
  }
  return pin;
}

bool writeFile(const std::filesystem::path& path, const std::vector<BYTE>& bytes) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::fprintf(stderr, "mdhost: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

// The evidence of a run in the folder; the names are fixed here, never taken from the card.
bool writeEvidence(const std::filesystem::path& folder, const kelvane::testing::DemoRecord& record) {
  bool written = true;
  for (const auto& [name, content] : record.files) written = writeFile(folder / name, content) && written;
  if (!record.certificate.empty()) written = writeFile(folder / "certificate.der", record.certificate) && written;
  if (!record.signature.empty()) {
    const std::string text = kelvane::testing::kDemoText;
    written = writeFile(folder / "signed.txt", std::vector<BYTE>(text.begin(), text.end())) && written;
    written = writeFile(folder / "digest.sha256", record.digest) && written;
    written = writeFile(folder / "signature.bin", record.signature) && written;
    const std::vector<BYTE> checkable = kelvane::testing::opensslSignature(record.certificate, record.signature);
    if (!checkable.empty()) written = writeFile(folder / "signature.der", checkable) && written;
  }
  return written;
}

struct DemoOptions {
  std::string library;
  std::string reader;
  std::string preset = "tavrin-0242";
  bool pinFromStdin = false;
  BYTE container = 0;
  std::string counterFile;
  std::string outFolder;
  bool transactions = true;
};

int runDemo(const DemoOptions& options) {
  // Evidence of an earlier run must not pass for this one's.
  std::error_code error;
  if (!options.outFolder.empty() && std::filesystem::exists(options.outFolder, error) &&
      !std::filesystem::is_empty(options.outFolder, error)) {
    std::fprintf(stderr, "mdhost: %s is not empty\n", options.outFolder.c_str());
    return 1;
  }
  std::string pin;
  if (options.pinFromStdin) {
    std::optional<std::string> typed = readSecretFromStdin("PIN");
    if (!typed) {
      std::fprintf(stderr, "mdhost: no PIN on standard input\n");
      return 1;
    }
    pin = std::move(*typed);
  } else {
    try {
      pin = kelvane::testing::demoUserPin(options.preset);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "mdhost: %s\n", e.what());
      return 1;
    }
  }
  const std::string& counterFile = options.counterFile;
  if (counterFile.empty()) std::printf("no APDU counter file (--counter or VCARD_COUNTER_FILE): APDUs show as ?\n");
  kelvane::testing::LibraryHost host(options.library);
  if (!connectHost(host, options.reader, options.transactions)) {
    std::fill(pin.begin(), pin.end(), '\0');
    return 1;
  }
  kelvane::testing::DemoSequence demo(host.cardData(), host.acquireFunction(), [&counterFile] {
    return counterFile.empty() ? std::nullopt : readCounter(counterFile);
  });
  kelvane::testing::DemoRecord record;
  const bool passed = demo.run(
      pin, [](const kelvane::testing::DemoCall& call) { std::printf("%s\n", formatDemoCall(call).c_str()); },
      [](const std::string& line) { std::printf("%s\n", line.c_str()); }, options.container,
      options.outFolder.empty() ? nullptr : &record);
  std::fill(pin.begin(), pin.end(), '\0');
  std::fflush(stdout);
  reportTransactionFailures(host);
  // The demo's last line stays its verdict: what was kept is said on stderr.
  const bool kept = options.outFolder.empty() || writeEvidence(options.outFolder, record);
  if (!options.outFolder.empty() && kept)
    std::fprintf(stderr, "mdhost: evidence in %s\n", options.outFolder.c_str());
  return passed && kept ? 0 : 1;
}

// The pairing code put into the credential store for the card in the reader.
int runPairingCode(const std::string& reader, const std::string& preset, bool fromStdin) {
  std::optional<std::string> code;
  if (fromStdin) {
    code = readSecretFromStdin("pairing code");
    if (!code) {
      std::fprintf(stderr, "mdhost: no pairing code on standard input\n");
      return 1;
    }
  } else {
    try {
      code = kelvane::testing::demoPairingCode(preset);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "mdhost: %s\n", e.what());
      return 1;
    }
    if (!code) {
      std::printf("pairing code: the card of preset %s wants none\n", preset.c_str());
      return 0;
    }
  }
  std::string error;
  const std::optional<std::string> identifier =
      kelvane::testing::readCardIdentifier(platform::utf8ToUtf16(reader), error);
  bool stored = identifier && kelvane::testing::storePairingCode(*identifier, *code, error);
  std::fill(code->begin(), code->end(), '\0');
  if (!stored) {
    std::fprintf(stderr, "mdhost: pairing code not stored: %s\n", error.c_str());
    return 1;
  }
  std::printf("pairing code: stored for card %s\n", identifier->c_str());
  return 0;
}

// A container index, 0 to 255, in decimal.
std::optional<BYTE> containerIndex(const std::string& text) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long value = std::stoul(text);
  if (value > 255) return std::nullopt;
  return static_cast<BYTE>(value);
}

int runReader(const std::string& library, const std::string& reader, bool transactions) {
  kelvane::testing::LibraryHost host(library);
  if (!connectHost(host, reader, transactions)) return 1;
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
  reportTransactionFailures(host);
  return ok && live == 0 && badFrees == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  DemoOptions options;
  options.library = MD_SHIM_LIBRARY;
  const char* counterVariable = std::getenv("VCARD_COUNTER_FILE");
  options.counterFile = counterVariable != nullptr ? counterVariable : "";
  options.transactions = kelvane::testing::hostTransactionsByDefault();
  bool list = false;
  bool demo = false;
  bool pairingCode = false;
  bool codeFromStdin = false;
  bool presetGiven = false;
  bool demoOnly = false;  // an option that only the demo takes
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--list") {
      list = true;
    } else if (arg == "--demo") {
      demo = true;
    } else if (arg == "--pairing-code") {
      pairingCode = true;
    } else if (arg == "--code-stdin") {
      codeFromStdin = true;
    } else if (arg == "--no-transaction") {
      options.transactions = false;
    } else if (arg == "--pin-stdin") {
      options.pinFromStdin = demoOnly = true;
    } else if (arg == "--container" && hasValue) {
      const std::optional<BYTE> index = containerIndex(argv[++i]);
      if (!index) return usage();
      options.container = *index;
      demoOnly = true;
    } else if ((arg == "--reader" || arg == "--library" || arg == "--counter") && hasValue) {
      (arg == "--reader" ? options.reader : arg == "--library" ? options.library : options.counterFile) = argv[++i];
    } else if ((arg == "--preset" || arg == "--out") && hasValue) {
      (arg == "--preset" ? options.preset : options.outFolder) = argv[++i];
      presetGiven = presetGiven || arg == "--preset";
      demoOnly = demoOnly || arg == "--out";
    } else {
      return usage();
    }
  }
  if (pairingCode || codeFromStdin) {
    // Only the reader and the code's source belong to the registration.
    if (!pairingCode || demo || list || demoOnly || (presetGiven && codeFromStdin)) return usage();
    if (options.reader.empty()) options.reader = "Virtual PCD 00 00";
    return runPairingCode(options.reader, options.preset, codeFromStdin);
  }
  if (demo) {
    // The PIN comes from one place.
    if (list || (presetGiven && options.pinFromStdin)) return usage();
    if (options.reader.empty()) options.reader = "Virtual PCD 00 00";
    return runDemo(options);
  }
  if (demoOnly || (!list && options.reader.empty())) return usage();
  if (list)
    for (const std::u16string& name : kelvane::testing::listReaders())
      std::printf("%s\n", platform::utf16ToUtf8(name).c_str());
  return options.reader.empty() ? 0 : runReader(options.library, options.reader, options.transactions);
}
