// pcsc-probe: waits until pcscd answers and shows the given readers (and cards in them).
//
//   pcsc-probe [--timeout-ms N] [--reader NAME]... [--card NAME]... [--apdu READER HEX] [--atr READER]
//
// Polls SCardEstablishContext and SCardListReaders (and SCardGetStatusChange for --card) until
// every reader is listed and every --card reader holds a card. Exit 0 when ready, 1 on timeout.
// With --apdu it then connects to READER (shared, T=0 or T=1), sends the command and prints
// the answer as hex; with --atr it prints the ATR of the card in READER as hex.
#include <PCSC/winscard.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The first call asks only for the buffer size, the second fills the buffer. It comes back as
// names ending in a zero byte, closed by an empty name: "A\0B\0\0" gives A and B. Any failure,
// such as the list outgrowing the buffer between the two calls, yields an empty list, which main
// treats as readers not there yet and polls again.
std::vector<std::string> listReaders(SCARDCONTEXT ctx) {
    DWORD size = 0;
    if (SCardListReaders(ctx, nullptr, nullptr, &size) != SCARD_S_SUCCESS || size == 0) return {};
    std::vector<char> buf(size);
    if (SCardListReaders(ctx, nullptr, buf.data(), &size) != SCARD_S_SUCCESS) return {};
    std::vector<std::string> out;
    for (const char* p = buf.data(); p < buf.data() + size && *p; p += std::strlen(p) + 1) out.emplace_back(p);
    return out;
}

// SCARD_STATE_UNAWARE with a timeout of 0 makes the call report the current state at once instead
// of waiting for a change. A mute card, one that is inserted but does not answer the reset, counts
// as absent, so main goes on waiting for it.
bool cardPresent(SCARDCONTEXT ctx, const std::string& reader) {
    SCARD_READERSTATE rs{};
    rs.szReader = reader.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    if (SCardGetStatusChange(ctx, 0, &rs, 1) != SCARD_S_SUCCESS) return false;
    return (rs.dwEventState & SCARD_STATE_PRESENT) && !(rs.dwEventState & SCARD_STATE_MUTE);
}

// Characters that are not hex digits are dropped first, so "00 A4" and "00:A4" both give 00 A4. A
// last digit without a partner is ignored.
std::vector<unsigned char> fromHex(const std::string& text) {
    std::vector<unsigned char> out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

int sendApdu(const std::string& reader, const std::string& hex) {
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return 1;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    LONG r = SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                          &protocol);
    if (r != SCARD_S_SUCCESS) {
        std::fprintf(stderr, "pcsc-probe: SCardConnect: 0x%08lX\n", static_cast<unsigned long>(r));
        SCardReleaseContext(ctx);
        return 1;
    }
    // The answer buffer holds 65536 data bytes and the two status bytes.
    std::vector<unsigned char> cmd = fromHex(hex), resp(65538);
    DWORD n = static_cast<DWORD>(resp.size());
    // The protocol header must match what SCardConnect negotiated. The result stays in r while the
    // card and context are released, so both paths below have already cleaned up.
    r = SCardTransmit(card, protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, cmd.data(),
                      static_cast<DWORD>(cmd.size()), nullptr, resp.data(), &n);
    // The card is left as it is, without a reset, since the connection is shared with other users
    // of the reader.
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
    if (r != SCARD_S_SUCCESS) {
        std::fprintf(stderr, "pcsc-probe: SCardTransmit: 0x%08lX\n", static_cast<unsigned long>(r));
        return 1;
    }
    // The status bytes are printed with the data and not judged: exit code 0 means that the
    // exchange took place, not that the card accepted the command.
    for (DWORD i = 0; i < n; ++i) std::printf("%02X", resp[i]);
    std::printf("\n");
    return 0;
}

// The ATR comes with the reader state, so no connection to the card is made and no protocol is
// negotiated. An empty reader reports a length of zero and ends in the error branch.
int printAtr(const std::string& reader) {
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return 1;
    SCARD_READERSTATE rs{};
    rs.szReader = reader.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    const LONG r = SCardGetStatusChange(ctx, 0, &rs, 1);
    SCardReleaseContext(ctx);
    if (r != SCARD_S_SUCCESS || rs.cbAtr == 0) {
        std::fprintf(stderr, "pcsc-probe: no ATR in \"%s\"\n", reader.c_str());
        return 1;
    }
    for (DWORD i = 0; i < rs.cbAtr; ++i) std::printf("%02X", rs.rgbAtr[i]);
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    long timeoutMs = 20000;
    std::vector<std::string> readers, cards;
    std::string apduReader, apdu, atrReader;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Each option takes at least one value, so an option in last place can't be complete. Bad
        // usage exits with 2, apart from the 1 of a timeout.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "usage: pcsc-probe [--timeout-ms N] [--reader NAME]... [--card NAME]...\n");
            return 2;
        }
        // The branches consume their values through ++i. An --apdu followed by a single value
        // fails its own test and falls through to the final return.
        if (a == "--timeout-ms")
            timeoutMs = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--reader")
            readers.emplace_back(argv[++i]);
        else if (a == "--card")
            cards.emplace_back(argv[++i]);
        else if (a == "--apdu" && i + 2 < argc)
            apduReader = argv[++i], apdu = argv[++i];
        else if (a == "--atr")
            atrReader = argv[++i];
        else
            return 2;
    }
    // A reader named by --card is waited for as a reader too, so the card check below runs only
    // once that reader is listed. The readers of --apdu and --atr are not added here.
    for (const auto& c : cards)
        if (std::find(readers.begin(), readers.end(), c) == readers.end()) readers.push_back(c);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Names what was missing in the latest pass that found something missing. It stays "pcscd"
    // until a context could be opened.
    std::string waitingFor = "pcscd";
    for (;;) {
        SCARDCONTEXT ctx = 0;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) == SCARD_S_SUCCESS) {
            std::vector<std::string> listed = listReaders(ctx);
            bool ready = true;
            for (const auto& r : readers) {
                if (std::find(listed.begin(), listed.end(), r) == listed.end()) {
                    ready = false;
                    waitingFor = "reader \"" + r + "\"";
                    break;
                }
            }
            // Leaving the loop once something is missing keeps the first missing item in
            // waitingFor.
            for (const auto& c : cards) {
                if (!ready) break;
                if (!cardPresent(ctx, c)) {
                    ready = false;
                    waitingFor = "a card in \"" + c + "\"";
                }
            }
            SCardReleaseContext(ctx);
            // With no --reader or --card given, an established context alone is enough. When both
            // --atr and --apdu are given, only the ATR is printed.
            if (ready) {
                if (!atrReader.empty()) return printAtr(atrReader);
                return apdu.empty() ? 0 : sendApdu(apduReader, apdu);
            }
        }
        // The deadline is tested after an attempt, so even a timeout of 0 polls once.
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "pcsc-probe: timed out waiting for %s\n", waitingFor.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
