// apdu_replay: the plain PC/SC program that the demo's wall time is compared with.
//
//   apdu_replay [--reader NAME] [--status] [--contexts N] [--openssl] FILE
//
// Connects to the card in the reader (default "Virtual PCD 00 00"; shared, T=0 or T=1), sends the
// command APDUs of FILE one after the other with SCardTransmit, disconnects and exits: 0 when
// every command got an answer. --status asks for the card's status (SCardStatus) before every
// command, as the minidriver's reader does; --contexts N also establishes and releases N more
// PC/SC contexts (each a connection to pcscd, as the minidriver's reader listing at load, its
// reader monitor's context and that monitor's cancel at exit are): with 3, together the PC/SC
// work that the minidriver adds to the same commands. --openssl first loads libcrypto and makes
// OpenSSL's first random bytes and SHA-256 digest (its configuration, algorithm tables and
// generator), as every process whose card work needs OpenSSL does once. FILE holds one command a line in hex, as the virtual card's trace
// shows them ("-> 00 A4 04 ..."; the arrow is optional, other lines are skipped). pcsc-lite is
// called directly, as any small PC/SC client would; nothing of the minidriver is linked.
#include <PCSC/winscard.h>
#include <dlfcn.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A line's command bytes; empty for a line that is not a command.
std::vector<unsigned char> commandOf(std::string line) {
  if (line.compare(0, 3, "-> ") == 0) line.erase(0, 3);
  else if (line.compare(0, 3, "<- ") == 0) return {};
  std::string digits;
  for (char c : line) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    else if (c != ' ') return {};
  }
  std::vector<unsigned char> bytes;
  if (digits.size() % 2 != 0) return bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Loaded at run time, so that the plain replay loads nothing of OpenSSL.
bool firstOpenSslUse() {
  void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (crypto == nullptr) return false;
  auto randBytes = reinterpret_cast<int (*)(unsigned char*, int)>(dlsym(crypto, "RAND_bytes"));
  auto sha256 = reinterpret_cast<const void* (*)()>(dlsym(crypto, "EVP_sha256"));
  auto digest = reinterpret_cast<int (*)(const void*, std::size_t, unsigned char*, unsigned int*, const void*, void*)>(
      dlsym(crypto, "EVP_Digest"));
  if (randBytes == nullptr || sha256 == nullptr || digest == nullptr) return false;
  unsigned char bytes[64];
  unsigned int length = 0;
  return randBytes(bytes, 8) == 1 && digest(bytes, 8, bytes, &length, sha256(), nullptr) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string reader = "Virtual PCD 00 00";
  std::string file;
  bool usage = false;
  bool status = false;
  int contexts = 0;
  bool openssl = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reader" && i + 1 < argc) reader = argv[++i];
    else if (a == "--status") status = true;
    else if (a == "--contexts" && i + 1 < argc) contexts = std::atoi(argv[++i]);
    else if (a == "--openssl") openssl = true;
    else if (file.empty() && a.compare(0, 2, "--") != 0) file = a;
    else usage = true;
  }
  if (usage || file.empty()) {
    std::fprintf(stderr, "usage: apdu_replay [--reader NAME] [--status] [--contexts N] [--openssl] FILE\n");
    return 2;
  }
  std::vector<std::vector<unsigned char>> commands;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (std::vector<unsigned char> command = commandOf(line); command.size() >= 4) commands.push_back(command);
  if (commands.empty()) {
    std::fprintf(stderr, "apdu_replay: no command in %s\n", file.c_str());
    return 2;
  }

  if (openssl && !firstOpenSslUse()) {
    std::fprintf(stderr, "apdu_replay: no OpenSSL\n");
    return 1;
  }
  for (int i = 0; i < contexts; ++i) {
    SCARDCONTEXT extra = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &extra) != SCARD_S_SUCCESS) return 1;
    SCardReleaseContext(extra);
  }
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return 1;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  if (SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                   &protocol) != SCARD_S_SUCCESS) {
    std::fprintf(stderr, "apdu_replay: no card in \"%s\"\n", reader.c_str());
    SCardReleaseContext(context);
    return 1;
  }
  std::vector<unsigned char> answer(65538);
  int failed = 0;
  for (const auto& command : commands) {
    if (status) {
      char name[256];
      DWORD nameLength = sizeof name, state = 0, active = 0, atrLength = 36;
      unsigned char atr[36];
      if (SCardStatus(card, name, &nameLength, &state, &active, atr, &atrLength) != SCARD_S_SUCCESS) ++failed;
    }
    DWORD length = static_cast<DWORD>(answer.size());
    if (SCardTransmit(card, protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, command.data(),
                      static_cast<DWORD>(command.size()), nullptr, answer.data(), &length) != SCARD_S_SUCCESS)
      ++failed;
  }
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(context);
  if (failed != 0) std::fprintf(stderr, "apdu_replay: %d of %zu commands failed\n", failed, commands.size());
  return failed == 0 ? 0 : 1;
}
