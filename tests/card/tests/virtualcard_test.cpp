/*
 * Drives a virtual PIV card with raw APDUs and checks its answers byte by byte, from command
 * parsing and object access to PIN handling, long answers, injected faults, the trace and the
 * saved state. A typical test builds a card from a preset, powers it on, selects the PIV
 * application and compares hex strings. This order matters, because a card without power gives no
 * answer and most PIV commands are refused until the application is selected. Tables of rows use a
 * new card per row, whereas the steps inside one row build on each other. Some tests place objects
 * or rights directly in the card to reach a state without the commands for it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include <unistd.h>

#include "tests/card/presets.h"
#include "tests/card/virtualcard.h"

namespace vcard {
namespace {

// P2 00 with an Le asks for the application template, so the answer is kTemplate followed by 90
// 00.
const std::string kSelectPiv = "00 A4 04 00 0B A0 00 00 03 08 00 00 10 00 01 00 00";
// 61 11 { 4F 06 <PIX>, 79 07 { 4F 05 <NIST RID> } }
const std::string kTemplate = "61 11 4F 06 00 00 10 00 01 00 79 07 4F 05 A0 00 00 03 08";

// Sends hex and returns the whole answer as spaced upper-case hex, status word included. A card
// that gives no answer yields an empty string.
std::string tx(VirtualCard& card, const std::string& hex) { return toHex(card.transmit(fromHex(hex))); }

// An object of n bytes as GET DATA returns it: 53 82 LL LL, then a counting pattern.
Bytes bigObject(std::size_t n) {
    // The four bytes taken off are the header 53 82 LL LL. That form is used for contents of 256
    // to 65535 bytes, so n has to be at least 260; for n = 2048 the content has 2044 bytes, length
    // 07 FC.
    Bytes content(n - 4);
    // The step 7 is odd, so the values repeat only after 256 bytes. A piece that is lost or
    // shifted by less than that shows up in the comparison.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return tlv({0x53}, content);
}

// Sends a command and follows 61xx with GET RESPONSE (Le = SW2), as a T=0 reader would.
Bytes fetchAll(VirtualCard& card, const Bytes& command, std::uint16_t& sw, int& exchanges) {
    Bytes data;
    Bytes r = card.transmit(command);
    exchanges = 1;
    for (;;) {
        // Takes the data without the status word. The card has to be powered here, since an empty
        // answer has no two bytes to cut off.
        data.insert(data.end(), r.begin(), r.end() - 2);
        std::uint8_t sw1 = r[r.size() - 2], sw2 = r.back();
        // Any status other than 61xx ends the loop, errors too. The caller gets the data collected
        // so far and has to look at sw.
        if (sw1 != 0x61) {
            sw = static_cast<std::uint16_t>(sw1 << 8 | sw2);
            return data;
        }
        // SW2 is passed on as Le unchanged. This works for 61 00 as well, because an Le of 00
        // means 256 bytes, just as SW2 00 means 256 or more are waiting.
        r = card.transmit({0x00, 0xC0, 0x00, 0x00, sw2});
        ++exchanges;
    }
}

TEST(ParseCommand, ShortAndExtendedCases) {
    struct Row {
        const char* name;
        const char* apdu;
        bool ok;
        std::size_t nc;
        std::uint32_t ne;
        bool extended;
    };
    // ISO/IEC 7816-4 cases 1 to 4, short and extended.
    const Row rows[] = {
        {"case 1", "00 A4 00 00", true, 0, 0, false},
        {"case 2 short", "00 CA 00 7E 10", true, 0, 16, false},
        {"case 2 short Le 00 is 256", "00 C0 00 00 00", true, 0, 256, false},
        {"case 3 short", "00 A4 04 0C 02 3F 00", true, 2, 0, false},
        {"case 4 short", "00 A4 04 00 02 3F 00 00", true, 2, 256, false},
        {"case 2 extended Le 0000 is 65536", "00 CB 3F FF 00 00 00", true, 0, 65536, true},
        {"case 3 extended", "00 DB 3F FF 00 00 02 AA BB", true, 2, 0, true},
        {"case 4 extended", "00 CB 3F FF 00 00 02 AA BB 01 2C", true, 2, 300, true},
        {"too short", "00 A4 04", false, 0, 0, false},
        {"Lc beyond data", "00 A4 04 00 05 A0 00", false, 0, 0, false},
        {"six bytes with Lc 00", "00 A4 04 00 00 01", false, 0, 0, false},
        {"extended Lc 0000 with data", "00 DB 3F FF 00 00 00 AA", false, 0, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto c = parseCommand(fromHex(row.apdu));
        ASSERT_EQ(c.has_value(), row.ok);
        // A refused command has no fields to compare, and reading them from the empty result would
        // not be allowed.
        if (!row.ok) continue;
        EXPECT_EQ(c->data.size(), row.nc);
        EXPECT_EQ(c->ne, row.ne);
        EXPECT_EQ(c->extended, row.extended);
    }
}

TEST(VirtualCard, AnswersOfThePivApplication) {
    struct Row {
        const char* name;
        const char* before;  // command sent first ("" none), its answer ignored
        const char* command;
        std::string expected;
    };
    // The template has 2 + 17 = 19 bytes, hence 61 13 when no Le asked for it. An absent object
    // gives 6A 82 even if it is one that needs the PIN. The malformed PUT DATA gets 6A 80 although
    // no administration key was presented, so its form is judged before the rights are.
    const Row rows[] = {
        {"select full AID", "", kSelectPiv.c_str(), kTemplate + " 90 00"},
        {"select right-truncated to the RID", "", "00 A4 04 00 05 A0 00 00 03 08 00", kTemplate + " 90 00"},
        {"select without the version", "", "00 A4 04 00 09 A0 00 00 03 08 00 00 10 00 00", kTemplate + " 90 00"},
        {"select without Le brings 61xx", "", "00 A4 04 00 05 A0 00 00 03 08", "61 13"},
        {"select without response data", "", "00 A4 04 0C 05 A0 00 00 03 08", "90 00"},
        {"select of an unknown AID", "", "00 A4 04 00 05 A0 00 00 00 99 00", "6A 82"},
        {"select of a longer AID than the card's", "", "00 A4 04 00 0C A0 00 00 03 08 00 00 10 00 01 00 01 00",
         "6A 82"},
        {"select next occurrence", "", "00 A4 04 02 05 A0 00 00 03 08 00", "6A 86"},
        {"get data before select", "", "00 CB 3F FF 03 5C 01 7E 00", "6D 00"},
        {"get data discovery object", kSelectPiv.c_str(), "00 CB 3F FF 03 5C 01 7E 00",
         "7E 12 4F 0B A0 00 00 03 08 00 00 10 00 01 00 5F 2F 02 40 00 90 00"},
        {"get data of a missing object", kSelectPiv.c_str(), "00 CB 3F FF 05 5C 03 5F C1 05 00", "6A 82"},
        {"get data of a PIN-protected object", kSelectPiv.c_str(), "00 CB 3F FF 05 5C 03 5F C1 03 00", "6A 82"},
        {"get data with P1P2 other than 3FFF", kSelectPiv.c_str(), "00 CB 3F 00 03 5C 01 7E 00", "6A 86"},
        {"get data without a tag list", kSelectPiv.c_str(), "00 CB 3F FF 03 53 01 7E 00", "6A 80"},
        {"get data with a broken tag list", kSelectPiv.c_str(), "00 CB 3F FF 03 5C 05 7E 00", "6A 80"},
        {"put data of a malformed object", kSelectPiv.c_str(), "00 DB 3F FF 06 5C 01 7E 53 05 00", "6A 80"},
        {"GET RESPONSE with nothing pending", "", "00 C0 00 00 00", "69 85"},
        {"GET RESPONSE after another command", "00 A4 04 00 05 A0 00 00 03 08", "00 C0 00 00 13",
         kTemplate + " 90 00"},
        {"unknown instruction", kSelectPiv.c_str(), "00 FE 00 00", "6D 00"},
        {"proprietary class", kSelectPiv.c_str(), "80 CB 3F FF 03 5C 01 7E 00", "6E 00"},
        {"logical channel 1", "", "01 A4 04 00 05 A0 00 00 03 08 00", "68 81"},
        {"UID on a contact card", "", "FF CA 00 00 00", "6E 00"},
        {"malformed APDU", "", "00 A4 04 00 05 A0", "67 00"},
        {"select MF deselects", kSelectPiv.c_str(), "00 A4 00 00", "90 00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VirtualCard card(preset("piv"));
        card.powerOn();
        // The answer is ignored here. A wrong one shows up in the command that follows, which
        // depends on the selection or on the pending data.
        if (*row.before) card.transmit(fromHex(row.before));
        // Passing the expected text through fromHex and toHex brings it to the same spacing as the
        // answer.
        EXPECT_EQ(tx(card, row.command), toHex(fromHex(row.expected)));
    }
}

TEST(VirtualCard, PinProtectedObjectNeedsThePin) {
    VirtualCard card(preset("piv"));
        card.powerOn();
    // Written straight into the card, without PUT DATA and the administration key that it needs.
    card.putObject(fromHex("5FC103"), fromHex("53 02 BC 00"));
    tx(card, kSelectPiv);
    // The object exists now, so the missing PIN is reported as 69 82. Without the object the same
    // command gives 6A 82.
    EXPECT_EQ(tx(card, "00 CB 3F FF 05 5C 03 5F C1 03 00"), "69 82");
    // Sets the verified status directly, without a VERIFY command; 80 is the reference of the PIN.
    card.setVerified(0x80, true);
    EXPECT_EQ(tx(card, "00 CB 3F FF 05 5C 03 5F C1 03 00"), "53 02 BC 00 90 00");
}

const std::string kPin = "31 32 33 34 35 36 FF FF";
// Differs from the right PIN in its last digit only, with the same length and filling, so it
// counts as a wrong try and not as malformed data.
const std::string kWrongPin = "31 32 33 34 35 37 FF FF";
// The PUK uses all eight bytes as digits, so it has no FF filling.
const std::string kPuk = "31 32 33 34 35 36 37 38";
const std::string kNewPin = "37 37 37 37 37 37 FF FF";
// The command for the PIN, reference 80. The argument has to be the full eight bytes in hex, since
// the Lc is fixed at 08.
std::string verifyPin(const std::string& pin) { return "00 20 00 80 08 " + pin; }

TEST(VirtualCard, PinAndPukCommands) {
    struct Step {
        std::string command, expected;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;  // after SELECT of the PIV application
    };
    const std::string blockPin = verifyPin(kWrongPin);
    // 63 CX gives the tries left in its last digit, so three wrong PINs answer 63 C2, 63 C1 and
    // then 69 83 for blocked. CHANGE REFERENCE DATA draws on the same counter as VERIFY. RESET
    // RETRY COUNTER uses that of the PUK: a wrong PUK leaves the PIN counter alone, a right one
    // sets the PIN back to three tries but does not verify it, hence 63 C3 afterwards. Commands
    // with a wrong length or P1 cost no try, as the status query after the Lc 0C case shows.
    const Row rows[] = {
        {"right PIN", {{verifyPin(kPin), "90 00"}, {"00 20 00 80", "90 00"}}},
        {"wrong PIN counts down and blocks; the right PIN is refused then",
         {{blockPin, "63 C2"}, {blockPin, "63 C1"}, {blockPin, "69 83"}, {verifyPin(kPin), "69 83"},
          {"00 20 00 80", "69 83"}}},
        {"a right PIN resets the tries", {{blockPin, "63 C2"}, {verifyPin(kPin), "90 00"}, {"00 20 00 80", "90 00"},
                                          {blockPin, "63 C2"}, {"00 20 00 80", "63 C2"}}},
        {"status query before and after VERIFY", {{"00 20 00 80", "63 C3"}, {verifyPin(kPin), "90 00"},
                                                  {"00 20 00 80", "90 00"}}},
        {"P1 FF forgets the verification", {{verifyPin(kPin), "90 00"}, {"00 20 FF 80", "90 00"},
                                            {"00 20 00 80", "63 C3"}}},
        {"P1 FF with data", {{"00 20 FF 80 08 " + kPin, "6A 80"}}},
        {"Lc 0C", {{"00 20 00 80 0C " + kPin + " FF FF FF FF", "6A 80"}, {"00 20 00 80", "63 C3"}}},
        {"unknown reference", {{"00 20 00 9B 08 " + kPin, "6A 88"}, {"00 20 00 82", "6A 88"}}},
        {"other P1", {{"00 20 01 80 08 " + kPin, "6A 86"}}},
        {"PUK status", {{"00 20 00 81", "63 C3"}}},
        {"change with the right current PIN",
         {{"00 24 00 80 10 " + kPin + " " + kNewPin, "90 00"}, {verifyPin(kPin), "63 C2"},
          {verifyPin(kNewPin), "90 00"}}},
        {"change with a wrong current PIN",
         {{"00 24 00 80 10 " + kWrongPin + " " + kNewPin, "63 C2"}, {verifyPin(kNewPin), "63 C1"},
          {"00 24 00 80 10 " + kWrongPin + " " + kNewPin, "69 83"},
          {"00 24 00 80 10 " + kPin + " " + kNewPin, "69 83"}}},
        {"change with the wrong length", {{"00 24 00 80 08 " + kPin, "6A 80"}, {"00 24 01 80 08 " + kNewPin, "6A 86"}}},
        {"change of the PUK", {{"00 24 00 81 10 " + kPuk + " " + kNewPin, "90 00"}, {"00 20 00 81", "63 C3"},
                               {"00 2C 00 80 10 " + kPuk + " " + kPin, "63 C2"}}},
        {"reset with the PUK unblocks a blocked PIN",
         {{blockPin, "63 C2"}, {blockPin, "63 C1"}, {blockPin, "69 83"},
          {"00 2C 00 80 10 " + kPuk + " " + kNewPin, "90 00"}, {"00 20 00 80", "63 C3"},
          {verifyPin(kNewPin), "90 00"}}},
        {"reset with a wrong PUK counts the PUK down",
         {{blockPin, "63 C2"}, {"00 2C 00 80 10 " + kWrongPin + " " + kNewPin, "63 C2"}, {"00 20 00 81", "63 C2"},
          {"00 20 00 80", "63 C2"}, {verifyPin(kPin), "90 00"}}},
        {"a blocked PUK refuses even the right PUK",
         {{"00 2C 00 80 10 " + kWrongPin + " " + kNewPin, "63 C2"},
          {"00 2C 00 80 10 " + kWrongPin + " " + kNewPin, "63 C1"},
          {"00 2C 00 80 10 " + kWrongPin + " " + kNewPin, "69 83"}, {"00 2C 00 80 10 " + kPuk + " " + kNewPin, "69 83"},
          {verifyPin(kPin), "90 00"}}},
        {"reset without a resetting code needs the administration key", {{"00 2C 02 80 08 " + kNewPin, "69 82"}, {"00 2C 03 80", "6A 86"}}},
        {"reset of another reference or with the wrong length",
         {{"00 2C 00 81 10 " + kPuk + " " + kNewPin, "6A 88"}, {"00 2C 00 80 08 " + kPuk, "6A 80"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VirtualCard card(preset("piv"));
        card.powerOn();
        tx(card, kSelectPiv);
        // The steps share one card, so each expected counter depends on those before it. The
        // command is printed on a failure, because the row name alone does not tell the step.
        for (const auto& step : row.steps) EXPECT_EQ(tx(card, step.command), toHex(fromHex(step.expected))) << step.command;
    }
}

TEST(VirtualCard, PinCommandsNeedASelectedApplication) {
    VirtualCard card(preset("piv"));
    card.powerOn();
    // Without a selected application the instruction is unknown, and the refused VERIFY must not
    // touch the counter either.
    EXPECT_EQ(tx(card, verifyPin(kPin)), "6D 00");
    EXPECT_EQ(card.referenceData(0x80)->triesLeft, 3u);
}

TEST(VirtualCard, TriesNeverShowMoreThanFifteen) {
    VirtualCard card(preset("piv"));
    // The second value is the retry limit and the third the tries left. Both lie above 15, the
    // largest number that the single hex digit in 63 CX can hold.
    card.setReferenceData(0x80, {fromHex(kPin), 20, 20, {}, false});
    card.powerOn();
    tx(card, kSelectPiv);
    EXPECT_EQ(tx(card, "00 20 00 80"), "63 CF");
    // One try is gone and 19 are left, but the digit still shows its maximum F. Only a step from
    // 15 to 14 becomes visible, as the last check shows with CE.
    EXPECT_EQ(tx(card, verifyPin(kWrongPin)), "63 CF");
    card.setReferenceData(0x80, {fromHex(kPin), 20, 15, {}, false});
    EXPECT_EQ(tx(card, verifyPin(kWrongPin)), "63 CE");
}

TEST(VirtualCard, PinProtectedObjectAfterVerify) {
    VirtualCard card(preset("piv"));
    card.powerOn();
    card.putObject(fromHex("5FC103"), fromHex("53 02 BC 00"));
    const std::string getFingerprints = "00 CB 3F FF 05 5C 03 5F C1 03 00";
    tx(card, kSelectPiv);
    // Uses up a try and gives no right, so the object stays closed until the right PIN follows.
    EXPECT_EQ(tx(card, verifyPin(kWrongPin)), "63 C2");
    EXPECT_EQ(tx(card, getFingerprints), "69 82");
    EXPECT_EQ(tx(card, verifyPin(kPin)), "90 00");
    EXPECT_EQ(tx(card, getFingerprints), "53 02 BC 00 90 00");
    // A failed VERIFY drops the verification.
    EXPECT_EQ(tx(card, verifyPin(kWrongPin)), "63 C2");
    EXPECT_EQ(tx(card, getFingerprints), "69 82");
}

// The verification is volatile: gone after power events and the selection of another
// application; the tries are not.
TEST(VirtualCard, SecurityStatusIsVolatileTheTriesAreNot) {
    Application other;
    other.name = "other";
    other.aid = fromHex("A0 00 00 00 99 01");
    // The other application has a PIN of its own under the same reference 80, so the test would
    // notice if the two were mixed up.
    other.references[0x80] = {fromHex(kPin), 3, 3, {}, false};
    struct Row {
        const char* name;
        std::function<void(VirtualCard&)> event;
    };
    // Each event ends with the selection of the PIV application, because the status query
    // afterwards needs it. Loading saved JSON also needs a power-on first.
    const Row rows[] = {
        {"power off and on", [](VirtualCard& c) { c.powerOff(); c.powerOn(); tx(c, kSelectPiv); }},
        {"warm reset", [](VirtualCard& c) { c.reset(); tx(c, kSelectPiv); }},
        {"another application", [](VirtualCard& c) { tx(c, "00 A4 04 0C 06 A0 00 00 00 99 01"); tx(c, kSelectPiv); }},
        {"saved and loaded", [](VirtualCard& c) { std::string j = c.saveJson(); c.loadJson(j); c.powerOn(); tx(c, kSelectPiv); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CardState s = preset("piv");
        s.applications.push_back(other);
        VirtualCard card(s);
        card.powerOn();
        tx(card, kSelectPiv);
        // The three commands leave a counter of two: wrong takes one, right restores all three,
        // wrong takes one again. The PIN is then unverified.
        EXPECT_EQ(tx(card, verifyPin(kWrongPin)), "63 C2");
        EXPECT_EQ(tx(card, verifyPin(kPin)), "90 00");
        EXPECT_EQ(tx(card, verifyPin(kWrongPin)), "63 C2");
        EXPECT_EQ(tx(card, "00 20 00 81"), "63 C3");
        // Sets the verification again without restoring the tries, which a right VERIFY would do.
        // The event thus finds something to clear and a counter worth keeping.
        card.setVerified(0x80, true);
        row.event(card);
        EXPECT_FALSE(card.verified(0x80));
        // The query answers 90 00 while the PIN is verified and the counter otherwise, so this one
        // check shows that the verification is gone and the two tries are still there.
        EXPECT_EQ(tx(card, "00 20 00 80"), "63 C2");
    }
}

TEST(VirtualCard, TriesSurviveTheStateFile) {
    // The process number keeps tests that run side by side from using the same file.
    const std::string path = ::testing::TempDir() + "vcard-pin-state-" + std::to_string(::getpid()) + ".json";
    {
        // The inner block ends this card before the file is read, so the second card can know the
        // state only from the file.
        VirtualCard card(preset("piv"));
        card.powerOn();
        tx(card, kSelectPiv);
        EXPECT_EQ(tx(card, verifyPin(kWrongPin)), "63 C2");
        // A wrong PUK takes one try from the PUK, not from the PIN, so both counters stand at two
        // when the state is saved.
        EXPECT_EQ(tx(card, "00 2C 00 80 10 " + kWrongPin + " " + kNewPin), "63 C2");
        card.saveFile(path);
    }
    VirtualCard card;
    card.loadFile(path);
    // Removed before the first ASSERT, which could leave the test early and the file behind.
    std::remove(path.c_str());
    ASSERT_TRUE(card.referenceData(0x80));
    EXPECT_EQ(toHex(card.referenceData(0x80)->value), kPin);
    EXPECT_EQ(card.referenceData(0x80)->triesLeft, 2u);
    EXPECT_EQ(card.referenceData(0x81)->triesLeft, 2u);
    card.powerOn();
    tx(card, kSelectPiv);
    EXPECT_EQ(tx(card, "00 20 00 80"), "63 C2");
    EXPECT_EQ(tx(card, "00 20 00 81"), "63 C2");

    // A counter above its limit or a key reference of two bytes is no state.
    EXPECT_THROW(card.loadJson(R"({"applications": [{"aid": "A0", "references": {"80": {"value": "31", "retryLimit": 3, "triesLeft": 4}}}]})"),
                 std::invalid_argument);
    EXPECT_THROW(card.loadJson(R"({"applications": [{"aid": "A0", "references": {"8000": {"value": "31"}}}]})"),
                 std::invalid_argument);
}

TEST(VirtualCard, LongObjectThroughLeAndGetResponse) {
    const Bytes object = bigObject(2048);
    const Bytes getData = fromHex("00 CB 3F FF 05 5C 03 5F C1 05");
    struct Row {
        const char* name;
        const char* presetName;
        Bytes le;
        int exchanges;  // command plus GET RESPONSEs
    };
    // 2048 bytes are 8 pieces of 256. With a short Le of 00 the first answer already carries one
    // piece, so seven GET RESPONSE commands follow, 8 exchanges in all. Without an Le the first
    // answer is only 61 00 and all eight pieces have to be fetched, which makes 9. An extended Le
    // brings everything at once.
    const Row rows[] = {
        {"T=1 extended Le 0000 asks for all of it", "piv", {0x00, 0x00}, 1},
        {"T=1 extended Le as long as the object", "piv", {0x08, 0x00}, 1},
        {"T=1 short Le 00 gives 256 bytes and 61 00", "piv", {0x00}, 8},
        {"T=1 without Le", "piv", {}, 9},
        {"T=0 case 4 without Le", "piv-t0", {}, 9},
        {"T=0 short Le 00", "piv-t0", {0x00}, 8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VirtualCard card(preset(row.presetName));
        card.powerOn();
        card.putObject(fromHex("5FC105"), object);
        tx(card, kSelectPiv);
        Bytes command = getData;
        // A two-byte Le is valid only together with an extended Lc. The insertion turns the Lc 05
        // at index 4 into 00 00 05.
        if (row.le.size() == 2) command.insert(command.begin() + 4, {0x00, 0x00});  // extended Lc
        command.insert(command.end(), row.le.begin(), row.le.end());
        std::uint16_t sw = 0;
        int exchanges = 0;
        EXPECT_EQ(fetchAll(card, command, sw, exchanges), object);
        EXPECT_EQ(sw, 0x9000);
        EXPECT_EQ(exchanges, row.exchanges);
    }
}

TEST(VirtualCard, GetResponseHonoursItsLe) {
    VirtualCard card(preset("piv"));
        card.powerOn();
    card.putObject(fromHex("5FC105"), bigObject(300));
    tx(card, kSelectPiv);
    Bytes first = card.transmit(fromHex("00 CB 3F FF 05 5C 03 5F C1 05 00"));
    // 256 data bytes and the status word. Of the 300 bytes, 44 are still waiting.
    ASSERT_EQ(first.size(), 258u);
    EXPECT_EQ(toHex(Bytes(first.end() - 2, first.end())), "61 2C");  // 44 left
    Bytes chunk = card.transmit(fromHex("00 C0 00 00 10"));
    // 16 bytes as asked and the status word. 44 - 16 = 28 are left, which is the 1C in SW2.
    EXPECT_EQ(chunk.size(), 18u);
    EXPECT_EQ(toHex(Bytes(chunk.end() - 2, chunk.end())), "61 1C");
    EXPECT_EQ(tx(card, "00 C0 00 00"), "67 00");  // no Le: a fault of the reader, reported
    // Asks for exactly the 28 bytes left. That they still come shows that the refused GET RESPONSE
    // before it did not discard them.
    Bytes rest = card.transmit(fromHex("00 C0 00 00 1C"));
    EXPECT_EQ(rest.size(), 30u);
    EXPECT_EQ(toHex(Bytes(rest.end() - 2, rest.end())), "90 00");
}

TEST(VirtualCard, ExtendedApduRefusedOnT0) {
    VirtualCard card(preset("piv-t0"));
        card.powerOn();
    tx(card, kSelectPiv);
    // T=0 has no form for extended lengths. The same command has to go through ENVELOPE, as
    // EnvelopeCarriesALongCommandOnT0 does.
    EXPECT_EQ(tx(card, "00 CB 3F FF 00 00 03 5C 01 7E 00 00"), "67 00");
}

TEST(VirtualCard, PutDataStoresAndRemoves) {
    VirtualCard card(preset("piv"));
        card.powerOn();
    tx(card, kSelectPiv);
    ASSERT_TRUE(authenticateAdministrator(card));
    EXPECT_EQ(tx(card, "00 DB 3F FF 0A 5C 03 5F C1 09 53 03 01 02 03"), "90 00");
    // The object is stored with its 53 header, the form in which GET DATA returns it.
    EXPECT_EQ(toHex(*card.object(fromHex("5FC109"))), "53 03 01 02 03");
    // A bare discovery object.
    EXPECT_EQ(tx(card, "00 DB 3F FF 05 7E 03 4F 01 AA"), "90 00");
    // A discovery object is sent without a tag list, since its own tag 7E says where it goes. It
    // replaces the one from the preset.
    EXPECT_EQ(tx(card, "00 CB 3F FF 03 5C 01 7E 00"), "7E 03 4F 01 AA 90 00");
    // An empty 53 removes the object.
    EXPECT_EQ(tx(card, "00 DB 3F FF 07 5C 03 5F C1 09 53 00"), "90 00");
    EXPECT_FALSE(card.object(fromHex("5FC109")).has_value());
}

TEST(VirtualCard, CommandChainingJoinsTheData) {
    const Bytes object = bigObject(700);
    // 5 bytes of tag list and 700 of object make 705, sent as 255 + 255 + 195 bytes. This explains
    // the three PUT DATA commands counted below.
    Bytes data = concat({fromHex("5C 03 5F C1 05"), object});
    VirtualCard card(preset("piv-t0"));
        card.powerOn();
    tx(card, kSelectPiv);
    ASSERT_TRUE(authenticateAdministrator(card));
    std::size_t off = 0;
    while (off < data.size()) {
        std::size_t n = std::min<std::size_t>(255, data.size() - off);
        bool last = off + n == data.size();
        // Bit 10 in the class byte says that more follows. Only the last command clears it, and
        // only then does the card store the object.
        Bytes cmd = {static_cast<std::uint8_t>(last ? 0x00 : 0x10), 0xDB, 0x3F, 0xFF, static_cast<std::uint8_t>(n)};
        cmd.insert(cmd.end(), data.begin() + static_cast<std::ptrdiff_t>(off),
                   data.begin() + static_cast<std::ptrdiff_t>(off + n));
        EXPECT_EQ(toHex(card.transmit(cmd)), "90 00");
        off += n;
    }
    EXPECT_EQ(card.object(fromHex("5FC105")), object);
    EXPECT_EQ(card.apduCount(0xDB), 3u);

    // A different command in the middle of a chain ends it.
    EXPECT_EQ(tx(card, "10 DB 3F FF 02 5C 03"), "90 00");
    // The card expected the rest of the chain and answers 68 83. This also ends the chain, so the
    // same GET DATA works when it is sent once more.
    EXPECT_EQ(tx(card, "00 CB 3F FF 03 5C 01 7E 00"), "68 83");
    EXPECT_EQ(tx(card, "00 CB 3F FF 03 5C 01 7E 00").substr(0, 5), "7E 12");
}

TEST(VirtualCard, EnvelopeCarriesALongCommandOnT0) {
    VirtualCard card(preset("piv-t0"));
        card.powerOn();
    tx(card, kSelectPiv);
    // An extended GET DATA split into ENVELOPE commands, closed by an empty ENVELOPE.
    Bytes inner = fromHex("00 CB 3F FF 00 00 03 5C 01 7E 00 00");
    // The first piece is the header and the 00 that marks the extended form. The cut may fall
    // anywhere, because the card reads the command only after joining the pieces.
    EXPECT_EQ(toHex(card.transmit(concat({fromHex("00 C2 00 00 05"), Bytes(inner.begin(), inner.begin() + 5)}))),
              "90 00");
    EXPECT_EQ(toHex(card.transmit(concat({fromHex("00 C2 00 00 07"), Bytes(inner.begin() + 5, inner.end())}))),
              "90 00");
    // The empty ENVELOPE says that the command is complete and makes the card run it. The
    // discovery object has 2 + 18 = 20 bytes, hence 61 14, to be fetched with GET RESPONSE as
    // usual on T=0.
    EXPECT_EQ(tx(card, "00 C2 00 00"), "61 14");
    EXPECT_EQ(tx(card, "00 C0 00 00 14"), "7E 12 4F 0B A0 00 00 03 08 00 00 10 00 01 00 5F 2F 02 40 00 90 00");
}

TEST(VirtualCard, PowerEventsClearVolatileState) {
    struct Row {
        const char* name;
        // A pointer to a member function, so that the same checks run after each of the three
        // events.
        void (VirtualCard::*event)();
    };
    const Row rows[] = {{"reset", &VirtualCard::reset},
                        {"power off and on", &VirtualCard::powerOff},
                        {"power on again", &VirtualCard::powerOn}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VirtualCard card(preset("piv"));
        card.powerOn();
        // Longer than 256 bytes, so a GET DATA with a short Le leaves 344 of them pending for the
        // event to clear.
        card.putObject(fromHex("5FC105"), bigObject(600));
        tx(card, kSelectPiv);
        card.setVerified(0x80, true);
        tx(card, "00 CB 3F FF 05 5C 03 5F C1 05 00");  // leaves a pending answer
        (card.*row.event)();
        // The card has to be powered for the checks below, which the power-off row would otherwise
        // not be.
        card.powerOn();
        EXPECT_EQ(card.selectedApplication(), -1);
        EXPECT_FALSE(card.verified(0x80));
        // 69 85 means that nothing is pending; a leftover of the old session would come back as
        // data.
        EXPECT_EQ(tx(card, "00 C0 00 00 00"), "69 85");
        EXPECT_EQ(tx(card, "00 CB 3F FF 03 5C 01 7E 00"), "6D 00");
    }
}

TEST(VirtualCard, UnpoweredCardGivesNoAnswer) {
    VirtualCard card(preset("piv"));
    // A new card starts without power. It then gives no bytes at all, not even a status word, as a
    // card that is not there.
    EXPECT_TRUE(card.transmit(fromHex(kSelectPiv)).empty());
    card.powerOn();
    card.powerOff();
    EXPECT_TRUE(card.transmit(fromHex(kSelectPiv)).empty());
}

TEST(VirtualCard, ContactlessAnswersTheUid) {
    VirtualCard card(preset("piv-cl"));
        card.powerOn();
    EXPECT_EQ(tx(card, "FF CA 00 00 00"), "04 4B 56 43 41 52 44 90 00");
    // The UID has seven bytes. A shorter Le is not served with a part of it but answered with 6C
    // and the right length.
    EXPECT_EQ(tx(card, "FF CA 00 00 04"), "6C 07");
    EXPECT_EQ(tx(card, "FF CA 01 00 00"), "6A 81");
}

TEST(VirtualCard, FaultRules) {
    VirtualCard card(preset("piv"));
        card.powerOn();
    FaultRule status;
    status.name = "second select fails";
    status.pattern = fromHex("00 A4 04");
    // The rule lets its first match pass and then fires once, so only the second of the three
    // equal commands below gets the false status.
    status.skip = 1;
    status.times = 1;
    status.sw = 0x6A82;
    card.addFault(status);
    EXPECT_EQ(tx(card, kSelectPiv), kTemplate + " 90 00");
    EXPECT_EQ(tx(card, kSelectPiv), "6A 82");
    EXPECT_EQ(tx(card, kSelectPiv), kTemplate + " 90 00");
    EXPECT_EQ(card.state().faults[0].fired, 1u);
    // Every command that fits the pattern counts as matched, also the one skipped and the one
    // after the rule was used up. Only fired tells how often it took effect.
    EXPECT_EQ(card.state().faults[0].matched, 3u);

    card.clearFaults();
    FaultRule masked;
    masked.name = "any GET DATA, with data";
    masked.pattern = fromHex("00 CA 00 00");
    // Bits that are zero in the mask are not compared. FE drops the lowest bit of the instruction,
    // so CA and CB both match, and the zero bytes admit any P1 and P2.
    masked.mask = fromHex("FF FE 00 00");  // CA and CB
    // With -1 the rule is not used up, so both commands below get its answer.
    masked.times = -1;
    masked.sw = 0x6282;
    // The rule's data stands before its status word, which gives AB 62 82.
    masked.data = fromHex("AB");
    card.addFault(masked);
    EXPECT_EQ(tx(card, "00 CB 3F FF 03 5C 01 7E 00"), "AB 62 82");
    EXPECT_EQ(tx(card, "00 CA 00 7E 00"), "AB 62 82");

    card.clearFaults();
    FaultRule delay;
    delay.name = "slow";
    delay.pattern = fromHex("00 CB");
    delay.action = FaultRule::Action::Delay;
    delay.delayMs = 250;
    card.addFault(delay);
    // exchange() returns the delay and the drop beside the response, which the plain bytes of
    // transmit() cannot show.
    Answer a = card.exchange(fromHex("00 CB 3F FF 03 5C 01 7E 00"));
    EXPECT_EQ(a.delayMs, 250u);
    // A delay leaves the answer as it is: the object still comes from the card itself.
    EXPECT_EQ(toHex(a.response).substr(0, 5), "7E 12");

    card.clearFaults();
    FaultRule drop;
    drop.name = "card pulled";
    drop.pattern = fromHex("00 CB");
    drop.action = FaultRule::Action::Drop;
    card.addFault(drop);
    a = card.exchange(fromHex("00 CB 3F FF 03 5C 01 7E 00"));
    EXPECT_TRUE(a.drop);
    EXPECT_TRUE(a.response.empty());
    // A drop acts like pulling the card: no response, and the power is off until the next
    // power-on.
    EXPECT_FALSE(card.powered());
}

TEST(VirtualCard, CounterAndTrace) {
    VirtualCard card(preset("piv"));
        card.powerOn();
    std::vector<std::string> sunk;
    // Set only after the power-on, so the sink misses the first line: it gets the four lines of
    // two exchanges, while the trace holds five.
    card.setTraceSink([&](const std::string& l) { sunk.push_back(l); });
    tx(card, "00 A4 04 00 05 A0 00 00 03 08");
    tx(card, "00 C0 00 00 13");
    EXPECT_EQ(card.apduCount(), 2u);
    EXPECT_EQ(card.apduCount(0xC0), 1u);
    std::vector<std::string> t = card.trace();
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0], "<> power on");
    EXPECT_EQ(t[1], "-> 00 A4 04 00 05 A0 00 00 03 08");
    EXPECT_EQ(t[2], "<- 61 13");
    EXPECT_EQ(sunk.size(), 4u);
    // The counters and the trace are separate stores, and each has its own call to clear it.
    card.resetCounters();
    card.clearTrace();
    EXPECT_EQ(card.apduCount(), 0u);
    EXPECT_TRUE(card.trace().empty());
}

TEST(VirtualCard, TheTraceKeepsItsLastLinesAndTheCounterEveryApdu) {
    VirtualCard card(preset("piv"));
    card.powerOn();
    // Only the trace is limited. Six commands write two lines each, of which the last three stay:
    // an old answer, the GET RESPONSE and its answer. The counter still reaches 6.
    card.setTraceLimit(3);
    for (int i = 0; i < 5; ++i) tx(card, "00 A4 04 00 05 A0 00 00 03 08");
    tx(card, "00 C0 00 00 13");
    EXPECT_EQ(card.apduCount(), 6u);
    const std::vector<std::string> t = card.trace();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[1], "-> 00 C0 00 00 13");
    // A lower limit also cuts what is already stored, without waiting for the next line.
    card.setTraceLimit(1);
    EXPECT_EQ(card.trace().size(), 1u);
}

TEST(VirtualCard, StateRoundTripsThroughJson) {
    VirtualCard card(preset("piv-t0"));
        card.powerOn();
    card.putObject(fromHex("5FC105"), bigObject(400));
    // A fault rule and a large object are part of the state, so the round trip has to carry them
    // as well as the protocol.
    FaultRule f;
    f.name = "x";
    f.pattern = fromHex("00 CB");
    f.times = 2;
    f.action = FaultRule::Action::Delay;
    f.delayMs = 5;
    card.addFault(f);
    std::string json = card.saveJson();

    VirtualCard copy;
    copy.loadJson(json);
    // Saving the copy again has to give the same text, which covers every field that is saved,
    // also those without a check of their own.
    EXPECT_EQ(copy.saveJson(), json);
    EXPECT_EQ(copy.protocol(), Protocol::T0);
    EXPECT_EQ(copy.object(fromHex("5FC105")), bigObject(400));
    copy.powerOn();
    // Both cards start a new session, so that the three commands meet the same conditions. The
    // second matches the delay rule on either side and the third fetches the object.
    card.powerOn();
    for (const auto& c : {kSelectPiv, std::string("00 CB 3F FF 05 5C 03 5F C1 05"), std::string("00 C0 00 00 00")})
        EXPECT_EQ(tx(copy, c), tx(card, c));

    // A broken state changes nothing.
    EXPECT_THROW(copy.loadJson("{\"protocol\": \"T=2\"}"), std::invalid_argument);
    // An odd number of hex digits cannot be an ATR. The earlier state has to survive each failed
    // load, which the protocol check at the end confirms.
    EXPECT_THROW(copy.loadJson("{\"atr\": \"3B0\"}"), std::invalid_argument);
    EXPECT_THROW(copy.loadJson("not json"), std::invalid_argument);
    EXPECT_EQ(copy.protocol(), Protocol::T0);
}

TEST(Presets, AtrsAreWellFormed) {
    for (const auto& name : presetNames()) {
        SCOPED_TRACE(name);
        CardState s = preset(name);
        ASSERT_GE(s.atr.size(), 2u);
        EXPECT_EQ(s.atr[0], 0x3B);
        // The low half of T0 is the number of historical bytes, and the length of the whole ATR
        // follows from it in each of the three forms.
        std::size_t k = s.atr[1] & 0x0F;
        if (s.contactless) {
            // The form a PC/SC contactless reader builds: TS T0 TD1 80 TD2 01 historical TCK.
            ASSERT_EQ(s.atr.size(), 4 + k + 1);
            EXPECT_EQ(s.atr[1] & 0xF0, 0x80);
            EXPECT_EQ(s.atr[2], 0x80);
            EXPECT_EQ(s.atr[3], 0x01);
            std::uint8_t x = 0;
            // Starts at T0, because the check byte TCK does not cover TS. With TCK included the
            // XOR must be zero.
            for (std::size_t i = 1; i < s.atr.size(); ++i) x ^= s.atr[i];
            EXPECT_EQ(x, 0);
        } else if (s.protocol == Protocol::T1) {
            // TS T0 TD1 historical TCK; T0 to TCK XOR to zero (ISO/IEC 7816-3).
            ASSERT_EQ(s.atr.size(), 3 + k + 1);
            EXPECT_EQ(s.atr[2], 0x01);
            std::uint8_t x = 0;
            for (std::size_t i = 1; i < s.atr.size(); ++i) x ^= s.atr[i];
            EXPECT_EQ(x, 0);
        } else {
            // A card that offers only T=0 has no TCK, and these presets have no interface bytes
            // either: just TS, T0 and the historical bytes.
            EXPECT_EQ(s.atr.size(), 2 + k);
        }
    }
    EXPECT_THROW(preset("nope"), std::invalid_argument);
}

// The PACE card's answers to commands out of place or out of order; each row starts from a
// fresh card and sends its commands in turn.
TEST(VirtualCard, PaceCommandsOutOfPlace) {
    // Selects PACE: 80 holds the object identifier of the protocol and 83 the password reference.
    // The Lc 0F is 12 + 3 bytes; the rows below vary one of these parts at a time.
    const std::string mseCan = "00 22 C1 A4 0F 80 0A 04 00 7F 00 07 02 02 04 02 02 83 01 02";
    // The empty 7C asks for the first PACE step, and the class byte 10 says that further steps
    // follow. Without that bit the step is refused.
    const std::string step1 = "10 86 00 00 02 7C 00 00";
    // A failed step drops the run, so a repeated step 1 gets 69 85 until MSE is sent again. The
    // false mapping point is 04 and 64 bytes of 11; with the headers 7C 43 and 81 41 that makes 69
    // bytes, Lc 45. READ BINARY works only while EF.CardAccess is the current file, and selecting
    // another file, even a missing one, ends that.
    const struct {
        const char* name;
        const char* preset;
        std::vector<std::pair<std::string, std::string>> exchanges;  // command, the answer's status word
    } cases[] = {
        {"a card without PACE", "piv", {{mseCan, "6D 00"}, {"00 A4 02 0C 02 01 1C", "6A 82"}}},
        {"MSE with other P1 P2", "pace-ecdh", {{"00 22 81 A4 0F 80 0A 04 00 7F 00 07 02 02 04 02 02 83 01 02", "6A 86"}}},
        {"a protocol not offered", "pace-ecdh",
         {{"00 22 C1 A4 0F 80 0A 04 00 7F 00 07 02 02 04 04 02 83 01 02", "6A 80"}}},
        {"an offered protocol with another id", "pace-ecdh",
         {{"00 22 C1 A4 12 80 0A 04 00 7F 00 07 02 02 04 02 02 83 01 02 84 01 00", "6A 80"}}},
        {"no password reference", "pace-ecdh", {{"00 22 C1 A4 0C 80 0A 04 00 7F 00 07 02 02 04 02 02", "6A 80"}}},
        {"an unknown password", "pace-ecdh",
         {{"00 22 C1 A4 0F 80 0A 04 00 7F 00 07 02 02 04 02 02 83 01 05", "6A 88"}}},
        {"a step without MSE", "pace-ecdh", {{step1, "69 85"}}},
        {"step 1 as the last of the chain ends the run", "pace-ecdh",
         {{mseCan, "90 00"}, {"00 86 00 00 02 7C 00 00", "6A 80"}, {step1, "69 85"}}},
        {"step 1 with data", "pace-ecdh", {{mseCan, "90 00"}, {"10 86 00 00 04 7C 02 81 00 00", "6A 80"}}},
        {"step 1 without a template", "pace-ecdh", {{mseCan, "90 00"}, {"10 86 00 00 02 80 00 00", "6A 80"}}},
        {"step 1 with other P1 P2", "pace-ecdh", {{mseCan, "90 00"}, {"10 86 00 01 02 7C 00 00", "6A 86"}}},
        {"a mapping point off the curve", "pace-ecdh",
         {{mseCan, "90 00"},
          {step1, "90 00"},
          {"10 86 00 00 45 7C 43 81 41 04" + std::string(128, '1') + " 00", "6A 80"}}},
        {"a new MSE ends the run", "pace-ecdh", {{mseCan, "90 00"}, {step1, "90 00"}, {mseCan, "90 00"},
                                                  {"10 86 00 00 45 7C 43 81 41 04" + std::string(128, '1') + " 00", "6A 80"}}},
        {"EF.CardAccess with its FCP", "pace-ecdh", {{"00 A4 02 04 02 01 1C 00", "90 00"}, {"00 B0 00 00 01", "90 00"}}},
        {"READ BINARY without a current file", "pace-ecdh", {{"00 B0 00 00 01", "69 86"}}},
        {"READ BINARY past the end", "pace-ecdh", {{"00 A4 02 0C 02 01 1C", "90 00"}, {"00 B0 7F 00 01", "6B 00"}}},
        {"another file ends EF.CardAccess", "pace-ecdh",
         {{"00 A4 02 0C 02 01 1C", "90 00"}, {"00 A4 02 0C 02 01 1D", "90 00"}, {"00 B0 00 00 01", "69 86"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualCard card(preset(c.preset));
        card.powerOn();
        for (const auto& [command, sw] : c.exchanges) {
            const std::string answer = tx(card, command);
            // The last five characters are the status word, two bytes with a space between. Data
            // before it, such as the nonce or the FCP, is not compared here.
            EXPECT_EQ(answer.substr(answer.size() - 5), sw) << command;
        }
    }
    // The FCP tells the size of the file.
    VirtualCard card(preset("pace-ecdh"));
    card.powerOn();
    const std::size_t size = card.state().pace.cardAccess.size();
    // The FCP holds 4 + 3 + 4 = 11 bytes, hence 62 0B: the size in 80, the descriptor in 82 and
    // the file identifier 01 1C in 83. The high byte of the size is written as 00, so the file has
    // to be shorter than 256 bytes.
    EXPECT_EQ(tx(card, "00 A4 02 04 02 01 1C 00"),
              "62 0B 80 02 00 " + toHex(Bytes{static_cast<std::uint8_t>(size)}) + " 82 01 01 83 02 01 1C 90 00");
}

// The PACE side of the state survives the state file, knobs included.
TEST(VirtualCard, PaceStateRoundTripsThroughJson) {
    CardState state = preset("pace-im");
    // One try left and the three knobs are set on top of the preset, so the round trip has more to
    // carry than the preset alone.
    state.pace.passwords[3].triesLeft = 1;
    state.knobs.paceKeyFault = PaceKeyFault::Long;
    state.knobs.noCardAccess = true;
    state.knobs.readBinaryExactLe = true;
    VirtualCard card(state);
    VirtualCard copy;
    copy.loadJson(card.saveJson());
    const CardState loaded = copy.state();
    EXPECT_EQ(loaded.pace.cardAccess, state.pace.cardAccess);
    ASSERT_EQ(loaded.pace.offers.size(), 1u);
    // The offer is compared with an identifier built from its parts, the mapping and the cipher,
    // rather than with bytes copied from the state.
    EXPECT_EQ(loaded.pace.offers[0].oid, paceOid(kPaceImEcdh, kPaceAes128));
    EXPECT_EQ(loaded.pace.offers[0].parameterId, 13);
    EXPECT_EQ(loaded.pace.passwords.at(3).triesLeft, 1u);
    EXPECT_EQ(loaded.pace.passwords.at(2).retryLimit, 0u);
    EXPECT_EQ(loaded.knobs.paceKeyFault, PaceKeyFault::Long);
    EXPECT_TRUE(loaded.knobs.noCardAccess);
    EXPECT_TRUE(loaded.knobs.readBinaryExactLe);
    // An unknown word for a knob is an error and not silently the default. The same goes for a
    // password with more tries left than its limit, as with the PIN references.
    EXPECT_THROW(copy.loadJson(R"({"knobs": {"paceKeyFault": "loud"}})"), std::invalid_argument);
    EXPECT_THROW(copy.loadJson(R"({"pace": {"passwords": {"03": {"value": "31", "retryLimit": 1, "triesLeft": 2}}}})"),
                 std::invalid_argument);
}

}  // namespace
}  // namespace vcard
