#include "tests/card/presets.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

#include "tests/card/cvc.h"
#include "tests/card/pivkeys.h"
#include "tests/card/pivobjects.h"

namespace vcard {

const Bytes kPivAid = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
const Bytes kPivPix = {0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
const Bytes kNistRid = {0xA0, 0x00, 0x00, 0x03, 0x08};
const Bytes kStorageAid = {0xA0, 0x00, 0x00, 0x00, 0x5C, 0x53, 0x54, 0x4F, 0x52, 0x01, 0x01};
const Bytes kAdminKey = fromHex("01 02 03 04 05 06 07 08 01 02 03 04 05 06 07 08 01 02 03 04 05 06 07 08");
const Bytes kPairingCode = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};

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

Bytes makeContactlessAtr(const Bytes& historical) {
    if (historical.size() > 15) throw std::invalid_argument("at most 15 historical bytes");
    Bytes atr = {0x3B, static_cast<std::uint8_t>(0x80 | historical.size()), 0x80, 0x01};
    atr.insert(atr.end(), historical.begin(), historical.end());
    std::uint8_t tck = 0;
    for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

namespace {

// Card Capability Container (tag 5FC107).
Bytes capabilityContainer() {
    Bytes cardId = fromHex("A0 00 00 01 16 FF 10 4B 45 4C 56 41 4E 45 56 43 41 52 44 30 31");  // 21 bytes
    Bytes body = concat({tlv({0xF0}, cardId), tlv({0xF1}, {0x21}), tlv({0xF2}, {0x21}), tlv({0xF3}, {}),
                         tlv({0xF4}, {0x00}), tlv({0xF5}, {0x10}), tlv({0xF6}, {}), tlv({0xF7}, {}),
                         tlv({0xFA}, {}), tlv({0xFB}, {}), tlv({0xFC}, {}), tlv({0xFD}, {}), tlv({0xFE}, {})});
    return tlv({0x53}, body);
}

const Bytes kFascn = fromHex("D4 32 10 D8 21 0C 2D 58 21 08 42 10 84 21 0D 83 68 5A 01 08 42 10 86 43 F6");
// A FASC-N whose first bytes D4 E7 39 and high bit of the fourth make the whole 25 bytes the identifier.
const Bytes kFascnWhole = fromHex("D4 E7 39 8A 21 0C 2D 58 21 08 42 10 84 21 0D 83 68 5A 01 08 42 10 86 43 F6");
const Bytes kGuid = fromHex("4B 45 4C 56 41 4E 45 2D 56 43 41 52 44 2D 30 31");
const Bytes kZeroGuid(16, 0x00);

const Bytes kPin = fromHex("31 32 33 34 35 36 FF FF");
const Bytes kPuk = fromHex("31 32 33 34 35 36 37 38");
const Bytes kPinTyped = fromHex("31 32 33 34 35 36");
const Bytes kSoPin = fromHex("38 37 36 35 34 33 32 31");
// The stored fingerprint blocks of the biometric presets (what VERIFY 00 21 must carry).
const Bytes kFingerLeft = fromHex("7F 2E 09 81 07 11 22 33 44 55 66 77");
const Bytes kFingerRight = fromHex("7F 2E 09 81 07 77 66 55 44 33 22 11");
// The AES-128 administration key of tavrin-0242-aes9b: the key of FIPS-197 Appendix C.1.
const Bytes kAdminKeyAes128 = fromHex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
constexpr std::uint8_t kSmKeyReference = 0x04;
constexpr std::uint8_t kPairingCodeReference = 0x98;

CardState pivCard(Protocol protocol, bool contactless) {
    CardState s;
    s.protocol = protocol;
    s.contactless = contactless;
    if (contactless) {
        s.knobs.contactlessNeedsVci = true;
        s.uid = fromHex("04 4B 56 43 41 52 44");
        s.atr = makeContactlessAtr(fromHex("80 31 80 65 B0 83 11 00 C8 83 00 90 00"));
    } else {
        s.atr = makeAtr(protocol, fromHex("80 31 C0 63 4B 10 00"));
    }
    s.applications.push_back(pivApplication());
    return s;
}

// DER INTEGER of a small value.
Bytes derInteger(int value) {
    Bytes content;
    for (unsigned v = static_cast<unsigned>(value); content.empty() || v != 0; v >>= 8)
        content.insert(content.begin(), static_cast<std::uint8_t>(v));
    if (content[0] & 0x80) content.insert(content.begin(), 0x00);
    return tlv({0x02}, content);
}

// A PasswordInfo of EF.CardAccess: 0.4.0.127.0.7.2.2.12.<type>, its id, and the optional data
// (flags, pwdType, minLength, storedLength, maxLength, padChar).
struct PacePassword {
    std::uint8_t type;  // 1 MRZ, 2 CAN, 3 PIN, 4 PUK
    int pwdType, minLength, storedLength, maxLength;
    std::uint8_t padChar;
};

Bytes passwordInfo(const PacePassword& p) {
    const Bytes oid = fromHex("04 00 7F 00 07 02 02 0C");
    const Bytes optional = concat({tlv({0x03}, {0x04, 0x10}),  // pwdFlags: initialized
                                   tlv({0x83}, {static_cast<std::uint8_t>(p.pwdType)}),
                                   tlv({0x84}, {static_cast<std::uint8_t>(p.minLength)}),
                                   tlv({0x85}, {static_cast<std::uint8_t>(p.storedLength)}),
                                   tlv({0x86}, {static_cast<std::uint8_t>(p.maxLength)}), tlv({0x87}, {p.padChar})});
    return tlv({0x30}, concat({tlv({0x06}, concat({oid, {p.type}})), tlv({0x30}, derInteger(p.type)), tlv({0x30}, optional)}));
}

// EF.CardAccess: SecurityInfos with one PACEInfo (version 2) per offer and the PasswordInfos.
Bytes cardAccess(const std::vector<PaceOffer>& offers, const std::vector<PacePassword>& passwords) {
    Bytes infos;
    for (const PaceOffer& o : offers) {
        const Bytes info = tlv({0x30}, concat({tlv({0x06}, o.oid), derInteger(2), derInteger(o.parameterId)}));
        infos.insert(infos.end(), info.begin(), info.end());
    }
    for (const PacePassword& p : passwords) {
        const Bytes info = passwordInfo(p);
        infos.insert(infos.end(), info.begin(), info.end());
    }
    return tlv({0x31}, infos);
}

// The PACE card: "piv" with these offers, the MRZ information of ICAO Doc 9303-11 G.1, CAN
// 123456, PIN 123456 (ASCII, padded with FF to 8 bytes, 3 tries) and PUK 12345678 (3 tries),
// each with its PasswordInfo.
CardState paceCard(std::vector<PaceOffer> offers, Protocol protocol = Protocol::T1) {
    CardState s = pivCard(protocol, false);
    const Bytes mrz = fromHex("54 32 32 30 30 30 31 32 39 33 36 34 30 38 31 32 35 31 30 31 30 33 31 38");
    s.pace.passwords[1] = {mrz, 0, 0, mrz, false};
    s.pace.passwords[2] = {kPinTyped, 0, 0, kPinTyped, false};
    s.pace.passwords[3] = {kPin, 3, 3, kPinTyped, false};
    s.pace.passwords[4] = {kPuk, 3, 3, kPuk, false};
    s.pace.cardAccess = cardAccess(offers, {{1, 2, 24, 24, 24, 0xFF},
                                            {2, 1, 6, 6, 6, 0xFF},
                                            {3, 1, 4, 8, 8, 0xFF},
                                            {4, 1, 8, 8, 8, 0xFF}});
    s.pace.offers = std::move(offers);
    return s;
}

// A long EF.CardAccess of exactly 300 bytes: the PACEInfos of the offers, PasswordInfos for CAN and
// PIN, a ChipAuthenticationInfo (CA-ECDH AES-128, key 1) with its public key on brainpoolP256r1,
// and a CardInfo whose URL fills the file up.
Bytes longCardAccess(const std::vector<PaceOffer>& offers) {
    Bytes infos;
    for (const PaceOffer& o : offers) {
        const Bytes info = tlv({0x30}, concat({tlv({0x06}, o.oid), derInteger(2), derInteger(o.parameterId)}));
        infos.insert(infos.end(), info.begin(), info.end());
    }
    for (const PacePassword& p : {PacePassword{2, 1, 6, 6, 6, 0xFF}, PacePassword{3, 1, 4, 8, 8, 0xFF}}) {
        const Bytes info = passwordInfo(p);
        infos.insert(infos.end(), info.begin(), info.end());
    }
    const Bytes point = fromHex(
        "04 9E 88 0F 84 29 05 B8 B3 18 1F 7A F7 CA A9 F0 EF B7 43 84 7F 44 A3 06 D2 D2 8C 1D 9E C6 5D F6 DB"
        "77 64 B2 22 77 A2 ED DC 3C 26 5A 9F 01 8F 9C B8 52 E1 11 B7 68 B3 26 90 4B 59 A0 19 37 76 F0 94");
    const Bytes spki = tlv({0x30}, concat({tlv({0x30}, concat({tlv({0x06}, fromHex("2A 86 48 CE 3D 02 01")),
                                                               tlv({0x06}, fromHex("2B 24 03 03 02 08 01 01 07"))})),
                                           tlv({0x03}, concat({{0x00}, point}))}));
    const Bytes chip = concat({tlv({0x30}, concat({tlv({0x06}, fromHex("04 00 7F 00 07 02 02 03 02 02")), derInteger(2),
                                                   derInteger(1)})),
                               tlv({0x30}, concat({tlv({0x06}, fromHex("04 00 7F 00 07 02 02 01 02")), spki,
                                                   derInteger(1)}))});
    const Bytes body = concat({infos, chip});
    for (std::size_t url = 0; url < 200; ++url) {
        const Bytes cardInfo = tlv({0x30}, concat({tlv({0x06}, fromHex("04 00 7F 00 07 02 02 06")),
                                                   tlv({0x16}, Bytes(url, 'a'))}));
        const Bytes file = tlv({0x31}, concat({body, cardInfo}));
        if (file.size() == 300) return file;
    }
    throw std::logic_error("the long EF.CardAccess does not come to 300 bytes");
}

// paceCard with the long EF.CardAccess, on the protocol.
CardState longPaceCard(Protocol protocol) {
    const std::vector<PaceOffer> offers = {{paceOid(kPaceGmEcdh, kPaceAes128), 12},
                                           {paceOid(kPaceGmEcdh, kPaceAes128), 13},
                                           {paceOid(kPaceImEcdh, kPaceAes128), 13}};
    CardState s = paceCard(offers, protocol);
    s.pace.cardAccess = longCardAccess(offers);
    return s;
}

// The data groups of a travel document: DG1 with the TD3 specimen zone of ICAO Doc 9303-4 and
// DG2 with one face (ISO/IEC 19794-5 record around a JPEG stub).
void icaoDataGroups(CardState& s) {
    const std::string mrz = "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<"
                            "L898902C36UTO7408122F1204159ZE184226B<<<<<10";
    s.files[0x0001] = tlv({0x61}, tlv({0x5F, 0x1F}, Bytes(mrz.begin(), mrz.end())));
    const Bytes facialRecord = fromHex(
        "46 41 43 00 30 31 30 00 00 00 00 32 00 01"
        "00 00 00 24 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
        "01 00 00 10 00 10 01 02 00 00 00 00"
        "FF D8 FF D9");
    const Bytes header = tlv({0xA1}, fromHex("81 01 02 82 01 00 87 02 01 01 88 02 00 08"));
    const Bytes face = tlv({0x7F, 0x60}, concat({header, tlv({0x5F, 0x2E}, facialRecord)}));
    s.files[0x0002] = tlv({0x75}, tlv({0x7F, 0x61}, concat({fromHex("02 01 01"), face})));
}

// The storage applet of the maker's cards.
Application storageApplication() {
    Application app;
    app.name = "storage";
    app.kind = ApplicationKind::Storage;
    app.aid = kStorageAid;
    app.propertyTemplate = applicationPropertyTemplate(kStorageAid, kStorageAid, "");
    return app;
}

// Slot defaults of the maker's card: role and rules (contact use, admin, contactless use, admin).
KeySlot defaultSlot(std::uint8_t ref) {
    KeySlot k;
    k.rules = {0x01, 0x06, 0x01, 0x06};
    if (ref == 0x9A || ref == 0x1A) k.role = 6;
    else if (ref == 0x9C || ref == 0x1C) { k.role = 3; k.rules = {0x04, 0x06, 0x04, 0x06}; }
    else if (ref == 0x9D || ref == 0x1D || (ref >= 0x82 && ref <= 0x95)) k.role = 5;
    else if (ref == 0x9E || ref == 0x1E) { k.role = 7; k.rules = {0x00, 0x06, 0x00, 0x06}; }
    else if (ref == 0x10) k.role = 18;
    else if (ref >= 0x11 && ref <= 0x19) { k.role = 4; k.rules = {0x05, 0x06, 0x05, 0x06}; }
    return k;
}

// Set while a preset is made for its PINs only: the builder then leaves out keys and certificates.
thread_local bool t_withoutKeys = false;

struct Builder {
    CardState s;
    Application& piv() { return s.applications.at(0); }

    void key(std::uint8_t ref, const std::string& fixture, std::uint8_t algorithm, std::uint8_t origin = 0x00) {
        KeySlot& k = piv().keys[ref];
        k.algorithm = algorithm;
        k.origin = origin;
        if (!t_withoutKeys) k.key = fixtureKey(fixture);
    }
    // A certificate for the key of the slot (or, without a key there, for the fixture key named).
    void certificate(std::uint8_t ref, const std::string& keyUsage, CertForm form = CertForm::Plain,
                     std::size_t padTo = 1100, const std::string& fixture = "") {
        if (t_withoutKeys) return;
        const KeySlot& k = piv().keys[ref];
        Bytes subjectKey = k.present() ? k.key : fixtureKey(fixture);
        char cn[40];
        std::snprintf(cn, sizeof cn, "Virtual Card Key %02X", ref);
        piv().objects[certificateTag(ref)] = certificateObject(issueCertificate(cn, subjectKey, 0x100 + ref, keyUsage, padTo), form);
    }
    void caCertificateIn(std::uint8_t ref) {
        if (!t_withoutKeys) piv().objects[certificateTag(ref)] = certificateObject(vcard::caCertificate());
    }
    void chv(const Bytes& value) { piv().objects[{0x3F, 0xF3}] = chvManagementObject(value); }
    void reference(std::uint8_t ref, const Bytes& value, const Bytes& clear) {
        piv().references[ref] = {value, 3, 3, clear, false};
    }
    void pinStatus(std::uint8_t ref) {
        static const std::map<std::uint8_t, std::uint8_t> objectOf = {{0x00, 0x71}, {0x80, 0x72}, {0x81, 0x73},
                                                                       {0x82, 0x74}, {0x01, 0x75}, {0x02, 0x76}};
        piv().objects[{0x7F, objectOf.at(ref)}] = pinStatusObject(objectOf.at(ref), 3, 0x01);
    }
    CardState done() {
        for (auto& app : s.applications)
            if (app.kind == ApplicationKind::Piv && !app.containers.empty()) updateMakerObjects(app);
        return std::move(s);
    }
};

// 26-byte 3FF3: PIN policy bytes 0 to 4 (PIV PIN 16, PUK 08, SO PIN 18, global PIN 16, global
// PUK 08), no secure messaging asked, status 00.
Bytes chv26() {
    Bytes v(26, 0x00);
    v[0] = 0x16, v[1] = 0x08, v[2] = 0x18, v[3] = 0x16, v[4] = 0x08;
    return v;
}
// The same policy in the 21-byte layout.
Bytes chv21() {
    Bytes v(21, 0x00);
    v[0] = 0x16, v[1] = 0x08, v[2] = 0x18, v[3] = 0x16, v[4] = 0x08;
    return v;
}

Bytes historical(const Bytes& issuerData) {
    return concat({{0x80, 0x31, 0xC0, static_cast<std::uint8_t>(0x60 | issuerData.size())}, issuerData});
}

// The maker's PIV card of applet 0242 (tavrin-0242); the presets below change it.
Builder tavrin(const Bytes& issuerData = {0xAA, 0x10, 0x00}, Protocol protocol = Protocol::T1) {
    Builder b;
    b.s.protocol = protocol;
    b.s.atr = makeAtr(protocol, historical(issuerData));
    b.s.applications.push_back(pivApplication());
    b.s.applications.push_back(storageApplication());
    Application& app = b.piv();
    app.objects[{0x3F, 0xF0}] = appletVersionObject(0x0242);
    app.objects[{0x7E}] = discoveryObject(0x4010);
    app.objects[{0x5F, 0xC1, 0x0C}] = keyHistoryObject(0, 0, "");
    b.chv(chv26());
    b.reference(0x82, kSoPin, kSoPin);
    b.pinStatus(0x80);
    b.pinStatus(0x81);
    b.pinStatus(0x82);
    for (std::uint8_t ref : keyReferences()) app.keys[ref] = defaultSlot(ref);
    b.key(0x9A, "p256-a", kAlgP256, 0xF0);
    b.key(0x9C, "rsa2048-a", kAlgRsa2048);
    b.key(0x9D, "p256-b", kAlgP256);
    b.key(0x9E, "p384-a", kAlgP384, 0xF0);
    b.certificate(0x9A, "critical,digitalSignature");
    b.certificate(0x9C, "critical,digitalSignature,nonRepudiation");
    b.certificate(0x9D, "critical,keyAgreement");
    b.certificate(0x9E, "critical,digitalSignature");
    b.caCertificateIn(0x82);  // a CA certificate without a key
    // 3FF6: the data objects and every certificate container; read always (the PIN-protected
    // ones with the PIN), written with the administration key; contactless the same.
    for (const char* tag : {"5FC107", "5FC102", "7E", "5FC10C", "7F61", "5FC106", "5FC103", "5FC108", "5FC109"}) {
        Bytes t = fromHex(tag);
        std::uint8_t read = app.pinProtectedTags.count(t) ? 0x01 : 0x00;
        app.containers.push_back({t, {read, 0x06, read, 0x06}});
    }
    for (std::uint8_t ref : keyReferences()) app.containers.push_back({certificateTag(ref), {0x00, 0x06, 0x00, 0x06}});
    b.s.records[2] = fromHex("01 00 00 00 00 00");
    b.s.records[3] = fromHex("4B 56 43 41 52 44 2D 43 41 52 44 49 44 2D 30 31");
    return b;
}

void noCardId(Builder& b) { b.s.records.erase(3); }

const std::vector<std::pair<std::string, Bytes>>& kindIssuerData() {
    static const std::vector<std::pair<std::string, Bytes>> kinds = {
        {"kind0", fromHex("AA 10 00")}, {"kind0b", fromHex("AA 2F 02")}, {"kind1", fromHex("AA 14 00")},
        {"kind2", fromHex("AA 18 00")}, {"kind3", fromHex("AA 14 40")},  {"kind4", fromHex("AA 20 00")},
        {"kind-1", fromHex("AA 20 05")}, {"kind-aa20", fromHex("AA 20")}};
    return kinds;
}

// The maker's contactless card with the virtual contact interface, on the protocol.
Builder contactlessVci(Protocol protocol) {
    Builder b = tavrin(fromHex("AA 10 00"), protocol);
    b.s.contactless = true;
    b.s.knobs.contactlessNeedsVci = true;
    b.s.uid = fromHex("04 4B 56 43 41 52 45");
    b.s.atr = makeContactlessAtr(historical(fromHex("AA 10 00")));
    Application& app = b.piv();
    app.objects[{0x7E}] = discoveryObject(0x4810);
    app.keys[0x9C].rules = {0x04, 0x06, 0xFF, 0xFF};
    return b;
}

// The OPACITY cards: the suite, the secure-messaging key (04) on its curve and the signer whose
// self-signed certificate is in 5FC122 and whose key signs C_ICC.
struct OpacityPreset {
    const char* name;
    std::uint8_t suite;
    const char* smKey;
    const char* signerKey;
    const char* digest;
    std::uint8_t policy;  // first byte of the discovery object's PIN usage policy
};

const std::vector<OpacityPreset>& opacityPresets() {
    static const std::vector<OpacityPreset> presets = {
        {"27", 0x27, "p256-b", "sm-signer-p256", "SHA256", 0x48},
        {"2e", 0x2E, "p384-a", "sm-signer-p384", "SHA384", 0x4C},
        {"2d", 0x2D, "p521-a", "sm-signer-p521", "SHA512", 0x48},
    };
    return presets;
}

const OpacityPreset& opacityPresetOf(std::uint8_t suite) {
    for (const OpacityPreset& o : opacityPresets())
        if (o.suite == suite) return o;
    throw std::invalid_argument("no OPACITY suite of this identifier");
}

Builder opacityCard(const OpacityPreset& o, bool contact, Protocol protocol) {
    Builder b = contactlessVci(protocol);
    if (contact) {
        b.s.contactless = false;
        b.s.uid.clear();
        b.s.knobs.contactlessNeedsVci = false;
        b.s.atr = makeAtr(protocol, historical(fromHex("AA 10 00")));
    }
    Application& app = b.piv();
    app.propertyTemplate = tlv({0x61}, concat({tlv({0x4F}, kPivPix), tlv({0x79}, tlv({0x4F}, kNistRid)),
                                               tlv({0xAC}, {0x80, 0x01, o.suite, 0x06, 0x01, 0x00})}));
    app.objects[{0x7E}] = discoveryObject(static_cast<std::uint16_t>(o.policy << 8 | 0x10));
    app.keys[kSmKeyReference] = {o.suite, 0, {0x00, 0xFF, 0x00, 0xFF}, 0x00, fixtureKey(o.smKey)};
    setOpacityCertificates(b.s);
    app.references[kPairingCodeReference] = {kPairingCode, 0, 0, kPairingCode, false};
    app.containers.push_back({fromHex("5FC122"), {0x00, 0x06, 0x00, 0x06}});
    return b;
}

// The maker's card as its user enrols on it: every key slot and certificate container that the
// administration key updates (rule 06) takes the user PIN (01) instead, on both interfaces; the
// spare slots 1A, 1C, 1D and 1E stay empty and take a key of any kind (role 1).
Builder userEnrolled(Builder b) {
    Application& app = b.piv();
    for (auto& [ref, slot] : app.keys) {
        if (ref == 0x9B || ref == kSmKeyReference) continue;
        for (std::size_t admin : {1u, 3u})
            if (slot.rules[admin] == 0x06) slot.rules[admin] = 0x01;
    }
    for (std::uint8_t ref : {0x1A, 0x1C, 0x1D, 0x1E}) app.keys[ref] = {0x00, 1, {0x01, 0x01, 0x01, 0x01}, 0x00, {}};
    for (std::uint8_t ref : keyReferences())
        for (ContainerEntry& entry : app.containers)
            if (entry.tag == certificateTag(ref))
                for (std::size_t update : {1u, 3u})
                    if (entry.rules[update] == 0x06) entry.rules[update] = 0x01;
    return b;
}

// The presets. "piv", "piv-t0", "piv-cl": the PIV application alone (CCC, CHUID, discovery
// object with policy 4000, PIN 80 and PUK 81, administration key 9B), no maker objects; the
// contactless one (and every contactless preset) refuses what SP 800-73-4 keeps to the contact
// interface and the virtual contact interface (knob contactlessNeedsVci). Every contactless preset
// has the ATR a PC/SC contactless reader builds (3B 8n 80 01, its historical bytes, TCK).
// "piv-plain": a plain PIV card, "piv" with a key history (C1 0, C2 0, no URL) and the four
// standard keys with their certificates (9A P-256 p256-a, 9C RSA-2048 rsa2048-a, 9D P-256
// p256-b, 9E P-384 p384-a); it does not know READ BINARY and UPDATE BINARY (6D00).
//
// The maker's cards start from tavrin-0242 and change what the table says:
//
// | preset            | ATR issuer data, protocol | changes from tavrin-0242                                         |
// |-------------------|---------------------------|------------------------------------------------------------------|
// | tavrin-0242       | AA 10 00 (kind 0), T=1    | 3FF0 53 02 02 42; 7E policy 4010 (PIV PIN primary); CHUID with a  |
// |                   |                           | GUID; 5FC10C C1 0 C2 0, no URL; 3FF3 26 bytes (16 08 18 16 08);   |
// |                   |                           | 7F72-7F74 (live); PIN 80 31..36 FF FF, PUK 81 31..38, SO PIN 82   |
// |                   |                           | 38..31, 3 tries each;                                            |
// |                   |                           | 9A P-256 p256-a role 6, generated (F1), rules 01 06 01 06;        |
// |                   |                           | 9C RSA-2048 rsa2048-a role 3, imported, rules 04 06 04 06;        |
// |                   |                           | 9D P-256 p256-b role 5, rules 01 06 01 06;                       |
// |                   |                           | 9E P-384 p384-a role 7, generated, rules 00 06 00 06;            |
// |                   |                           | 9B 3DES 0102..08 x3 role 2; other slots listed in 3FF7, empty;   |
// |                   |                           | certificates of 9A 9C 9D 9E (about 1.1 KB, issued by the fixture  |
// |                   |                           | CA); the CA certificate in 82's container without a key;        |
// |                   |                           | records 2 (01 00 00 00 00 00) and 3 (16 bytes); storage applet    |
// | tavrin-0242-rsa9a | as tavrin-0242            | 9A RSA-2048 rsa2048-b                                           |
// | tavrin-0242-user  | as tavrin-0242            | every key slot's administration rules and every certificate       |
// |                   |                           | container's update rules 01 (the user PIN) where tavrin-0242 has  |
// |                   |                           | 06; spare slots 1A 1C 1D 1E role 1 (any key), rules 01 01 01 01,  |
// |                   |                           | empty: the user enrols without the administration key            |
// | tavrin-0242-short | as tavrin-0242            | knob: no extended length (an extended command answers 6700)      |
// | ...-short-atr     | ... 73 00 00 80 appended  | as tavrin-0242-short; the ATR's card capabilities say so         |
// | tavrin-0242-p2zero| as tavrin-0242            | knob: SELECT only with P2 00 (else 6A86)                         |
// | tavrin-0242-aes9b | as tavrin-0242            | 9B AES-128 00 01 .. 0F (algorithm 08) role 2                      |
// | tavrin-0241       | as tavrin-0242            | 3FF0 02 41; record 2 of 8 bytes                                 |
// | nist-legacy       | AA 10 00, T=1             | PIV only: 3FF0 02 30, no 3FF3/3FF6/3FF7, no records, no storage   |
// |                   |                           | applet; CHUID zero GUID, FASC-N D4 32 10 ...; 9A RSA rsa2048-a,   |
// |                   |                           | 9C RSA rsa2048-b, 9D RSA rsa2048-c (certificate without key       |
// |                   |                           | usage), 9E P-256 p256-a                                          |
// | npivp-kind2       | AA 18 00 (kind 2)         | CHUID zero GUID with FASC-N D4 E7 39 8A ...; no record 3          |
// | history-kind3     | AA 14 40 (kind 3)         | 7E policy 6020 (global PIN primary); PIN 00 and PUK 01 (as 80,81),|
// |                   |                           | knob: the first change of 00 takes the old PIN as typed;          |
// |                   |                           | 7F71, 7F75; 82 RSA rsa2048-b with certificate, 83 P-256 p256-b    |
// |                   |                           | whose certificate is off the card, the CA certificate in 84;      |
// |                   |                           | 5FC10C C1 1 C2 1 "http://127.0.0.1:9/offcard.der"               |
// | global-primary    | as tavrin-0242            | 7E policy 2020; PIN 00 and PUK 01; 7F71, 7F75                     |
// | bio-local         | as tavrin-0242            | 7E policy 5010 (on-card comparison); 7F61 with qualifiers 96, 97; |
// |                   |                           | 7F77; fingerprint blocks 96 and 97 (kFingerLeft, kFingerRight)   |
// | bio-global        | as tavrin-0242            | 7E policy 5010; 7F61 with qualifier 16; 7F70; block 16           |
// | compressed        | as tavrin-0242            | certificates 9A gzip, 9C zlib (CertInfo 01), 9D a cut gzip stream |
// |                   |                           | (CertInfo 01), 9E a raw 70 TLV of gzip (no 53 template)          |
// | t0                | AA 10 00, T=0             | the 9A certificate of 2 KB                                       |
// | contactless-vci   | as tavrin-0242, UID, the  | contactless; 7E policy 4810 (virtual contact interface);         |
// |                   | contactless form (below)  |                                                                  |
// |                   |                           | 9C contactless rules FF FF; knob: the VCI objects need the VCI   |
// | piv-opacity-27    | as contactless-vci        | SELECT answers AC { 80 01 27, 06 01 00 }; 7E policy 4810; key 04 |
// |                   |                           | suite 27 p256-b with C_ICC signed (SHA-256) by sm-signer-p256,   |
// |                   |                           | its self-signed certificate in 5FC122 (53 { 70, 71 01 00, FE }), |
// |                   |                           | C_ICC's IIN its key identifier's first 8 bytes;                  |
// |                   |                           | pairing code 98 "12345678" (no retry counter: a wrong one 63 00; |
// |                   |                           | VERIFY only under SM)                                            |
// | piv-opacity-2e    | as piv-opacity-27         | suite 2E, p384-a, sm-signer-p384 (SHA-384), 7E policy 4C10       |
// | piv-opacity-2d    | as piv-opacity-27         | suite 2D, p521-a, sm-signer-p521 (SHA-512), 7E policy 4810       |
// | ...-contact, -t0  | (-contact: tavrin-0242's) | each OPACITY card also contact (no UID, the contact ATR), and T=0|
// | piv-opacity-27-   | as piv-opacity-27         | the rules and spare slots of tavrin-0242-user (9C's contactless   |
// | user              |                           | FF FF stay)                                                      |
// | ...-short         | as the contactless card   | knob: no extended length (an extended command answers 6700)      |
// | ...-short-atr     | ... 73 00 00 80 appended  | as ...-short; the ATR's card capabilities say so                 |
// | empty             | as tavrin-0242            | no keys (9B stays) and no certificates                           |
// | chv21             | as tavrin-0242            | 3FF3 in 21 bytes; 3FF0 raw 01 02 02 40                            |
// | dup-labels        | as tavrin-0242            | 9C and 9D certificates without their keys                        |
// | atr-kind0 ...     | the kind's issuer data    | tavrin-0242 with the ATR of a kind (0: AA 10 00, 0b: AA 2F 02,    |
// |                   | (-t0: T=0)                | 1: AA 14 00, 2: AA 18 00, 3: AA 14 40, 4: AA 20 00, -1: AA 20 05, |
// |                   |                           | aa20: the two bytes AA 20); atr-empty: no historical bytes        |
//
// Plain PIV cards as other issuers make them, from piv-plain:
//
// | preset            | changes from piv-plain                                                     |
// |-------------------|----------------------------------------------------------------------------|
// | piv-no-discovery  | no Discovery Object (GET DATA 7E answers 6A82)                              |
// | piv-retired-pin   | key history C1 2 C2 0; retired keys 82 and 83 (RSA-2048 rsa2048-b, -c) with |
// |                   | certificates; knob: 5FC10D..5FC120 answer 6982 until the PIN is verified    |
// | piv-retired-pin-  | piv-retired-pin and key 84 (P-256 p256-a) whose certificate is off the card |
// | offcard           | (offCardEntries): key history C1 2 C2 1, URL http://127.0.0.1:9/offcard.der |
//
// The PACE cards start from "piv" (T=1) and add PACE (MSE:Set AT, GENERAL AUTHENTICATE 86, ISO
// secure messaging after it) with EF.CardAccess 011C: one PACEInfo (version 2) per offer, and a
// PasswordInfo each for MRZ (the information T22000129364081251010318 of ICAO Doc 9303-11 G.1),
// CAN 123456 (ASCII, 6 digits), PIN 123456 (ASCII, 4 to 8 digits, stored 8, FF) and PUK 12345678;
// MRZ and CAN count no tries, PIN and PUK 3:
//
// | preset   | offers (protocol, parameter id)                                         |
// |----------|-------------------------------------------------------------------------|
// | pace-ecdh| GM-ECDH AES-128 on P-256 (12) and on brainpoolP256r1 (13)              |
// | pace-dh  | GM-DH AES-128 on the 1024-bit group with a 160-bit subgroup (0)          |
// | pace-im  | IM-ECDH AES-128 on brainpoolP256r1 (13)                                 |
// | pace-long| a 300-byte EF.CardAccess: GM-ECDH AES-128 on 12 and 13, IM-ECDH AES-128  |
// |          | on 13, PasswordInfos for CAN and PIN, a chip-authentication info and key |
// |          | (brainpoolP256r1) and a CardInfo; pace-long-t0 the same on T=0           |
// | pace-icao| pace-ecdh with the data groups DG1 (TD3 specimen) and DG2 (one face)    |
CardState build(const std::string& name) {
    if (name == "piv") return pivCard(Protocol::T1, false);
    if (name == "piv-t0") return pivCard(Protocol::T0, false);
    if (name == "piv-cl") return pivCard(Protocol::T1, true);
    if (name == "piv-plain") {
        Builder b;
        b.s = pivCard(Protocol::T1, false);
        b.s.knobs.unknownInstructions = {0xB0, 0xD6};
        // No URL: nothing is kept off the card.
        b.piv().objects[{0x5F, 0xC1, 0x0C}] = fromHex("53 08 C1 01 00 C2 01 00 FE 00");
        b.key(0x9A, "p256-a", kAlgP256, 0xF0);
        b.key(0x9C, "rsa2048-a", kAlgRsa2048);
        b.key(0x9D, "p256-b", kAlgP256);
        b.key(0x9E, "p384-a", kAlgP384, 0xF0);
        b.certificate(0x9A, "critical,digitalSignature");
        b.certificate(0x9C, "critical,digitalSignature,nonRepudiation");
        b.certificate(0x9D, "critical,keyAgreement");
        b.certificate(0x9E, "critical,digitalSignature");
        return b.done();
    }
    if (name == "tavrin-0242") return tavrin().done();
    if (name == "pace-ecdh") return paceCard({{paceOid(kPaceGmEcdh, kPaceAes128), 12}, {paceOid(kPaceGmEcdh, kPaceAes128), 13}});
    if (name == "pace-dh") return paceCard({{paceOid(kPaceGmDh, kPaceAes128), 0}});
    if (name == "pace-im") return paceCard({{paceOid(kPaceImEcdh, kPaceAes128), 13}});
    if (name == "pace-long") return longPaceCard(Protocol::T1);
    if (name == "pace-long-t0") return longPaceCard(Protocol::T0);
    if (name == "pace-icao") {
        CardState s = paceCard({{paceOid(kPaceGmEcdh, kPaceAes128), 12}, {paceOid(kPaceGmEcdh, kPaceAes128), 13}});
        icaoDataGroups(s);
        return s;
    }
    if (name == "tavrin-0242-rsa9a") {
        Builder b = tavrin();
        b.key(0x9A, "rsa2048-b", kAlgRsa2048, 0xF0);
        b.certificate(0x9A, "critical,digitalSignature");
        return b.done();
    }
    if (name == "tavrin-0242-user") return userEnrolled(tavrin()).done();
    if (name == "piv-opacity-27-user") return userEnrolled(opacityCard(opacityPresets().front(), false, Protocol::T1)).done();
    if (name == "tavrin-0242-short" || name == "tavrin-0242-short-atr") {
        Builder b = tavrin();
        b.s.knobs.noExtendedLength = true;
        // Card capabilities 73 00 00 80: command chaining, no extended Lc and Le.
        if (name == "tavrin-0242-short-atr")
            b.s.atr = makeAtr(Protocol::T1, concat({historical(fromHex("AA 10 00")), fromHex("73 00 00 80")}));
        return b.done();
    }
    if (name == "tavrin-0242-p2zero") {
        Builder b = tavrin();
        b.s.knobs.selectP2ZeroOnly = true;
        return b.done();
    }
    if (name == "tavrin-0242-aes9b") {
        Builder b = tavrin();
        b.piv().keys[0x9B] = {kAlgAes128, 2, {0x00, 0x06, 0x00, 0x06}, 0x00, kAdminKeyAes128};
        return b.done();
    }
    if (name == "tavrin-0241") {
        Builder b = tavrin();
        b.piv().objects[{0x3F, 0xF0}] = appletVersionObject(0x0241);
        b.s.records[2] = fromHex("01 00 00 00 00 00 00 00");
        return b.done();
    }
    if (name == "nist-legacy") {
        Builder b;
        b.s.atr = makeAtr(Protocol::T1, historical(fromHex("AA 10 00")));
        b.s.applications.push_back(pivApplication());
        Application& app = b.piv();
        app.objects[{0x3F, 0xF0}] = appletVersionObject(0x0230);
        app.objects[{0x5F, 0xC1, 0x02}] = chuidObject(kFascn, kZeroGuid);
        app.objects[{0x5F, 0xC1, 0x0C}] = keyHistoryObject(0, 0, "");
        b.key(0x9A, "rsa2048-a", kAlgRsa2048);
        b.key(0x9C, "rsa2048-b", kAlgRsa2048);
        b.key(0x9D, "rsa2048-c", kAlgRsa2048);
        b.key(0x9E, "p256-a", kAlgP256);
        b.certificate(0x9A, "critical,digitalSignature");
        b.certificate(0x9C, "critical,digitalSignature,nonRepudiation");
        b.certificate(0x9D, "");  // no key usage: counts as allowing decipherment
        b.certificate(0x9E, "critical,digitalSignature");
        return b.done();
    }
    if (name == "npivp-kind2") {
        Builder b = tavrin(fromHex("AA 18 00"));
        b.piv().objects[{0x5F, 0xC1, 0x02}] = chuidObject(kFascnWhole, kZeroGuid);
        noCardId(b);
        return b.done();
    }
    if (name == "history-kind3") {
        Builder b = tavrin(fromHex("AA 14 40"));
        Application& app = b.piv();
        app.objects[{0x7E}] = discoveryObject(0x6020);
        b.reference(0x00, kPin, kPinTyped);
        b.reference(0x01, kPuk, kPuk);
        b.s.knobs.acceptUnencodedFirstChange = true;
        b.pinStatus(0x00);
        b.pinStatus(0x01);
        app.objects.erase(certificateTag(0x82));
        b.key(0x82, "rsa2048-b", kAlgRsa2048);
        b.certificate(0x82, "critical,keyEncipherment");
        b.key(0x83, "p256-b", kAlgP256);  // its certificate is kept off the card
        b.caCertificateIn(0x84);
        app.objects[{0x5F, 0xC1, 0x0C}] = keyHistoryObject(1, 1, "http://127.0.0.1:9/offcard.der");
        return b.done();
    }
    if (name == "global-primary") {
        Builder b = tavrin();
        b.piv().objects[{0x7E}] = discoveryObject(0x2020);
        b.reference(0x00, kPin, kPinTyped);
        b.reference(0x01, kPuk, kPuk);
        b.pinStatus(0x00);
        b.pinStatus(0x01);
        return b.done();
    }
    if (name == "bio-local" || name == "bio-global") {
        Builder b = tavrin();
        Application& app = b.piv();
        app.objects[{0x7E}] = discoveryObject(0x5010);
        if (name == "bio-local") {
            app.objects[{0x7F, 0x61}] = bioGroupTemplate({{0x96, 8, 0x05}, {0x97, 8, 0x06}});
            app.objects[{0x7F, 0x77}] = bioStatusObject(0x77, 5, 0x01, 0xFF);
            app.references[0x96] = {kFingerLeft, 5, 5, {}, false};
            app.references[0x97] = {kFingerRight, 5, 5, {}, false};
        } else {
            app.objects[{0x7F, 0x61}] = bioGroupTemplate({{0x16, 8, 0x05}});
            app.objects[{0x7F, 0x70}] = bioStatusObject(0x70, 5, 0x01, 0xFF);
            app.references[0x16] = {kFingerLeft, 5, 5, {}, false};
        }
        return b.done();
    }
    if (name == "compressed") {
        Builder b = tavrin();
        b.certificate(0x9A, "critical,digitalSignature", CertForm::Gzip);
        b.certificate(0x9C, "critical,digitalSignature,nonRepudiation", CertForm::Zlib);
        b.certificate(0x9D, "critical,keyAgreement", CertForm::Broken);
        b.certificate(0x9E, "critical,digitalSignature", CertForm::RawGzip);
        return b.done();
    }
    if (name == "t0") {
        Builder b = tavrin(fromHex("AA 10 00"), Protocol::T0);
        b.certificate(0x9A, "critical,digitalSignature", CertForm::Plain, 2048);
        return b.done();
    }
    if (name == "contactless-vci") return contactlessVci(Protocol::T1).done();
    for (const OpacityPreset& o : opacityPresets()) {
        const std::string base = std::string("piv-opacity-") + o.name;
        for (const bool contact : {false, true})
            for (const Protocol protocol : {Protocol::T1, Protocol::T0})
                if (name == base + (contact ? "-contact" : "") + (protocol == Protocol::T0 ? "-t0" : ""))
                    return opacityCard(o, contact, protocol).done();
        if (name == base + "-short" || name == base + "-short-atr") {
            Builder b = opacityCard(o, false, Protocol::T1);
            b.s.knobs.noExtendedLength = true;
            if (name == base + "-short-atr")
                b.s.atr = makeContactlessAtr(concat({historical(fromHex("AA 10 00")), fromHex("73 00 00 80")}));
            return b.done();
        }
    }
    if (name == "empty") {
        Builder b = tavrin();
        Application& app = b.piv();
        for (std::uint8_t ref : keyReferences()) {
            app.keys[ref] = defaultSlot(ref);
            app.objects.erase(certificateTag(ref));
        }
        return b.done();
    }
    if (name == "chv21") {
        Builder b = tavrin();
        b.chv(chv21());
        b.piv().objects[{0x3F, 0xF0}] = appletVersionObject(0x0240, VersionForm::Raw);
        return b.done();
    }
    if (name == "dup-labels") {
        Builder b = tavrin();
        Application& app = b.piv();
        app.keys[0x9C] = defaultSlot(0x9C);
        app.keys[0x9D] = defaultSlot(0x9D);
        b.certificate(0x9C, "critical,digitalSignature,nonRepudiation", CertForm::Plain, 1100, "rsa2048-a");
        b.certificate(0x9D, "critical,keyAgreement", CertForm::Plain, 1100, "p256-b");
        return b.done();
    }
    for (const auto& [kind, issuer] : kindIssuerData()) {
        if (name == "atr-" + kind) return tavrin(issuer).done();
        if (name == "atr-" + kind + "-t0") return tavrin(issuer, Protocol::T0).done();
    }
    if (name == "atr-empty") {
        Builder b = tavrin();
        b.s.atr = makeAtr(Protocol::T1, {});
        return b.done();
    }
    if (name == "piv-no-discovery") {
        CardState s = build("piv-plain");
        s.applications.at(0).objects.erase(Bytes{0x7E});
        return s;
    }
    if (name == "piv-retired-pin") {
        Builder b;
        b.s = build("piv-plain");
        b.piv().objects[{0x5F, 0xC1, 0x0C}] = keyHistoryObject(2, 0, "");
        b.key(0x82, "rsa2048-b", kAlgRsa2048);
        b.key(0x83, "rsa2048-c", kAlgRsa2048);
        b.certificate(0x82, "critical,keyEncipherment");
        b.certificate(0x83, "critical,keyEncipherment");
        b.s.knobs.retiredCertificatesNeedPin = true;
        return b.done();
    }
    if (name == "piv-retired-pin-offcard") {
        Builder b;
        b.s = build("piv-retired-pin");
        b.piv().objects[{0x5F, 0xC1, 0x0C}] = keyHistoryObject(2, 1, "http://127.0.0.1:9/offcard.der");
        b.key(0x84, "p256-a", kAlgP256);
        return b.done();
    }
    throw std::invalid_argument("unknown card preset \"" + name + "\"");
}

}  // namespace

Application pivApplication() {
    Application app;
    app.name = "PIV";
    app.kind = ApplicationKind::Piv;
    app.aid = kPivAid;
    app.propertyTemplate = applicationPropertyTemplate(kPivPix, kNistRid, "");
    app.objects[{0x5F, 0xC1, 0x07}] = capabilityContainer();
    app.objects[{0x5F, 0xC1, 0x02}] = chuidObject(kFascn, kGuid);
    app.objects[{0x7E}] = discoveryObject(0x4000);
    // Fingerprints, facial image, printed information, iris images, pairing code.
    for (const char* tag : {"5FC103", "5FC108", "5FC109", "5FC121", "5FC123"})
        app.pinProtectedTags.insert(fromHex(tag));
    // PIN 123456 padded with FF, PUK 12345678; three tries each.
    app.references[0x80] = {kPin, 3, 3, kPinTyped, false};
    app.references[0x81] = {kPuk, 3, 3, kPuk, false};
    app.keys[0x9B] = {kAlg3des, 2, {0x00, 0x06, 0x00, 0x06}, 0x00, kAdminKey};
    return app;
}

bool authenticateAdministrator(const std::function<Bytes(const Bytes&)>& transmit, const Bytes& key,
                               std::uint8_t algorithm) {
    const auto generalAuthenticate = [&](const Bytes& inner) {
        Bytes command = {0x00, 0x87, algorithm, 0x9B, 0x00};
        const Bytes data = tlv({0x7C}, inner);
        command[4] = static_cast<std::uint8_t>(data.size());
        command.insert(command.end(), data.begin(), data.end());
        command.push_back(0x00);
        return transmit(command);
    };
    const Bytes answer = generalAuthenticate({0x81, 0x00});
    // 7C L 81 L <challenge> 90 00
    std::optional<Tlv> outer = readTlv(answer);
    if (answer.size() < 2 || !outer || outer->tag != Bytes{0x7C}) return false;
    std::optional<Tlv> challenge = readTlv(answer, outer->valueOffset);
    if (!challenge || challenge->tag != Bytes{0x81}) return false;
    const Bytes value(answer.begin() + static_cast<std::ptrdiff_t>(challenge->valueOffset),
                      answer.begin() + static_cast<std::ptrdiff_t>(challenge->valueOffset + challenge->valueSize));
    std::optional<Bytes> response = adminEncrypt(algorithm, key, value);
    return response && generalAuthenticate(tlv({0x82}, *response)) == Bytes{0x90, 0x00};
}

namespace {

Application& pivOf(CardState& state) {
    for (Application& app : state.applications)
        if (app.kind == ApplicationKind::Piv) return app;
    throw std::invalid_argument("the card has no PIV application");
}

}  // namespace

void setKeyAdministrationRule(CardState& state, std::uint8_t keyReference, std::uint8_t rule,
                              std::optional<std::uint8_t> contactlessRule) {
    Application& app = pivOf(state);
    KeySlot& slot = app.keys.at(keyReference);
    slot.rules[1] = rule;
    slot.rules[3] = contactlessRule.value_or(rule);
    updateMakerObjects(app);
}

void setObjectUpdateRule(CardState& state, const Bytes& tag, std::uint8_t rule,
                         std::optional<std::uint8_t> contactlessRule) {
    Application& app = pivOf(state);
    for (ContainerEntry& entry : app.containers) {
        if (entry.tag != tag) continue;
        entry.rules[1] = rule;
        entry.rules[3] = contactlessRule.value_or(rule);
    }
    updateMakerObjects(app);
}

void removeKeySlot(CardState& state, std::uint8_t keyReference) {
    Application& app = pivOf(state);
    app.keys.erase(keyReference);
    updateMakerObjects(app);
}

bool authenticateAdministrator(VirtualCard& card, const Bytes& key, std::uint8_t algorithm) {
    return authenticateAdministrator([&](const Bytes& command) { return card.transmit(command); }, key, algorithm);
}

std::vector<std::string> presetNames() {
    std::vector<std::string> names = {"piv", "piv-t0", "piv-cl", "piv-plain", "tavrin-0242", "tavrin-0242-rsa9a",
                                      "tavrin-0242-user", "tavrin-0242-short", "tavrin-0242-short-atr", "tavrin-0242-p2zero",
                                      "tavrin-0242-aes9b", "tavrin-0241",
                                      "nist-legacy", "npivp-kind2", "history-kind3", "global-primary", "bio-local",
                                      "bio-global", "compressed", "t0", "contactless-vci", "empty", "chv21",
                                      "dup-labels", "pace-ecdh", "pace-dh", "pace-im"};
    for (const OpacityPreset& o : opacityPresets())
        for (const char* variant : {"", "-t0", "-contact", "-contact-t0", "-short", "-short-atr"})
            names.push_back(std::string("piv-opacity-") + o.name + variant);
    names.push_back("piv-opacity-27-user");
    for (const auto& [kind, issuer] : kindIssuerData()) {
        names.push_back("atr-" + kind);
        names.push_back("atr-" + kind + "-t0");
    }
    names.push_back("atr-empty");
    for (const char* name : {"pace-long", "pace-long-t0", "pace-icao"}) names.push_back(name);
    names.push_back("piv-no-discovery");
    names.push_back("piv-retired-pin");
    names.push_back("piv-retired-pin-offcard");
    return names;
}

CardState preset(const std::string& name) {
    // Presets with certificates take a few RSA signatures to build: each is built once.
    static std::mutex mutex;
    static std::map<std::string, CardState> built;
    std::lock_guard lock(mutex);
    auto it = built.find(name);
    if (it == built.end()) {
        CardState s = build(name);
        s.presetName = name;
        it = built.emplace(name, std::move(s)).first;
    }
    return it->second;
}

void setOpacityCertificates(CardState& state, const OpacityCertificates& certificates) {
    Application& app = state.applications.at(0);
    const KeySlot& smKey = app.keys.at(kSmKeyReference);
    const OpacityPreset& o = opacityPresetOf(smKey.algorithm);
    const Bytes signerKey = fixtureKey(certificates.signerKey.empty() ? o.signerKey : certificates.signerKey);
    CertificateSpec signerSpec{"Virtual Card OPACITY Signer", signerKey, "", {}, 0x5122, "critical,digitalSignature",
                               true, 0};
    signerSpec.subjectKeyIdentifier = true;
    const Bytes signer = makeCertificate(signerSpec);
    CvcSpec cvc;
    cvc.subjectKey = smKey.key;
    cvc.signerKey = signerKey;
    cvc.digest = certificates.digest.empty() ? o.digest : certificates.digest;
    cvc.algorithm = certificates.algorithm;
    // SP 800-73-4 Part 2 Table 15: the leftmost 8 bytes of the signer's subject key identifier.
    const Bytes keyId = subjectKeyIdentifierOf(signer);
    cvc.issuer = !certificates.issuer.empty() ? certificates.issuer
                                              : Bytes(keyId.begin(), keyId.begin() + std::min<std::ptrdiff_t>(8, keyId.size()));
    app.smCertificate = makeCvc(cvc);
    app.objects[{0x5F, 0xC1, 0x22}] = tlv({0x53}, concat({tlv({0x70}, signer), {0x71, 0x01, 0x00, 0xFE, 0x00}}));
    if (app.kind == ApplicationKind::Piv && !app.containers.empty()) updateMakerObjects(app);
}

namespace {

// The preset without its keys and certificates where it can be made so.
CardState withoutKeys(const std::string& name) {
    CardState s;
    try {
        t_withoutKeys = true;
        s = build(name);
        t_withoutKeys = false;
    } catch (const std::invalid_argument&) {
        t_withoutKeys = false;
        throw;
    } catch (...) {
        // A preset that needs its keys to be made at all is made whole.
        t_withoutKeys = false;
        s = preset(name);
    }
    return s;
}

}  // namespace

Bytes presetUserPin(const std::string& name) {
    const CardState s = withoutKeys(name);
    for (const Application& application : s.applications) {
        if (application.kind != ApplicationKind::Piv) continue;
        const auto pin = application.references.find(0x80);
        if (pin != application.references.end()) return pin->second.value;
        break;
    }
    throw std::invalid_argument("the preset " + name + " has no PIV user PIN");
}

std::optional<Bytes> presetPairingCode(const std::string& name) {
    const CardState s = withoutKeys(name);
    if (!s.contactless) return std::nullopt;
    for (const Application& application : s.applications) {
        if (application.kind != ApplicationKind::Piv) continue;
        const auto discovery = application.objects.find({0x7E});
        const auto code = application.references.find(kPairingCodeReference);
        if (discovery == application.objects.end() || code == application.references.end()) return std::nullopt;
        const std::uint8_t policy = discoveryPolicyByte(discovery->second);
        if ((policy & 0x08) == 0 || (policy & 0x04) != 0) return std::nullopt;
        return code->second.value;
    }
    return std::nullopt;
}

bool appletReset(VirtualCard& card) {
    const std::string name = card.state().presetName;
    if (name.empty()) return false;
    card.setState(preset(name));
    return true;
}

}  // namespace vcard
