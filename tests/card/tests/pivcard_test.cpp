// The maker's PIV cards: records, the storage applet, SELECT forms, maker objects and presets.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <openssl/evp.h>

#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/card/virtualcard.h"

namespace vcard {
namespace {

// P2 00 and the trailing Le 00 ask for the application template, so the answer carries data before
// 90 00. kSelectStorage below has P2 0C and no Le, and is answered by the status word alone.
const std::string kSelectPivApp = "00 A4 04 00 0B A0 00 00 03 08 00 00 10 00 01 00 00";
const std::string kSelectStorage = "00 A4 04 0C 0B A0 00 00 00 5C 53 54 4F 52 01 01";

// Both directions go through the same hex form, upper case with single spaces. Answers can
// therefore be compared with literals, and a prefix of two bytes is the first five characters.
std::string transmitHex(VirtualCard& card, const std::string& hex) { return toHex(card.transmit(fromHex(hex))); }

// zlib's own inflate with automatic gzip or zlib header detection.
std::optional<Bytes> inflate(const Bytes& in) {
    // The output buffer is fixed at 1 MiB. A stream that inflates to more cannot reach its end in
    // the single call below and comes out as nullopt.
    Bytes out(1 << 20);
    z_stream z{};
    // 47 is 15 + 32: the largest window of 15 bits, plus 32 to have zlib recognise a gzip or zlib
    // header by itself.
    if (inflateInit2(&z, 47) != Z_OK) return std::nullopt;
    // zlib declares next_in without const by default but does not write through it, so casting the
    // const away leaves the input untouched.
    z.next_in = const_cast<Bytes::value_type*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // The leading :: names zlib's function rather than this wrapper of the same name. Z_FINISH
    // fits because the whole input and the whole output buffer are handed over at once.
    int r = ::inflate(&z, Z_FINISH);
    // total_out is the number of bytes really produced. It is read before inflateEnd, which has to
    // run on success and failure alike to release zlib's state.
    out.resize(z.total_out);
    inflateEnd(&z);
    // Only Z_STREAM_END means that the stream was complete and its checksum matched. Truncated or
    // damaged input ends with another code, so an empty result and a failure stay distinct: empty
    // Bytes against nullopt.
    if (r != Z_STREAM_END) return std::nullopt;
    return out;
}

// The value of the first element with the tag inside the value of `outer`, or nullopt.
std::optional<Bytes> child(const Bytes& buffer, const Tlv& outer, const Bytes& tag) {
    // Offsets count from the start of the buffer, not of the outer value. For 53 08 C1 01 00 C2 01
    // 00 FE 00 the walk visits 2, 5 and 8 and stops at 10, which is 2 + 8.
    std::size_t off = outer.valueOffset;
    while (off < outer.valueOffset + outer.valueSize) {
        std::optional<Tlv> t = readTlv(buffer, off);
        // An element that cannot be parsed ends the search, since without its length the start of
        // the next one is unknown.
        if (!t) return std::nullopt;
        if (t->tag == tag)
            return Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(t->valueOffset),
                         buffer.begin() + static_cast<std::ptrdiff_t>(t->valueOffset + t->valueSize));
        // totalSize covers tag, length and value, so the walk moves from sibling to sibling and
        // does not descend into nested elements.
        off += t->totalSize;
    }
    return std::nullopt;
}

// The certificate of a container as a card holder's software reads it; nullopt when it does
// not come out (a broken compressed one).
std::optional<Bytes> certificateOf(const Bytes& object) {
    // Three outcomes are possible: the certificate as stored, the certificate inflated, or nullopt
    // when the object does not parse, has no 70 element or does not inflate.
    std::optional<Tlv> outer = readTlv(object);
    if (!outer) return std::nullopt;
    // Under an outer tag other than 53 there are no 70 and 71 elements to look for. Everything
    // from the value's start to the end of the object is inflated, whatever the parsed length
    // says.
    if (outer->tag != Bytes{0x53}) return inflate(Bytes(object.begin() + static_cast<std::ptrdiff_t>(outer->valueOffset), object.end()));
    std::optional<Bytes> cert = child(object, *outer, {0x70});
    std::optional<Bytes> info = child(object, *outer, {0x71});
    if (!cert) return std::nullopt;
    // Element 71 marks compression only when its first byte is exactly 01. If it is missing, empty
    // or has another value, the contents of 70 are returned as they stand.
    if (info && !info->empty() && (*info)[0] == 0x01) return inflate(*cert);
    return cert;
}

TEST(PivCard, RecordsByShortFileIdentifier) {
    struct Row {
        const char* name;
        const char* command;
        const char* expected;
    };
    // P1 with its top bit set carries the short file identifier in the low five bits: 82 is record
    // 2, 9F is 31. Without that bit, as in P1 02, the answer is 69 86. P2 is the offset: record 3
    // has 16 bytes, so offset 0E (14) leaves the last two, 30 31.
    const Row rows[] = {
        {"record 2", "00 B0 82 00 00", "01 00 00 00 00 00 90 00"},
        {"record 3", "00 B0 83 00 00", "4B 56 43 41 52 44 2D 43 41 52 44 49 44 2D 30 31 90 00"},
        {"record 3 with a short Le", "00 B0 83 00 04", "4B 56 43 41 90 00"},
        {"record 3 from an offset", "00 B0 83 0E 00", "30 31 90 00"},
        {"absent record", "00 B0 85 00 00", "6A 82"},
        {"no short file identifier", "00 B0 02 00 00", "69 86"},
        {"update of record 3", "00 D6 83 00 04 01 02 03 04", "90 00"},
        {"update at an offset", "00 D6 83 01 01 AA", "6A 86"},
        {"update without data", "00 D6 83 00", "67 00"},
        {"update of identifier 31", "00 D6 9F 00 01 AA", "6A 82"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh card, so the row that overwrites record 3 cannot affect the rows
        // that read it.
        VirtualCard card(preset("tavrin-0242"));
        card.powerOn();
        EXPECT_EQ(transmitHex(card, row.command), toHex(fromHex(row.expected)));
    }

    VirtualCard card(preset("tavrin-0242"));
    card.powerOn();
    EXPECT_EQ(transmitHex(card, "00 D6 83 00 04 01 02 03 04"), "90 00");
    // An update replaces the whole record: the 16 bytes are gone and only the four new ones are
    // read back, with nothing of the old tail.
    EXPECT_EQ(transmitHex(card, "00 B0 83 00 00"), "01 02 03 04 90 00");
    EXPECT_EQ(transmitHex(card, "00 D6 84 00 02 0A 0B"), "90 00");  // plain storage: a new record
    EXPECT_EQ(toHex(card.state().records.at(4)), "0A 0B");

    CardState s = preset("tavrin-0242");
    // With this knob an absent record reads as success without data instead of 6A 82. Record 5 was
    // not written above and is not in the preset, so it shows the difference.
    s.knobs.absentRecordEmpty = true;
    card.setState(s);
    card.powerOn();
    EXPECT_EQ(transmitHex(card, "00 B0 85 00 00"), "90 00");
}

// Records belong to the card and read the same under either application, while data objects belong
// to the PIV application. The same GET DATA for 7E fails here and succeeds once PIV is selected
// again.
TEST(PivCard, StorageApplet) {
    VirtualCard card(preset("tavrin-0242"));
    card.powerOn();
    EXPECT_EQ(transmitHex(card, kSelectStorage), "90 00");
    EXPECT_EQ(transmitHex(card, "00 CB 3F FF 03 5C 01 7E 00"), "6A 82");
    EXPECT_EQ(transmitHex(card, "00 CB 3F FF 05 5C 03 5F C1 02 00"), "6A 82");
    EXPECT_EQ(transmitHex(card, "00 CA 00 7E 00"), "6A 82");
    // GENERAL AUTHENTICATE with the storage applet selected is refused with 6A 86, not with the 6A
    // 82 that the data object commands get.
    EXPECT_EQ(transmitHex(card, "00 87 11 9A 04 7C 02 81 00 00"), "6A 86");
    EXPECT_EQ(transmitHex(card, "00 B0 82 00 00"), "01 00 00 00 00 00 90 00");
    transmitHex(card, kSelectPivApp);
    EXPECT_EQ(transmitHex(card, "00 CB 3F FF 03 5C 01 7E 00").substr(0, 5), "7E 12");
    EXPECT_EQ(transmitHex(card, "00 B0 82 00 00"), "01 00 00 00 00 00 90 00");
}

TEST(PivCard, SelectForms) {
    struct Row {
        const char* name;
        const char* command;
        const char* expected;
        // This is an index into the card's applications: 0 for PIV, 1 for the storage applet, -1
        // when none is selected.
        int selected;  // the selected application afterwards
    };
    const Row rows[] = {
        {"PIV AID without response data", "00 A4 04 0C 0B A0 00 00 03 08 00 00 10 00 01 00", "90 00", 0},
        {"master file", "00 A4 00 0C 02 3F 00", "90 00", -1},
        {"DF by file identifier", "00 A4 01 0C 02 01 01", "90 00", 0},
        {"EF by file identifier", "00 A4 02 0C 02 01 02", "90 00", 0},
        {"EF by file identifier with FCP asked", "00 A4 02 04 02 01 02 00", "90 00", 0},
        {"file identifier of three bytes", "00 A4 02 0C 03 01 02 03", "6A 80", 0},
        {"path", "00 A4 08 0C 04 3F 00 01 02", "6A 86", 0},
        {"storage applet", kSelectStorage.c_str(), "90 00", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VirtualCard card(preset("tavrin-0242"));
        card.powerOn();
        // PIV is selected before each row's command. A row that expects 0 after an error or after
        // a file identifier therefore shows that the earlier selection was kept, and the master
        // file row shows that it was dropped.
        transmitHex(card, kSelectPivApp);
        EXPECT_EQ(transmitHex(card, row.command), toHex(fromHex(row.expected)));
        EXPECT_EQ(card.selectedApplication(), row.selected);
    }
    // The knob: every SELECT fails.
    CardState s = preset("tavrin-0242");
    // The knob also covers the master file, and a failed SELECT after power-on leaves no
    // application selected.
    s.knobs.selectFails = true;
    VirtualCard card(s);
    card.powerOn();
    EXPECT_EQ(transmitHex(card, kSelectPivApp), "6A 82");
    EXPECT_EQ(transmitHex(card, "00 A4 00 0C 02 3F 00"), "6A 82");
    EXPECT_EQ(card.selectedApplication(), -1);
}

// The knobs of cards that answer more strictly, and the plain PIV card.
TEST(PivCard, StrictnessKnobs) {
    struct Row {
        const char* name;
        const char* preset;
        std::vector<std::pair<std::string, std::string>> exchanges;  // command, answer
    };
    // In the first preset the command with a three-byte Lc, 00 00 03, gets 67 00 while the same
    // request with a one-byte Lc is answered. In the second, both SELECTs with P2 0C get 6A 86 and
    // the one with P2 00 passes. The third does not know B0 and D6 at all, hence 6D 00 rather than
    // a file error.
    const Row rows[] = {
        {"no extended length on T=1", "tavrin-0242-short",
         {{kSelectPivApp, "__"},
          {"00 CB 3F FF 00 00 03 5C 01 7E 00 00", "67 00"},
          {"00 CB 3F FF 03 5C 01 7E 00", "7E 12 4F 0B A0 00 00 03 08 00 00 10 00 01 00 5F 2F 02 40 10 90 00"}}},
        {"SELECT with P2 00 only", "tavrin-0242-p2zero",
         {{"00 A4 04 0C 0B A0 00 00 03 08 00 00 10 00 01 00", "6A 86"},
          {"00 A4 00 0C 02 3F 00", "6A 86"},
          {kSelectPivApp, "61 11 4F 06 00 00 10 00 01 00 79 07 4F 05 A0 00 00 03 08 90 00"}}},
        {"plain PIV card", "piv-plain",
         {{kSelectPivApp, "__"},
          {"00 B0 83 00 00", "6D 00"},
          {"00 D6 82 00 01 01", "6D 00"},
          {"00 CB 3F FF 04 5C 02 3F F0 00", "6A 82"},
          {"00 CB 3F FF 05 5C 03 5F C1 0C 00", "53 08 C1 01 00 C2 01 00 FE 00 90 00"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VirtualCard card(preset(row.preset));
        card.powerOn();
        // The exchanges of a row run in order on one card, so the SELECT at the head of a list
        // holds for the commands after it.
        for (const auto& [command, expected] : row.exchanges) {
            const std::string answer = transmitHex(card, command);
            // An expected value of "__" means that the command is sent for its effect and its
            // answer is not compared.
            if (std::string(expected) != "__") EXPECT_EQ(answer, toHex(fromHex(expected))) << command;
        }
    }
    // The knobs survive the state file.
    CardState s = preset("piv-plain");
    // Two knobs are set by hand; the set of unknown instructions comes from the preset itself.
    // Together they cover flags and a collection on the way through saveJson and loadJson.
    s.knobs.noExtendedLength = true;
    s.knobs.selectP2ZeroOnly = true;
    VirtualCard card(s);
    VirtualCard copy;
    copy.loadJson(card.saveJson());
    EXPECT_TRUE(copy.state().knobs.noExtendedLength);
    EXPECT_TRUE(copy.state().knobs.selectP2ZeroOnly);
    EXPECT_EQ(copy.state().knobs.unknownInstructions, (std::set<std::uint8_t>{0xB0, 0xD6}));
}

TEST(PivCard, MakerObjectsInTheCardsTerms) {
    struct Row {
        const char* name;
        Bytes object;
        const char* expected;
    };
    // The three slots differ in what the 3FF7 record must reflect: the byte F0 or 00 kept with the
    // key, and whether key bytes are present. The last braces are the key, so {} is an empty slot.
    KeySlot generated{kAlgP256, 6, {0x01, 0x06, 0x01, 0x06}, 0xF0, {0x01}};
    KeySlot imported{kAlgRsa2048, 3, {0x04, 0x06, 0xFF, 0xFF}, 0x00, {0x01}};
    KeySlot absent{kAlgP256, 5, {0x01, 0x06, 0x01, 0x06}, 0x00, {}};
    // A 3FF6 record is the tag padded on the left to three bytes, the size in two bytes and four
    // rules: 7E with 0x14 gives 00 00 7E 00 14 and then the rules. In a 3FF7 record the bytes
    // after the third hold the key size, 08 00 for RSA 2048 and 01 00 for P-256. Byte 7 is the
    // slot's flag byte with bit 0 set when a key is present: F0 becomes F1, 00 becomes 01, and the
    // empty slot stays 00.
    const Row rows[] = {
        {"applet version", appletVersionObject(0x0242), "53 02 02 42"},
        {"applet version, raw", appletVersionObject(0x0240, VersionForm::Raw), "01 02 02 40"},
        {"applet version of three bytes", appletVersionObject(0x0240, VersionForm::ThreeBytes), "53 03 02 40 00"},
        {"discovery object", discoveryObject(0x4010), "7E 12 4F 0B A0 00 00 03 08 00 00 10 00 01 00 5F 2F 02 40 10"},
        {"key history", keyHistoryObject(1, 2, "http://x"),
         "53 12 C1 01 01 C2 01 02 F3 08 68 74 74 70 3A 2F 2F 78 FE 00"},
        {"3FF6 record of a one-byte tag", containerInfoRecord({0x7E}, 0x14, {0x00, 0x06, 0x00, 0x06}),
         "00 00 7E 00 14 00 06 00 06"},
        {"3FF6 record of a two-byte tag", containerInfoRecord({0x7F, 0x61}, 0, {0x00, 0x06, 0x00, 0x06}),
         "00 7F 61 00 00 00 06 00 06"},
        {"3FF6 record of a three-byte tag", containerInfoRecord({0x5F, 0xC1, 0x05}, 0x0456, {0x00, 0x06, 0x00, 0xFF}),
         "5F C1 05 04 56 00 06 00 FF"},
        {"3FF7 record of a generated key", keyContainerRecord(0x9A, generated), "9A 11 06 01 00 00 00 F1 01 06 01 06"},
        {"3FF7 record of an imported key", keyContainerRecord(0x9C, imported), "9C 07 03 08 00 00 00 01 04 06 FF FF"},
        {"3FF7 record of an empty slot", keyContainerRecord(0x9D, absent), "9D 11 05 01 00 00 00 00 01 06 01 06"},
        {"PIN status", pinStatusObject(0x72, 3, 0x01), "7F 72 0B 5F 01 01 01 9F 17 01 03 93 01 01"},
        {"PIN status with 94", pinStatusObject(0x73, 2, 0x05, 0x01), "7F 73 0E 5F 01 01 01 9F 17 01 02 93 01 05 94 01 01"},
        {"biometric status", bioStatusObject(0x77, 5, 0x01, 0x96), "7F 77 0E 5F 01 01 01 9F 17 01 05 93 01 01 41 01 96"},
        {"biometric group", bioGroupTemplate({{0x96, 8, 1}}),
         "7F 61 19 02 01 01 7F 60 13 83 01 96 A1 0E 81 01 08 82 01 01 87 02 01 01 88 02 00 05"},
        {"CHUID with a zero GUID", chuidObject(fromHex("D4 E7 39 8A"), Bytes(16, 0)),
         "53 26 30 04 D4 E7 39 8A 34 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 35 08 32 30 33 30 31 32 33 31 "
         "3E 00 FE 00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(toHex(row.object), toHex(fromHex(row.expected)));
    }
    // The object is two bytes longer than the contents given, 28 for 26 and 23 for 21. 26 bytes
    // are still accepted and 27 throw.
    EXPECT_EQ(chvManagementObject(Bytes(26, 0)).size(), 28u);
    EXPECT_EQ(chvManagementObject(Bytes(21, 0)).size(), 23u);
    EXPECT_THROW(chvManagementObject(Bytes(27, 0)), std::invalid_argument);
}

// 3FF6 and 3FF7 of the presets say what the card holds.
TEST(PivCard, ContainerAndKeyInformationFollowTheCard) {
    CardState s = preset("tavrin-0242");
    const Application& app = s.applications[0];
    const Bytes info = app.objects.at({0x3F, 0xF6});
    std::optional<Tlv> t = readTlv(info);
    // The records are nine bytes with no separators, so a value whose size is not a multiple of
    // nine would make the loop below read across record borders. ASSERT stops the test before
    // that.
    ASSERT_TRUE(t && t->tag == Bytes{0x53} && t->valueSize % 9 == 0);
    std::map<Bytes, std::size_t> sizes;
    for (std::size_t off = t->valueOffset; off < info.size(); off += 9) {
        Bytes tag(info.begin() + static_cast<std::ptrdiff_t>(off), info.begin() + static_cast<std::ptrdiff_t>(off + 3));
        // The size is big-endian: bytes 04 56 give 4 * 256 + 86 = 1110. The shift binds tighter
        // than the |, so no parentheses are needed.
        sizes[tag] = std::size_t(info[off + 3]) << 8 | info[off + 4];
    }
    // The listed size is that of the whole stored object, with its outer tag and length, not of
    // its value alone.
    EXPECT_EQ(sizes.at(fromHex("00 00 7E")), app.objects.at({0x7E}).size());
    EXPECT_EQ(sizes.at(fromHex("5F C1 05")), app.objects.at({0x5F, 0xC1, 0x05}).size());
    EXPECT_EQ(sizes.at(fromHex("5F C1 0D")), app.objects.at({0x5F, 0xC1, 0x0D}).size());  // the CA certificate
    // Containers with nothing to count are still listed, with size 0. A missing record would make
    // at() throw instead.
    EXPECT_EQ(sizes.at(fromHex("00 7F 61")), 0u);
    EXPECT_EQ(sizes.at(fromHex("00 00 C9")), 0u);
    // The map is keyed by tag, so its size counts distinct tags; a tag listed twice would make the
    // total fall short.
    EXPECT_EQ(sizes.size(), 9u + 38u);

    const Bytes keys = app.objects.at({0x3F, 0xF7});
    t = readTlv(keys);
    // Key records are twelve bytes: reference, algorithm, further key data, the flag byte at index
    // 7 and four rules at indexes 8 to 11.
    ASSERT_TRUE(t && t->valueSize % 12 == 0);
    std::map<std::uint8_t, Bytes> records;
    for (std::size_t off = t->valueOffset; off < keys.size(); off += 12)
        records[keys[off]] = Bytes(keys.begin() + static_cast<std::ptrdiff_t>(off), keys.begin() + static_cast<std::ptrdiff_t>(off + 12));
    EXPECT_EQ(records.size(), 39u);  // the 38 slots and 9B
    // The map sorts by reference, so the order on the card has to be checked in the raw bytes: the
    // first record is 9A although lower references exist.
    EXPECT_EQ(keys[t->valueOffset], 0x9A);  // card order
    EXPECT_EQ(toHex(records.at(0x9A)), "9A 11 06 01 00 00 00 F1 01 06 01 06");
    EXPECT_EQ(toHex(records.at(0x9C)), "9C 07 03 08 00 00 00 01 04 06 04 06");
    EXPECT_EQ(toHex(records.at(0x9B)), "9B 03 02 00 C0 00 00 01 00 06 00 06");
    EXPECT_EQ(records.at(0x82)[7], 0x00);  // the CA certificate has no key

    // Through the card: GET DATA of 3FF7 gives the same bytes.
    VirtualCard card(s);
    card.powerOn();
    transmitHex(card, kSelectPivApp);
    // The object holds 39 records of 12 bytes, 468 in all, more than a short Le can ask for. The
    // extended form, with Lc 00 00 04 and Le 00 00, brings it back in one answer without GET
    // RESPONSE.
    EXPECT_EQ(toHex(card.transmit(fromHex("00 CB 3F FF 00 00 04 5C 02 3F F7 00 00"))), toHex(concat({keys, {0x90, 0x00}})));
}

TEST(PivCard, CompressedCertificatesInflateWithZlib) {
    const Bytes der = caCertificate();
    EXPECT_EQ(inflate(gzipStored(der)), der);
    EXPECT_EQ(inflate(zlibStored(der)), der);
    // Compressed empty input has to inflate to empty Bytes, which is a success and not nullopt.
    EXPECT_EQ(inflate(gzipStored({})), Bytes{});
    // A stored deflate block has a 16-bit length and holds at most 65535 bytes, so 70000 bytes
    // need a second block of 4465. The counting pattern would reveal bytes lost or repeated at the
    // seam.
    Bytes big(70000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(inflate(zlibStored(big)), big);  // two stored blocks
    // The broken form must yield nothing, while the four forms below must all lead back to the
    // same DER bytes.
    EXPECT_FALSE(certificateOf(certificateObject(der, CertForm::Broken)));
    for (CertForm form : {CertForm::Plain, CertForm::Gzip, CertForm::Zlib, CertForm::RawGzip})
        EXPECT_EQ(certificateOf(certificateObject(der, form)), der);
}

TEST(PivCard, KindAtrsCarryTheIssuerData) {
    struct Row {
        const char* presetName;
        const char* historical;
        Protocol protocol;
    };
    // Some kinds differ only in the last two historical bytes, and atr-kind3 and atr-kind3-t0 only
    // in the protocol. The row for atr-empty covers an ATR with no historical bytes.
    const Row rows[] = {
        {"atr-kind0", "80 31 C0 63 AA 10 00", Protocol::T1},     {"atr-kind0b", "80 31 C0 63 AA 2F 02", Protocol::T1},
        {"atr-kind1", "80 31 C0 63 AA 14 00", Protocol::T1},     {"atr-kind2", "80 31 C0 63 AA 18 00", Protocol::T1},
        {"atr-kind3", "80 31 C0 63 AA 14 40", Protocol::T1},     {"atr-kind4", "80 31 C0 63 AA 20 00", Protocol::T1},
        {"atr-kind-1", "80 31 C0 63 AA 20 05", Protocol::T1},    {"atr-kind-aa20", "80 31 C0 62 AA 20", Protocol::T1},
        {"atr-kind3-t0", "80 31 C0 63 AA 14 40", Protocol::T0},  {"atr-empty", "", Protocol::T1},
        {"npivp-kind2", "80 31 C0 63 AA 18 00", Protocol::T1},   {"history-kind3", "80 31 C0 63 AA 14 40", Protocol::T1},
        {"t0", "80 31 C0 63 AA 10 00", Protocol::T0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.presetName);
        CardState s = preset(row.presetName);
        EXPECT_EQ(s.protocol, row.protocol);
        // The complete ATR is compared with one built from the protocol and the historical bytes,
        // so the interface bytes have to agree as well.
        EXPECT_EQ(toHex(s.atr), toHex(makeAtr(row.protocol, fromHex(row.historical))));
    }
}

TEST(PivCard, EveryPresetRoundTripsThroughJson) {
    for (const auto& name : presetNames()) {
        SCOPED_TRACE(name);
        VirtualCard card(preset(name));
        const std::string json = card.saveJson();
        VirtualCard copy;
        copy.loadJson(json);
        // The saved texts are compared instead of the states, so saveJson must write equal states
        // in the same order and format each time.
        EXPECT_EQ(copy.saveJson(), json);
    }
}

// The PIN found without the keys is the one the whole preset holds; a preset without it says so.
TEST(PivCard, PresetUserPinIsTheWholePresetsPin) {
    for (const auto& name : presetNames()) {
        SCOPED_TRACE(name);
        const CardState s = preset(name);
        // The first PIV application decides, as a card may hold others. The pointer refers into s,
        // which therefore has to live until the end of the loop body.
        const Application* piv = nullptr;
        for (const Application& app : s.applications)
            if (app.kind == ApplicationKind::Piv && piv == nullptr) piv = &app;
        // Reference 80 is the PIN of the PIV application. A preset without that application or
        // without that reference must make presetUserPin throw rather than return an empty value.
        if (piv != nullptr && piv->references.count(0x80) != 0)
            EXPECT_EQ(toHex(presetUserPin(name)), toHex(piv->references.at(0x80).value));
        else
            EXPECT_THROW(presetUserPin(name), std::invalid_argument);
    }
    EXPECT_THROW(presetUserPin("no-such-preset"), std::invalid_argument);
}

// Each certificate's public key is the key of its slot (where the slot holds one); the CA
// certificates and the container-less ones of dup-labels have no key on the card.
TEST(PivCard, PresetCertificatesCertifyTheirSlotsKeys) {
    for (const auto& name : presetNames()) {
        SCOPED_TRACE(name);
        CardState s = preset(name);
        const Application& app = s.applications[0];
        // This counts the certificates really compared with a key. The loop skips slots for
        // several reasons, and without the count it could pass with nothing checked.
        std::size_t keyed = 0;
        for (std::uint8_t ref : keyReferences()) {
            auto object = app.objects.find(certificateTag(ref));
            if (object == app.objects.end()) continue;
            SCOPED_TRACE(toHex(Bytes{ref}));
            std::optional<Bytes> cert = certificateOf(object->second);
            // This slot holds a certificate that must not inflate. It is handled before
            // ASSERT_TRUE, which would otherwise end the whole test here.
            if (name == "compressed" && ref == 0x9D) {
                EXPECT_FALSE(cert);  // the broken one
                continue;
            }
            ASSERT_TRUE(cert);
            auto slot = app.keys.find(ref);
            // A certificate whose slot is missing or empty has no key to be compared with, so it
            // is read but not counted.
            if (slot == app.keys.end() || !slot->second.present()) continue;
            EXPECT_EQ(certificatePublicKeyInfo(*cert), publicKeyInfo(slot->second.key));
            ++keyed;
        }
        // rfind with position 0 matches only at the start of the name, so this is a prefix test
        // for the tavrin presets.
        if (name.rfind("tavrin", 0) == 0 || name == "nist-legacy") {
            EXPECT_EQ(keyed, 4u);
        }
    }
}

TEST(PivCard, TwoKilobyteCertificateThroughGetResponseOnT0) {
    VirtualCard card(preset("t0"));
    card.powerOn();
    const Bytes object = card.state().applications[0].objects.at({0x5F, 0xC1, 0x05});
    // The size guards the meaning of the test: a shorter object would not need the chain of eight
    // responses checked below.
    ASSERT_GE(object.size(), 2000u);
    // The application is named by the first five bytes of its AID. The answer is not checked,
    // because r is overwritten by the next command.
    Bytes r = card.transmit(fromHex("00 A4 04 0C 05 A0 00 00 03 08"));
    r = card.transmit(fromHex("00 CB 3F FF 05 5C 03 5F C1 05"));
    Bytes data;
    int responses = 0;
    // On T=0 the card answers 61 xx while data is waiting. The loop fetches until the status word
    // is something else, and the size check keeps the index within the answer.
    while (r.size() >= 2 && r[r.size() - 2] == 0x61) {
        data.insert(data.end(), r.begin(), r.end() - 2);
        // The last byte of 61 xx is passed on as the Le of GET RESPONSE. 00 stands for 256, the
        // most that one short response can carry.
        r = card.transmit({0x00, 0xC0, 0x00, 0x00, r.back()});
        ++responses;
    }
    // The answer that ends the loop still carries the last piece of data in front of its status
    // word.
    data.insert(data.end(), r.begin(), r.end() - 2);
    EXPECT_EQ(toHex(Bytes(r.end() - 2, r.end())), "90 00");
    EXPECT_EQ(data, object);
    // At 256 bytes a response, 2000 bytes or more need at least eight, since seven bring only
    // 1792.
    EXPECT_GE(responses, 8);
    // value_or turns a certificate that does not come out into an empty one, so the check fails
    // normally instead of throwing.
    EXPECT_EQ(certificateOf(object).value_or(Bytes{}).size() >= 1900, true);
}

TEST(PivCard, FixtureKeys) {
    for (const auto& name : fixtureKeyNames()) {
        SCOPED_TRACE(name);
        Bytes key = fixtureKey(name);
        // d2i_AutoPrivateKey moves the pointer it is given past the bytes it has read, so it gets
        // a separate pointer and key.data() stays the start of the buffer.
        const unsigned char* p = key.data();
        EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.size()));
        ASSERT_NE(k, nullptr);
        EXPECT_LT(EVP_PKEY_get_bits(k), 4096);
        // The caller owns the key that d2i returned and has to free it. The size check above is an
        // EXPECT, so this line is reached even when that check fails.
        EVP_PKEY_free(k);
    }
    EXPECT_EQ(fixtureKeyNames().size(), 11u);
    EXPECT_THROW(fixtureKey("rsa4096"), std::invalid_argument);
}

}  // namespace
}  // namespace vcard

namespace vcard {
namespace {

// PINs are sent as ASCII digits filled with FF to eight bytes. kWrong differs from kUserPin in its
// last digit only, so it is well formed and is refused for its value.
const std::string kUserPin = "31 32 33 34 35 36 FF FF";
const std::string kWrong = "31 32 33 34 35 37 FF FF";
const std::string kNew = "37 37 37 37 37 37 FF FF";

// The maker's PINs: status objects that follow the counters, the unblock after the
// administration key or the SO PIN, the global PIN across applications, biometric references.
TEST(PivPins, CredentialsOfTheMakersCard) {
    struct Step {
        std::string command, expected;
    };
    struct Row {
        const char* name;
        const char* presetName;
        std::vector<Step> steps;  // after SELECT of the PIV application
    };
    const std::string status80 = "00 CB 3F FF 04 5C 02 7F 72 00";
    const std::string select = "00 A4 04 0C 0B A0 00 00 03 08 00 00 10 00 01 00";
    const std::string storage = "00 A4 04 0C 0B A0 00 00 00 5C 53 54 4F 52 01 01";
    // In 63 Cx the x is the number of tries left, the same count that 9F 17 shows in the status
    // object. Two wrong PINs give C2 and C1, the object then reads 01, and a change with the right
    // old PIN restores 03. For fingers the count starts at 5, and element 41 names the finger
    // whose status holds: 96, then 97 once 96 is ended, and FF when neither is left. With
    // reference 00 a finger that matches neither costs 96 a try and leaves the status of 97 alone.
    const Row rows[] = {
        {"7F72 follows the counter",
         "tavrin-0242",
         {{status80, "7F 72 0B 5F 01 01 01 9F 17 01 03 93 01 01 90 00"},
          {"00 20 00 80 08 " + kWrong, "63 C2"},
          {"00 20 00 80 08 " + kWrong, "63 C1"},
          {status80, "7F 72 0B 5F 01 01 01 9F 17 01 01 93 01 01 90 00"},
          {"00 24 00 80 10 " + kUserPin + " " + kNew, "90 00"},
          {status80, "7F 72 0B 5F 01 01 01 9F 17 01 03 93 01 01 90 00"}}},
        {"7F73 follows the PUK",
         "tavrin-0242",
         {{"00 2C 00 80 10 " + kWrong + " " + kNew, "63 C2"},
          {"00 CB 3F FF 04 5C 02 7F 73 00", "7F 73 0B 5F 01 01 01 9F 17 01 02 93 01 01 90 00"}}},
        {"unblock after the SO PIN",
         "tavrin-0242",
         {{"00 2C 02 80 08 " + kNew, "69 82"},
          {"00 20 00 82 08 38 37 36 35 34 33 32 31", "90 00"},
          {"00 2C 02 80 0C " + kNew + " FF FF FF FF", "6A 80"},
          {"00 2C 02 80 08 " + kNew, "90 00"},
          {"00 20 00 80 08 " + kNew, "90 00"}}},
        {"another application drops PIN 80, the global PIN stays",
         "global-primary",
         {{"00 20 00 80 08 " + kUserPin, "90 00"},
          {"00 20 00 00 08 " + kUserPin, "90 00"},
          {storage, "90 00"},
          {select, "90 00"},
          {"00 20 00 80", "63 C3"},
          {"00 20 00 00", "90 00"}}},
        {"the global PIN's PUK is 01",
         "global-primary",
         {{"00 2C 00 00 10 31 32 33 34 35 36 37 38 " + kNew, "90 00"}, {"00 20 00 00 08 " + kNew, "90 00"}}},
        {"first change of the global PIN with the old PIN as typed",
         "history-kind3",
         {{"00 24 00 00 0E 31 32 33 34 35 36 " + kNew, "90 00"},
          {"00 24 00 00 0E 37 37 37 37 37 37 " + kUserPin, "6A 80"},
          {"00 24 00 00 10 " + kNew + " " + kUserPin, "90 00"}}},
        {"PIN 80 is not changed as typed",
         "history-kind3",
         {{"00 24 00 80 0E 31 32 33 34 35 36 " + kNew, "6A 80"}}},
        {"biometric VERIFY", "bio-local",
         {{"00 21 00 96 0C 7F 2E 09 81 07 11 22 33 44 55 66 78", "63 C4"},
          {"00 21 00 96 0C 7F 2E 09 81 07 11 22 33 44 55 66 77", "90 00"},
          {"00 20 00 96", "90 00"},
          {"00 CB 3F FF 04 5C 02 7F 77 00", "7F 77 0E 5F 01 01 01 9F 17 01 05 93 01 01 41 01 96 90 00"},
          {"00 21 00 97 0C 7F 2E 09 81 07 11 22 33 44 55 66 77", "63 C4"},
          {"00 21 00 16 0C 7F 2E 09 81 07 11 22 33 44 55 66 77", "6A 88"}}},
        {"biometric VERIFY with reference 00: the local finger that matches, else a try on 96", "bio-local",
         {{"00 21 00 00 0C 7F 2E 09 81 07 77 66 55 44 33 22 11", "90 00"},
          {"00 CB 3F FF 04 5C 02 7F 77 00", "7F 77 0E 5F 01 01 01 9F 17 01 05 93 01 01 41 01 97 90 00"},
          {"00 21 00 00 0C 7F 2E 09 81 07 00 00 00 00 00 00 00", "63 C4"},
          {"00 20 00 96", "63 C4"},
          {"00 20 00 97", "90 00"}}},
        {"VERIFY P1 FF ends one finger's status, with no try spent", "bio-local",
         {{"00 21 00 96 0C 7F 2E 09 81 07 11 22 33 44 55 66 78", "63 C4"},
          {"00 21 00 96 0C 7F 2E 09 81 07 11 22 33 44 55 66 77", "90 00"},
          {"00 21 00 97 0C 7F 2E 09 81 07 77 66 55 44 33 22 11", "90 00"},
          {"00 20 FF 96", "90 00"},
          {"00 20 00 96", "63 C5"},
          {"00 20 00 97", "90 00"},
          {"00 CB 3F FF 04 5C 02 7F 77 00", "7F 77 0E 5F 01 01 01 9F 17 01 05 93 01 01 41 01 97 90 00"},
          {"00 20 FF 97", "90 00"},
          {"00 CB 3F FF 04 5C 02 7F 77 00", "7F 77 0E 5F 01 01 01 9F 17 01 05 93 01 01 41 01 FF 90 00"},
          {"00 20 FF 96 03 01 02 03", "6A 80"},
          {"00 20 FF 00", "6A 88"}}},
        {"global biometric reference", "bio-global",
         {{"00 21 00 16 0C 7F 2E 09 81 07 11 22 33 44 55 66 77", "90 00"},
          {"00 CB 3F FF 04 5C 02 7F 70 00", "7F 70 0E 5F 01 01 01 9F 17 01 05 93 01 01 41 01 16 90 00"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VirtualCard card(preset(row.presetName));
        card.powerOn();
        card.transmit(fromHex(select));
        // Steps of a row share one card, so counters and verified states carry over from step to
        // step and their order matters. The command is printed on failure because one row sends
        // many.
        for (const auto& step : row.steps) EXPECT_EQ(transmitHex(card, step.command), toHex(fromHex(step.expected))) << step.command;
    }
}

TEST(PivPins, Knobs) {
    CardState s = preset("tavrin-0242");
    // By default, selecting another application drops PIN 80, as the global PIN row above shows.
    // With this knob the status outlasts the SELECT of the storage applet.
    s.knobs.pinSurvivesSelect = true;
    VirtualCard card(s);
    card.powerOn();
    transmitHex(card, kSelectPivApp);
    EXPECT_EQ(transmitHex(card, "00 20 00 80 08 " + kUserPin), "90 00");
    transmitHex(card, kSelectStorage);
    EXPECT_TRUE(card.verified(0x80));

    s = preset("bio-local");
    s.knobs.biometricNeedsSm = true;
    card.setState(s);
    card.powerOn();
    transmitHex(card, kSelectPivApp);
    EXPECT_EQ(transmitHex(card, "00 21 00 96 0C 7F 2E 09 81 07 11 22 33 44 55 66 77"), "69 82");
    // 63 C5 shows that the refusal came before any comparison: the finger sent was the right one,
    // yet it is not verified and no try was spent.
    EXPECT_EQ(transmitHex(card, "00 20 00 96"), "63 C5");

    // Over contactless without secure messaging VERIFY of 96 and 97 fails, its status unchanged.
    s = preset("bio-local");
    s.contactless = true;
    card.setState(s);
    card.powerOn();
    transmitHex(card, kSelectPivApp);
    // The status is set directly because no VERIFY of 96 would succeed over this interface. It
    // gives the refused commands, P1 FF among them, something they must leave alone.
    card.setVerified(0x96, true);
    for (const char* command : {"00 20 FF 96", "00 20 00 96", "00 21 00 96 0C 7F 2E 09 81 07 11 22 33 44 55 66 77"})
        EXPECT_EQ(transmitHex(card, command), "69 82") << command;
    EXPECT_TRUE(card.verified(0x96));
    // The refusal concerns the fingers only: ending the status of PIN 80 with P1 FF still works
    // over contactless.
    EXPECT_EQ(transmitHex(card, "00 20 FF 80"), "90 00");
}

}  // namespace
}  // namespace vcard

namespace vcard {
namespace {

// The card keeps to the update rules it publishes: a certificate container's in 3FF6, a key
// slot's administration rule in 3FF7 for key deletion, import and generation, the rule of the
// card's interface; the administration key always; a card that publishes no rules takes the
// administration key alone.
TEST(PivAccessRules, UpdatesFollowThePublishedRules) {
    enum class Command { Certificate, DeleteKey, ImportKey, Generate };
    struct Row {
        const char* name;
        const char* presetName;
        std::array<std::uint8_t, 2> rule;  // contact and contactless update rule of 9D and its container
        std::vector<std::uint8_t> verified;
        const char* sw;  // for every command
    };
    // Rule 01 accepts PIN 80 or the global PIN but no finger, 0A a finger but not the PIN, 06 the
    // administration key alone, and 00 needs nothing. FF opens to no PIN, yet the administration
    // key still passes. Where the contact and contactless rules differ, the row shows which one
    // counts: {06, 01} with the PIN is refused on contact.
    const Row rows[] = {
        {"06 without a credential", "tavrin-0242", {0x06, 0x06}, {}, "69 82"},
        {"06 with the user PIN", "tavrin-0242", {0x06, 0x06}, {0x80}, "69 82"},
        {"06 with the SO PIN", "tavrin-0242", {0x06, 0x06}, {0x82}, "69 82"},
        {"06 with the administration key", "tavrin-0242", {0x06, 0x06}, {0x9B}, "90 00"},
        {"01 without a credential", "tavrin-0242", {0x01, 0x06}, {}, "69 82"},
        {"01 with the user PIN", "tavrin-0242", {0x01, 0x06}, {0x80}, "90 00"},
        {"01 with the global PIN", "tavrin-0242", {0x01, 0x06}, {0x00}, "90 00"},
        {"01 with a finger", "bio-local", {0x01, 0x06}, {0x96}, "69 82"},
        {"01 with the administration key", "tavrin-0242", {0x01, 0x06}, {0x9B}, "90 00"},
        {"04 with the user PIN", "tavrin-0242", {0x04, 0x06}, {0x80}, "90 00"},
        {"0A with a finger", "bio-local", {0x0A, 0x06}, {0x96}, "90 00"},
        {"0A with the user PIN", "bio-local", {0x0A, 0x06}, {0x80}, "69 82"},
        {"00 without a credential", "tavrin-0242", {0x00, 0x06}, {}, "90 00"},
        {"FF with the user PIN", "tavrin-0242", {0xFF, 0x06}, {0x80}, "69 82"},
        {"FF with the administration key", "tavrin-0242", {0xFF, 0xFF}, {0x9B}, "90 00"},
        {"the contactless rule does not count on contact", "tavrin-0242", {0x06, 0x01}, {0x80}, "69 82"},
        {"the contactless rule on contactless", "contactless-vci", {0x06, 0x00}, {}, "90 00"},
        {"the contact rule does not count on contactless", "contactless-vci", {0x01, 0x06}, {0x80}, "69 82"},
        {"the user PIN on contactless needs the virtual contact interface", "contactless-vci", {0x06, 0x01},
         {0x80}, "69 82"},
        {"the administration key on contactless", "contactless-vci", {0x06, 0x06}, {0x9B}, "90 00"},
        {"a card without 3FF6 and 3FF7: its slot rules 00 do not count", "piv-plain", {0x00, 0x00}, {}, "69 82"},
        {"a card without 3FF6 and 3FF7: the user PIN", "piv-plain", {0x01, 0x01}, {0x80}, "69 82"},
        {"a card without 3FF6 and 3FF7: the administration key", "piv-plain", {0x00, 0x00}, {0x9B}, "90 00"},
    };
    // All four commands aim at key slot 9D: its certificate container 5F C1 0B, an empty 53 under
    // tag 9D 02 to delete the key, tag 9D 11 to import one, and generation with 9D in P2. One
    // expected status word per row therefore fits each of them.
    const std::map<Command, std::pair<const char*, std::string>> commands = {
        {Command::Certificate, {"certificate", "00 DB 3F FF 0D 5C 03 5F C1 0B 53 06 70 02 30 00 FE 00"}},
        {Command::DeleteKey, {"key deletion", "00 DB 3F FF 06 5C 02 9D 02 53 00"}},
        {Command::ImportKey, {"key import", "00 DB 3F FF 08 5C 02 9D 11 53 02 50 00"}},
        {Command::Generate, {"generation", "00 47 00 9D 05 AC 03 80 01 11 00"}},
    };
    for (const Row& row : rows) {
        for (const auto& [command, named] : commands) {
            SCOPED_TRACE(std::string(row.name) + ", " + named.first);
            // The state is rebuilt for each pair of row and command, since a command that succeeds
            // changes the slot or the container that the next one would meet.
            CardState s = preset(row.presetName);
            Application& app = s.applications.at(0);
            KeySlot& slot = app.keys[0x9D];
            // Rules are stored as four bytes, two for contact and two for contactless. The second
            // of each pair, index 1 and index 3, governs updates.
            slot.rules[1] = row.rule[0];
            slot.rules[3] = row.rule[1];
            for (ContainerEntry& entry : app.containers)
                if (entry.tag == certificateTag(0x9D)) entry.rules = {0x00, row.rule[0], 0x00, row.rule[1]};
            // The container may be absent from the preset, so its earlier content is optional.
            // That way a refused write must also not create it.
            const std::optional<Bytes> certificateBefore = s.applications.at(0).objects.count(certificateTag(0x9D))
                                                               ? std::optional<Bytes>(app.objects.at(certificateTag(0x9D)))
                                                               : std::nullopt;
            const Bytes keyBefore = slot.key;
            // 3FF6 and 3FF7 are rebuilt from the edited rules before the card gets the state;
            // otherwise they would still publish the preset's rules. A preset without containers
            // publishes neither, and must stay that way for the last three rows.
            if (!app.containers.empty()) updateMakerObjects(app);
            VirtualCard card(s);
            card.powerOn();
            transmitHex(card, kSelectPivApp);
            // Credentials are marked as verified directly, the administration key 9B included, so
            // no row depends on a PIN value or an authentication exchange.
            for (std::uint8_t reference : row.verified) card.setVerified(reference, true);
            const Bytes answer = card.transmit(fromHex(named.second));
            ASSERT_GE(answer.size(), 2u);
            // Only the status word is compared, because a successful generation returns the public
            // key in front of it. The ASSERT above keeps end() - 2 inside the answer.
            EXPECT_EQ(toHex(Bytes(answer.end() - 2, answer.end())), row.sw);
            if (std::string(row.sw) == "69 82") {
                // A refusal changes nothing.
                const Application after = card.state().applications.at(0);
                EXPECT_EQ(after.keys.at(0x9D).key, keyBefore);
                EXPECT_EQ(after.objects.count(certificateTag(0x9D)) ? std::optional<Bytes>(after.objects.at(certificateTag(0x9D)))
                                                                    : std::nullopt,
                          certificateBefore);
            }
        }
    }
}

// The preset its user enrols on: 3FF7 names the user PIN for the administration of every key
// slot but 9B and the spare slots take any key; 3FF6 names it for every certificate container.
TEST(PivAccessRules, TheUserEnrolsOnTavrin0242User) {
    const CardState s = preset("tavrin-0242-user");
    const Application& app = s.applications.at(0);
    const Bytes keys = app.objects.at({0x3F, 0xF7});
    std::set<std::uint8_t> listed;
    // The records start after the tag and the length field. In the long form the low seven bits of
    // the second byte count the length bytes that follow: 468 bytes of records are written as 53
    // 82 01 D4, so the first record is at 2 + 2 = 4. A short length starts them at 2.
    for (std::size_t at = 2 + (keys[1] & 0x80 ? keys[1] & 0x7F : 0); at + 12 <= keys.size(); at += 12) {
        const std::uint8_t reference = keys[at];
        listed.insert(reference);
        SCOPED_TRACE(toHex(Bytes{reference}));
        if (reference == 0x9B) {
            // Index 9 is the contact administration rule, the second of the four rules at 8 to 11.
            // 9B stays with the administration key, so the user cannot replace that key with the
            // PIN.
            EXPECT_EQ(keys[at + 9], 0x06);
            continue;
        }
        EXPECT_EQ(keys[at + 9], 0x01) << "contact administration";
        EXPECT_EQ(keys[at + 11], 0x01) << "contactless administration";
        if (reference == 0x1A || reference == 0x1C || reference == 0x1D || reference == 0x1E) {
            EXPECT_EQ(keys[at + 2], 0x01) << "any key";
            // Only bit 0 of the flag byte tells whether a key is present; the other bits are
            // masked out because they may be set in an empty slot too.
            EXPECT_EQ(keys[at + 7] & 0x01, 0) << "empty";
        }
    }
    // One record is expected for each key slot and one more for 9B. As listed is a set, a repeated
    // reference cannot hide a missing one.
    EXPECT_EQ(listed.size(), keyReferences().size() + 1);
    const Bytes containers = app.objects.at({0x3F, 0xF6});
    std::size_t certificates = 0;
    for (std::size_t at = 2 + (containers[1] & 0x80 ? containers[1] & 0x7F : 0); at + 9 <= containers.size(); at += 9) {
        Bytes tag(containers.begin() + static_cast<std::ptrdiff_t>(at), containers.begin() + static_cast<std::ptrdiff_t>(at + 3));
        const bool certificate = std::any_of(keyReferences().begin(), keyReferences().end(), [&](std::uint8_t ref) {
            Bytes padded = certificateTag(ref);
            // The tag is padded on the left to the three bytes used in 3FF6: CA becomes 00 00 CA,
            // and a three-byte tag gets nothing inserted.
            padded.insert(padded.begin(), 3 - padded.size(), 0x00);
            return padded == tag;
        });
        if (!certificate) continue;
        ++certificates;
        // In a nine-byte record the rules begin at index 5, so 6 is the contact update rule and 8
        // the contactless one.
        EXPECT_EQ(containers[at + 6], 0x01) << toHex(tag);
        EXPECT_EQ(containers[at + 8], 0x01) << toHex(tag);
    }
    // Records of other containers were skipped, so this count shows that no slot's certificate
    // container is missing from 3FF6.
    EXPECT_EQ(certificates, keyReferences().size());

    // With the PIN alone the card takes a key made in a spare slot and its certificate.
    VirtualCard card(s);
    card.powerOn();
    transmitHex(card, kSelectPivApp);
    // The same generation is sent before and after the PIN, so the PIN alone accounts for the
    // change from 69 82 to 7F 49, the start of the returned public key.
    EXPECT_EQ(transmitHex(card, "00 47 00 1A 05 AC 03 80 01 11 00").substr(0, 5), "69 82");
    EXPECT_EQ(transmitHex(card, "00 20 00 80 08 " + kUserPin), "90 00");
    EXPECT_EQ(transmitHex(card, "00 47 00 1A 05 AC 03 80 01 11 00").substr(0, 5), "7F 49");
    EXPECT_EQ(transmitHex(card, "00 DB 3F FF 0A 5C 01 CA 53 05 70 01 30 FE 00"), "90 00");
    // The PIN also allows the key to be deleted again, through the same administration rule that
    // let it be generated.
    EXPECT_EQ(transmitHex(card, "00 DB 3F FF 06 5C 02 1A 02 53 00"), "90 00");
}

}  // namespace
}  // namespace vcard
