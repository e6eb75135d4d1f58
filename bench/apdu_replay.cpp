// apdu_replay: the plain PC/SC program that the demo's wall time is compared with.
//
//   apdu_replay [--reader NAME] FILE
//
// Connects to the card in the reader (default "Virtual PCD 00 00"; shared, T=0 or T=1), sends the
// command APDUs of FILE one after the other with SCardTransmit, disconnects and exits: 0 when
// every command got an answer. FILE holds one command a line in hex, as the virtual card's trace
// shows them ("-> 00 A4 04 ..."; the arrow is optional, other lines are skipped). pcsc-lite is
// called directly, as any small PC/SC client would; nothing of the minidriver is linked.
#include <PCSC/winscard.h>

#include <cctype>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  std::string reader = "Virtual PCD 00 00";
  std::string file;
  bool usage = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reader" && i + 1 < argc) reader = argv[++i];
    else if (file.empty() && a.compare(0, 2, "--") != 0) file = a;
    else usage = true;
  }
  if (usage || file.empty()) {
    std::fprintf(stderr, "usage: apdu_replay [--reader NAME] FILE\n");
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
