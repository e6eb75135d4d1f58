// Key slots of the virtual PIV card: private-key operations under the use rules, the
// administration key, generation, import by components and deletion, with 3FF6 and 3FF7 following.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "tests/card/pivkeys.h"
#include "tests/card/pivobjects.h"
#include "tests/card/presets.h"
#include "tests/card/virtualcard.h"

namespace vcard {
namespace {

// P2 0C asks for no response data, so a successful SELECT answers the bare 90 00 that use()
// compares with. With P2 00 the application template would come first.
const std::string kSelectPivKeys = "00 A4 04 0C 0B A0 00 00 03 08 00 00 10 00 01 00";
// The PIN 123456 in ASCII, filled with FF to the fixed length of eight bytes.
const std::string kVerifyPin = "00 20 00 80 08 31 32 33 34 35 36 FF FF";

// An answer split into data and status word. A sw of 0 means that the card gave no complete
// answer; it equals no status the tests expect, so such a case fails its comparison.
struct Answer {
    Bytes data;
    std::uint16_t sw = 0;
};

// Sends a command (extended Le on T=1) and splits the answer.
Answer send(VirtualCard& card, const Bytes& command) {
    Bytes r = card.transmit(command);
    if (r.size() < 2) return {};
    // The shift binds before the OR: the bytes 69 82 become 0x6900 | 0x82 = 0x6982. The last two
    // bytes are the status word and the rest is data, which may be empty.
    return {Bytes(r.begin(), r.end() - 2), static_cast<std::uint16_t>(r[r.size() - 2] << 8 | r.back())};
}

// Builds an extended APDU: the 00 after P2 marks the long form, then come a two-byte Lc with the
// data and an Le of 0000, which asks for up to 65536 bytes. 300 bytes of data give the Lc bytes 01
// 2C. Long keys and signatures thus come back in one answer, without GET RESPONSE.
Bytes extended(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
    Bytes c = {0x00, ins, p1, p2, 0x00};
    // Without data there is no Lc at all. The marker 00 and the two Le bytes then form the
    // three-byte Le field of an extended case 2 command, seven bytes in total.
    if (!data.empty()) {
        c.push_back(static_cast<std::uint8_t>(data.size() >> 8));
        c.push_back(static_cast<std::uint8_t>(data.size()));
        c.insert(c.end(), data.begin(), data.end());
    }
    c.push_back(0x00);
    c.push_back(0x00);
    return c;
}

// P1 carries the algorithm and P2 the key reference. The caller passes only the children of the
// dynamic authentication template; the 7C around them is added here.
Answer generalAuthenticate(VirtualCard& card, std::uint8_t alg, std::uint8_t ref, const Bytes& inner) {
    return send(card, extended(0x87, alg, ref, tlv({0x7C}, inner)));
}

// The value of the first child with the tag inside the template at the start of the bytes.
Bytes childOf(const Bytes& b, const Bytes& tag) {
    // The outer tag is not checked, so the same function reads the 7C of GENERAL AUTHENTICATE and
    // the template around a public key.
    std::optional<Tlv> outer = readTlv(b);
    if (!outer) return {};
    // Only direct children are visited. In 7C 04 81 00 82 00 the value runs from offset 2 to 6:
    // the first child starts at 2, and its total size of 2 leads to the second at 4.
    for (std::size_t off = outer->valueOffset; off < outer->valueOffset + outer->valueSize;) {
        std::optional<Tlv> t = readTlv(b, off);
        if (!t) return {};
        if (t->tag == tag)
            return Bytes(b.begin() + static_cast<std::ptrdiff_t>(t->valueOffset),
                         b.begin() + static_cast<std::ptrdiff_t>(t->valueOffset + t->valueSize));
        off += t->totalSize;
    }
    // A missing tag and a child with an empty value look the same to the caller. publicKeyOf
    // relies on this to tell EC from RSA.
    return {};
}

// The public key that 00 47 81 answers, as an OpenSSL key.
EVP_PKEY* publicKeyOf(VirtualCard& card, std::uint8_t ref) {
    // The three zero bytes at the end are an extended Le. An RSA-2048 modulus alone takes 256
    // bytes, so with its TLV headers the answer would not fit a short one.
    Answer a = send(card, {0x00, 0x47, 0x81, ref, 0x00, 0x00, 0x00});
    // A null result means that the card refused the read, for instance because the slot is empty.
    // Otherwise the caller owns the key and has to call EVP_PKEY_free.
    if (a.sw != 0x9000) return nullptr;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    Bytes point = childOf(a.data, {0x86});
    const char* type = "EC";
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // The kind of key is taken from the answer itself: child 86 holds an EC point, while an RSA
    // key has its modulus in 81 and its exponent in 82.
    if (!point.empty()) {
        // An uncompressed P-256 point has 1 + 32 + 32 = 65 bytes. Every other length is taken as
        // P-384, whose point has 97, so a further curve needs a case of its own here.
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, point.size() == 65 ? "P-256" : "P-384", 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    } else {
        type = "RSA";
        Bytes nb = childOf(a.data, {0x81}), eb = childOf(a.data, {0x82});
        n = BN_bin2bn(nb.data(), static_cast<int>(nb.size()), nullptr);
        e = BN_bin2bn(eb.data(), static_cast<int>(eb.size()), nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    }
    // The builder keeps references to what was pushed and copies it only now. The point and both
    // numbers must therefore stay alive up to this call and may be freed after it.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    // Starts as null so that EVP_PKEY_fromdata allocates the key; a pointer with another value
    // would be taken as an existing key to fill.
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    // On the EC path n and e are still null, which BN_free accepts, so both paths share this
    // clean-up.
    BN_free(n);
    BN_free(e);
    return key;
}

void writeFile(const std::string& path, const Bytes& b) {
    // The stream is a temporary that is destroyed at the end of this statement. The bytes are
    // thereby flushed and the file closed before the openssl command opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// openssl pkeyutl -verify with the key as PEM: true when the command accepts the signature.
bool opensslVerifies(EVP_PKEY* key, const Bytes& input, const Bytes& signature) {
    // Names of this process: CTest runs the tests side by side.
    const std::string dir = ::testing::TempDir() + "vcard-" + std::to_string(::getpid()) + "-";
    // dir is a prefix that ends in the process number and a dash, not a directory. The three names
    // are the same on every call within the process, so calls must follow one another.
    const std::string pub = dir + "pub.pem", in = dir + "in.bin", sig = dir + "sig.bin";
    FILE* f = std::fopen(pub.c_str(), "w");
    PEM_write_PUBKEY(f, key);
    // The key may still sit in the stdio buffer until the file is closed, and the command below
    // reads the file from another process.
    std::fclose(f);
    writeFile(in, input);
    writeFile(sig, signature);
    // No digest option is given, so pkeyutl takes the input as it is: the hash itself for ECDSA
    // and the whole DigestInfo for RSA, whose PKCS #1 padding it removes from the signature by
    // default.
    const std::string cmd = "openssl pkeyutl -verify -pubin -inkey " + pub + " -in " + in + " -sigfile " + sig + " > /dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    std::remove(pub.c_str());
    std::remove(in.c_str());
    std::remove(sig.c_str());
    // Only exit status 0 counts as verified. A rejected signature and a command that could not run
    // both give false.
    return rc == 0;
}

// PKCS #1 v1.5 block type 1 over the data, of the modulus length.
Bytes type1Block(const Bytes& data, std::size_t size) {
    Bytes b = {0x00, 0x01};
    // Here the two header bytes are kept and FF fills the rest. For 51 bytes of data and size 256,
    // b grows to 204 bytes, 202 of them FF; the separator and the data then make 256. PKCS #1
    // wants at least eight FF bytes, so size has to exceed the data by 11 or more.
    b.resize(size - data.size() - 1, 0xFF);
    b.push_back(0x00);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// A DigestInfo for SHA-256: 19 bytes of DER header and a made-up 32-byte hash, 51 bytes together.
// The outer length 31 is 49, which leaves out its own two header bytes.
const Bytes kDigestInfo = concat({fromHex("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20"), Bytes(32, 0x5A)});

// Gives each test a card of its own. A test calls use() first, then verifyPin() or administrator()
// for the rights it needs, because loading a preset starts a new session.
class KeySlots : public ::testing::Test {
protected:
    void use(const std::string& presetName) {
        // The state is loaded before the card is powered on and the application selected, so the
        // preset and its knobs are in force from the first command of the session.
        m_card.setState(preset(presetName));
        m_card.powerOn();
        // A failed ASSERT in a helper leaves only the helper, not the calling test. The test then
        // goes on, and its later checks fail as well.
        ASSERT_EQ(toHex(m_card.transmit(fromHex(kSelectPivKeys))), "90 00");
    }
    void verifyPin() { ASSERT_EQ(toHex(m_card.transmit(fromHex(kVerifyPin))), "90 00"); }
    void administrator() { ASSERT_TRUE(authenticateAdministrator(m_card)); }
    // Finds the record of a key slot in object 3FF7, where records of 12 bytes follow the first
    // four bytes. The tests use byte 0 as the key reference, byte 1 as the algorithm and byte 7 as
    // the origin: 00 empty, 01 imported, F1 generated.
    Bytes keyRecord(std::uint8_t ref) {
        const Bytes info = m_card.object({0x3F, 0xF7}).value_or(Bytes{});
        // Only complete records are read. With a size of 28 the offsets are 4 and 16, and the loop
        // stops at 28.
        for (std::size_t off = 4; off + 12 <= info.size(); off += 12)
            if (info[off] == ref) return Bytes(info.begin() + static_cast<std::ptrdiff_t>(off), info.begin() + static_cast<std::ptrdiff_t>(off + 12));
        // Empty when the slot is not listed at all. The callers index the record directly, so they
        // ask only for slots that the preset lists, empty ones included.
        return {};
    }
    // Reads the size of a data object from 3FF6, where records of nine bytes follow the first
    // four: three bytes of tag, then the size with its high byte first. The last four bytes of a
    // record are not looked at.
    std::size_t containerSize(const Bytes& tag3) {
        const Bytes info = m_card.object({0x3F, 0xF6}).value_or(Bytes{});
        for (std::size_t off = 4; off + 9 <= info.size(); off += 9)
            if (Bytes(info.begin() + static_cast<std::ptrdiff_t>(off), info.begin() + static_cast<std::ptrdiff_t>(off + 3)) == tag3)
                return std::size_t(info[off + 3]) << 8 | info[off + 4];
        // Not listed differs from listed with size 0, which is what a removed object leaves
        // behind.
        return SIZE_MAX;
    }
    VirtualCard m_card;
};

TEST_F(KeySlots, SignaturesVerifyWithOpenssl) {
    use("tavrin-0242");
    verifyPin();
    const Bytes hash(32, 0x3C);
    // The empty 82 asks the card to return its result under that tag, and 81 holds the input. For
    // ECDSA the input is the bare hash, with no DigestInfo around it.
    Answer ec = generalAuthenticate(m_card, kAlgP256, 0x9A, concat({tlv({0x81}, hash), {0x82, 0x00}}));
    ASSERT_EQ(ec.sw, 0x9000);
    EVP_PKEY* key9a = publicKeyOf(m_card, 0x9A);
    ASSERT_NE(key9a, nullptr);
    EXPECT_TRUE(opensslVerifies(key9a, hash, childOf(ec.data, {0x82})));
    // The counter-check with another hash shows that the acceptance above depends on the input.
    EXPECT_FALSE(opensslVerifies(key9a, Bytes(32, 0x3D), childOf(ec.data, {0x82})));
    EVP_PKEY_free(key9a);

    // The card does only the raw private-key operation, so the sender has to build the padded
    // block of full modulus length. The check below then compares with the DigestInfo alone,
    // because openssl strips the padding.
    Answer rsa = generalAuthenticate(m_card, kAlgRsa2048, 0x9C, concat({tlv({0x81}, type1Block(kDigestInfo, 256)), {0x82, 0x00}}));
    ASSERT_EQ(rsa.sw, 0x9000);
    EVP_PKEY* key9c = publicKeyOf(m_card, 0x9C);
    ASSERT_NE(key9c, nullptr);
    EXPECT_TRUE(opensslVerifies(key9c, kDigestInfo, childOf(rsa.data, {0x82})));
    EVP_PKEY_free(key9c);

    // The raw form of the knob: r || s of 32 bytes each.
    CardState s = preset("tavrin-0242");
    // Without the knob the signature is a DER sequence of variable length, the form that the
    // openssl command verified above. The raw form has a fixed size, so this part checks only the
    // 64 bytes.
    s.knobs.ecdsaRaw = true;
    m_card.setState(s);
    m_card.powerOn();
    m_card.transmit(fromHex(kSelectPivKeys));
    verifyPin();
    ec = generalAuthenticate(m_card, kAlgP256, 0x9A, concat({tlv({0x81}, hash), {0x82, 0x00}}));
    EXPECT_EQ(childOf(ec.data, {0x82}).size(), 64u);
}

TEST_F(KeySlots, DecryptionReturnsThePaddedBlock) {
    use("tavrin-0242");
    verifyPin();
    EVP_PKEY* key = publicKeyOf(m_card, 0x9C);
    ASSERT_NE(key, nullptr);
    const Bytes message = fromHex("00 11 22 33 44 55 66 77 88 99");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes cipher(256);
    std::size_t len = cipher.size();
    ASSERT_GT(EVP_PKEY_encrypt_init(ctx), 0);
    // No padding mode is set, so OpenSSL uses PKCS #1 v1.5 for an RSA key: block type 2 with
    // random non-zero filling.
    ASSERT_GT(EVP_PKEY_encrypt(ctx, cipher.data(), &len, message.data(), message.size()), 0);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    // This is the same command as for an RSA signature. The raw operation is the same for both,
    // and the card does not tell them apart by the input.
    Answer a = generalAuthenticate(m_card, kAlgRsa2048, 0x9C, concat({tlv({0x81}, cipher), {0x82, 0x00}}));
    ASSERT_EQ(a.sw, 0x9000);
    Bytes block = childOf(a.data, {0x82});
    ASSERT_EQ(block.size(), 256u);
    EXPECT_EQ(toHex(Bytes(block.begin(), block.begin() + 2)), "00 02");
    // The card leaves the padding in place. The last 11 bytes are the 00 separator and the ten
    // bytes of the message, which itself begins with 00, so the message has to be cut at the first
    // 00 after the filling.
    EXPECT_EQ(Bytes(block.end() - 11, block.end()), concat({{0x00}, message}));
}

// Both sides compute the same point: the card from its private key and the peer's point, OpenSSL
// from the peer's private key and the card's point.
TEST_F(KeySlots, KeyAgreementGivesTheSharedX) {
    use("tavrin-0242");
    verifyPin();
    EVP_PKEY* peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    Bytes point(65);
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(peer, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len);
    // Tag 85 in place of 81 selects key agreement. Its value is the peer's uncompressed point, 04
    // with X and Y, 65 bytes for P-256.
    Answer a = generalAuthenticate(m_card, kAlgP256, 0x9D, concat({{0x82, 0x00}, tlv({0x85}, point)}));
    ASSERT_EQ(a.sw, 0x9000);
    EVP_PKEY* card9d = publicKeyOf(m_card, 0x9D);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(peer, nullptr);
    Bytes expected(32);
    len = expected.size();
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, card9d);
    // EVP_PKEY_derive without a key derivation function gives the X coordinate alone, 32 bytes for
    // P-256, and the card has to return just that in 82.
    ASSERT_GT(EVP_PKEY_derive(ctx, expected.data(), &len), 0);
    EXPECT_EQ(childOf(a.data, {0x82}), expected);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(card9d);
    EVP_PKEY_free(peer);
}

TEST_F(KeySlots, RulesAlgorithmsAndEmptySlots) {
    const Bytes hash(32, 1);
    const Bytes sign = concat({tlv({0x81}, hash), {0x82, 0x00}});
    struct Row {
        const char* name;
        const char* presetName;
        bool pin;
        std::uint8_t alg, ref;
        Bytes inner;
        std::uint16_t sw;
        // Over contactless the card also wants the virtual contact interface for 9A, 9C, 9D and
        // 82..95 (knob contactlessNeedsVci); false: that rule switched off, the slot's alone.
        bool vciRule = true;
    };
    // Each refusal changes one thing in an otherwise good command. The 32-byte hash is far too
    // short for a modulus of 256 bytes; 65 bytes of 04 have the right length and marker for a
    // point but do not lie on the curve. 6982 stands for a missing right, 6A80 for unfit data and
    // 6A88 for a slot without a key.
    const Row rows[] = {
        {"signature with the PIN", "tavrin-0242", true, kAlgP256, 0x9A, sign, 0x9000},
        {"no PIN", "tavrin-0242", false, kAlgP256, 0x9A, sign, 0x6982},
        {"card authentication needs nothing", "tavrin-0242", false, kAlgP384, 0x9E, concat({tlv({0x81}, Bytes(48, 1)), {0x82, 0x00}}), 0x9000},
        {"P1 of another algorithm", "tavrin-0242", true, kAlgP384, 0x9A, sign, 0x6A80},
        {"empty slot", "empty", true, kAlgP256, 0x9A, sign, 0x6A88},
        {"slot without a key pair listed", "tavrin-0242", true, kAlgP256, 0x85, sign, 0x6A88},
        {"RSA input shorter than the modulus", "tavrin-0242", true, kAlgRsa2048, 0x9C, sign, 0x6A80},
        {"ECDH on an RSA key", "tavrin-0242", true, kAlgRsa2048, 0x9C, concat({{0x82, 0x00}, tlv({0x85}, Bytes(65, 4))}), 0x6A80},
        {"a point off the curve", "tavrin-0242", true, kAlgP256, 0x9D, concat({{0x82, 0x00}, tlv({0x85}, Bytes(65, 4))}), 0x6A80},
        {"no 82", "tavrin-0242", true, kAlgP256, 0x9A, tlv({0x81}, hash), 0x6A80},
        {"contactless rule never", "contactless-vci", true, kAlgRsa2048, 0x9C,
         concat({tlv({0x81}, type1Block(kDigestInfo, 256)), {0x82, 0x00}}), 0x6982, false},
        {"contactless without the virtual contact interface", "contactless-vci", true, kAlgP256, 0x9A, sign, 0x6982},
        {"card authentication over contactless needs none", "contactless-vci", false, kAlgP384, 0x9E,
         concat({tlv({0x81}, Bytes(48, 1)), {0x82, 0x00}}), 0x9000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Loading the preset for each row also drops the PIN verification of the row before, on
        // which the rows without a PIN depend.
        use(row.presetName);
        if (!row.vciRule) {
            // The knob is changed in a copy of the loaded state and written back. Powering on
            // again leaves no application selected, so SELECT has to be repeated before any key
            // command.
            CardState s = m_card.state();
            s.knobs.contactlessNeedsVci = false;
            m_card.setState(s);
            m_card.powerOn();
            ASSERT_EQ(toHex(m_card.transmit(fromHex(kSelectPivKeys))), "90 00");
        }
        // Over contactless no VERIFY of the PIN gets through without that interface: its status
        // is set as such a session leaves it.
        if (row.pin && m_card.state().contactless && row.vciRule)
            m_card.setVerified(0x80, true);
        else if (row.pin)
            verifyPin();
        EXPECT_EQ(generalAuthenticate(m_card, row.alg, row.ref, row.inner).sw, row.sw);
    }
    // The storage applet knows no key operations.
    use("tavrin-0242");
    m_card.transmit(fromHex("00 A4 04 0C 0B A0 00 00 00 5C 53 54 4F 52 01 01"));
    // The same P1 and P2 work with the PIV application selected, so the refusal comes from the
    // selected application and not from the parameters themselves.
    EXPECT_EQ(generalAuthenticate(m_card, kAlgP256, 0x9A, sign).sw, 0x6A86);

    // PIN-always: a signature key asks for the PIN before every operation.
    CardState s = preset("tavrin-0242");
    s.knobs.pinAlways = true;
    m_card.setState(s);
    m_card.powerOn();
    m_card.transmit(fromHex(kSelectPivKeys));
    verifyPin();
    const Bytes rsaSign = concat({tlv({0x81}, type1Block(kDigestInfo, 256)), {0x82, 0x00}});
    EXPECT_EQ(generalAuthenticate(m_card, kAlgRsa2048, 0x9C, rsaSign).sw, 0x9000);
    // The identical command succeeded one line earlier. That operation used up the verification,
    // and no VERIFY came in between.
    EXPECT_EQ(generalAuthenticate(m_card, kAlgRsa2048, 0x9C, rsaSign).sw, 0x6982);
}

TEST_F(KeySlots, AdministrationKeyChallengeAndResponse) {
    // Three equal parts of eight bytes make the 24 bytes of a 3DES key.
    const Bytes key = fromHex("01 02 03 04 05 06 07 08 01 02 03 04 05 06 07 08 01 02 03 04 05 06 07 08");
    use("tavrin-0242");
    // An empty 81 asks for a challenge. The reader encrypts it under the shared key and sends the
    // result in 82; the card opens the administration rights only for the right value.
    Answer c = generalAuthenticate(m_card, kAlg3des, 0x9B, {0x81, 0x00});
    ASSERT_EQ(c.sw, 0x9000);
    Bytes challenge = childOf(c.data, {0x81});
    // The challenge is one cipher block long: 8 bytes for 3DES here, 16 for AES further down.
    ASSERT_EQ(challenge.size(), 8u);
    Bytes response = adminEncrypt(kAlg3des, key, challenge).value();
    EXPECT_EQ(generalAuthenticate(m_card, kAlg3des, 0x9B, tlv({0x82}, response)).sw, 0x9000);
    EXPECT_TRUE(m_card.verified(0x9B));
    // The same response again: the challenge is used up.
    EXPECT_EQ(generalAuthenticate(m_card, kAlg3des, 0x9B, tlv({0x82}, response)).sw, 0x6985);
    // A wrong response, also with the knob's other answers.
    for (std::uint16_t sw : {0x6982, 0x6A80, 0x6600}) {
        SCOPED_TRACE(sw);
        CardState s = preset("tavrin-0242");
        // The knob sets which status a wrong response gets. Whichever of the three is chosen, the
        // key must stay unverified.
        s.knobs.adminFailSw = sw;
        m_card.setState(s);
        m_card.powerOn();
        m_card.transmit(fromHex(kSelectPivKeys));
        c = generalAuthenticate(m_card, kAlg3des, 0x9B, {0x81, 0x00});
        Bytes wrong = adminEncrypt(kAlg3des, key, childOf(c.data, {0x81})).value();
        // One flipped bit makes the response wrong while its length stays right, so the comparison
        // itself is what fails.
        wrong[0] ^= 1;
        EXPECT_EQ(generalAuthenticate(m_card, kAlg3des, 0x9B, tlv({0x82}, wrong)).sw, sw);
        EXPECT_FALSE(m_card.verified(0x9B));
    }
    // The slot holds a 3DES key, so asking for a challenge under another algorithm is refused at
    // once, before any response.
    EXPECT_EQ(generalAuthenticate(m_card, kAlgAes128, 0x9B, {0x81, 0x00}).sw, 0x6A80);

    // An AES-256 key: 16-byte challenges; a new key value is written after authentication.
    const Bytes aes(32, 0x42);
    CardState s = preset("tavrin-0242");
    s.applications[0].keys[0x9B] = {kAlgAes256, 2, {0x00, 0x06, 0x00, 0x06}, 0x00, aes};
    m_card.setState(s);
    m_card.powerOn();
    m_card.transmit(fromHex(kSelectPivKeys));
    // For keys the tag list holds the key reference and the algorithm in place of an object tag.
    // The command data is 4 + 2 + 32 = 38 bytes, which fits the one-byte Lc used below.
    const Bytes put = concat({fromHex("5C 02 9B 0C"), tlv({0x53}, Bytes(32, 0x43))});
    EXPECT_EQ(send(m_card, concat({fromHex("00 DB 3F FF"), {static_cast<std::uint8_t>(put.size())}, put})).sw, 0x6982);
    c = generalAuthenticate(m_card, kAlgAes256, 0x9B, {0x81, 0x00});
    ASSERT_EQ(childOf(c.data, {0x81}).size(), 16u);
    EXPECT_EQ(generalAuthenticate(m_card, kAlgAes256, 0x9B, tlv({0x82}, adminEncrypt(kAlgAes256, aes, childOf(c.data, {0x81})).value())).sw,
              0x9000);
    // The same bytes as the refused command above; only the authentication in between has changed
    // the outcome.
    EXPECT_EQ(send(m_card, concat({fromHex("00 DB 3F FF"), {static_cast<std::uint8_t>(put.size())}, put})).sw, 0x9000);
    EXPECT_EQ(m_card.state().applications[0].keys.at(0x9B).key, Bytes(32, 0x43));
}

TEST_F(KeySlots, GenerationAndPublicKeyRead) {
    use("empty");
    // An empty slot has no public key to read, and 3FF7 shows origin 00 for it. Both change with
    // the generation below.
    EXPECT_EQ(send(m_card, fromHex("00 47 81 9A 00 00 00")).sw, 0x6A88);
    EXPECT_EQ(keyRecord(0x9A)[7], 0x00);
    administrator();
    // The AC template holds the wanted algorithm in 80, here 11 for P-256. The answer carries the
    // new public key, with its point in 86.
    Answer g = send(m_card, extended(0x47, 0x00, 0x9A, fromHex("AC 03 80 01 11")));
    ASSERT_EQ(g.sw, 0x9000);
    EXPECT_EQ(childOf(g.data, {0x86}).size(), 65u);
    // Reading the key later has to give the very bytes that the generation returned.
    EXPECT_EQ(toHex(send(m_card, fromHex("00 47 81 9A 00 00 00")).data), toHex(g.data));
    // Byte 1 is the algorithm 11 from the command, and byte 7 is F1 for a key that was generated
    // on the card.
    EXPECT_EQ(toHex(keyRecord(0x9A)), "9A 11 06 01 00 00 00 F1 01 06 01 06");
    // The new key signs.
    verifyPin();
    const Bytes hash(32, 7);
    Answer sig = generalAuthenticate(m_card, kAlgP256, 0x9A, concat({tlv({0x81}, hash), {0x82, 0x00}}));
    EVP_PKEY* key = publicKeyOf(m_card, 0x9A);
    EXPECT_TRUE(opensslVerifies(key, hash, childOf(sig.data, {0x82})));
    EVP_PKEY_free(key);

    struct Row {
        const char* name;
        std::uint8_t ref;
        const char* data;
    };
    const Row refused[] = {{"unknown algorithm", 0x9C, "AC 03 80 01 99"},
                           {"administration key", 0x9B, "AC 03 80 01 03"},
                           {"template other than AC", 0x9C, "AD 03 80 01 11"}};
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        // Only the refusal is required here, so every status other than 9000 passes.
        EXPECT_NE(send(m_card, extended(0x47, 0x00, row.ref, fromHex(row.data))).sw, 0x9000);
    }
    CardState s = preset("empty");
    s.knobs.refuseGeneration = true;
    m_card.setState(s);
    m_card.powerOn();
    m_card.transmit(fromHex(kSelectPivKeys));
    administrator();
    // The administration key is authenticated and the command is the one that worked above, so
    // only the knob can refuse it.
    EXPECT_EQ(send(m_card, extended(0x47, 0x00, 0x9A, fromHex("AC 03 80 01 11"))).sw, 0x6A80);
}

// The PUT DATA commands of one key import, as a card holder's software sends them.
std::vector<Bytes> importCommands(std::uint8_t ref, std::uint8_t alg, const std::vector<std::pair<std::uint8_t, Bytes>>& parts) {
    std::vector<Bytes> out;
    for (const auto& [tag, value] : parts) {
        // One command per component, in the order of the list. An exponent 01 00 01 under tag 40
        // becomes 5C 02 ref alg 53 05 40 03 01 00 01. The start and end markers have empty values.
        Bytes data = concat({{0x5C, 0x02, ref, alg}, tlv({0x53}, tlv({tag}, value))});
        // The extended form is needed because an RSA-2048 modulus does not fit the 255 bytes of a
        // short Lc.
        out.push_back(extended(0xDB, 0x3F, 0xFF, data));
    }
    return out;
}

Bytes bnParam(EVP_PKEY* k, const char* name) {
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(k, name, &b);
    // This is the shortest form without leading zeros. A 32-byte scalar whose first byte is zero
    // comes out with 31 bytes, so the receiver cannot count on a fixed length.
    Bytes out(static_cast<std::size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    // The number was null on entry, so OpenSSL allocated it for the caller, who has to free it.
    BN_free(b);
    return out;
}

std::vector<std::pair<std::uint8_t, Bytes>> rsaParts(const Bytes& pkcs8) {
    // d2i_AutoPrivateKey moves the pointer it is given past what it has read, so it works on a
    // copy and not on the vector's own pointer.
    const unsigned char* p = pkcs8.data();
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8.size()));
    // The list starts with the marker 39 and ends with 47. In between stand e, n, p, q, the two
    // CRT exponents and the coefficient at indexes 1 to 7. ImportFailures picks entries by these
    // positions, so a change of order here changes its cases too.
    std::vector<std::pair<std::uint8_t, Bytes>> parts = {
        {0x39, {}},
        {0x40, bnParam(k, OSSL_PKEY_PARAM_RSA_E)},
        {0x41, bnParam(k, OSSL_PKEY_PARAM_RSA_N)},
        {0x42, bnParam(k, OSSL_PKEY_PARAM_RSA_FACTOR1)},
        {0x43, bnParam(k, OSSL_PKEY_PARAM_RSA_FACTOR2)},
        {0x44, bnParam(k, OSSL_PKEY_PARAM_RSA_EXPONENT1)},
        {0x45, bnParam(k, OSSL_PKEY_PARAM_RSA_EXPONENT2)},
        {0x46, bnParam(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)},
        {0x47, {}}};
    EVP_PKEY_free(k);
    return parts;
}

// Lists the components of a P-256 key between the markers 50 and 53. The point in 51 is optional;
// without it the scalar in 52 follows the start marker directly.
std::vector<std::pair<std::uint8_t, Bytes>> ecParts(const Bytes& pkcs8, bool withPoint) {
    const unsigned char* p = pkcs8.data();
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8.size()));
    Bytes point(65);
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len);
    std::vector<std::pair<std::uint8_t, Bytes>> parts = {{0x50, {}}};
    if (withPoint) parts.push_back({0x51, point});
    parts.push_back({0x52, bnParam(k, OSSL_PKEY_PARAM_PRIV_KEY)});
    parts.push_back({0x53, {}});
    EVP_PKEY_free(k);
    return parts;
}

TEST_F(KeySlots, ImportByComponents) {
    struct Row {
        const char* name;
        std::uint8_t ref, alg;
        std::vector<std::pair<std::uint8_t, Bytes>> parts;
        const char* fixture;
    };
    const Row rows[] = {
        {"RSA-2048", 0x82, kAlgRsa2048, rsaParts(fixtureKey("rsa2048-c")), "rsa2048-c"},
        {"P-256 with its point", 0x83, kAlgP256, ecParts(fixtureKey("p256-b"), true), "p256-b"},
        {"P-256 without the point", 0x84, kAlgP256, ecParts(fixtureKey("p256-a"), false), "p256-a"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        use("tavrin-0242");
        administrator();
        for (const Bytes& c : importCommands(row.ref, row.alg, row.parts)) EXPECT_EQ(send(m_card, c).sw, 0x9000) << toHex(c);
        const KeySlot slot = m_card.state().applications[0].keys.at(row.ref);
        // Compares the public halves of the stored key and the fixture. For the row without a
        // point this shows that the card found the public key from the scalar alone.
        EXPECT_EQ(publicKeyInfo(slot.key), publicKeyInfo(fixtureKey(row.fixture)));
        // Origin 01 marks an imported key, where a generated one has F1.
        EXPECT_EQ(keyRecord(row.ref)[7], 0x01);
        EXPECT_EQ(keyRecord(row.ref)[1], row.alg);
        // It signs verifiably.
        verifyPin();
        EVP_PKEY* key = publicKeyOf(m_card, row.ref);
        ASSERT_NE(key, nullptr);
        // The signature input depends on the kind of key: a padded block of 256 bytes for RSA, the
        // bare 32-byte hash for P-256.
        if (row.alg == kAlgRsa2048) {
            Answer a = generalAuthenticate(m_card, row.alg, row.ref, concat({tlv({0x81}, type1Block(kDigestInfo, 256)), {0x82, 0x00}}));
            EXPECT_TRUE(opensslVerifies(key, kDigestInfo, childOf(a.data, {0x82})));
        } else {
            Answer a = generalAuthenticate(m_card, row.alg, row.ref, concat({tlv({0x81}, Bytes(32, 9)), {0x82, 0x00}}));
            EXPECT_TRUE(opensslVerifies(key, Bytes(32, 9), childOf(a.data, {0x82})));
        }
        EVP_PKEY_free(key);
    }
}

TEST_F(KeySlots, ImportFailures) {
    auto rsa = rsaParts(fixtureKey("rsa2048-c"));
    auto wrongModulus = rsa;
    wrongModulus[2].second.back() ^= 2;  // n is no longer p * q
    auto wrongCoefficient = rsa;
    wrongCoefficient[7].second.back() ^= 1;
    auto outOfOrder = rsa;
    // The third command now brings p, tag 42, where n is due, so the failure is expected at index
    // 2.
    std::swap(outOfOrder[2], outOfOrder[3]);
    auto ec = ecParts(fixtureKey("p256-b"), true);
    auto wrongPoint = ec;
    wrongPoint[1].second.back() ^= 1;
    auto restarted = rsa;
    // The sequence becomes 39, e, n, p, 39, q and so on. The second marker at index 4 is accepted,
    // and q at index 5 fails because a new import has to begin with e.
    restarted.insert(restarted.begin() + 4, {0x39, {}});  // a new start marker drops e, n and p
    struct Row {
        const char* name;
        std::uint8_t alg;
        std::vector<std::pair<std::uint8_t, Bytes>> parts;
        std::size_t failingIndex;  // the command answered 6A80 (SIZE_MAX: none)
    };
    // Wrong values are noticed only when the import is complete. RSA rows therefore fail at the
    // end marker, index 8, and the wrong EC point at index 3. Wrong tags and wrong order fail at
    // the offending command, which for EC components under RSA is the first one.
    const Row rows[] = {
        {"n other than p * q", kAlgRsa2048, wrongModulus, 8},
        {"a wrong CRT coefficient", kAlgRsa2048, wrongCoefficient, 8},
        {"components out of order", kAlgRsa2048, outOfOrder, 2},
        {"a point other than scalar * G", kAlgP256, wrongPoint, 3},
        {"EC components under an RSA algorithm", kAlgRsa2048, ec, 0},
        {"a new start marker drops the partial import", kAlgRsa2048, restarted, 5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        use("tavrin-0242");
        administrator();
        // Slot 9D already holds a key. An import may replace it only once it is complete and
        // consistent, so after each failure the old key must still be there.
        const Bytes before = m_card.state().applications[0].keys.at(0x9D).key;
        std::vector<Bytes> commands = importCommands(0x9D, row.alg, row.parts);
        for (std::size_t i = 0; i < commands.size(); ++i) {
            std::uint16_t sw = send(m_card, commands[i]).sw;
            if (i == row.failingIndex) {
                EXPECT_EQ(sw, 0x6A80) << i;
                break;
            }
            EXPECT_EQ(sw, 0x9000) << i;
        }
        EXPECT_EQ(m_card.state().applications[0].keys.at(0x9D).key, before);
    }
    // The knob fails one component.
    CardState s = preset("tavrin-0242");
    s.knobs.failImportComponent = 0x43;
    m_card.setState(s);
    m_card.powerOn();
    m_card.transmit(fromHex(kSelectPivKeys));
    administrator();
    std::vector<Bytes> commands = importCommands(0x82, kAlgRsa2048, rsa);
    // The first four commands are the marker, e, n and p. Tag 43, q, is at index 4 and meets the
    // knob.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(send(m_card, commands[i]).sw, 0x9000);
    EXPECT_EQ(send(m_card, commands[4]).sw, 0x6A80);
    EXPECT_EQ(send(m_card, commands[5]).sw, 0x6A80);  // nothing to continue
}

TEST_F(KeySlots, DeletionAndTheMakerObjects) {
    use("tavrin-0242");
    administrator();
    EXPECT_EQ(keyRecord(0x9A)[7], 0xF1);
    EXPECT_EQ(toHex(m_card.transmit(fromHex("00 DB 3F FF 06 5C 02 9A 02 53 00"))), "90 00");
    EXPECT_EQ(keyRecord(0x9A)[7], 0x00);
    EXPECT_EQ(send(m_card, fromHex("00 47 81 9A 00 00 00")).sw, 0x6A88);
    // With the PIN verified, the refusal below can only come from the missing key; without it,
    // 6982 would hide that.
    verifyPin();
    EXPECT_EQ(generalAuthenticate(m_card, kAlgP256, 0x9A, concat({tlv({0x81}, Bytes(32, 1)), {0x82, 0x00}})).sw, 0x6A88);
    EXPECT_EQ(toHex(m_card.transmit(fromHex("00 DB 3F FF 06 5C 02 9A 02 53 00"))), "90 00");  // already empty

    // 3FF6 follows the certificate containers: a new one, then its removal.
    const std::size_t before = containerSize(fromHex("5F C1 05"));
    EXPECT_GT(before, 0u);
    EXPECT_EQ(toHex(m_card.transmit(fromHex("00 DB 3F FF 07 5C 03 5F C1 05 53 00"))), "90 00");
    // The container stays listed with size 0 after its content is gone; an unlisted one would give
    // SIZE_MAX.
    EXPECT_EQ(containerSize(fromHex("5F C1 05")), 0u);
    const Bytes cert = certificateObject(caCertificate());
    Answer put = send(m_card, extended(0xDB, 0x3F, 0xFF, concat({fromHex("5C 03 5F C1 05"), cert})));
    EXPECT_EQ(put.sw, 0x9000);
    // The size counts the whole object as it was sent after the tag list, not just the certificate
    // inside.
    EXPECT_EQ(containerSize(fromHex("5F C1 05")), cert.size());

    // D1 and D2 are written bare and read back.
    EXPECT_EQ(toHex(m_card.transmit(fromHex("00 DB 3F FF 04 D1 02 AA BB"))), "90 00");
    EXPECT_EQ(toHex(m_card.transmit(fromHex("00 CB 3F FF 03 5C 01 D1 00"))), "D1 02 AA BB 90 00");
    EXPECT_EQ(toHex(m_card.transmit(fromHex("00 DB 3F FF 03 D2 01 F4"))), "90 00");
    EXPECT_EQ(toHex(m_card.transmit(fromHex("00 CB 3F FF 03 5C 01 D2 00"))), "D2 01 F4 90 00");

    // The applet reset restores the preset.
    ASSERT_TRUE(appletReset(m_card));
    EXPECT_EQ(keyRecord(0x9A)[7], 0xF1);
    EXPECT_FALSE(m_card.object({0xD1}).has_value());
    // The saved text covers the whole state, so this also finds leftovers of the reset itself,
    // such as used-up tries.
    EXPECT_EQ(m_card.saveJson(), VirtualCard(preset("tavrin-0242")).saveJson());
    VirtualCard bare;
    // A card without any application has nothing to reset, and the helper reports that as false.
    EXPECT_FALSE(appletReset(bare));
}

// Every command that changes the card needs the administration key in this card session, as on
// a PIV card; the refused command changes nothing. The maker's PIN history and card flag (D1, D2)
// also take the PIN.
TEST_F(KeySlots, ChangesNeedTheAdministrationKey) {
    const Bytes newAdminKey(24, 0x5A);
    struct Row {
        const char* name;
        Bytes command;
        bool withPin;  // the PIN is verified (and not the administration key)
        std::uint16_t sw;
    };
    // The rows with withPin false hold no right at all. For key import the first command, the
    // start marker, is enough, since the refusal has to come before any component is taken.
    const Row rows[] = {
        {"PUT DATA of a data object", fromHex("00 DB 3F FF 0A 5C 03 5F C1 09 53 03 01 02 03"), false, 0x6982},
        {"PUT DATA of a bare object", fromHex("00 DB 3F FF 05 7E 03 4F 01 AA"), false, 0x6982},
        {"GENERATE ASYMMETRIC KEY PAIR", extended(0x47, 0x00, 0x9A, fromHex("AC 03 80 01 11")), false, 0x6982},
        {"key import", importCommands(0x82, kAlgRsa2048, rsaParts(fixtureKey("rsa2048-c"))).front(), false, 0x6982},
        {"key deletion", fromHex("00 DB 3F FF 06 5C 02 9A 02 53 00"), false, 0x6982},
        {"a new administration key", extended(0xDB, 0x3F, 0xFF, concat({fromHex("5C 02 9B 03"), tlv({0x53}, newAdminKey)})),
         false, 0x6982},
        {"the PIN does not stand for the administration key", fromHex("00 DB 3F FF 06 5C 02 9A 02 53 00"), true, 0x6982},
        {"PIN history without the PIN", fromHex("00 DB 3F FF 04 D1 02 AA BB"), false, 0x6982},
        {"PIN history with the PIN", fromHex("00 DB 3F FF 04 D1 02 AA BB"), true, 0x9000},
        {"card flag with the PIN", fromHex("00 DB 3F FF 03 D2 01 F4"), true, 0x9000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        use("tavrin-0242");
        if (row.withPin) verifyPin();
        // Taken after the PIN, so that the comparison covers only what the refused command does.
        const std::string before = m_card.saveJson();
        EXPECT_EQ(send(m_card, row.command).sw, row.sw);
        if (row.sw != 0x9000) {
            EXPECT_EQ(m_card.saveJson(), before) << "a refused command changes nothing";
            use("tavrin-0242");
            administrator();
            // The very same bytes succeed on a fresh card once the administration key is
            // authenticated, which rules out a fault in the command as the cause of the refusal.
            // It also shows that this key alone is enough for D1.
            EXPECT_EQ(send(m_card, row.command).sw, 0x9000) << "after the administration key";
        }
    }

    // What ends the authentication: a reset, another application, a failed or abandoned try.
    const Bytes put = fromHex("00 DB 3F FF 0A 5C 03 5F C1 09 53 03 01 02 03");
    // Asks for a fresh challenge and answers it with one bit flipped. It runs after a successful
    // authentication, so it tests whether a failed second try takes that away.
    const auto wrongResponse = [&] {
        Answer c = generalAuthenticate(m_card, kAlg3des, 0x9B, {0x81, 0x00});
        Bytes wrong = adminEncrypt(kAlg3des, kAdminKey, childOf(c.data, {0x81})).value();
        wrong[0] ^= 1;
        generalAuthenticate(m_card, kAlg3des, 0x9B, tlv({0x82}, wrong));
    };
    struct Session {
        const char* name;
        std::function<void()> between;
        std::uint16_t sw;
    };
    // Each entry acts between a successful authentication and the same PUT DATA. Entries that
    // reset the card or select something else select PIV again, so the refusal comes from the lost
    // right and not from a missing application. Even a mere request for a new challenge ends the
    // old authentication, while a refused command for key 9A leaves it alone.
    const Session sessions[] = {
        {"nothing in between", [] {}, 0x9000},
        {"the PIV application selected again", [&] { m_card.transmit(fromHex(kSelectPivKeys)); }, 0x9000},
        {"the PIN verified", [&] { verifyPin(); }, 0x9000},
        {"a warm reset", [&] { m_card.reset(); m_card.transmit(fromHex(kSelectPivKeys)); }, 0x6982},
        {"a power cycle", [&] { m_card.powerOff(); m_card.powerOn(); m_card.transmit(fromHex(kSelectPivKeys)); }, 0x6982},
        {"the storage application selected",
         [&] {
             m_card.transmit(fromHex("00 A4 04 0C 0B A0 00 00 00 5C 53 54 4F 52 01 01"));
             m_card.transmit(fromHex(kSelectPivKeys));
         },
         0x6982},
        {"the master file selected",
         [&] {
             m_card.transmit(fromHex("00 A4 00 0C 02 3F 00"));
             m_card.transmit(fromHex(kSelectPivKeys));
         },
         0x6982},
        {"a wrong response to a new challenge", wrongResponse, 0x6982},
        {"a new challenge left unanswered", [&] { generalAuthenticate(m_card, kAlg3des, 0x9B, {0x81, 0x00}); }, 0x6982},
        {"a response without a challenge",
         [&] { generalAuthenticate(m_card, kAlg3des, 0x9B, tlv({0x82}, Bytes(8, 0x11))); }, 0x6982},
        {"a response under another algorithm",
         [&] { generalAuthenticate(m_card, kAlgAes128, 0x9B, tlv({0x82}, Bytes(16, 0x11))); }, 0x6982},
        {"a template the card cannot read", [&] { generalAuthenticate(m_card, kAlg3des, 0x9B, {0x81}); }, 0x6982},
        {"a refused operation of another key", [&] { generalAuthenticate(m_card, kAlgP256, 0x9A, {0x81, 0x00}); }, 0x9000},
    };
    for (const auto& session : sessions) {
        SCOPED_TRACE(session.name);
        use("tavrin-0242");
        administrator();
        // Runs with the administration key authenticated, and the PUT DATA after it is the probe:
        // 9000 if that right is still there, 6982 if it is gone.
        session.between();
        EXPECT_EQ(send(m_card, put).sw, session.sw);
    }
}

}  // namespace
}  // namespace vcard
