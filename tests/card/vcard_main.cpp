// vcard: runs the virtual PIV card against vpcd (pcscd's virtual reader) until stopped.
//
//   vcard [--preset NAME] [--state FILE] [--save FILE] [--slot N | --port P] [--trace]
//
// Presets: vcard::presetNames() (the usage text lists them). --state loads a card saved as JSON
// instead of a preset (PIN and PUK, tries, records and knobs included); --save writes the
// card's state when it stops (SIGINT or SIGTERM). The card is inserted as soon as vpcd listens, and again after
// pcscd restarts or a fault rule drops the connection.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/card/presets.h"
#include "tests/card/vpcdcard.h"

namespace {

vcard::VpcdCard* g_card = nullptr;

void onSignal(int) {
    if (g_card) g_card->requestStop();
}

int usage() {
    std::cerr << "usage: vcard [--preset NAME] [--state FILE] [--save FILE] [--slot N | --port P] [--trace]\n"
                 "presets:";
    for (const auto& n : vcard::presetNames()) std::cerr << ' ' << n;
    std::cerr << '\n';
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string presetName = "piv", stateFile, saveFile;
    unsigned port = vcard::kVpcdPort;
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--trace") {
            trace = true;
        } else if ((a == "--preset" || a == "--state" || a == "--save" || a == "--slot" || a == "--port") &&
                   (v = next())) {
            if (a == "--preset") presetName = v;
            if (a == "--state") stateFile = v;
            if (a == "--save") saveFile = v;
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
        if (trace) card.setTraceSink([](const std::string& line) { std::printf("%s\n", line.c_str()); std::fflush(stdout); });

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
