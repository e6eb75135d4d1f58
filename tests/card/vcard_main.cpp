// vcard: runs the virtual PIV card against vpcd (pcscd's virtual reader) until stopped.
//
//   vcard [--preset NAME] [--state FILE] [--save FILE] [--slot N | --port P] [--trace] [--counter FILE]
//
// Presets: vcard::presetNames() (the usage text lists them). --state loads a card saved as JSON
// instead of a preset (PIN and PUK, tries, records and knobs included); --save writes the
// card's state when it stops (SIGINT or SIGTERM). --counter keeps the number of command APDUs
// received in FILE (20 digits and a line end), rewritten before each answer is sent, so a host
// reads how many APDUs a call cost once the call returned. The card is inserted as soon as vpcd listens, and again after
// pcscd restarts or a fault rule drops the connection.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/card/presets.h"
#include "tests/card/vpcdcard.h"

namespace {

vcard::VpcdCard* g_card = nullptr;

void onSignal(int) {
    if (g_card) g_card->requestStop();
}

int usage() {
    std::cerr << "usage: vcard [--preset NAME] [--state FILE] [--save FILE] [--slot N | --port P] [--trace] "
                 "[--counter FILE]\n"
                 "presets:";
    for (const auto& n : vcard::presetNames()) std::cerr << ' ' << n;
    std::cerr << '\n';
    return 2;
}

// The APDU counter file: written in place at a fixed width, so it never reads short.
class CounterFile {
public:
    explicit CounterFile(const std::string& path) : m_fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {
        if (m_fd < 0) throw std::runtime_error("cannot write the counter file " + path);
        write(0);
    }
    ~CounterFile() { close(m_fd); }
    CounterFile(const CounterFile&) = delete;
    CounterFile& operator=(const CounterFile&) = delete;

    void write(std::uint64_t count) {
        char text[32];
        const int length = std::snprintf(text, sizeof(text), "%020llu\n", static_cast<unsigned long long>(count));
        if (pwrite(m_fd, text, static_cast<std::size_t>(length), 0) != length) std::cerr << "vcard: counter not written\n";
    }

private:
    int m_fd;
};

}  // namespace

int main(int argc, char** argv) {
    std::string presetName = "piv", stateFile, saveFile, counterFile;
    unsigned port = vcard::kVpcdPort;
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--trace") {
            trace = true;
        } else if ((a == "--preset" || a == "--state" || a == "--save" || a == "--slot" || a == "--port" ||
                    a == "--counter") &&
                   (v = next())) {
            if (a == "--preset") presetName = v;
            if (a == "--state") stateFile = v;
            if (a == "--save") saveFile = v;
            if (a == "--counter") counterFile = v;
            char* end = nullptr;
            if (a == "--slot" || a == "--port") {
                unsigned long n = std::strtoul(v, &end, 10);
                if (*v == '\0' || *end != '\0' || (a == "--slot" && n > 1) || (a == "--port" && (n == 0 || n > 65535)))
                    return usage();
                port = a == "--slot" ? vcard::kVpcdPort + static_cast<unsigned>(n) : static_cast<unsigned>(n);
            }
        } else {
            return usage();
        }
    }

    try {
        vcard::VirtualCard card(stateFile.empty() ? vcard::preset(presetName) : vcard::CardState{});
        if (!stateFile.empty()) card.loadFile(stateFile);
        std::unique_ptr<CounterFile> counter;
        if (!counterFile.empty()) counter = std::make_unique<CounterFile>(counterFile);
        if (trace || counter) {
            // The sink sees every command ("-> ...") before the card answers it.
            card.setTraceSink([trace, counter = counter.get(), commands = std::uint64_t{0}](const std::string& line) mutable {
                if (counter && line.compare(0, 3, "-> ") == 0) counter->write(++commands);
                if (trace) {
                    std::printf("%s\n", line.c_str());
                    std::fflush(stdout);
                }
            });
        }

        vcard::VpcdCard vpcd(card, static_cast<std::uint16_t>(port));
        g_card = &vpcd;
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        std::signal(SIGPIPE, SIG_IGN);

        std::cerr << "vcard: " << (stateFile.empty() ? presetName : stateFile) << " card for vpcd on 127.0.0.1:" << port
                  << ", ATR " << vcard::toHex(card.atr()) << '\n';
        vpcd.run(true);
        g_card = nullptr;
        std::cerr << "vcard: stopped after " << card.apduCount() << " APDUs\n";
        if (!saveFile.empty()) card.saveFile(saveFile);
    } catch (const std::exception& e) {
        std::cerr << "vcard: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
