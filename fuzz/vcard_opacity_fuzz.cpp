// Command APDUs into an OPACITY card: the key establishment's template and host data, the
// pairing code and protected commands reach the card's parsers; every command gets a status word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tests/card/presets.h"
#include "tests/card/virtualcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const vcard::CardState state = vcard::preset("piv-opacity-27");
    vcard::VirtualCard card(state);
    card.powerOn();
    card.transmit(vcard::fromHex("00 A4 04 0C 05 A0 00 00 03 08"));
    // Once with no session, once under a session of fixed keys.
    for (const bool session : {false, true}) {
        if (session && !card.startSecureMessaging(vcard::Bytes(16, 0x4B), vcard::Bytes(16, 0x4D), vcard::Bytes(16, 0x52)))
            std::abort();
        vcard::Bytes r = card.transmit(vcard::Bytes(data, data + size));
        for (int i = 0; i < 300 && r.size() >= 2 && r[r.size() - 2] == 0x61; ++i)
            r = card.transmit({0x00, 0xC0, 0x00, 0x00, r.back()});
        if (r.size() < 2) std::abort();
    }
    return 0;
}
