// The OPACITY card of SP 800-73-4 against a host written straight on OpenSSL.
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/card/presets.h"
#include "tests/card/tests/opacityhost.h"
#include "tests/card/virtualcard.h"

namespace vcard {
namespace {

using testing::childValue;
using testing::OpacityHost;

// Drives an in-process virtual card through OPACITY key establishment and compares its answers
// with values a host computes separately on OpenSSL. A test that needs a card builds it from a
// preset, powers it on and selects the PIV application before anything else, since establishment
// and object reads go to the selected application. OpacityHost.establish then sends a fresh point
// and splits the answer into fields, from which expectedCryptogram recomputes what the card should
// have sent. Other tests change one knob at a time, send malformed requests, or read objects
// without a session.
const Bytes kSelectPivBytes = fromHex("00 A4 04 00 0B A0 00 00 03 08 00 00 10 00 01 00 00");

// Adapts a card to the callback that the host and transmitAll take. The lambda keeps a reference,
// so the card must outlive the returned function.
std::function<Bytes(const Bytes&)> transmitTo(VirtualCard& card) {
    return [&card](const Bytes& command) { return card.transmit(command); };
}

// What a preset must announce: suite is the algorithm byte expected under AC in the SELECT answer
// and sent as P1 of GENERAL AUTHENTICATE, policy the first byte of 5F2F in the discovery object.
struct PresetRow {
    std::uint8_t suite;
    std::uint8_t policy;
};

// Works by substring, so "piv-opacity-27-contact" gives 27 and 48. A name with neither "-27" nor
// "-2e" falls through to 2D, so a preset of a further suite needs its own line here.
PresetRow rowOf(const std::string& name) {
    if (name.find("-27") != std::string::npos) return {0x27, 0x48};
    if (name.find("-2e") != std::string::npos) return {0x2E, 0x4C};
    return {0x2D, 0x48};
}

std::vector<std::string> opacityPresetNames() {
    std::vector<std::string> names;
    // rfind from position 0 can match only at the start, which makes it a prefix test. New presets
    // with this prefix join the test without being listed.
    for (const std::string& name : presetNames())
        if (name.rfind("piv-opacity-", 0) == 0) names.push_back(name);
    return names;
}

// The signer's X.509 certificate of 5FC122 checks C_ICC: ECDSA with the suite's hash over every
// element of C_ICC but 5F37, in the card's order.
bool signerVerifies(const Bytes& signerObject, const Bytes& cardCertificate, const char* digest) {
    // A missing 70 becomes empty DER, which d2i_X509 rejects, so the function returns false.
    const Bytes der = childValue(signerObject, {0x70}).value_or(Bytes());
    // d2i_X509 advances the pointer it is given, hence a separate variable.
    const unsigned char* p = der.data();
    X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (certificate == nullptr) return false;
    EVP_PKEY* key = X509_get_pubkey(certificate);
    Bytes body, signatureElement;
    std::optional<Tlv> outer = readTlv(cardCertificate);
    // Starts behind the outer header, so the outer tag and length stay out of the signed body.
    // Each element is copied whole, with its own tag and length bytes, because the signature
    // covers the encoding and not just the values.
    for (std::size_t at = outer->valueOffset; at < cardCertificate.size();) {
        std::optional<Tlv> t = readTlv(cardCertificate, at);
        if (!t) break;
        if (t->tag == Bytes{0x5F, 0x37})
            signatureElement = testing::valueOf(cardCertificate, *t);
        else
            body.insert(body.end(), cardCertificate.begin() + static_cast<std::ptrdiff_t>(at),
                        cardCertificate.begin() + static_cast<std::ptrdiff_t>(at + t->totalSize));
        at += t->totalSize;
    }
    // DigitalSignature: 30 { 30 { 06 algorithm }, 03 { 00, ECDSA-Sig-Value } }.
    const Bytes bits = childValue(signatureElement, {0x03}).value_or(Bytes{0x00});
    // The first byte of a BIT STRING counts its unused bits and is not part of the signature. The
    // fallback of a single 00 keeps begin() + 1 valid when no 03 is found; the signature is then
    // empty and verification fails.
    const Bytes signature(bits.begin() + 1, bits.end());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Both calls report success as exactly 1; a mismatch gives 0 and other errors may be negative,
    // so a plain truth test would accept some failures.
    const bool ok = EVP_DigestVerifyInit_ex(ctx, nullptr, digest, nullptr, nullptr, key, nullptr) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), body.data(), body.size()) == 1;
    EVP_MD_CTX_free(ctx);
    // X509_get_pubkey hands out its own reference, which must be released apart from the
    // certificate.
    EVP_PKEY_free(key);
    X509_free(certificate);
    return ok;
}

TEST(OpacityCard, EveryPresetEstablishesWithTheHostsKeys) {
    const std::vector<std::string> names = opacityPresetNames();
    // Without this check an empty list would skip the loop and the test would pass having tested
    // nothing.
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const PresetRow row = rowOf(name);
        VirtualCard card(preset(name));
        card.powerOn();
        EXPECT_EQ(card.state().contactless, name.find("-contact") == std::string::npos);
        EXPECT_EQ(card.protocol(), name.find("-t0") != std::string::npos ? Protocol::T0 : Protocol::T1);

        const Bytes fci = testing::transmitAll(transmitTo(card), kSelectPivBytes);
        // For suite 27 the value is 80 01 27 06 01 00. The status word at the end of fci does no
        // harm, since childValue stays inside the first element.
        EXPECT_EQ(childValue(fci, {0xAC}).value_or(Bytes()), (Bytes{0x80, 0x01, row.suite, 0x06, 0x01, 0x00}));
        const Bytes discovery = testing::transmitAll(transmitTo(card), fromHex("00 CB 3F FF 03 5C 01 7E 00"));
        EXPECT_EQ(childValue(discovery, {0x5F, 0x2F}).value_or(Bytes()), (Bytes{row.policy, 0x10}));

        OpacityHost host = OpacityHost::forSuite(row.suite);
        // Has to be an ASSERT: after a failed establishment the host's fields are not filled and
        // the comparisons below would mean nothing.
        ASSERT_TRUE(host.establish(transmitTo(card)));
        EXPECT_EQ(host.cardControl, Bytes{0x00});
        EXPECT_EQ(host.cardCertificate, card.state().applications[0].smCertificate);
        // The host derives its value from the certificate, nonce and control byte it received, so
        // equality shows that both sides reached the same confirmation key.
        EXPECT_EQ(toHex(host.cryptogram), toHex(host.expectedCryptogram()));
        EXPECT_TRUE(card.secureMessagingActive());

        const Bytes signer = testing::transmitAll(transmitTo(card), fromHex("00 CB 3F FF 05 5C 03 5F C1 22 00"));
        ASSERT_EQ(toHex(Bytes(signer.end() - 2, signer.end())), "90 00");
        // Ties the two answers together: the key in the signer's certificate must verify the very
        // card certificate received during establishment. The two status bytes are cut off first.
        EXPECT_TRUE(signerVerifies(Bytes(signer.begin(), signer.end() - 2), host.cardCertificate, host.digest));

        // A reloaded card answers with the same certificate and keys.
        VirtualCard copy;
        copy.loadJson(card.saveJson());
        copy.powerOn();
        testing::transmitAll(transmitTo(copy), kSelectPivBytes);
        // A second host draws a new ephemeral key, so its cryptogram is compared with its own
        // expectation and not with the first host's; only the certificate must be identical.
        OpacityHost again = OpacityHost::forSuite(row.suite);
        ASSERT_TRUE(again.establish(transmitTo(copy)));
        EXPECT_EQ(again.cardCertificate, host.cardCertificate);
        EXPECT_EQ(toHex(again.cryptogram), toHex(again.expectedCryptogram()));
    }
}

// The card's own derivation against OpenSSL's, for the three suites' hashes and lengths.
TEST(OpacityCard, KdfEqualsOpenSslSingleStepKdf) {
    const Bytes z = randomBytes(66), otherInfo = randomBytes(77);
    // 64 and 128 are the four session keys of 16 or 32 bytes. SHA-384 needs three blocks of 48,
    // 144 bytes cut to 128, and the 7-byte row cuts inside the first block, so truncation is
    // covered too.
    for (const auto& [digest, length] : std::vector<std::pair<const char*, std::size_t>>{
             {"SHA256", 64}, {"SHA384", 128}, {"SHA512", 128}, {"SHA256", 7}}) {
        SCOPED_TRACE(digest);
        EXPECT_EQ(toHex(opacityKdf(digest, z, otherInfo, length)), toHex(testing::sskdf(digest, z, otherInfo, length)));
    }
}

TEST(OpacityCard, KnobsChangeTheAnswer) {
    struct Row {
        const char* name;
        std::function<void(Knobs&)> set;
        std::function<void(const OpacityHost&, VirtualCard&)> check;
        // Tells establish where the cryptogram ends and the certificate begins; the answer itself
        // carries no such length.
        std::size_t cryptogramBytes = 16;
    };
    // Captured by reference in a row below, so it has to be declared before rows and live as long.
    const std::size_t certificateSize = preset("piv-opacity-27").applications[0].smCertificate.size();
    const std::vector<Row> rows = {
        {"card_control_01", [](Knobs& k) { k.opacity.cardControl = 0x01; },
         [](const OpacityHost& h, VirtualCard&) {
             EXPECT_EQ(h.cardControl, Bytes{0x01});
             // expectedCryptogram stores the session keys and so is not const; the check works on
             // a copy. The control byte is part of OtherInfo, so the expected value follows the
             // received 01.
             EXPECT_EQ(toHex(h.cryptogram), toHex(OpacityHost(h).expectedCryptogram()));
         }},
        {"short_answer", [](Knobs& k) { k.opacity.shortAnswer = true; },
         [](const OpacityHost& h, VirtualCard&) { EXPECT_EQ(h.cardCertificate.size(), 2u); }},
        {"cryptogram_of_8_bytes", [](Knobs& k) { k.opacity.cryptogramBytes = 8; },
         [&](const OpacityHost& h, VirtualCard&) {
             // The full certificate size shows that the certificate starts right after the eighth
             // byte, and that the cryptogram was really shortened.
             EXPECT_EQ(h.cardCertificate.size(), certificateSize);
             const Bytes full = OpacityHost(h).expectedCryptogram();
             EXPECT_EQ(h.cryptogram, Bytes(full.begin(), full.begin() + 8));
         },
         8},
        {"wrong_cryptogram", [](Knobs& k) { k.opacity.wrongCryptogram = true; },
         [](const OpacityHost& h, VirtualCard&) {
             EXPECT_NE(h.cryptogram, OpacityHost(h).expectedCryptogram());
         }},
        {"compressed_signer", [](Knobs& k) { k.compressedSigner = true; },
         [](const OpacityHost&, VirtualCard& card) {
             const Bytes object = testing::transmitAll([&](const Bytes& c) { return card.transmit(c); },
                                                       fromHex("00 CB 3F FF 05 5C 03 5F C1 22 00"));
             const Bytes data(object.begin(), object.end() - 2);
             EXPECT_EQ(childValue(data, {0x71}).value_or(Bytes()), Bytes{0x01});
             const Bytes stream = childValue(data, {0x70}).value_or(Bytes());
             const Bytes plain = childValue(card.object({0x5F, 0xC1, 0x22}).value(), {0x70}).value();
             // Sized from the card's own uncompressed object. A stream that inflates to more than
             // this makes uncompress return Z_BUF_ERROR and fails the test.
             Bytes inflated(plain.size());
             uLongf length = static_cast<uLongf>(inflated.size());
             ASSERT_EQ(uncompress(inflated.data(), &length, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
             // uncompress has set length to the bytes written, so a result that is too short is
             // caught as well.
             EXPECT_EQ(Bytes(inflated.begin(), inflated.begin() + static_cast<std::ptrdiff_t>(length)), plain);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh state for each row keeps knobs from adding up; they are set before the card is
        // built from the state.
        CardState state = preset("piv-opacity-27");
        row.set(state.knobs);
        VirtualCard card(state);
        card.powerOn();
        testing::transmitAll(transmitTo(card), kSelectPivBytes);
        OpacityHost host = OpacityHost::forSuite(0x27);
        ASSERT_TRUE(host.establish(transmitTo(card), row.cryptogramBytes));
        row.check(host, card);
    }
}

TEST(OpacityCard, RefusesMalformedEstablishment) {
    VirtualCard card(preset("piv-opacity-2e"));
    card.powerOn();
    testing::transmitAll(transmitTo(card), kSelectPivBytes);
    OpacityHost host = OpacityHost::forSuite(0x2E);
    // A valid point for the card's suite, so that the rows using it are wrong in one respect only.
    const Bytes point = uncompressedPoint(generateKeyPair(0x14).value());
    const Bytes p256 = uncompressedPoint(generateKeyPair(0x11).value());
    struct Row {
        const char* name;
        Bytes command;
    };
    OpacityHost wrongSuite = host;
    wrongSuite.suite = 0x27;
    // One card serves all rows, so a refusal must leave it able to judge the next request. The
    // off-curve point has 04 and 96 bytes, the right length for P-384, so a length check alone
    // would not reject it.
    const std::vector<Row> rows = {
        {"host_control_01", host.command(concat({{0x01}, host.hostId, point}))},
        {"point_of_another_curve", host.command(concat({{0x00}, host.hostId, p256}))},
        {"point_off_the_curve", host.command(concat({{0x00}, host.hostId, {0x04}, Bytes(96, 0x01)}))},
        {"suite_of_another_key", wrongSuite.command(concat({{0x00}, host.hostId, point}))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(toHex(card.transmit(row.command)), "6A 80");
        EXPECT_FALSE(card.secureMessagingActive());
    }
}

// SP 800-73-4 Part 1 Table 1: over contactless, the objects reserved for the virtual contact
// interface (the 9A certificate, the CCC, ...) are refused to plain reads; those read always are
// served, and every one over contact.
TEST(OpacityCard, ContactlessPlainReadsOfVirtualContactObjects) {
    struct Row {
        const char* preset;
        // The expectation for the preset, written out here and not read from the card.
        bool contactless;
    };
    for (const Row& row : {Row{"piv-cl", true}, Row{"contactless-vci", true}, Row{"piv-opacity-27", true},
                           Row{"piv-opacity-27-short", true}, Row{"piv-opacity-27-contact", false}, Row{"piv", false},
                           Row{"tavrin-0242", false}}) {
        SCOPED_TRACE(row.preset);
        VirtualCard card(preset(row.preset));
        card.powerOn();
        testing::transmitAll(transmitTo(card), kSelectPivBytes);
        for (const char* tag : {"5F C1 07", "5F C1 05", "5F C1 0C", "5F C1 0A", "5F C1 01", "5F C1 02", "5F C1 22", "7E"}) {
            SCOPED_TRACE(tag);
            const Bytes tagBytes = fromHex(tag);
            // An object the preset lacks says nothing about access rules and is skipped.
            if (!card.object(tagBytes)) continue;
            // Lc covers 5C, the tag's length and the tag: 5F C1 07 gives 05 5C 03 5F C1 07, and 7E
            // gives 03 5C 01 7E.
            const Bytes command = concat({{0x00, 0xCB, 0x3F, 0xFF, static_cast<std::uint8_t>(tagBytes.size() + 2), 0x5C,
                                           static_cast<std::uint8_t>(tagBytes.size())},
                                          tagBytes, {0x00}});
            const Bytes answer = testing::transmitAll(transmitTo(card), command);
            // Of the tags listed, this leaves 07, 05, 0C and 0A as reserved; 7E is free because it
            // has only one byte.
            const bool reserved = tagBytes.size() == 3 && tagBytes[2] != 0x01 && tagBytes[2] != 0x02 && tagBytes[2] != 0x22;
            EXPECT_EQ(toHex(Bytes(answer.end() - 2, answer.end())), row.contactless && reserved ? "69 82" : "90 00");
        }
    }
}

// The pairing code is verified only under secure messaging.
TEST(OpacityCard, PairingCodeNotInTheClear) {
    VirtualCard card(preset("piv-opacity-27"));
    card.powerOn();
    testing::transmitAll(transmitTo(card), kSelectPivBytes);
    // 69 82 is the status for an unsatisfied security condition. A 63 CX would mean that the code
    // had been compared.
    EXPECT_EQ(toHex(card.transmit(concat({fromHex("00 20 00 98 08"), kPairingCode}))), "69 82");
    EXPECT_FALSE(card.verified(0x98));
}

}  // namespace
}  // namespace vcard
