#include "tests/card/presets.h"

#include <stdexcept>

namespace vcard {

const Bytes kPivAid = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
const Bytes kPivPix = {0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
const Bytes kNistRid = {0xA0, 0x00, 0x00, 0x03, 0x08};

Bytes makeAtr(Protocol protocol, const Bytes& historical) {
    if (historical.size() > 15) throw std::invalid_argument("at most 15 historical bytes");
    const auto k = static_cast<std::uint8_t>(historical.size());
    if (protocol == Protocol::T0) {
        // TS, T0 without interface bytes: T=0 by default, no check byte.
        Bytes atr = {0x3B, k};
        atr.insert(atr.end(), historical.begin(), historical.end());
        return atr;
    }
    // TS, T0 with TD1 present, TD1 = T=1 and nothing further, historical bytes, TCK.
    Bytes atr = {0x3B, static_cast<std::uint8_t>(0x80 | k), 0x01};
    atr.insert(atr.end(), historical.begin(), historical.end());
    std::uint8_t tck = 0;
    for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

namespace {

Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Card Capability Container (tag 5FC107).
Bytes capabilityContainer() {
    Bytes cardId = fromHex("A0 00 00 01 16 FF 10 4B 45 4C 56 41 4E 45 56 43 41 52 44 30 31");  // 21 bytes
    Bytes body = concat({tlv({0xF0}, cardId), tlv({0xF1}, {0x21}), tlv({0xF2}, {0x21}), tlv({0xF3}, {}),
                         tlv({0xF4}, {0x00}), tlv({0xF5}, {0x10}), tlv({0xF6}, {}), tlv({0xF7}, {}),
                         tlv({0xFA}, {}), tlv({0xFB}, {}), tlv({0xFC}, {}), tlv({0xFD}, {}), tlv({0xFE}, {})});
    return tlv({0x53}, body);
}

// Card Holder Unique Identifier (tag 5FC102): FASC-N, GUID, expiry, empty signature.
Bytes chuid() {
    Bytes fascn = fromHex("D4 32 10 D8 21 0C 2D 58 21 08 42 10 84 21 0D 83 68 5A 01 08 42 10 86 43 F6");
    Bytes guid = fromHex("4B 45 4C 56 41 4E 45 2D 56 43 41 52 44 2D 30 31");
    Bytes body = concat({tlv({0x30}, fascn), tlv({0x34}, guid), tlv({0x35}, ascii("20301231")),
                         tlv({0x3E}, {}), tlv({0xFE}, {})});
    return tlv({0x53}, body);
}

// Discovery Object (tag 7E): the PIV AID and the PIN usage policy (PIV PIN only).
Bytes discoveryObject() { return tlv({0x7E}, concat({tlv({0x4F}, kPivAid), tlv({0x5F, 0x2F}, {0x40, 0x00})})); }

CardState pivCard(Protocol protocol, bool contactless) {
    CardState s;
    s.protocol = protocol;
    s.contactless = contactless;
    if (contactless) {
        s.uid = fromHex("04 4B 56 43 41 52 44");
        s.atr = makeAtr(protocol, fromHex("80 31 80 65 B0 83 11 00 C8 83 00 90 00"));
    } else {
        s.atr = makeAtr(protocol, fromHex("80 31 C0 63 4B 10 00"));
    }
    s.applications.push_back(pivApplication());
    return s;
}

}  // namespace

Application pivApplication() {
    Application app;
    app.name = "PIV";
    app.aid = kPivAid;
    app.propertyTemplate = applicationPropertyTemplate(kPivPix, kNistRid, "");
    app.objects[{0x5F, 0xC1, 0x07}] = capabilityContainer();
    app.objects[{0x5F, 0xC1, 0x02}] = chuid();
    app.objects[{0x7E}] = discoveryObject();
    // Fingerprints, facial image, printed information, iris images, pairing code.
    for (const char* tag : {"5FC103", "5FC108", "5FC109", "5FC121", "5FC123"})
        app.pinProtectedTags.insert(fromHex(tag));
    // PIN 123456 padded with FF, PUK 12345678; three tries each.
    app.references[0x80] = {fromHex("31 32 33 34 35 36 FF FF"), 3, 3};
    app.references[0x81] = {fromHex("31 32 33 34 35 36 37 38"), 3, 3};
    return app;
}

std::vector<std::string> presetNames() { return {"piv", "piv-t0", "piv-cl"}; }

CardState preset(const std::string& name) {
    if (name == "piv") return pivCard(Protocol::T1, false);
    if (name == "piv-t0") return pivCard(Protocol::T0, false);
    if (name == "piv-cl") return pivCard(Protocol::T1, true);
    throw std::invalid_argument("unknown card preset \"" + name + "\"");
}

}  // namespace vcard
