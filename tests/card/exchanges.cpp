/*
 * Builds lists of commands and the answers a virtual card must give to them, as plain data with no
 * card or transport involved. A scenario names a card preset, may list objects to store first, and
 * gives its steps in order. That order matters: later answers depend on the selected application,
 * the PIN state and the answer bytes still waiting.
 */
#include "tests/card/exchanges.h"

#include "tests/card/presets.h"

namespace vcard {

Bytes twoKilobyteObject() {
    // With 2044 content bytes the length is encoded as 82 07 FC, so tag and length take 4 bytes
    // and the object is exactly 2048 bytes, which the T=0 scenario cuts into eight full chunks.
    Bytes content(2044);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return tlv({0x53}, content);
}

std::vector<ExchangeScenario> exchangeScenarios() {
    const Bytes ok = {0x90, 0x00};
    const Bytes propertyTemplate = applicationPropertyTemplate(kPivPix, kNistRid, "");
    const Bytes selectFull = concat({fromHex("00 A4 04 00 0B"), kPivAid, {0x00}});
    const Bytes selectRid = concat({fromHex("00 A4 04 00 05"), kNistRid, {0x00}});
    const Bytes object = twoKilobyteObject();
    const Bytes tag = fromHex("5F C1 05");

    std::vector<ExchangeScenario> out;
    for (const char* presetName : {"piv", "piv-t0"}) {
        ExchangeScenario s;
        s.name = std::string("select the PIV application (") + presetName + ")";
        s.preset = presetName;
        s.steps.push_back({selectFull, concat({propertyTemplate, ok})});
        s.steps.push_back({selectRid, concat({propertyTemplate, ok})});
        s.steps.push_back({fromHex("00 A4 04 00 05 A0 00 00 00 99 00"), fromHex("6A 82")});
        out.push_back(std::move(s));
    }
    {
        ExchangeScenario s;
        s.name = "GET DATA of 2 KB whole on T=1";
        s.preset = "piv";
        s.objects.push_back({tag, object});
        s.steps.push_back({concat({fromHex("00 A4 04 0C 05"), kNistRid}), ok});
        // Extended lengths: 00 00 05 announces five data bytes and the final 00 00 allows up to
        // 65536 answer bytes, so the whole object fits in one answer.
        s.steps.push_back({fromHex("00 CB 3F FF 00 00 05 5C 03 5F C1 05 00 00"), concat({object, ok})});
        out.push_back(std::move(s));
    }
    {
        ExchangeScenario s;
        s.name = "GET DATA of 2 KB through 61xx on T=0";
        s.preset = "piv-t0";
        s.objects.push_back({tag, object});
        s.steps.push_back({concat({fromHex("00 A4 04 0C 05"), kNistRid}), ok});
        // Short length and no Le: the card only announces the data, and 61 00 stands for 256 bytes
        // or more still waiting.
        s.steps.push_back({fromHex("00 CB 3F FF 05 5C 03 5F C1 05"), fromHex("61 00")});
        for (std::size_t off = 0; off < object.size(); off += 256) {
            std::size_t n = std::min<std::size_t>(256, object.size() - off);
            Bytes chunk(object.begin() + static_cast<std::ptrdiff_t>(off),
                        object.begin() + static_cast<std::ptrdiff_t>(off + n));
            std::size_t left = object.size() - off - n;
            // A count of 256 or more does not fit the second status byte and is sent as 00. At off
            // 1536, 256 bytes are left, giving 61 00; at off 1792 none are, so the chunk ends in
            // 90 00.
            Bytes sw = left == 0 ? ok : Bytes{0x61, static_cast<std::uint8_t>(left >= 256 ? 0 : left)};
            s.steps.push_back({fromHex("00 C0 00 00 00"), concat({chunk, sw})});
        }
        out.push_back(std::move(s));
    }
    for (const char* presetName : {"piv", "piv-t0"}) {
        ExchangeScenario s;
        s.name = std::string("VERIFY of the PIN (") + presetName + ")";
        s.preset = presetName;
        s.steps.push_back({concat({fromHex("00 A4 04 0C 05"), kNistRid}), ok});
        s.steps.push_back({fromHex("00 20 00 80"), fromHex("63 C3")});
        s.steps.push_back({fromHex("00 20 00 80 08 31 32 33 34 35 37 FF FF"), fromHex("63 C2")});
        s.steps.push_back({fromHex("00 20 00 80 08 31 32 33 34 35 36 FF FF"), ok});
        s.steps.push_back({fromHex("00 20 00 80"), ok});
        s.steps.push_back({fromHex("00 20 00 80 0C 31 32 33 34 35 36 FF FF FF FF FF FF"), fromHex("6A 80")});
        s.steps.push_back({fromHex("00 20 FF 80"), ok});
        // All three tries are expected after the reset, so the twelve-byte PIN above must not have
        // used one up.
        s.steps.push_back({fromHex("00 20 00 80"), fromHex("63 C3")});
        out.push_back(std::move(s));
    }
    {
        ExchangeScenario s;
        s.name = "storage applet and records (tavrin-0242)";
        s.preset = "tavrin-0242";
        const Bytes discovery = concat({tlv({0x7E}, concat({tlv({0x4F}, kPivAid), tlv({0x5F, 0x2F}, {0x40, 0x10})})), ok});
        s.steps.push_back({fromHex("00 A4 04 0C 0B A0 00 00 03 08 00 00 10 00 01 00"), ok});
        s.steps.push_back({fromHex("00 CB 3F FF 03 5C 01 7E 00"), discovery});
        s.steps.push_back({fromHex("00 A4 04 0C 0B A0 00 00 00 5C 53 54 4F 52 01 01"), ok});
        // The request that worked before now finds nothing, because the storage applet is
        // selected; selecting PIV again below must bring the discovery object back.
        s.steps.push_back({fromHex("00 CB 3F FF 03 5C 01 7E 00"), fromHex("6A 82")});
        s.steps.push_back({fromHex("00 B0 82 00 00"), fromHex("01 00 00 00 00 00 90 00")});
        s.steps.push_back({fromHex("00 A4 04 0C 0B A0 00 00 03 08 00 00 10 00 01 00"), ok});
        s.steps.push_back({fromHex("00 CB 3F FF 03 5C 01 7E 00"), discovery});
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace vcard
