// PACE through the terminal's classes against the virtual card's own PACE side, which shares no
// code with them: EF.CardAccess read and chosen from, every password kind, the mappings of the
// PACE presets, and the next command under ISO secure messaging answered by the card.
#include <gtest/gtest.h>

#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "platform/pcsc/winscard.h"
#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/symmetriccipher.h"
#include "scframework/iso7816/apdustacklayer.h"
#include "scframework/iso7816/scardreader.h"
#include "scframework/pace/cardaccess.h"
#include "scframework/pace/pace.h"
#include "scframework/pace/paceencapsulationlayer.h"
#include "scframework/pace/pacepasswords.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"

namespace {

namespace iso7816 = scframework::iso7816;
namespace pace = scframework::pace;
using iso7816::CommandApduBuffer;
using iso7816::ResponseApdu;
using Bytes = pace::PACE::Bytes;

std::string cardHex(const Bytes& b) { return scframework::core::bytesToHex(b.data(), b.size(), true); }
// The length comes from the string itself, so the characters map one to one to bytes and no
// terminator is added.
Bytes text(const std::string& s) { return Bytes(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

// The card behind the PC/SC reader of the in-process transport, with the ISO layer above it.
struct Terminal {
    // Each member is built from the one before it: the reader takes context, handle and protocol
    // from the connection, and the two layers hold a pointer to the member below. Because of those
    // pointers a Terminal must stay where it was built; a copied one would still point into the
    // original.
    explicit Terminal(vcard::VirtualCard& card)
        : connection(card),
          reader(connection.context, connection.handle, nullptr, connection.protocol, false),
          aggregation(&reader),
          layer(&aggregation) {}
    // Members are initialised in the order declared here, not in the order of the initialiser
    // list, so the connection has to stay first and the encapsulation layer last.
    vcard::InProcessConnection connection;
    iso7816::SCardReader reader;
    iso7816::ResponseAggregationLayer aggregation;
    pace::PaceEncapsulationLayer layer;
};

// The flags fill up from left to right and establish() returns at the first failed step, so the
// first false one tells where the run ended. The two pointers stay null unless the key agreement
// succeeded.
struct Outcome {
    bool nonce = false, mapping = false, keys = false, tokens = false;
    std::uint16_t lastSw = 0;
    std::unique_ptr<scframework::crypto::Hash> mac;
    std::unique_ptr<scframework::crypto::SymmetricCipher> cipher;
};

// The steps in the order a PACE establishment takes them.
Outcome establish(pace::PACE& protocol, int reference, int passwordType, const Bytes& password) {
    Outcome out;
    Bytes z, secret, cardKey, cardToken;
    out.nonce = protocol.requestEncryptedNonce(reference, z);
    if (!out.nonce) return out;
    // A wrong password goes unnoticed here: decryption just yields another nonce, both sides then
    // map to different parameters, and the mismatch shows only when the tokens are exchanged.
    const Bytes s = protocol.decryptNonce(passwordType, password, z);
    out.mapping = protocol.exchangeMappingData(secret);
    if (!out.mapping) return out;
    const auto mapped = protocol.mapNonce(s, secret);
    const auto key = protocol.createEphemeralKeyPair(mapped.get());
    // Without a key pair nothing is sent and the shared secret stays empty, so a failed key
    // generation and a rejected card key both end with keys false.
    const Bytes shared = key ? protocol.exchangeEphemeralKeys(*key, cardKey) : Bytes();
    out.keys = !shared.empty();
    if (!out.keys) return out;
    out.mac = protocol.deriveMacKey(shared);
    out.cipher = protocol.deriveEncryptionKey(shared);
    // The order of the operands matters: the keys are dereferenced only once both are known to
    // exist, and cardToken is filled by the exchange before it is verified. Each token covers the
    // other side's public key, which is why the exchange takes cardKey and the verification takes
    // the terminal's own key.
    out.tokens = out.mac && out.cipher && protocol.exchangeTokens(*out.mac, cardKey, cardToken) &&
                 protocol.verifyCardToken(*out.mac, *key, cardToken);
    return out;
}

// Returns 0 when the transmission fails or gives no response. That is no status word a card sends,
// so comparing with 0x9000 fails in that case too.
std::uint16_t getChuid(pace::PaceEncapsulationLayer& layer, Bytes& data) {
    CommandApduBuffer getData;
    getData.setIns(0xCB);
    getData.setP1(0x3F);
    getData.setP2(0xFF);
    // A tag list: 5C, length 03, then the three-byte tag 5F C1 02. The first test looks up the
    // same tag in the card's own objects to compare the contents.
    getData.setData(Bytes("5C035FC102"));
    getData.setNe(256);
    std::unique_ptr<ResponseApdu> response;
    if (layer.transmit(getData, response, false) != 0 || !response) return 0;
    data = response->getData();
    return response->getSw();
}

struct PasswordCase {
    const char* name;
    // What the card is told, and also the key of its password map. It is the index in kPasswords
    // plus one: the PIN has index 2 and reference 3.
    int reference;
    int type;
    std::string typed;
};

// RunsThatFail picks entries by index and changes the card's passwords by reference, so reordering
// the rows would make its cases alter one password and try another. The MRZ string ends in the
// check digit of the six digits before it, 1 0 1 0 3 1 with weights 7 3 1 7 3 1: 7+1+9+1 = 18,
// hence 8. The wrong MRZ case has 9 there.
const PasswordCase kPasswords[] = {
    {"MRZ", 1, pace::kPacePasswordMrzInfo, "T22000129364081251010318"},
    {"CAN", 2, pace::kPacePasswordCan, "123456"},
    {"PIN", 3, pace::kPacePasswordPin, "123456"},
    {"PUK", 4, pace::kPacePasswordPuk, "12345678"},
};

TEST(PaceVirtualCard, CompletesForEachPresetAndPassword) {
    const struct {
        const char* preset;
        int32_t parameterId;  // the id asked for from EF.CardAccess
    } presets[] = {{"pace-ecdh", 12}, {"pace-ecdh", 13}, {"pace-dh", 0}, {"pace-im", 255}};
    for (const auto& p : presets) {
        for (const PasswordCase& password : kPasswords) {
            SCOPED_TRACE(std::string(p.preset) + " id " + std::to_string(p.parameterId) + " " + password.name);
            // A new card for each combination, so no session or try counter carries over to the
            // next run.
            vcard::VirtualCard card(vcard::preset(p.preset));
            Terminal terminal(card);
            ASSERT_TRUE(terminal.connection.connected());
            pace::PACE protocol(terminal.reader);
            const Bytes content = protocol.readCardAccess(Bytes());
            EXPECT_EQ(cardHex(content), cardHex(Bytes(card.state().pace.cardAccess)));
            const pace::CardAccessInfo info = pace::parseCardAccess(content);
            const auto record = pace::choosePaceInfo(info, p.parameterId);
            ASSERT_TRUE(record);
            // 255 stands for no particular parameter set in this table, so there is no id to
            // compare with.
            if (p.parameterId != 255) EXPECT_EQ(record->parameterId, p.parameterId);
            protocol.setPaceInfo(*record);
            const Bytes encoded = pace::encodePacePassword(password.type, text(password.typed), info);
            Outcome run = establish(protocol, password.reference, password.type, encoded);
            // tokens can be true only if every earlier flag is, so this one check covers the whole
            // run.
            ASSERT_TRUE(run.tokens);
            EXPECT_TRUE(card.secureMessagingActive());

            // PACE itself ran on the reader directly, below this layer. From here on commands have
            // to go through the layer, since the card now expects them protected.
            terminal.layer.activate();
            // The layer takes ownership of both keys; run.cipher and run.mac are null afterwards.
            terminal.layer.setSessionKeys(std::move(run.cipher), std::move(run.mac));
            CommandApduBuffer select;
            // SELECT by application identifier, with P2 0C asking for no data in return. It
            // selects the PIV application, which holds the object read next.
            select.setIns(0xA4);
            select.setP1(0x04);
            select.setP2(0x0C);
            select.setData(Bytes("A000000308000010000100"));
            std::unique_ptr<ResponseApdu> response;
            ASSERT_EQ(terminal.layer.transmit(select, response, false), 0u);
            EXPECT_EQ(response->getSw(), 0x9000);
            Bytes chuid;
            // A second protected command in the same session, so a send sequence counter that got
            // out of step after the first one would show here.
            ASSERT_EQ(getChuid(terminal.layer, chuid), 0x9000);
            const vcard::Bytes expected = card.object({0x5F, 0xC1, 0x02}).value_or(vcard::Bytes());
            EXPECT_EQ(cardHex(chuid), cardHex(Bytes(expected)));
        }
    }
}

// The commands of the card's trace that start with the prefix (spaced hex).
std::vector<std::string> sent(const vcard::VirtualCard& card, const std::string& prefix) {
    std::vector<std::string> out;
    // rfind with position 0 tests only the start of the line. A line "-> 00 B0 00 00 DC" is
    // returned as "00 B0 00 00 DC", without the arrow.
    for (const std::string& line : card.trace())
        if (line.rfind("-> " + prefix, 0) == 0) out.push_back(line.substr(3));
    return out;
}

// The status word of the card's last answer.
std::string lastAnswer(const vcard::VirtualCard& card) {
    const std::vector<std::string> lines = card.trace();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->rfind("<- ", 0) != 0) continue;
        // Drops whatever follows two spaces and a bracket. In "<- 63 C2  (...)" the bracket part
        // starts at 8, and 8 - 3 leaves the five characters "63 C2".
        const std::string answer = it->substr(3, it->find("  (") == std::string::npos ? std::string::npos : it->find("  (") - 3);
        // The status word ends the answer: two hex bytes and the space between them make five
        // characters, whatever data comes before.
        return answer.size() >= 5 ? answer.substr(answer.size() - 5) : answer;
    }
    return "";
}

// What the card does when PACE goes wrong, and what the terminal makes of it.
TEST(PaceVirtualCard, RunsThatFail) {
    const struct Case {
        const char* name;
        const char* preset;
        // Applied to the preset's state before the card is built from it; null leaves the preset
        // as it is.
        std::function<void(vcard::CardState&)> change;
        int password;           // index into kPasswords
        std::string typed;      // empty: the right one
        const char* failsAt;    // "nonce", "keys", "tokens"
        // Empty means the last answer is not compared. That is so for the four card key faults,
        // where it is the terminal that refuses to go on.
        const char* answer;     // the card's last answer
        // The PIN rows follow the counter: a wrong PIN takes it from 3 to 2 and the answer 63 C2
        // carries the 2; with 1 left it drops to 0 and the answer is 69 83; at 0 the card refuses
        // before giving a nonce; a right PIN with 1 left sets it back to 3.
        int triesLeft;          // of the password afterwards; -1 not counted
    } cases[] = {
        {"wrong CAN", "pace-ecdh", nullptr, 1, "654321", "tokens", "63 00", -1},
        {"wrong MRZ", "pace-im", nullptr, 0, "T22000129364081251010319", "tokens", "63 00", -1},
        {"wrong PIN", "pace-dh", nullptr, 2, "654321", "tokens", "63 C2", 2},
        {"wrong PIN, last try", "pace-ecdh", [](vcard::CardState& s) { s.pace.passwords[3].triesLeft = 1; }, 2,
         "654321", "tokens", "69 83", 0},
        {"blocked PIN", "pace-ecdh", [](vcard::CardState& s) { s.pace.passwords[3].triesLeft = 0; }, 2, "", "nonce",
         "69 83", 0},
        {"right PIN restores the tries", "pace-ecdh", [](vcard::CardState& s) { s.pace.passwords[3].triesLeft = 1; }, 2,
         "", "", "90 00", 3},
        {"no such password", "pace-ecdh", [](vcard::CardState& s) { s.pace.passwords.erase(4); }, 3, "", "nonce",
         "6A 88", -1},
        {"card echoes the terminal's key", "pace-ecdh",
         [](vcard::CardState& s) { s.knobs.paceKeyFault = vcard::PaceKeyFault::Echo; }, 1, "", "keys", "", -1},
        {"card key off the curve", "pace-im",
         [](vcard::CardState& s) { s.knobs.paceKeyFault = vcard::PaceKeyFault::Invalid; }, 1, "", "keys", "", -1},
        {"card DH value outside the group", "pace-dh",
         [](vcard::CardState& s) { s.knobs.paceKeyFault = vcard::PaceKeyFault::Invalid; }, 1, "", "keys", "", -1},
        {"card key of 256 bytes and more", "pace-ecdh",
         [](vcard::CardState& s) { s.knobs.paceKeyFault = vcard::PaceKeyFault::Long; }, 1, "", "keys", "", -1},
        {"6988 once to step 1", "pace-ecdh",
         [](vcard::CardState& s) { s.faults.push_back({"sm", vcard::fromHex("10 86 00 00"), {}, 0, 1,
                                                       vcard::FaultRule::Action::Status, 0x6988}); },
         1, "", "nonce", "69 88", -1},
        {"6985 once to step 3", "pace-dh",
         [](vcard::CardState& s) { s.faults.push_back({"conditions", vcard::fromHex("10 86 00 00"), {}, 2, 1,
                                                       vcard::FaultRule::Action::Status, 0x6985}); },
         1, "", "keys", "69 85", -1},
        {"6E00 once to MSE:Set AT", "pace-im",
         [](vcard::CardState& s) { s.faults.push_back({"class", vcard::fromHex("00 22 C1 A4"), {}, 0, 1,
                                                       vcard::FaultRule::Action::Status, 0x6E00}); },
         1, "", "nonce", "6E 00", -1},
    };
    // The fault rows match on a command prefix. 10 86 00 00 fits each of the first three steps, as
    // they are sent chained, so the row for step 3 lets two matches pass before its fault strikes
    // once.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vcard::CardState state = vcard::preset(c.preset);
        if (c.change) c.change(state);
        vcard::VirtualCard card(state);
        Terminal terminal(card);
        ASSERT_TRUE(terminal.connection.connected());
        pace::PACE protocol(terminal.reader);
        const pace::CardAccessInfo info = pace::parseCardAccess(protocol.readCardAccess(Bytes()));
        const auto record = pace::choosePaceInfo(info, pace::kAnyDomainParameter);
        ASSERT_TRUE(record);
        protocol.setPaceInfo(*record);
        const PasswordCase& password = kPasswords[c.password];
        const std::string typed = c.typed.empty() ? password.typed : c.typed;
        Outcome run = establish(protocol, password.reference, password.type,
                                pace::encodePacePassword(password.type, text(typed), info));
        // A failed mapping has no name of its own: keys is still false then, so it is reported as
        // "keys".
        const std::string failsAt = !run.nonce ? "nonce" : !run.keys ? "keys" : !run.tokens ? "tokens" : "";
        EXPECT_EQ(failsAt, c.failsAt);
        if (*c.answer) EXPECT_EQ(lastAnswer(card), c.answer);
        // The card may switch to secure messaging only after a complete run; a run that breaks off
        // at any step must leave it in plain mode.
        EXPECT_EQ(card.secureMessagingActive(), failsAt.empty());
        // Read from the card after the run, since the local state describes only how it started.
        // at() throws for a missing entry, so the row that erases the PUK needs its -1 to skip the
        // lookup.
        const auto& kept = card.state().pace.passwords;
        if (c.triesLeft >= 0) EXPECT_EQ(kept.at(static_cast<std::uint8_t>(password.reference)).triesLeft,
                                        static_cast<unsigned>(c.triesLeft));
        // A one-shot fault is spent: the next run completes.
        if (!state.faults.empty()) {
            // A fresh protocol object on the same card and connection, so nothing of the broken
            // run is reused on the terminal's side. It needs the chosen record again before it can
            // start.
            pace::PACE again(terminal.reader);
            again.setPaceInfo(*record);
            EXPECT_TRUE(establish(again, password.reference, password.type,
                                  pace::encodePacePassword(password.type, text(typed), info)).tokens);
        }
    }
}

// EF.CardAccess as the card serves it: chunks, Le repeats and the end of the file.
TEST(PaceVirtualCard, ReadingCardAccess) {
    vcard::Bytes big;
    // The value wraps after 255, so byte 256 is 0 and byte 299 is 43. The content is no valid
    // EF.CardAccess, which does not matter because this test compares the raw bytes and never
    // parses them.
    for (int i = 0; i < 300; ++i) big.push_back(static_cast<std::uint8_t>(i));
    // The Le the card names in its 6Cxx answer: the file size as one byte. This holds only while
    // the preset's file stays below 256 bytes, and the T=0 rows need it to end within the first
    // read of 220.
    const std::string fileLe = vcard::toHex({static_cast<std::uint8_t>(vcard::preset("pace-ecdh").pace.cardAccess.size())});
    const struct Case {
        const char* name;
        vcard::Protocol protocol;
        std::function<void(vcard::CardState&)> change;
        bool read;                         // the whole file comes back
        // Compared in full and in order, refused commands included. P1 and P2 carry the offset and
        // DC is a chunk of 220 bytes, so the second chunk starts at 00 DC, and 01 2C and 01 B8 are
        // the offsets 300 and 440.
        std::vector<std::string> reads;    // the READ BINARY commands
    } cases[] = {
        {"T=1: one extended read", vcard::Protocol::T1, nullptr, true, {"00 B0 00 00 00 00 00"}},
        {"T=1 without extended length: 6700, then Le DC", vcard::Protocol::T1,
         [](vcard::CardState& s) { s.knobs.noExtendedLength = true; }, true, {"00 B0 00 00 00 00 00", "00 B0 00 00 DC"}},
        {"T=0: one read of Le DC, the end of the file in it", vcard::Protocol::T0, nullptr, true, {"00 B0 00 00 DC"}},
        {"T=0, 6Cxx: repeated with the card's Le", vcard::Protocol::T0,
         [](vcard::CardState& s) { s.knobs.readBinaryExactLe = true; }, true, {"00 B0 00 00 DC", "00 B0 00 00 " + fileLe}},
        // The end of the file after a whole chunk ends the read with what came.
        {"T=0, 300 bytes: 80 bytes and 6282 at offset 220", vcard::Protocol::T0,
         [&](vcard::CardState& s) { s.pace.cardAccess = big; }, true, {"00 B0 00 00 DC", "00 B0 00 DC DC"}},
        {"T=1, 300 bytes in one read, 6B00 at offset 300", vcard::Protocol::T1,
         [&](vcard::CardState& s) { s.pace.cardAccess = big; }, true, {"00 B0 00 00 00 00 00", "00 B0 01 2C 00 00 00"}},
        {"T=1 without extended length, 300 bytes: 80 bytes and 6282 at offset 220", vcard::Protocol::T1,
         [&](vcard::CardState& s) {
             s.pace.cardAccess = big;
             // The extended read is refused first and the reader falls back to short chunks from
             // offset 0, which is why this row lists three commands for two chunks.
             s.knobs.noExtendedLength = true;
         },
         true, {"00 B0 00 00 00 00 00", "00 B0 00 00 DC", "00 B0 00 DC DC"}},
        {"T=0, 440 bytes: two whole chunks, then 6B00 at offset 440", vcard::Protocol::T0,
         [&](vcard::CardState& s) {
             s.pace.cardAccess = big;
             // 300 + 140 = 440 bytes, exactly two chunks. The second one comes back full, so the
             // reader cannot tell that the file has ended and has to ask once more.
             s.pace.cardAccess.insert(s.pace.cardAccess.end(), big.begin(), big.begin() + 140);
         },
         true, {"00 B0 00 00 DC", "00 B0 00 DC DC", "00 B0 01 B8 DC"}},
        {"T=0, 300 bytes, 6C50 at offset 220", vcard::Protocol::T0,
         [&](vcard::CardState& s) {
             s.pace.cardAccess = big;
             // The first 220 bytes fit into the file and are served at once. At offset 220 only
             // 300 - 220 = 80 bytes remain, hex 50, so the card asks for that Le and the read is
             // repeated with it.
             s.knobs.readBinaryExactLe = true;
         },
         true, {"00 B0 00 00 DC", "00 B0 00 DC DC", "00 B0 00 DC 50"}},
        {"no EF.CardAccess", vcard::Protocol::T1, [](vcard::CardState& s) { s.knobs.noCardAccess = true; }, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vcard::CardState state = vcard::preset("pace-ecdh");
        // Has to be set before the card is built, because the terminal takes its protocol from the
        // connection to that card.
        state.protocol = c.protocol;
        if (c.change) c.change(state);
        vcard::VirtualCard card(state);
        Terminal terminal(card);
        ASSERT_TRUE(terminal.connection.connected());
        pace::PACE protocol(terminal.reader);
        const Bytes content = protocol.readCardAccess(Bytes());
        EXPECT_EQ(cardHex(content), c.read ? cardHex(Bytes(state.pace.cardAccess)) : "");
        EXPECT_EQ(sent(card, "00 B0"), c.reads);
        // With the file missing, the search for it must be the last thing sent: 6A 82 means not
        // found, and no READ BINARY may follow.
        if (!c.read && c.reads.empty()) EXPECT_EQ(lastAnswer(card), "6A 82");
    }
}

}  // namespace
