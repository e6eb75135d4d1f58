// Command APDUs into the virtual card: the parser must give back the bytes it read, and the
// card must answer every command with a status word (a GET RESPONSE follows each 61xx), the PIV
// card and the PACE card in the middle of a run alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tests/card/presets.h"
#include "tests/card/virtualcard.h"

namespace {

vcard::Bytes encode(const vcard::Command& c) {
    vcard::Bytes out = {c.cla, c.ins, c.p1, c.p2};
    const std::size_t nc = c.data.size();
    if (c.extended) {
        out.push_back(0x00);
        if (nc) {
            out.push_back(static_cast<std::uint8_t>(nc >> 8));
            out.push_back(static_cast<std::uint8_t>(nc));
            out.insert(out.end(), c.data.begin(), c.data.end());
        }
        if (c.ne) {
            std::uint32_t le = c.ne == 65536 ? 0 : c.ne;
            out.push_back(static_cast<std::uint8_t>(le >> 8));
            out.push_back(static_cast<std::uint8_t>(le));
        }
        return out;
    }
    if (nc) {
        out.push_back(static_cast<std::uint8_t>(nc));
        out.insert(out.end(), c.data.begin(), c.data.end());
    }
    if (c.ne) out.push_back(static_cast<std::uint8_t>(c.ne == 256 ? 0 : c.ne));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const vcard::Bytes apdu(data, data + size);
    if (auto c = vcard::parseCommand(apdu)) {
        if (encode(*c) != apdu) std::abort();
    }
    static const vcard::CardState state = vcard::preset("tavrin-0242");
    vcard::VirtualCard card(state);
    card.powerOn();
    card.transmit(vcard::fromHex("00 A4 04 0C 05 A0 00 00 03 08"));
    // With the administration key the writing commands reach their parsers.
    if (!vcard::authenticateAdministrator(card)) std::abort();
    vcard::Bytes r = card.transmit(apdu);
    for (int i = 0; i < 300 && r.size() >= 2 && r[r.size() - 2] == 0x61; ++i)
        r = card.transmit({0x00, 0xC0, 0x00, 0x00, r.back()});
    if (r.size() < 2) std::abort();

    // The PACE card in the middle of a run: MSE:Set AT done, the nonce given, so the command
    // meets the mapping step (or MSE:Set AT, EF.CardAccess, ...).
    static const vcard::CardState pace = vcard::preset("pace-ecdh");
    vcard::VirtualCard paceCard(pace);
    paceCard.powerOn();
    paceCard.transmit(vcard::fromHex("00 22 C1 A4 0F 80 0A 04 00 7F 00 07 02 02 04 02 02 83 01 02"));
    paceCard.transmit(vcard::fromHex("10 86 00 00 02 7C 00 00"));
    r = paceCard.transmit(apdu);
    for (int i = 0; i < 300 && r.size() >= 2 && r[r.size() - 2] == 0x61; ++i)
        r = paceCard.transmit({0x00, 0xC0, 0x00, 0x00, r.back()});
    if (r.size() < 2) std::abort();
    return 0;
}
