// PACE through the terminal's classes against the virtual card's own PACE side, which shares no
// code with them: EF.CardAccess read and chosen from, every password kind, the mappings of the
// PACE presets, and the next command under ISO secure messaging answered by the card.
#include <gtest/gtest.h>

#include <memory>
#include <string>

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

std::string hexOf(const Bytes& b) { return scframework::core::bytesToHex(b.data(), b.size(), true); }
Bytes text(const std::string& s) { return Bytes(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

// The card behind the PC/SC reader of the in-process transport, with the ISO layer above it.
struct Terminal {
    explicit Terminal(vcard::VirtualCard& card)
        : connection(card),
          reader(connection.context, connection.handle, nullptr, connection.protocol, false),
          aggregation(&reader),
          layer(&aggregation) {}
    vcard::InProcessConnection connection;
    iso7816::SCardReader reader;
    iso7816::ResponseAggregationLayer aggregation;
    pace::PaceEncapsulationLayer layer;
};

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
    const Bytes s = protocol.decryptNonce(passwordType, password, z);
    out.mapping = protocol.exchangeMappingData(secret);
    if (!out.mapping) return out;
    const auto mapped = protocol.mapNonce(s, secret);
    const auto key = protocol.createEphemeralKeyPair(mapped.get());
    const Bytes shared = key ? protocol.exchangeEphemeralKeys(*key, cardKey) : Bytes();
    out.keys = !shared.empty();
    if (!out.keys) return out;
    out.mac = protocol.deriveMacKey(shared);
    out.cipher = protocol.deriveEncryptionKey(shared);
    out.tokens = out.mac && out.cipher && protocol.exchangeTokens(*out.mac, cardKey, cardToken) &&
                 protocol.verifyCardToken(*out.mac, *key, cardToken);
    return out;
}

std::uint16_t getChuid(pace::PaceEncapsulationLayer& layer, Bytes& data) {
    CommandApduBuffer getData;
    getData.setIns(0xCB);
    getData.setP1(0x3F);
    getData.setP2(0xFF);
    getData.setData(Bytes("5C035FC102"));
    getData.setNe(256);
    std::unique_ptr<ResponseApdu> response;
    if (layer.transmit(getData, response, false) != 0 || !response) return 0;
    data = response->getData();
    return response->getSw();
}

struct PasswordCase {
    const char* name;
    int reference;
    int type;
    std::string typed;
};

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
            vcard::VirtualCard card(vcard::preset(p.preset));
            Terminal terminal(card);
            ASSERT_TRUE(terminal.connection.connected());
            pace::PACE protocol(terminal.reader);
            const Bytes content = protocol.readCardAccess(Bytes());
            EXPECT_EQ(hexOf(content), hexOf(Bytes(card.state().pace.cardAccess)));
            const pace::CardAccessInfo info = pace::parseCardAccess(content);
            const auto record = pace::choosePaceInfo(info, p.parameterId);
            ASSERT_TRUE(record);
            if (p.parameterId != 255) EXPECT_EQ(record->parameterId, p.parameterId);
            protocol.setPaceInfo(*record);
            const Bytes encoded = pace::encodePacePassword(password.type, text(password.typed), info);
            Outcome run = establish(protocol, password.reference, password.type, encoded);
            ASSERT_TRUE(run.tokens);
            EXPECT_TRUE(card.secureMessagingActive());

            terminal.layer.activate();
            terminal.layer.setSessionKeys(std::move(run.cipher), std::move(run.mac));
            CommandApduBuffer select;
            select.setIns(0xA4);
            select.setP1(0x04);
            select.setP2(0x0C);
            select.setData(Bytes("A000000308000010000100"));
            std::unique_ptr<ResponseApdu> response;
            ASSERT_EQ(terminal.layer.transmit(select, response, false), 0u);
            EXPECT_EQ(response->getSw(), 0x9000);
            Bytes chuid;
            ASSERT_EQ(getChuid(terminal.layer, chuid), 0x9000);
            const vcard::Bytes expected = card.object({0x5F, 0xC1, 0x02}).value_or(vcard::Bytes());
            EXPECT_EQ(hexOf(chuid), hexOf(Bytes(expected)));
        }
    }
}

}  // namespace
